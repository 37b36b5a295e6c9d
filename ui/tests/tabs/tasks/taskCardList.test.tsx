import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { motorState, startTab, stopTab, warmUp, type Tab } from './fixtures';

vi.mock('uplot', async () => ({ default: (await import('../../support/stubPlot')).StubPlot }));

beforeAll(warmUp, 30_000);

afterEach(() => {
  stopTab();
  vi.restoreAllMocks();
});

const RADIO_OFF_TEXT =
  'このモーターはモーター間無線が使えない設定です。「設定」の「Bluetooth・モーター間無線」で「モーター間無線」を選ぶと使えます。';

const head = (card: HTMLElement) => card.querySelector<HTMLElement>('.tc-head')!;
const headButton = (card: HTMLElement, title: string) =>
  card.querySelector<HTMLButtonElement>(`.tc-actions button[title^="${title}"]`)!;
const isOpen = (card: HTMLElement) => card.querySelector('.tc-card-body .hint') !== null;
const selected = (t: Tab) => t.cards().findIndex((c) => c.classList.contains('selected'));

/** Three waits of 1, 2 and 3 seconds, none selected or open. */
async function threeWaits(t: Tab): Promise<void> {
  for (let i = 0; i < 3; i++) await t.press('時間待機');
  for (const [i, ms] of ['1000', '2000', '3000'].entries()) {
    await t.type(t.cards()[i]!.querySelector<HTMLInputElement>('input')!, ms);
  }
  for (const card of t.cards()) t.view.click(head(card));
  act(() => t.view.get('.tc-area').dispatchEvent(new MouseEvent('click', { bubbles: true })));
  await t.advance(1000);
}

describe('the palette', () => {
  it('offers the groups in order, each tile with its hint', async () => {
    const t = await startTab();
    const groups = [...t.view.container.querySelectorAll('.tc-group')].map((g) => [
      g.querySelector('h3')!.textContent,
      [...g.querySelectorAll('.tc-tile')].map((b) => b.textContent),
    ]);
    expect(groups).toEqual([
      ['動作', ['スピード', '回転', '位置', '停止']],
      ['待機', ['時間待機', '入力待機']],
      ['入出力・モーター間無線', ['デジタル出力', 'モーター間無線送信', 'モーター間無線受信']],
      ['設定・その他', ['最大トルク', '加速度', '減速度', '原点設定', 'LED', 'モーション再生', 'メモ']],
    ]);
    expect(t.button('スピード').title).toBe('このあとの「回転」「位置」で使う回転数です。回転・位置の前に置いてください。');
    expect(t.view.get('nav[aria-label="タスクを追加"]')).toBeTruthy();
  });

  it('adds after the selected card and says where', async () => {
    const t = await startTab();
    const where = () => t.view.container.querySelector('.tc-palette > .tc-note')!.textContent;
    expect(where()).toBe('いちばん下に追加します');
    await threeWaits(t);
    act(() => t.cards()[0]!.focus());
    expect(where()).toBe('選んでいるタスクの次に追加します');
    await t.press('スピード');
    expect(t.summaries()).toEqual(['1 秒', '10 rpm', '2 秒', '3 秒']);
    const added = t.cards()[1]!;
    expect(added.classList.contains('selected')).toBe(true);
    expect(added.classList.contains('flashed')).toBe(true);
    expect(isOpen(added)).toBe(true);
  });

  it('disables the radio tiles while the radio cannot be used, leaving radio cards editable', async () => {
    const t = await startTab();
    await t.press('モーター間無線受信');
    await t.setInputs({ motorState: motorState({ radioUsable: false }) });
    for (const label of ['モーター間無線送信', 'モーター間無線受信']) {
      expect(t.button(label).disabled).toBe(true);
      expect(t.button(label).title).toBe(RADIO_OFF_TEXT);
    }
    expect(t.view.container.querySelectorAll('.tc-group')[2]!.textContent).toContain(
      'モーター間無線は、「設定」で「モーター間無線」を選ぶと使えます。',
    );
    const card = t.cards()[0]!;
    expect(card.querySelector('.tc-issue')!.textContent).toBe(RADIO_OFF_TEXT);
    expect(card.querySelector('.tc-flag')!.textContent).toBe('注意');
    await t.type(card.querySelector<HTMLInputElement>('input')!, '9');
    expect(t.summaries()).toEqual(['イベント 9 ／ タイムアウトなし']);
  });
});

