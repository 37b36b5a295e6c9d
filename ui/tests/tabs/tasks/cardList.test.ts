import { describe, expect, it } from 'vitest';
import {
  cardListFacts,
  cardListReducer,
  initialCardList,
  stepNumbers,
  type CardAction,
  type CardListState,
} from '../../../src/tabs/tasks/cardList';
import type { Step } from '../../../src/api/types';

const wait = (ms: number): Step => ({ type: 'wait', ms });
const memo = (text: string): Step => ({ type: 'memo', text });

function run(state: CardListState, ...actions: CardAction[]): CardListState {
  return actions.reduce(cardListReducer, state);
}

/** A list of waits 1 ms, 2 ms, ... under keys 1, 2, ... with nothing selected. */
function listOf(count: number): CardListState {
  return run(initialCardList, {
    type: 'load',
    steps: Array.from({ length: count }, (_, i) => wait(i + 1)),
  });
}

/** The list as the wait times, in order. */
const order = (state: CardListState): number[] => state.cards.map((c) => (c.step as { ms: number }).ms);

describe('adding', () => {
  it('appends when nothing is selected; the new card is selected, open and flashed', () => {
    const s = run(listOf(2), { type: 'add', step: wait(9) });
    expect(order(s)).toEqual([1, 2, 9]);
    const key = s.cards[2]!.key;
    expect(s.selected).toBe(key);
    expect(s.expanded.has(key)).toBe(true);
    expect(s.flashed).toBe(key);
  });

  it('lands right after the selected card', () => {
    const start = listOf(3);
    const s = run(start, { type: 'select', key: start.cards[0]!.key }, { type: 'add', step: wait(9) });
    expect(order(s)).toEqual([1, 9, 2, 3]);
  });

  it('appends again once the selected card is removed', () => {
    const start = listOf(3);
    const first = start.cards[0]!.key;
    const s = run(start, { type: 'select', key: first }, { type: 'remove', key: first });
    expect(s.selected).toBeNull();
    expect(order(run(s, { type: 'add', step: wait(9) }))).toEqual([2, 3, 9]);
  });

  it('never reuses a key', () => {
    const start = listOf(2);
    const gone = start.cards[1]!.key;
    const s = run(start, { type: 'remove', key: gone }, { type: 'add', step: wait(9) }, { type: 'duplicate', key: 1 });
    const keys = s.cards.map((c) => c.key);
    expect(new Set(keys).size).toBe(keys.length);
    expect(keys).not.toContain(gone);
  });
});

describe('moving', () => {
  // [from index, to gap, expected order of 1..4]
  it.each<[number, number, number[]]>([
    [0, 0, [1, 2, 3, 4]],
    [0, 1, [1, 2, 3, 4]],
    [0, 2, [2, 1, 3, 4]],
    [0, 4, [2, 3, 4, 1]],
    [3, 0, [4, 1, 2, 3]],
    [3, 3, [1, 2, 3, 4]],
    [3, 4, [1, 2, 3, 4]],
    [2, 1, [1, 3, 2, 4]],
    [1, 3, [1, 3, 2, 4]],
    [1, 5, [1, 2, 3, 4]],
    [1, -1, [1, 2, 3, 4]],
  ])('card %d to gap %d gives %j', (from, position, expected) => {
    const start = listOf(4);
    const key = start.cards[from]!.key;
    const s = run(start, { type: 'moveTo', key, position });
    expect(order(s)).toEqual(expected);
    if (order(start).join() === expected.join()) {
      // Nothing moved: the same state, so no undo entry and no changed notice.
      expect(s).toBe(start);
    } else {
      expect(s.undo.at(-1)).toBe(start.cards);
      expect(s.flashed).toBe(key);
    }
  });

  it.each<['up' | 'down', number, number[]]>([
    ['up', 0, [1, 2, 3]],
    ['up', 2, [1, 3, 2]],
    ['down', 0, [2, 1, 3]],
    ['down', 1, [1, 3, 2]],
    ['down', 2, [1, 2, 3]],
  ])('%s on card %d gives %j', (type, index, expected) => {
    const start = listOf(3);
    expect(order(run(start, { type, key: start.cards[index]!.key }))).toEqual(expected);
  });
});

describe('duplicating and removing', () => {
  it('inserts a deep copy right after the card; the copy is selected and flashed but stays closed', () => {
    const led = { state: 1, r: 0, g: 255, b: 0 };
    const start = run(initialCardList, { type: 'load', steps: [{ type: 'run', forward: true, led }, wait(1)] });
    const s = run(start, { type: 'duplicate', key: start.cards[0]!.key });
    expect(s.cards.map((c) => c.step.type)).toEqual(['run', 'run', 'wait']);
    const copy = s.cards[1]!;
    expect(copy.step).toEqual(start.cards[0]!.step);
    expect((copy.step as { led: object }).led).not.toBe(led);
    expect(s.selected).toBe(copy.key);
    expect(s.flashed).toBe(copy.key);
    expect(s.expanded.has(copy.key)).toBe(false);
  });

  it('keeps a NaN of an emptied field in the copy', () => {
    const start = run(initialCardList, { type: 'load', steps: [wait(NaN)] });
    const s = run(start, { type: 'duplicate', key: start.cards[0]!.key });
    expect(Number.isNaN((s.cards[1]!.step as { ms: number }).ms)).toBe(true);
  });
});

