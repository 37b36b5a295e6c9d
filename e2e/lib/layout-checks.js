// What a user sees of the page's layout, measured inside the page: run by the Chromium layout flow
// (e2e/tests/layout.test.mjs, through page.evaluate) and by the real window's layout test
// (tests/window/test_window.py, as part of its probe), so that both engines are held to the same
// measures. A plain script, not a module: evaluating it puts `pelmoraLayout` on the window. It only
// reads the page (and the pixels of its charts); it never changes what it measures.
(() => {
  const inside = (r, box) =>
    r.top >= box.top - 0.5 && r.left >= box.left - 0.5 && r.bottom <= box.bottom + 0.5 && r.right <= box.right + 0.5;
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, left: r.left, bottom: r.bottom, right: r.right };
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';

  // The lines a label's text takes (icons and the options of a list inside it left out): a box of
  // text whose middle lies more than half its height below the line before starts a new line.
  const lines = (el) => {
    const boxes = [];
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT, {
      acceptNode: (n) =>
        n.parentElement.closest('select, option') || n.textContent.trim() === ''
          ? NodeFilter.FILTER_REJECT
          : NodeFilter.FILTER_ACCEPT,
    });
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      boxes.push(...[...range.getClientRects()].filter((r) => r.width > 0));
    }
    const middle = (r) => (r.top + r.bottom) / 2;
    boxes.sort((a, b) => middle(a) - middle(b));
    let count = 0;
    let line = -Infinity;
    for (const r of boxes) {
      if (middle(r) - line > r.height / 2) {
        count++;
        line = middle(r);
      }
    }
    return count;
  };

  const backgroundAt = (x, y) => {
    for (let el = document.elementFromPoint(x, y); el; el = el.parentElement) {
      const bg = getComputedStyle(el).backgroundColor;
      if (bg !== 'rgba(0, 0, 0, 0)' && bg !== 'transparent') return bg;
    }
    return null;
  };

  const scrollers = (page) =>
    [page, ...page.querySelectorAll('*')].filter((el) => {
      const y = getComputedStyle(el).overflowY;
      return (y === 'auto' || y === 'scroll') && el.scrollHeight > el.clientHeight + 1;
    });

  // ---- Japanese line breaks -------------------------------------------------------------------

  // What may not start a line: closing marks, small kana, the long-vowel and iteration marks.
  const NO_START = /[、。，．・：；？！」』）］｝〕〉》】〙〗”’,.;:!?)\]}ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰ-ㇿーゝゞヽヾ々]/u;
  const CLOSING = /[、。，．・：；？！」』）］｝〕〉》】〙〗”’,;!?)\]}…]/u;
  const OPENING = /[「『（［｛〔〈《【〘〖“‘([{]/u;
  const HIRAGANA = /\p{Script=Hiragana}/u;
  const KATAKANA = /[\p{Script=Katakana}ー]/u;
  const KANJI = /\p{Script=Han}/u;
  const WORD = /[A-Za-z0-9]/;
  // The second half of a compound verb (入れ直す, し直す, 書き込む), after the stem's last kana; the
  // particles after which a word of its own may start such a kanji (を直す, に込める) are left out.
  const COMPOUND_SECOND = /[直込]/u;
  const PARTICLE = /[をにがはのもやとでかへ]/u;

  /** Why a line break between the characters a and b (no blank between them) breaks a rule, or null. */
  const breakFault = (a, b, beforeA) => {
    if (NO_START.test(b)) return `a line starts with ${b}`;
    if (HIRAGANA.test(a) && !PARTICLE.test(a) && COMPOUND_SECOND.test(b)) return 'a compound verb is split';
    if (OPENING.test(a)) return `a line ends with ${a}`;
    if (HIRAGANA.test(b) && !CLOSING.test(a)) return 'a word or its ending is split';
    if (KANJI.test(a) && KANJI.test(b)) return 'a word of kanji is split';
    if (KATAKANA.test(a) && KATAKANA.test(b)) return 'a katakana word is split';
    if (WORD.test(a) && WORD.test(b)) return 'a Latin word is split';
    if (a === '-' && WORD.test(beforeA ?? '') && WORD.test(b)) return 'a hyphenated name is split';
    return null;
  };

  // Blocks whose text is laid out as one paragraph: the nearest ancestor that is not inline.
  const paragraphOf = (node) => {
    for (let el = node.parentElement; el; el = el.parentElement) {
      const d = getComputedStyle(el).display;
      if (!d.startsWith('inline') && d !== 'contents') return el;
    }
    return document.body;
  };

  /** Why a line break at a blank between the characters a and b breaks a rule, or null. */
  const blankFault = (a, b) =>
    /[0-9]/.test(a) && /[\p{L}%°]/u.test(b) && !HIRAGANA.test(b) ? 'a number is split from its counter or unit' : null;

  /**
   * Every line break in the running text under root that breaks the rules of Japanese line breaking:
   * no line starts with a closing mark or a small kana, and no word (of kanji, of katakana, a Latin
   * word or a model name such as ZT-7U, a word with its hiragana ending, a compound verb such as
   * 入れ直す) is split over two lines. Breaks at blanks and forced breaks are the text's own, except
   * between a number and its counter or unit (5 分, 1 回転, 20 rpm). Controls are left out (their
   * labels are measured by `measure`); so is the text of lists and fields.
   */
  const jaBreaks = (root) => {
    const faults = [];
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
      acceptNode: (n) =>
        n.parentElement.closest('button, select, option, input, textarea, canvas, svg') || !shown(n.parentElement)
          ? NodeFilter.FILTER_REJECT
          : NodeFilter.FILTER_ACCEPT,
    });
    const paragraphs = new Map();
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const p = paragraphOf(n);
      if (!paragraphs.has(p)) paragraphs.set(p, []);
      paragraphs.get(p).push(n);
    }
    for (const [p, nodes] of paragraphs) {
      let lineTop = null;
      let prev = null; // {ch, before, node}
      let blank = false;
      let forced = false;
      for (const n of nodes) {
        // A <br> between this text and the one before is a forced break.
        if (prev && prev.node !== n) {
          const between = document.createRange();
          between.setStartAfter(prev.node);
          between.setEndBefore(n);
          if (between.cloneContents().querySelector('br')) forced = blank = true;
        }
        const text = n.data;
        for (let i = 0; i < text.length; i++) {
          const ch = text[i];
          if (/\s/.test(ch)) {
            blank = true;
            // A line feed kept in the text (white-space: pre-line) is a forced break.
            if (ch === '\n') forced = true;
            continue;
          }
          const r = document.createRange();
          r.setStart(n, i);
          r.setEnd(n, i + 1);
          const box = [...r.getClientRects()].find((x) => x.width > 0 && x.height > 0);
          if (!box) continue;
          if (lineTop !== null && box.top > lineTop + box.height / 2) {
            lineTop = box.top;
            const fault = !prev || forced ? null : blank ? blankFault(prev.ch, ch) : breakFault(prev.ch, ch, prev.before);
            if (fault) {
              faults.push({
                fault,
                at: `${prev.ch}/${ch}`,
                text: (p.textContent || '').trim().slice(0, 60),
              });
            }
          } else if (lineTop === null || box.top < lineTop - box.height / 2) {
            lineTop = box.top;
          }
          prev = { ch, before: prev ? prev.ch : null, node: n };
          blank = false;
          forced = false;
        }
      }
    }
    return faults;
  };

  // ---- Chart axes -----------------------------------------------------------------------------

  /**
   * What the y axis of each shown chart under root reads as, from its pixels: the strip left of the
   * plot holds the axis label (a run of ink up the strip's outer side) and, further in, the tick
   * values. `label`: ink taller than wide at the outer side; `gap`: blank columns between the label
   * and the tick values (0 when they run into each other); `cut`: ink at the canvas's left edge;
   * `ticks`: how many tick values it labels (the lines of ink beside the plot, half a line above
   * and below it included, where the values at its ends stand).
   */
  const chartAxes = (root) =>
    [...root.querySelectorAll('.chart')].filter(shown).map((chart) => {
      const canvas = chart.querySelector('canvas');
      const over = chart.querySelector('.u-over');
      if (!canvas || !over) return { chart: false };
      const scale = canvas.width / canvas.getBoundingClientRect().width;
      const c = canvas.getBoundingClientRect();
      const o = over.getBoundingClientRect();
      const x1 = Math.floor((o.left - c.left) * scale);
      const y0 = Math.floor((o.top - c.top) * scale);
      const y1 = Math.ceil((o.bottom - c.top) * scale);
      if (x1 <= 0 || y1 <= y0) return { chart: true, label: false, gap: 0, cut: false, strip: x1 };
      const pixels = canvas.getContext('2d').getImageData(0, y0, x1, y1 - y0);
      // Ink: text drawn in the muted colour, darker than the grid and the white ground.
      const inkRows = [];
      for (let x = 0; x < x1; x++) {
        let top = null;
        let bottom = null;
        for (let y = 0; y < y1 - y0; y++) {
          const i = (y * x1 + x) * 4;
          const [r, g, b, a] = [pixels.data[i], pixels.data[i + 1], pixels.data[i + 2], pixels.data[i + 3]];
          const light = a === 0 ? 255 : (r + g + b) / 3;
          if (light < 170) {
            top ??= y;
            bottom = y;
          }
        }
        inkRows.push(top === null ? null : { top, bottom });
      }
      // Runs of columns with ink, from the outer side in.
      const runs = [];
      for (let x = 0; x < inkRows.length; x++) {
        if (!inkRows[x]) continue;
        const last = runs.at(-1);
        if (last && last.end === x - 1) {
          last.end = x;
          last.top = Math.min(last.top, inkRows[x].top);
          last.bottom = Math.max(last.bottom, inkRows[x].bottom);
        } else runs.push({ start: x, end: x, top: inkRows[x].top, bottom: inkRows[x].bottom });
      }
      // Letters of the label are a few pixels apart along the strip but its columns run together.
      const first = runs[0];
      const width = first ? (first.end - first.start + 1) / scale : 0;
      const height = first ? (first.bottom - first.top + 1) / scale : 0;
      const label = !!first && height >= 2.5 * width && width <= 20;
      const gap = label && runs[1] ? (runs[1].start - first.end - 1) / scale : 0;
      const from = label ? (runs[1]?.start ?? x1) : (first?.start ?? x1);
      const above = Math.max(0, y0 - Math.round(7 * scale));
      const below = Math.min(canvas.height, y1 + Math.round(7 * scale));
      let ticks = 0;
      if (from < x1) {
        const values = canvas.getContext('2d').getImageData(from, above, x1 - from, below - above);
        let inLine = false;
        for (let y = 0; y < below - above; y++) {
          let ink = false;
          for (let x = 0; x < x1 - from && !ink; x++) {
            const i = (y * (x1 - from) + x) * 4;
            const d = values.data;
            ink = d[i + 3] !== 0 && (d[i] + d[i + 1] + d[i + 2]) / 3 < 170;
          }
          if (ink && !inLine) ticks++;
          inLine = ink;
        }
      }
      return {
        chart: true,
        label,
        gap: Math.round(gap),
        cut: inkRows[0] !== null || inkRows[1] !== null,
        strip: Math.round(x1 / scale),
        ticks,
        labelRun: first ? { width: Math.round(width), height: Math.round(height) } : null,
      };
    });

  // ---- Controls in their places ---------------------------------------------------------------

  /** The box a control sits in: its nearest ancestor drawn with a background or a border. */
  const drawnBox = (el) => {
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      // A box that clips or scrolls hides what runs past it on purpose: nothing runs out of it.
      if (s.overflowX !== 'visible' || s.overflowY !== 'visible') return null;
      const border = ['Top', 'Right', 'Bottom', 'Left'].some((side) => parseFloat(s[`border${side}Width`]) > 0);
      if (border || (s.backgroundColor !== 'rgba(0, 0, 0, 0)' && s.backgroundColor !== 'transparent')) return a;
    }
    return null;
  };

  /** The controls under root that run past the box they are drawn in (a switch past its card). */
  const beyondBox = (root) =>
    [...root.querySelectorAll('button, input, select')].filter(shown).flatMap((c) => {
      const box = drawnBox(c);
      if (!box) return [];
      const r = rect(c);
      const b = box.getBoundingClientRect();
      const past = Math.max(b.left - r.left, r.right - b.right, b.top - r.top, r.bottom - b.bottom);
      return past > 0.5 ? [{ control: c.textContent.trim() || c.getAttribute('aria-label') || c.tagName, past: Math.round(past) }] : [];
    });

  /**
   * Lists that show their chosen entry cut short without an ellipsis. A list draws its label itself,
   * and neither engine ends a list's own text with an ellipsis, unless the page lays a label of its
   * own (.pick-text) over it.
   */
  const cutLabels = (root) =>
    [...root.querySelectorAll('select')].filter(shown).flatMap((s) => {
      const label = s.parentElement.querySelector('.pick-text');
      if (!label) {
        // The text the list would need against the room it has inside its padding and arrow.
        const probe = document.createElement('span');
        probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:${getComputedStyle(s).font}`;
        probe.textContent = s.options[s.selectedIndex]?.textContent ?? '';
        document.body.append(probe);
        const needs = probe.getBoundingClientRect().width;
        probe.remove();
        const room = s.clientWidth - parseFloat(getComputedStyle(s).paddingLeft) - 20;
        return needs > room + 0.5 ? [{ list: s.getAttribute('aria-label'), text: probe.textContent }] : [];
      }
      const ls = getComputedStyle(label);
      return label.scrollWidth > label.clientWidth + 0.5 && ls.textOverflow !== 'ellipsis'
        ? [{ list: s.getAttribute('aria-label'), text: label.textContent }]
        : [];
    });

  /**
   * The controls under root that a toast lies over: those of an open question or confirmation, or
   * with `selector` others (a tab's toolbar).
   */
  const underToasts = (root, selector = '.te-confirm button, .te-confirm input') =>
    [...root.querySelectorAll(selector)].filter(shown).flatMap((c) => {
      const r = rect(c);
      const x = (r.left + r.right) / 2;
      const y = (r.top + r.bottom) / 2;
      if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) return [];
      const hit = document.elementFromPoint(x, y);
      return hit && hit.closest('.toasts') ? [c.textContent.trim() || c.value || c.getAttribute('aria-label')] : [];
    });

  /** The controls of the frame's status strip and of a tab's toolbar rows (名前 among them) under a toast. */
  const toolbarUnderToasts = (root) =>
    underToasts(root, ':is(.status-strip, .te-bar) :is(button, input, select)');

  /**
   * Toasts that do not show all they hold: cut at their bottom or side (a toast squeezed by the
   * stack, a word wider than the toast), or standing past the window's side.
   */
  const cutToasts = () =>
    [...document.querySelectorAll('.toast')].filter(shown).flatMap((t) => {
      const r = rect(t);
      const body = t.querySelector('.toast-body');
      const title = (t.querySelector('strong')?.textContent ?? '').slice(0, 40);
      const faults = [];
      if (r.left < -0.5 || r.right > innerWidth + 0.5) faults.push('past the window');
      if (t.scrollHeight > t.clientHeight + 1) faults.push(`cut by ${t.scrollHeight - t.clientHeight}px`);
      if (body && body.scrollWidth > body.clientWidth + 1) faults.push('text wider than the toast');
      return faults.map((fault) => ({ toast: title, fault }));
    });

  /**
   * Controls and texts of the header drawn over one another (a button over the search button, the
   * motor's firmware run into the help button). The motor's box is taken part by part: a box squeezed
   * narrower than its contents still draws them, past its own edge.
   */
  const headerOverlaps = () => {
    const bar = document.querySelector('.bar');
    const parts = [...bar.querySelectorAll('select, button, .device > *')].filter(shown);
    const name = (el) => el.getAttribute('aria-label') || el.textContent.trim().slice(0, 20) || el.className;
    const overlaps = [];
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        if (parts[i].contains(parts[j]) || parts[j].contains(parts[i])) continue;
        const a = parts[i].getBoundingClientRect();
        const b = parts[j].getBoundingClientRect();
        const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w > 0.5 && h > 0.5) overlaps.push([name(parts[i]), name(parts[j])]);
      }
    }
    return overlaps;
  };

  // ---- A tab's frame, labels and parts ------------------------------------------------------

  const within = (page, text) => [...page.querySelectorAll('button')].find((b) => b.textContent.trim() === text);

  /** Rows of boxes: boxes whose middles lie apart by more than `apart` px start a new row. */
  const rows = (els, apart = 12) => {
    const middles = els
      .filter((c) => c.getBoundingClientRect().height > 0)
      .map((c) => {
        const r = c.getBoundingClientRect();
        return (r.top + r.bottom) / 2;
      })
      .sort((a, b) => a - b);
    const counts = [];
    middles.forEach((m, i) => {
      if (i === 0 || m - middles[i - 1] > apart) counts.push(1);
      else counts[counts.length - 1]++;
    });
    return counts;
  };

  /** The maintenance tab's cards: how they fill the tab, and whether they share one look. */
  const maintenanceCards = (page) => {
    const cards = [...page.querySelectorAll('.maint-card, .fw-card')].filter(shown);
    const pageBox = page.getBoundingClientRect();
    const area = page.querySelector('.maint-cards') ?? page;
    const areaBox = area.getBoundingClientRect();
    // A card that runs past the page's bottom, with room for another card beside it left empty.
    const emptyBeside = cards
      .filter((c) => c.getBoundingClientRect().bottom > pageBox.bottom + 0.5)
      .filter((c) => {
        const r = c.getBoundingClientRect();
        const others = cards.filter((o) => o !== c).map((o) => o.getBoundingClientRect());
        const row = others.filter((o) => o.top < r.bottom && o.bottom > r.top);
        const taken = [r, ...row].reduce((sum, o) => sum + o.width, 0);
        return areaBox.width - taken > Math.min(340, r.width) - 0.5;
      })
      .map((c) => c.querySelector('h3, summary')?.textContent.trim());
    // The box, the title and the description (where a card has one) of each card.
    const look = (c) => {
      const s = getComputedStyle(c);
      const h = c.querySelector('h3, summary b');
      const desc = c.querySelector(':scope > p');
      return JSON.stringify({
        background: s.backgroundColor,
        border: [s.borderTopWidth, s.borderRightWidth, s.borderBottomWidth],
        radius: s.borderTopLeftRadius,
        padding: [s.paddingTop, s.paddingRight, s.paddingBottom],
        heading: h ? getComputedStyle(h).fontSize : null,
        ...(desc ? { description: [getComputedStyle(desc).fontSize, getComputedStyle(desc).color] } : {}),
      });
    };
    const strip = (j) => JSON.stringify({ ...JSON.parse(j), description: undefined });
    const looks = [...new Set(cards.map(look))];
    const boxes = [...new Set(looks.map(strip))];
    const descriptions = [...new Set(looks.map((j) => JSON.stringify(JSON.parse(j).description ?? null)))].filter((d) => d !== 'null');
    return { emptyBeside, looks: [...boxes, ...descriptions.slice(1)] };
  };

  /** The task editor: its page, its card area and its first bar under the status strip. */
  const taskEditor = (page) => {
    const area = page.querySelector('.tc-area');
    const open = [...page.querySelectorAll('.tc-card')].find((c) => c.querySelector('.tc-card-body .tc-row, .tc-card-body .tc-field'));
    const strip = page.querySelector('.status-strip');
    const bar = page.querySelector('.te-bar');
    const barBox = bar.getBoundingClientRect();
    const question = page.querySelector('.te-confirm');
    const areaBox = area.getBoundingClientRect();
    const covered = question
      ? Math.max(0, Math.min(areaBox.bottom, question.getBoundingClientRect().bottom) - Math.max(areaBox.top, question.getBoundingClientRect().top))
      : 0;
    const stripBottom = strip ? strip.getBoundingClientRect().bottom : page.getBoundingClientRect().top;
    return {
      pageScrolls: page.scrollHeight > page.clientHeight + 1,
      // The room for cards: the list's box less its padding and less what a question covers of it.
      areaHeight: Math.round(
        area.clientHeight -
          parseFloat(getComputedStyle(area).paddingTop) -
          parseFloat(getComputedStyle(area).paddingBottom) -
          covered,
      ),
      openCard: open ? Math.round(open.getBoundingClientRect().height) : null,
      barWhole: barBox.top >= stripBottom - 0.5 && barBox.bottom <= page.getBoundingClientRect().bottom + 0.5,
      secondRowRows: rows([...page.querySelectorAll('.te-bar')[1].children]).length,
    };
  };

  /**
   * Everything the layout tests look at in one tab page: the frame in the window, labels on one
   * line, charts high enough, the page's colour to its bottom, what scrolls, the Japanese line
   * breaks, and what belongs to the tab (the task editor's fit, the maintenance cards, the trial's
   * controls).
   */
  const measure = (id, page) => {
    const win = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
    const bar = document.querySelector('.bar');
    const frame = {
      header: rect(bar),
      tabBar: rect(document.querySelector('.tabs')),
      halt: rect(document.querySelector('.tabs-halt')),
      strip: page.querySelector('.status-strip') ? rect(page.querySelector('.status-strip')) : null,
      firmware: rect(document.querySelector('.device > .muted')),
      help: rect(document.querySelector('.help-btn')),
    };
    const outside = Object.entries(frame)
      .filter(([, r]) => r && !inside(r, win))
      .map(([k]) => k);
    for (const el of bar.children) if (!inside(rect(el), rect(bar))) outside.push('header child ' + el.className + el.tagName);
    const fw = document.querySelector('.device > .muted');
    if (fw.scrollWidth > fw.clientWidth) outside.push('firmware text clipped');
    // A name cut short in the header shows whole on hover.
    const name = document.querySelector('.device-name');
    const nameCut = !!name && name.scrollWidth > name.clientWidth;
    const wrapped = [...document.querySelectorAll('button, .trial-field > span, .te-bar label')]
      .filter((b) => shown(b) && b.textContent.trim() !== '')
      .map((b) => ({ text: b.textContent.trim(), lines: lines(b), want: 1 + b.querySelectorAll('br').length }))
      .filter((b) => b.lines !== b.want);
    // A chart's y axis title is drawn along its plot, and is cut off on a chart lower than this.
    const lowCharts = [...page.querySelectorAll('.chart')]
      .filter(shown)
      .map((c) => Math.round(c.getBoundingClientRect().height))
      .filter((h) => h < 156);
    const pageBox = rect(page);
    // Clear of the page's scroll bar at the right.
    const bottomColours = [pageBox.left + 20, pageBox.right - 40].map((x) => backgroundAt(x, pageBox.bottom - 3));
    const result = {
      outside,
      wrapped,
      lowCharts,
      bottomColours,
      windowScroll: [
        document.scrollingElement.scrollWidth - innerWidth,
        document.scrollingElement.scrollHeight - innerHeight,
        document.scrollingElement.scrollTop,
      ],
      scrolled: scrollers(page).map((el) => ({ cls: el.className, top: Math.round(el.scrollTop) })),
      // The toasts are read with the tab they stand over.
      jaBreaks: [...jaBreaks(page), ...jaBreaks(document.querySelector('.toasts'))],
      beyondBox: beyondBox(page),
      cutLabels: cutLabels(bar),
      underToasts: underToasts(page),
      toolbarUnderToasts: toolbarUnderToasts(page),
      cutToasts: cutToasts(),
      headerOverlaps: headerOverlaps(),
      nameCut,
      nameTitle: name ? name.title === name.textContent : null,
    };
    if (id === 'tasks') Object.assign(result, taskEditor(page));
    if (id === 'maintenance') Object.assign(result, maintenanceCards(page));
    if (id === 'settings') {
      const controls = page.querySelector('.trial-controls');
      result.trialRows = controls ? rows([...controls.children]) : null;
    }
    const last = {
      manual: () => [...page.querySelectorAll('.charts .chart')].at(-1),
      settings: () => within(page, '本体に保存'),
      maintenance: () => page.querySelector('.fw-card'),
    }[id];
    if (last) result.lastPart = inside(rect(last()), win);
    return result;
  };

  window.pelmoraLayout = {
    measure,
    jaBreaks,
    chartAxes,
    scrollers,
    rows,
    beyondBox,
    cutLabels,
    underToasts,
    toolbarUnderToasts,
    cutToasts,
    headerOverlaps,
  };
})();