describe('cards', () => {
  it('show the step number, label, summary with the LED colour, and the worst issue', async () => {
    const t = await startTab();
    await t.press('お手本を入れてみる');
    await t.press('位置');
    const cards = t.cards();
    expect(cards.map((c) => c.dataset.step ?? null)).toEqual([null, '1', '2', '3', '4', '5']);
    expect(cards.map((c) => c.querySelector('.tc-num')!.textContent)).toEqual(['', '1', '2', '3', '4', '5']);
    expect(cards[0]!.classList.contains('memo')).toBe(true);
    expect(cards[2]!.querySelector('.tc-label')!.textContent).toBe('回転');
    expect(cards[2]!.querySelector<HTMLElement>('.tc-swatch')!.style.background).toBe('rgb(0, 255, 0)');
    expect(cards[4]!.querySelector('.tc-swatch')).toBeNull();
    expect(cards.map((c) => c.querySelector('.tc-flag')?.textContent ?? null)).toEqual([null, null, null, null, null, null]);
    // A move whose angle is emptied is wrong; a run before any speed only worth a look.
    await t.type(cards[5]!.querySelector<HTMLInputElement>('input[type="number"]')!, '');
    expect(cards[5]!.querySelector('.tc-flag')!.textContent).toBe('要修正');
    expect(cards[5]!.classList.contains('error')).toBe(true);
    t.view.click(headButton(cards[1]!, '削除'));
    const run = t.cards()[1]!;
    expect(run.querySelector('.tc-flag')!.textContent).toBe('注意');
    // A card with issues shows them even with its body closed.
    expect(isOpen(run)).toBe(false);
    expect(run.querySelector('.tc-issue')!.textContent).toBe(
      '前に「スピード」がないため、モーターに保存されている回転数で動きます。',
    );
  });

  it('open and close by their head, but not by its buttons or the grip', async () => {
    const t = await startTab();
    await threeWaits(t);
    const card = t.cards()[1]!;
    t.view.click(head(card));
    expect(isOpen(card)).toBe(true);
    expect(card.querySelector('.tc-card-body .hint')!.textContent).toBe('指定した時間だけ、次のタスクに進むのを待ちます。');
    t.view.click(card.querySelector('.tc-grip')!);
    expect(isOpen(card)).toBe(true);
    t.view.click(headButton(card, '上へ'));
    expect(isOpen(t.cards()[0]!)).toBe(true);
    t.view.click(head(t.cards()[0]!));
    expect(isOpen(t.cards()[0]!)).toBe(false);
  });

  it('move up and down by their buttons, which stop at the ends', async () => {
    const t = await startTab();
    await threeWaits(t);
    expect(headButton(t.cards()[0]!, '上へ').disabled).toBe(true);
    expect(headButton(t.cards()[2]!, '下へ').disabled).toBe(true);
    expect(headButton(t.cards()[0]!, '上へ').title).toBe('上へ（Alt+↑）');
    t.view.click(headButton(t.cards()[0]!, '下へ'));
    expect(t.summaries()).toEqual(['2 秒', '1 秒', '3 秒']);
    expect(t.cards()[1]!.classList.contains('flashed')).toBe(true);
    await t.advance(700);
    expect(t.view.container.querySelector('.flashed')).toBeNull();
  });

  it('duplicate into a selected, closed card and undo by the button', async () => {
    const t = await startTab();
    await threeWaits(t);
    t.view.click(headButton(t.cards()[0]!, '複製'));
    expect(t.summaries()).toEqual(['1 秒', '1 秒', '2 秒', '3 秒']);
    expect(selected(t)).toBe(1);
    expect(isOpen(t.cards()[1]!)).toBe(false);
    const undo = t.button('元に戻す');
    expect(undo.title).toBe('Ctrl+Z');
    t.view.click(undo);
    expect(t.summaries()).toEqual(['1 秒', '2 秒', '3 秒']);
  });

  it('scroll the flashed card into view and keep the flash while the list changes', async () => {
    const scrolled: string[] = [];
    vi.spyOn(HTMLElement.prototype, 'scrollIntoView').mockImplementation(function (this: HTMLElement) {
      scrolled.push(this.dataset.key ?? '');
    });
    const t = await startTab();
    await t.press('時間待機');
    const key = t.cards()[0]!.dataset.key!;
    expect(scrolled).toEqual([key]);
    await t.advance(500);
    await t.type(t.cards()[0]!.querySelector<HTMLInputElement>('input')!, '100');
    expect(scrolled).toEqual([key, key]);
    await t.advance(500);
    expect(t.cards()[0]!.classList.contains('flashed')).toBe(true);
    await t.advance(200);
    expect(t.cards()[0]!.classList.contains('flashed')).toBe(false);
  });
});