describe('undo', () => {
  it('restores the list before the last structural change, dropping field edits made since', () => {
    const start = listOf(2);
    const added = run(start, { type: 'add', step: wait(9) });
    const key = added.cards[2]!.key;
    const edited = run(added, { type: 'edit', key, step: wait(10) });
    expect(edited.undo).toHaveLength(added.undo.length);
    const undone = run(edited, { type: 'undo' });
    expect(undone.cards).toBe(start.cards);
    // The added card is gone, and nothing of it stays chosen.
    expect(undone.selected).toBeNull();
    expect(undone.expanded.size).toBe(0);
    expect(undone.flashed).toBeNull();
  });

  it('keeps at most 50 lists: after 51 changes the oldest cannot come back', () => {
    let s = initialCardList;
    for (let i = 0; i < 51; i++) s = run(s, { type: 'add', step: wait(i) });
    expect(s.undo).toHaveLength(50);
    for (let i = 0; i < 50; i++) s = run(s, { type: 'undo' });
    expect(order(s)).toEqual([0]);
    expect(run(s, { type: 'undo' })).toBe(s);
  });

  it('counts every change the owner must hear of, and nothing else', () => {
    const start = listOf(2);
    const k = start.cards[0]!.key;
    const changes: [CardAction, boolean][] = [
      [{ type: 'add', step: wait(1) }, true],
      [{ type: 'edit', key: k, step: wait(5) }, true],
      [{ type: 'duplicate', key: k }, true],
      [{ type: 'down', key: k }, true],
      [{ type: 'remove', key: k }, true],
      [{ type: 'undo' }, true],
      [{ type: 'load', steps: [] }, true],
      [{ type: 'load', steps: [] }, true],
      [{ type: 'select', key: null }, false],
      [{ type: 'undo' }, true],
      [{ type: 'toggle', key: k }, false],
      [{ type: 'select', key: k }, false],
    ];
    let s = start;
    for (const [action, notice] of changes) {
      const next = run(s, action);
      expect([action.type, next.revision - s.revision]).toEqual([action.type, notice ? 1 : 0]);
      s = next;
    }
  });

  // Undo takes back the last change, so a card comes back as it was when it went: open when its
  // editor was open, closed when it was closed. Cards that stayed keep what the user made of them since.
  it.each([
    ['a card removed while open comes back open', true],
    ['a card removed while closed comes back closed', false],
  ])('%s', (_, open) => {
    const start = listOf(3);
    const [a, b, c] = start.cards.map((card) => card.key) as [number, number, number];
    const before = run(start, ...(open ? [{ type: 'toggle', key: b } as const] : []), { type: 'toggle', key: c });
    const removed = run(before, { type: 'select', key: b }, { type: 'remove', key: b });
    expect(removed.expanded.has(b)).toBe(false);
    // Since the removal the user closes c and opens a.
    const since = run(removed, { type: 'toggle', key: c }, { type: 'toggle', key: a });
    const undone = run(since, { type: 'undo' });
    expect(order(undone)).toEqual([1, 2, 3]);
    expect([...undone.expanded].sort()).toEqual(open ? [a, b] : [a]);
  });

  it('brings back the cards a read back replaced with the bodies that were open', () => {
    const start = listOf(3);
    const [a, , c] = start.cards.map((card) => card.key) as [number, number, number];
    const opened = run(start, { type: 'toggle', key: a }, { type: 'toggle', key: c });
    const replaced = run(opened, { type: 'load', steps: [wait(7)] });
    expect(replaced.expanded.size).toBe(0);
    const undone = run(replaced, { type: 'undo' });
    expect(order(undone)).toEqual([1, 2, 3]);
    expect([...undone.expanded].sort()).toEqual([a, c]);
  });

  it('keeps nothing of an open card once no undo can bring it back', () => {
    let s = listOf(1);
    const key = s.cards[0]!.key;
    s = run(s, { type: 'toggle', key }, { type: 'remove', key });
    for (let i = 0; i < 49; i++) s = run(s, { type: 'add', step: wait(i) });
    // Fifty changes later the list without the card is the oldest kept: the card can still come back.
    let back = s;
    for (let i = 0; i < 50; i++) back = run(back, { type: 'undo' });
    expect(back.expanded.has(key)).toBe(true);
    // One more change and the list that held it is gone; so is what was kept for it.
    s = run(s, { type: 'add', step: wait(99) });
    expect(s.leftOpen.size).toBe(0);
  });

  it('loads a list under new keys as one undoable change, even an equal one', () => {
    const start = listOf(2);
    const again = run(start, { type: 'load', steps: start.cards.map((c) => c.step) });
    expect(again.cards.map((c) => c.key)).toEqual([3, 4]);
    expect(again.undo.at(-1)).toBe(start.cards);
    // Loading nothing into nothing is a commit that changes no list: no undo entry.
    const empty = run(initialCardList, { type: 'load', steps: [] });
    expect(empty.undo).toHaveLength(0);
    expect(empty.revision).toBe(1);
  });
});

describe('derived values', () => {
  it('numbers every step but memos, from 1', () => {
    expect(stepNumbers([memo('a'), wait(1), memo('b'), { type: 'raw', bytes: [] }, wait(2)])).toEqual([
      null,
      1,
      null,
      2,
      3,
    ]);
  });

  it('counts steps, errors and missing numbers, and sees a final wait past memos', () => {
    const steps: Step[] = [
      memo('x'),
      { type: 'radioTx', event: 1, timeoutMs: 0, withResp: false },
      { type: 'radioRx', event: 1, timeoutMs: 0 },
      { type: 'output', pin0: 0, state0: 1, pin1: 0, state1: 1, pulseMs: NaN },
      wait(1),
      memo('end'),
    ];
    const cards = steps.map((step, i) => ({ key: i + 1, step }));
    const facts = cardListFacts(cards, null, null);
    expect(facts.n).toBe(4);
    expect(facts.errorCount).toBe(3);
    expect(facts.missingNumber).toBe(true);
    expect(facts.endsWithWait).toBe(true);
    expect(cardListFacts(cards.slice(0, 3), null, null).endsWithWait).toBe(false);
  });
});
