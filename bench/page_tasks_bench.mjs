// What an edit costs in the task editor with 500 cards, measured in Chromium with the e2e harness and
// printed as diagnostics: the time from a field edit, or from a palette tile that adds a card, to the
// next frame the page paints. A benchmark, run by `make bench` (e2e/run bench), never by `make test`:
// nothing here is asserted about speed, since a loaded machine is slower and the figures are for reading.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness } from '../e2e/harness.mjs';
import { ms, report, stats } from './page_stats.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const CARDS = 500;
const TRIALS = 80;

const describe = (values) => {
  const s = stats(values);
  return `median ${ms(s.p50)}, mean ${ms(s.mean)}, p95 ${ms(s.p95)}, max ${ms(s.max)}`;
};

/** A long set of the usual steps, as a user's file would hold it. */
function manySteps(count) {
  const led = { state: 1, r: 0, g: 200, b: 255 };
  const kinds = [
    (i) => ({ type: 'speed', rpm: 10 + (i % 50) }),
    () => ({ type: 'run', forward: true, led }),
    (i) => ({ type: 'move', relative: i % 2 === 0, deg: 90, wait: true, led: null }),
    (i) => ({ type: 'wait', ms: 500 + 10 * i }),
    () => ({ type: 'acc', value: 10 }),
    () => ({ type: 'led', led }),
    () => ({ type: 'waitInput', pin: 0, edge: 1, timeoutMs: 0, subPin: 255, subEdge: 0 }),
    () => ({ type: 'output', pin0: 0, state0: 1, pin1: 255, state1: 0, pulseMs: 100 }),
    () => ({ type: 'stop', kind: 'disable', led: null }),
  ];
  return Array.from({ length: count }, (_, i) => kinds[i % kinds.length](i));
}

/**
 * Runs in the page: `trials` changes of one kind, each from its event to the next painted frame.
 * "no change" is the reference: the same wait for the next painted frame from the same moments, with
 * nothing changed, so what the display's frame pacing costs shows apart from what a change costs.
 * "field edit" types a new speed into the opened card 253; "added card" adds a card with a palette
 * tile, right after that card (the selected one), so that every card below it is numbered anew, and
 * takes it away again with the undo (not measured), so that every change meets the same list.
 */
async function measureInPage({ what, trials }) {
  const card = document.querySelector('#page-tasks .tc-card[data-step="253"]');
  const input = card.querySelector('input[type="number"]');
  const summary = () => card.querySelector('.tc-summary').textContent;
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const tile = [...document.querySelectorAll('#page-tasks .tc-tile')].find((b) => b.textContent === '時間待機');
  // Only the cards in sight are drawn: the card after 253 tells an added card (a new key, selected)
  // from the list as it was (the card that followed 253 before).
  const nextKey = () => card.nextElementSibling?.getAttribute('data-key');
  const followed = nextKey();
  const undo = () => [...document.querySelectorAll('#page-tasks button')].find((b) => b.textContent === '元に戻す');

  // Resolves after the next frame has been rendered: a message posted from the frame's animation
  // callback is handled once the frame's style, layout and paint are done.
  const afterNextPaint = () =>
    new Promise((resolve) =>
      requestAnimationFrame((frameStart) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(frameStart);
        channel.port2.postMessage(null);
      }),
    );
  // A user's input comes at any point of the display's frame: start at a varying distance from it.
  const anyMoment = async (i) => {
    await afterNextPaint();
    await new Promise((resolve) => setTimeout(resolve, (i * 7) % 17));
  };
  // One change: from the event to the frame that shows it; `script` up to the end of the event's
  // own work (React renders and commits in a microtask of the event).
  const measure = async (act) => {
    const t0 = performance.now();
    act();
    await null;
    const script = performance.now() - t0;
    const frameStart = await afterNextPaint();
    const end = performance.now();
    return { toPaint: end - t0, script, render: end - Math.max(frameStart, t0) };
  };

  const runs = [];
  for (let i = 0; i < trials; i++) {
    // The undo takes the added card away and with it the selection: card 253 is chosen again (a card
    // that gets the focus is selected), or every later tile would add its card at the end of the list.
    if (what === 'added card' && !card.classList.contains('selected')) {
      card.blur();
      card.focus();
      await afterNextPaint();
      if (!card.classList.contains('selected')) throw new Error('card 253 could not be selected again');
    }
    await anyMoment(i);
    if (what === 'no change') {
      runs.push(await measure(() => {}));
    } else if (what === 'field edit') {
      const rpm = 100 + i;
      runs.push(
        await measure(() => {
          setValue.call(input, String(rpm));
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }),
      );
      if (summary() !== `${rpm} rpm`) throw new Error(`the edit did not reach the card: ${summary()}`);
    } else {
      runs.push(await measure(() => tile.click()));
      const added = card.nextElementSibling;
      if (nextKey() === followed || !added?.classList.contains('selected') || added.getAttribute('data-step') !== '254') {
        throw new Error('the tile did not add a card after card 253');
      }
      undo().click();
      await afterNextPaint();
      if (nextKey() !== followed) throw new Error('the undo did not remove the added card');
    }
  }
  return runs;
}