describe('keys on a focused card', () => {
  it('move, open and remove, and keep the focus on a moved card', async () => {
    const t = await startTab();
    await threeWaits(t);
    const first = t.cards()[0]!;
    act(() => first.focus());
    expect(selected(t)).toBe(0);
    await t.key(first, 'ArrowDown', { altKey: true });
    expect(t.summaries()).toEqual(['2 秒', '1 秒', '3 秒']);
    expect(document.activeElement).toBe(t.cards()[1]);
    await t.key(document.activeElement!, 'ArrowDown', { altKey: true });
    await t.key(document.activeElement!, 'ArrowDown', { altKey: true });
    expect(t.summaries()).toEqual(['2 秒', '3 秒', '1 秒']);
    await t.key(document.activeElement!, 'ArrowUp', { altKey: true });
    expect(t.summaries()).toEqual(['2 秒', '1 秒', '3 秒']);
    // Without Alt the arrows are left to the page.
    await t.key(document.activeElement!, 'ArrowUp');
    expect(t.summaries()).toEqual(['2 秒', '1 秒', '3 秒']);
    await t.key(document.activeElement!, 'Enter');
    expect(isOpen(t.cards()[1]!)).toBe(true);
    await t.key(document.activeElement!, ' ');
    expect(isOpen(t.cards()[1]!)).toBe(false);
    await t.key(t.cards()[1]!, 'Delete');
    expect(t.summaries()).toEqual(['2 秒', '3 秒']);
    expect(selected(t)).toBe(-1);
  });

  it('are left to the fields inside the card', async () => {
    const t = await startTab();
    await threeWaits(t);
    t.view.click(head(t.cards()[1]!));
    const field = t.cards()[1]!.querySelector<HTMLInputElement>('input')!;
    await t.key(field, 'Delete');
    await t.key(field, 'ArrowUp', { altKey: true });
    await t.key(field, 'Enter');
    expect(t.summaries()).toEqual(['1 秒', '2 秒', '3 秒']);
    expect(isOpen(t.cards()[1]!)).toBe(true);
  });

  it('clicking the empty area clears the selection', async () => {
    const t = await startTab();
    await threeWaits(t);
    act(() => t.cards()[2]!.focus());
    expect(selected(t)).toBe(2);
    t.view.click(t.view.get('.tc-list'));
    expect(selected(t)).toBe(-1);
  });
});

describe('dragging', () => {
  const CARD_HEIGHT = 40;
  const AREA_TOP = 100;

  /** Cards stacked from the top of a 200 px high card area, 40 px each. */
  function layOut(): void {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains('tc-area')) return new DOMRect(0, AREA_TOP, 400, 200);
      const cards = [...document.querySelectorAll('.tc-card')];
      const i = cards.indexOf(this);
      return new DOMRect(0, AREA_TOP + i * CARD_HEIGHT, 400, CARD_HEIGHT);
    });
  }

  async function pointer(t: Tab, target: Element, type: string, clientY: number): Promise<void> {
    act(() => {
      target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, clientY, pointerId: 1 }));
    });
    await t.advance();
  }

  it('moves the card to the gap under the pointer, with a drop line on the way', async () => {
    const t = await startTab();
    await threeWaits(t);
    layOut();
    const grip = t.cards()[0]!.querySelector('.tc-grip')!;
    await pointer(t, grip, 'pointerdown', 120);
    expect(t.cards()[0]!.classList.contains('dragged')).toBe(true);
    expect(selected(t)).toBe(0);
    // No line above the dragged card itself.
    expect(t.view.container.querySelector('.tc-drop')).toBeNull();
    await pointer(t, grip, 'pointermove', 175);
    const items = [...t.view.get('.tc-list').children];
    expect(items.map((e) => (e.classList.contains('tc-drop') ? '|' : e.querySelector('.tc-summary')!.textContent))).toEqual([
      '1 秒',
      '2 秒',
      '|',
      '3 秒',
    ]);
    await pointer(t, grip, 'pointermove', 205);
    expect(t.view.get('.tc-list').lastElementChild!.classList.contains('tc-drop')).toBe(true);
    await pointer(t, grip, 'pointerup', 205);
    expect(t.summaries()).toEqual(['2 秒', '3 秒', '1 秒']);
    expect(t.view.container.querySelector('.tc-drop')).toBeNull();
    expect(t.view.container.querySelector('.dragged')).toBeNull();
  });

  it('changes nothing when dropped on its own gaps or cancelled', async () => {
    const t = await startTab();
    await threeWaits(t);
    layOut();
    const grip = t.cards()[1]!.querySelector('.tc-grip')!;
    await pointer(t, grip, 'pointerdown', 160);
    await pointer(t, grip, 'pointermove', 170);
    await pointer(t, grip, 'pointerup', 170);
    expect(t.summaries()).toEqual(['1 秒', '2 秒', '3 秒']);
    expect(t.view.container.querySelector('.flashed')).toBeNull();
    await pointer(t, grip, 'pointerdown', 160);
    await pointer(t, grip, 'pointermove', 105);
    await pointer(t, grip, 'pointercancel', 105);
    expect(t.summaries()).toEqual(['1 秒', '2 秒', '3 秒']);
    // Neither left an undo entry: the last one is still the third card's addition.
    await t.press('元に戻す');
    expect(t.summaries()).toEqual(['5 秒', '5 秒']);
  });

  it('scrolls the card area near its edges', async () => {
    const t = await startTab();
    await threeWaits(t);
    layOut();
    const area = t.view.get('.tc-area');
    area.scrollTop = 50;
    const grip = t.cards()[1]!.querySelector('.tc-grip')!;
    await pointer(t, grip, 'pointerdown', 160);
    await pointer(t, grip, 'pointermove', 110);
    expect(area.scrollTop).toBe(38);
    await pointer(t, grip, 'pointermove', 200);
    expect(area.scrollTop).toBe(38);
    await pointer(t, grip, 'pointermove', 290);
    expect(area.scrollTop).toBe(50);
    await pointer(t, grip, 'pointerup', 290);
  });
});