test(`task editor with ${CARDS} cards: from a field edit or an added card to the next painted frame`, async (t) => {
  const h = await startHarness(t, { browser, page: 'app' });
  const { page } = h;
  const file = path.join(h.dir, 'long.csv');
  await h.backend.call('taskset_export_csv', { path: file, steps: manySteps(CARDS), settingsRows: [] });
  h.answers.openFile = file;

  await page.getByRole('tab', { name: 'タスク編集' }).click();
  const tasks = page.locator('#page-tasks');
  await tasks.getByRole('button', { name: 'ファイル ▾' }).click();
  await tasks.getByRole('button', { name: '開く…' }).click();
  // Only the cards in sight are drawn: the last one is there once the list is scrolled to its end.
  const area = tasks.locator('.tc-area');
  await tasks.locator('.tc-card').first().waitFor();
  await area.evaluate((a) => a.scrollTo(0, a.scrollHeight));
  await tasks.locator(`.tc-card[data-step="${CARDS}"]`).waitFor();
  assert.equal(await tasks.locator(`.tc-card[data-step="${CARDS + 1}"]`).count(), 0);
  // A speed card in the middle, scrolled into view, opened, its field ready to be typed into.
  await area.evaluate((a, at) => a.scrollTo(0, at * a.scrollHeight), 252 / CARDS);
  const edited = tasks.locator('.tc-card[data-step="253"]');
  await edited.locator('.tc-head').click();
  await edited.getByRole('spinbutton').waitFor();

  // Where the time goes, from Chromium's own counters over each series of changes.
  const cdp = await h.context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

  const figures = {};
  for (const what of ['no change', 'field edit', 'added card']) {
    const before = await metrics();
    const runs = await page.evaluate(measureInPage, { what, trials: TRIALS });
    const afterMetrics = await metrics();
    const per = (name) => (1000 * (afterMetrics[name] - before[name])) / runs.length;
    const busy = per('TaskDuration');
    const script = per('ScriptDuration');
    const style = per('RecalcStyleDuration');
    const layout = per('LayoutDuration');
    const toPaint = stats(runs.map((r) => r.toPaint));
    figures[what] = { p50: toPaint.p50, p95: toPaint.p95, mean: toPaint.mean, max: toPaint.max, mainThreadMs: busy };
    t.diagnostic(
      `${what}, ${CARDS} cards, ${runs.length} times: to the next painted frame ${describe(runs.map((r) => r.toPaint))}; ` +
        `the event's script and React's render ${describe(runs.map((r) => r.script))}; ` +
        `frame start to painted ${describe(runs.map((r) => r.render))}. ` +
        `main-thread time per change, counted over the whole series (its waits and, for added cards, the undo ` +
        `included): ${ms(busy)}, of which script ${ms(script)}, ` +
        `style ${ms(style)}, layout ${ms(layout)}, the rest (paint and other) ${ms(busy - script - style - layout)}`,
    );
  }
  await cdp.detach();
  assert.deepEqual(h.errors(), []);
  report(
    t,
    'task_tab',
    `task editor with ${CARDS} cards, to the next painted frame (median): field edit ${ms(figures['field edit'].p50)}, ` +
      `added card ${ms(figures['added card'].p50)}, no change ${ms(figures['no change'].p50)}`,
    { cards: CARDS, noChange: figures['no change'], fieldEdit: figures['field edit'], addedCard: figures['added card'] },
  );
});
