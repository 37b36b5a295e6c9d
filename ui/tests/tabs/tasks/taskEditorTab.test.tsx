import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { sampleSteps } from '../../../src/tabs/tasks/catalogue';
import type { Step } from '../../../src/api/types';
import { motorState, slotList, startTab, stopTab, warmUp, type Tab } from './fixtures';

vi.mock('uplot', async () => ({ default: (await import('../../support/stubPlot')).StubPlot }));

const GUARD_TEXT = 'タスク編集に、モーターにもファイルにも保存していない変更があります。';
const DIRTY_MARK = '● 未書き込みの変更があります';
/** The mark of a list the user did not change but that is not in the motor connected now. */
const ELSEWHERE_MARK = '● このモーターにはまだ書き込んでいません';

beforeAll(warmUp, 30_000);

beforeEach(() => {
  localStorage.clear();
});

afterEach(() => {
  stopTab();
});

const slotSelect = (t: Tab) => t.view.get<HTMLSelectElement>('.te-slot select');
const nameInput = (t: Tab) => t.view.get<HTMLInputElement>('.te-name input');
const repeatInput = (t: Tab) => t.view.get<HTMLInputElement>('.te-repeat input');
const dirtyMark = (t: Tab) => t.view.container.querySelector('.te-dirty')?.textContent ?? null;
const busyText = (t: Tab) => t.view.container.querySelector('.te-busy')?.textContent ?? null;
const activeSteps = (t: Tab) => t.cards().filter((c) => c.dataset.active === 'true').map((c) => c.dataset.step);

async function fileMenu(t: Tab, item: string): Promise<void> {
  await t.press('ファイル ▾');
  await t.press(item);
}

/** Opens the card's body and types into its nth number field. */
async function editNumber(t: Tab, cardIndex: number, value: string): Promise<void> {
  const card = t.cards()[cardIndex]!;
  if (!card.querySelector('.tc-card-body input')) t.view.click(card.querySelector('.tc-head')!);
  await t.type(card.querySelector<HTMLInputElement>('.tc-card-body input[type="number"]')!, value);
}

/** The sample set, named "demo", with slot 3 chosen. */
async function demo(t: Tab): Promise<void> {
  await t.press('お手本を入れてみる');
  await t.type(nameInput(t), 'demo');
  await t.choose(slotSelect(t), '3');
}

describe('writing to a slot', () => {
  it('asks first, sends the list, then shows it saved in the motor', async () => {
    const t = await startTab();
    await demo(t);
    expect(dirtyMark(t)).toBe(DIRTY_MARK);
    expect(t.closeReasons()).toEqual([GUARD_TEXT]);

    await t.press('2. モーターに書き込む');
    expect(t.confirmText()).toBe(
      '3 番「demo」に 4 個のタスクを書き込みます。 今入っている「old」は消えます。書き込み中はモーターが動作不許可になります。',
    );
    expect(t.view.get('[role="alertdialog"] strong').textContent).toBe(' 今入っている「old」は消えます。');

    t.backend.held.add('taskset_write');
    await t.press('書き込む');
    expect(t.confirmText()).toBeNull();
    expect(busyText(t)).toBe('モーターに書き込み中…');
    for (const text of ['2. モーターに書き込む', '3. 再生', '1. テスト実行', '本体から読み込む']) {
      expect(t.button(text).disabled).toBe(true);
    }
    expect(t.button('2. モーターに書き込む').title).toBe('モーターに書き込み中…');
    expect(t.button('停止').disabled).toBe(false);
    expect(slotSelect(t).disabled).toBe(true);
    expect(t.recorded.operations).toEqual(['タスクセットを 3 番に書き込む（4 タスク）']);
    const call = t.calls('taskset_write')[0]!;
    expect(call.args).toEqual({ index: 3, name: 'demo', steps: sampleSteps() });

    const refreshes = t.recorded.refreshes;
    t.backend.slots = slotList({ 3: { size: 42, name: 'demo' } });
    call.ok(42);
    await t.advance();
    expect(t.recorded.infos).toEqual([
      [
        '3 番に書き込みました（4 タスク・42 バイト）',
        '書き込みの間はモーターを「動作不許可」にしています。「再生」すると、回転・位置のタスクで自動的に動作許可になります。',
      ],
    ]);
    expect(busyText(t)).toBeNull();
    expect(t.recorded.refreshes).toBe(refreshes + 1);
    expect(slotSelect(t).selectedOptions[0]!.textContent).toBe('3: demo');
    expect(dirtyMark(t)).toBeNull();
    expect(t.closeReasons()).toEqual([]);
  });

  it('shows the list as not written to another motor taken over in its place, whose slots it lists', async () => {
    const t = await startTab(() => {}, { motorKey: 'Alpha' });
    await demo(t);
    await t.press('2. モーターに書き込む');
    t.backend.slots = slotList({ 3: { size: 42, name: 'demo' } });
    await t.press('書き込む');
    expect(dirtyMark(t)).toBeNull();

    // Another motor, without a disconnect between (an open connection taken over in the header).
    t.backend.slots = slotList({ 3: { size: 20, name: 'B-set' } });
    const listed = t.calls('taskset_list').length;
    await t.setInputs({ motorKey: 'Bravo' });
    expect(t.calls('taskset_list')).toHaveLength(listed + 1);
    expect(slotSelect(t).selectedOptions[0]!.textContent).toBe('3: B-set');
    // Not "changes": the user changed nothing; the list is just not this motor's.
    expect(dirtyMark(t)).toBe(ELSEWHERE_MARK);
    expect(t.button('3. 再生').disabled).toBe(false);
    // Saved in the first motor all the same: closing asks nothing.
    expect(t.closeReasons()).toEqual([]);

    // The first motor again: the list is what its slot holds.
    t.backend.slots = slotList({ 3: { size: 42, name: 'demo' } });
    await t.setInputs({ motorKey: 'Alpha' });
    expect(slotSelect(t).selectedOptions[0]!.textContent).toBe('3: demo');
    expect(dirtyMark(t)).toBeNull();
  });

  it("shows a write's text and blocks with it only while its motor is shown, whose own write may run meanwhile", async () => {
    const t = await startTab(() => {}, { motorKey: 'Alpha' });
    await demo(t);
    t.backend.held.add('taskset_write');
    const writing = (): [string | null, boolean, string | null] => {
      const write = t.button('2. モーターに書き込む');
      return [busyText(t), write.disabled, write.title];
    };
    const WRITING = 'モーターに書き込み中…';
    await t.press('2. モーターに書き込む');
    await t.press('書き込む');
    expect(writing()).toEqual([WRITING, true, WRITING]);

    // Another motor while Alpha's write runs: nothing of it there, and its own write goes out.
    await t.setInputs({ motorKey: 'Bravo' });
    expect(writing()).toEqual([null, false, '本体の 3 番に書き込みます']);
    await t.press('2. モーターに書き込む');
    await t.press('書き込む');
    expect(t.calls('taskset_write')).toHaveLength(2);
    expect(writing()).toEqual([WRITING, true, WRITING]);

    // Each motor shows its own write until that one ends.
    await t.setInputs({ motorKey: 'Alpha' });
    expect(writing()).toEqual([WRITING, true, WRITING]);
    t.calls('taskset_write')[0]!.ok(42);
    await t.advance();
    expect(writing()).toEqual([null, false, '本体の 3 番に書き込みます']);
    await t.setInputs({ motorKey: 'Bravo' });
    expect(writing()).toEqual([WRITING, true, WRITING]);
    t.calls('taskset_write')[1]!.ok(42);
    await t.advance();
    expect(writing()).toEqual([null, false, '本体の 3 番に書き込みます']);
  });

  it('names a set without a name Untitled and leaves out the warning for an empty slot', async () => {
    const t = await startTab();
    await t.press('お手本を入れてみる');
    await t.press('2. モーターに書き込む');
    expect(t.confirmText()).toBe('0 番「Untitled」に 4 個のタスクを書き込みます。書き込み中はモーターが動作不許可になります。');
    await t.press('やめる');
    expect(t.confirmText()).toBeNull();
  });

  it('keeps the unwritten mark and the close guard for a card edited while the write ran', async () => {
    const t = await startTab();
    await demo(t);
    t.backend.held.add('taskset_write');
    await t.press('2. モーターに書き込む');
    await t.press('書き込む');
    await editNumber(t, 1, '20');
    t.calls('taskset_write')[0]!.ok(42);
    await t.advance();
    expect(t.recorded.infos.map(([title]) => title)).toEqual(['3 番に書き込みました（4 タスク・42 バイト）']);
    expect(dirtyMark(t)).toBe(DIRTY_MARK);
    expect(t.closeReasons()).toEqual([GUARD_TEXT]);
    // The write sent the list as it was when it started.
    expect((t.calls('taskset_write')[0]!.args.steps as Step[])[1]).toEqual({ type: 'speed', rpm: 10 });
  });

  it('keeps the unwritten mark for a name changed while the write ran', async () => {
    const t = await startTab();
    await demo(t);
    t.backend.held.add('taskset_write');
    await t.press('2. モーターに書き込む');
    await t.press('書き込む');
    await t.type(nameInput(t), 'demo2');
    t.calls('taskset_write')[0]!.ok(42);
    await t.advance();
    expect(dirtyMark(t)).toBe(DIRTY_MARK);
  });

  it('reports a failed write and leaves the list unsaved', async () => {
    const t = await startTab((b) => b.answers.set('taskset_write', () => ({ err: { message: '書き込みできませんでした', code: 17 } })));
    await demo(t);
    const refreshes = t.recorded.refreshes;
    await t.press('2. モーターに書き込む');
    await t.press('書き込む');
    expect(t.recorded.errors).toEqual([{ message: '書き込みできませんでした', code: 17 }]);
    expect(busyText(t)).toBeNull();
    expect(t.recorded.refreshes).toBe(refreshes + 1);
    expect(dirtyMark(t)).toBe(DIRTY_MARK);
    expect(t.button('2. モーターに書き込む').disabled).toBe(false);
  });
});

// A write that fails leaves no part of a set in its slot, and one ended by a stop or a disconnect
// empties a used slot: the list shows what the motor holds after it, and only the write's failure is
// reported, even when the list can no longer be read (the motor has gone).
describe('after a failed write', () => {
  const ENDED = { message: 'モーターに書き込めませんでした（停止したため、書き込みを途中でやめました）', code: null };

  it('reads the slot list again and reports the write\'s end alone', async () => {
    const t = await startTab((b) => b.held.add('taskset_write'));
    await demo(t);
    await t.press('2. モーターに書き込む');
    await t.press('書き込む');
    const lists = t.calls('taskset_list').length;
    t.backend.slots = slotList({});
    t.calls('taskset_write')[0]!.err(ENDED);
    await t.advance();
    expect(t.recorded.errors).toEqual([ENDED]);
    expect(t.calls('taskset_list')).toHaveLength(lists + 1);
    expect(slotSelect(t).selectedOptions[0]!.textContent).toBe('3: （空き）');
  });

  it('reports nothing of a slot list it could not read', async () => {
    const t = await startTab((b) => b.held.add('taskset_write'));
    await demo(t);
    await t.press('2. モーターに書き込む');
    await t.press('書き込む');
    t.backend.answers.set('taskset_list', () => ({ err: 'モーターが接続されていません' }));
    t.calls('taskset_write')[0]!.err(ENDED);
    await t.advance();
    expect(t.recorded.errors).toEqual([ENDED]);
  });
});

// The sample cards in the tab, slot 3 ("demo") chosen, the motor holding `stored` there.
async function demoInSlotThree(stored: Step[]): Promise<Tab> {
  const t = await startTab((b) => {
    b.slots = slotList({ 3: { size: 42, name: 'demo' } });
    b.stored = stored;
  });
  await t.press('お手本を入れてみる');
  await t.choose(slotSelect(t), '3');
  return t;
}

describe('reading back and playing', () => {
  it('loads a slot into the cards and plays it, marking the cards as the motor reports them', async () => {
    const t = await demoInSlotThree(sampleSteps().slice(1));
    // Remove every card: nothing left to lose, so no question is asked.
    while (t.cards().length > 0) t.view.click(t.cards()[0]!.querySelector('button[title^="削除"]')!);
    await t.press('本体から読み込む');
    expect(t.confirmText()).toBeNull();
    expect(t.calls('taskset_read').map((c) => c.args)).toEqual([{ index: 3 }]);
    expect(t.recorded.infos.at(-1)).toEqual(['3 番を読み込みました（4 タスク）', undefined]);
    expect(t.summaries()).toEqual(['10 rpm', '正転 ／ LED 点灯', '2 秒', '止めて無効にする（動作不許可）']);
    expect(nameInput(t).value).toBe('demo');
    expect(dirtyMark(t)).toBeNull();

    await t.type(repeatInput(t), '2');
    await t.press('3. 再生');
    expect(t.calls('taskset_play').map((c) => c.args)).toEqual([{ index: 3, repeat: 2 }]);
    expect(t.recorded.operations.at(-1)).toBe('タスクセット 3 番「demo」を再生（2 回）');
    await t.emitStep(1);
    expect(activeSteps(t)).toEqual(['1']);
    await t.emitStep(2, 0x60);
    expect(activeSteps(t)).toEqual(['2']);

    // The marking ends at the first state that shows no running set, once 1.5 s have passed.
    await t.setInputs({ motorState: motorState({ flashState: 0 }) });
    expect(activeSteps(t)).toEqual(['2']);
    await t.advance(1600);
    await t.setInputs({ motorState: motorState({ flashState: 7 }) });
    expect(activeSteps(t)).toEqual(['2']);
    await t.setInputs({ motorState: motorState({ flashState: 0 }) });
    expect(activeSteps(t)).toEqual([]);
  });

  it('follows a play whose command was answered late, judging only states read after the answer', async () => {
    const t = await demoInSlotThree(sampleSteps().slice(1));
    await t.setInputs({ motorState: motorState({ flashState: 0 }) });
    t.backend.held.add('taskset_play');
    await t.press('3. 再生');
    // A loaded machine answers the play after longer than the motor takes to report its run.
    await t.advance(2000);
    t.calls('taskset_play')[0]!.ok(null);
    await t.advance();
    await t.emitStep(1);
    expect(activeSteps(t)).toEqual(['1']);
    // The first state read after the answer that shows no running set ends it, once 1.5 s have passed.
    await t.advance(1600);
    await t.setInputs({ motorState: motorState({ flashState: 0 }) });
    expect(activeSteps(t)).toEqual([]);
  });

  it('asks before replacing unwritten cards, and can be turned down', async () => {
    const t = await demoInSlotThree([{ type: 'wait', ms: 100 }]);
    await t.press('本体から読み込む');
    expect(t.confirmText()).toBe('編集中の内容（未書き込み）は、3 番の内容で置き換わります。');
    expect(t.calls('taskset_read')).toHaveLength(0);
    // Choosing another slot closes the question.
    await t.choose(slotSelect(t), '4');
    expect(t.confirmText()).toBeNull();
    await t.choose(slotSelect(t), '3');
    await t.press('本体から読み込む');
    await t.press('読み込む');
    expect(t.summaries()).toEqual(['100 ms']);
    // The read back is one undoable change.
    await t.key(window, 'z', { ctrlKey: true });
    expect(t.summaries()).toHaveLength(5);
  });

  it('takes the repeat count whole, from 0 (endless) to the largest count the motor takes', async () => {
    const t = await startTab();
    await t.press('お手本を入れてみる');
    await t.choose(slotSelect(t), '3');
    await t.type(repeatInput(t), '99999999999');
    await t.press('3. 再生');
    expect(t.calls('taskset_play').at(-1)!.args).toEqual({ index: 3, repeat: 4294967295 });
    // A play is not played over: the stop ends it first.
    await t.press('停止');
    await t.type(repeatInput(t), '-2');
    expect(t.view.get('.te-repeat').textContent).toContain('（無限）');
    await t.type(repeatInput(t), '2.6');
    await t.press('3. 再生');
    expect(t.calls('taskset_play').at(-1)!.args).toEqual({ index: 3, repeat: 3 });
    expect(t.recorded.operations.at(-1)).toBe('タスクセット 3 番「old」を再生（3 回）');
    await t.press('停止');
    await t.type(repeatInput(t), '');
    await t.press('3. 再生');
    expect(t.calls('taskset_play').at(-1)!.args).toEqual({ index: 3, repeat: 0 });
    expect(t.recorded.operations.at(-1)).toBe('タスクセット 3 番「old」を再生（繰り返し）');
  });

  it('leaves the run mode alone when play fails', async () => {
    const t = await startTab((b) => b.answers.set('taskset_play', () => ({ err: 'play failed' })));
    await t.press('お手本を入れてみる');
    await t.choose(slotSelect(t), '3');
    await t.press('3. 再生');
    expect(t.recorded.errors).toEqual(['play failed']);
    await t.emitStep(1);
    expect(activeSteps(t)).toEqual([]);
  });
});

describe('test runs', () => {
  it('follows the steps and ends 800 ms after the last one', async () => {
    const t = await startTab();
    await t.press('お手本を入れてみる');
    await t.press('1. テスト実行');
    expect(t.calls('taskset_test').map((c) => c.args)).toEqual([{ steps: sampleSteps() }]);
    expect(t.recorded.operations).toEqual(['テスト実行（4 タスク）']);
    for (const id of [1, 2, 3]) {
      await t.emitStep(id);
      expect(activeSteps(t)).toEqual([String(id)]);
    }
    // An end-of-run report without a fault changes nothing.
    await t.emitStep(0, 129, 0);
    expect(activeSteps(t)).toEqual(['3']);
    await t.emitStep(4);
    await t.advance(799);
    expect(activeSteps(t)).toEqual(['4']);
    await t.advance(1);
    expect(activeSteps(t)).toEqual([]);
  });

  it('stays marked on a final wait until stopped, though the motor is free once the wait is over', async () => {
    const t = await startTab();
    await t.press('お手本を入れてみる');
    t.view.click(t.cards()[4]!.querySelector('button[title^="削除"]')!);
    await t.press('1. テスト実行');
    await t.emitStep(3);
    // The wait takes 2 s: until then the test holds the motor.
    await t.advance(2700);
    expect(t.button('2. モーターに書き込む').disabled).toBe(true);
    await t.advance(100);
    expect(t.button('2. モーターに書き込む').disabled).toBe(false);
    await t.advance(2200);
    expect(activeSteps(t)).toEqual(['3']);
    await t.press('停止');
    expect(activeSteps(t)).toEqual([]);
    expect(t.recorded.operations.at(-1)).toBe('停止（動作不許可にして、残りのタスクを取り消す）');
    expect(t.calls('motor').map((c) => c.args)).toEqual([{ actions: [{ type: 'disable' }] }]);
    const refreshes = t.recorded.refreshes;
    await t.advance(149);
    expect(t.recorded.refreshes).toBe(refreshes);
    await t.advance(1);
    expect(t.recorded.refreshes).toBe(refreshes + 1);
  });

  it('clears the marking when the motor reports a fault at the end of the run', async () => {
    const t = await startTab();
    await t.press('お手本を入れてみる');
    await t.press('1. テスト実行');
    await t.emitStep(2);
    await t.emitStep(0, 129, 5);
    expect(activeSteps(t)).toEqual([]);
  });

  it('offers nothing that would cut into a test while it runs, says why, and keeps the stop', async () => {
    const t = await startTab();
    await t.press('お手本を入れてみる');
    t.backend.held.add('taskset_test');
    await t.press('1. テスト実行');
    // The test has no busy text of its own; the motor is doing it, which every control says.
    expect(busyText(t)).toBeNull();
    const why = 'テスト実行中です。終わるまで使えません（「停止」は使えます。テスト実行は止まります）';
    for (const name of ['1. テスト実行', '2. モーターに書き込む', '3. 再生', '本体から読み込む', 'PC なしで自動実行…']) {
      expect(t.button(name).disabled).toBe(true);
      expect(t.button(name).title).toBe(why);
    }
    expect(t.button('停止').disabled).toBe(false);
    t.calls('taskset_test')[0]!.ok(null);
    await t.press('停止');
    expect(t.button('2. モーターに書き込む').disabled).toBe(false);
    expect(t.button('1. テスト実行').disabled).toBe(false);
  });

  it('allows a test with error issues but not with an emptied number', async () => {
    const t = await startTab();
    await t.choose(slotSelect(t), '3');
    await t.press('モーター間無線送信');
    await t.press('モーター間無線受信');
    expect(t.button('1. テスト実行').disabled).toBe(false);
    expect(t.button('2. モーターに書き込む').title).toBe('赤い表示のタスクを直してください（1 件）');
    expect(t.view.get('.te-explain').textContent).toBe(
      '書き込めません: 赤い表示のタスクを直してください（1 件）「再生」は本体の内容を再生します。未書き込みの変更は反映されません。',
    );
    await editNumber(t, 1, '');
    expect(t.button('1. テスト実行').disabled).toBe(true);
    expect(t.button('1. テスト実行').title).toBe('数値が入力されていないタスクがあります（赤い表示）');
  });
});

describe('files', () => {
  const imported = {
    steps: [
      { type: 'speed', rpm: 10 },
      { type: 'run', forward: true, led: null },
    ] as Step[],
    settingsRows: ['無線,1,2'],
    skipped: [[4, 'x,0,加速度,5']] as [number, string][],
  };

  it('opens a CSV file, warns of skipped lines and saves it back with its settings rows', async () => {
    const t = await startTab((b) => {
      b.imported = imported;
    });
    await fileMenu(t, '開く…');
    expect(t.calls('shell.open_file')[0]!.args).toEqual({
      title: 'タスクセットを開く',
      filterName: 'Pelmora タスク（CSV）',
      extensions: ['csv'],
    });
    expect(t.calls('taskset_import_csv').map((c) => c.args)).toEqual([{ path: '/tmp/in.csv' }]);
    expect(t.recorded.infos).toEqual([
      [
        '「in」を開きました（2 タスク）',
        'このファイルにはモーター設定（モーター間無線・位置制御など）も入っています。この画面では適用しませんが、保存するときはそのまま残します。',
      ],
    ]);
    expect(t.recorded.warns).toEqual([['1 行を読み込めませんでした', '4 行目: x,0,加速度,5']]);
    expect(nameInput(t).value).toBe('in');
    // The list is the file's: closing loses nothing, though the list is not in the motor.
    expect(t.closeReasons()).toEqual([]);
    expect(dirtyMark(t)).toBe(DIRTY_MARK);
    expect(t.view.container.querySelector('.te-menu-pop')).toBeNull();
    await editNumber(t, 0, '12');
    expect(t.closeReasons()).toEqual([GUARD_TEXT]);

    await fileMenu(t, 'CSV で保存…');
    expect(t.calls('shell.save_file')[0]!.args).toEqual({
      title: 'CSV で保存',
      filterName: 'Pelmora タスク（CSV）',
      extensions: ['csv'],
      defaultName: 'in.csv',
    });
    expect(t.calls('taskset_export_csv').map((c) => c.args)).toEqual([
      { path: '/tmp/out.csv', steps: [{ type: 'speed', rpm: 12 }, imported.steps[1]], settingsRows: ['無線,1,2'] },
    ]);
    expect(t.recorded.infos.at(-1)).toEqual(['「out.csv」に保存しました', 'Ostra 版の Pelmora でも開けます。']);
    expect(t.closeReasons()).toEqual([]);
    expect(dirtyMark(t)).toBe(DIRTY_MARK);

    // Any later change of the list makes it unsaved again.
    await editNumber(t, 0, '11');
    expect(t.closeReasons()).toEqual([GUARD_TEXT]);
  });

  it('keeps the close guard for a list changed while the file was written', async () => {
    const t = await startTab((b) => {
      b.imported = imported;
    });
    await fileMenu(t, '開く…');
    t.backend.held.add('taskset_export_csv');
    await fileMenu(t, 'CSV で保存…');
    expect(busyText(t)).toBe('保存中…');
    await editNumber(t, 0, '11');
    t.calls('taskset_export_csv')[0]!.ok(null);
    await t.advance();
    expect(t.closeReasons()).toEqual([GUARD_TEXT]);
  });

  it('blocks with a file being written whichever motor is shown', async () => {
    const t = await startTab(() => {}, { motorKey: 'Alpha' });
    await t.press('お手本を入れてみる');
    t.backend.held.add('taskset_export_csv');
    await fileMenu(t, 'CSV で保存…');
    await t.setInputs({ motorKey: 'Bravo' });
    expect(busyText(t)).toBe('保存中…');
    expect(t.button('2. モーターに書き込む').title).toBe('保存中…');
    t.calls('taskset_export_csv')[0]!.ok(null);
    await t.advance();
    expect(busyText(t)).toBeNull();
  });

  it('asks before a file replaces unwritten cards; a closed dialog ends quietly', async () => {
    const t = await startTab((b) => {
      b.openPath = null;
    });
    await t.press('お手本を入れてみる');
    await fileMenu(t, '開く…');
    expect(t.confirmText()).toBe('編集中の内容（未書き込み）は、開いたファイルの内容で置き換わります。');
    await t.press('開く');
    expect(t.calls('shell.open_file')).toHaveLength(1);
    expect(t.calls('taskset_import_csv')).toHaveLength(0);
    expect(t.recorded.errors).toEqual([]);
    expect(t.summaries()).toHaveLength(5);
  });

  it('offers "タスク.csv" for a set without a name, and saves nothing when the dialog is closed', async () => {
    const t = await startTab((b) => {
      b.savePath = null;
    });
    await t.press('お手本を入れてみる');
    await fileMenu(t, 'CSV で保存…');
    expect(t.calls('shell.save_file')[0]!.args.defaultName).toBe('タスク.csv');
    expect(t.calls('taskset_export_csv')).toHaveLength(0);
  });

  it('saves a Python script that records into the slot, naming /dev/ttyACM0 when no port is known', async () => {
    const t = await startTab(
      (b) => {
        b.savePath = '/tmp/x/demo.py';
      },
      { connected: false, motorState: null, port: '' },
    );
    await t.press('お手本を入れてみる');
    await t.press('デジタル出力');
    await fileMenu(t, 'Python で保存…');
    expect(t.confirmText()).toBe('Python コードの内容: タスクをそのまま実行する 本体の 0 番に記録する');
    const radios = t.view.container.querySelectorAll<HTMLInputElement>('[role="alertdialog"] [role="radiogroup"] input[type="radio"]');
    expect([...radios].map((r) => r.checked)).toEqual([true, false]);
    t.view.click(radios[1]!);
    await t.press('保存先を選ぶ…');
    expect(t.calls('shell.save_file')[0]!.args).toEqual({
      title: 'Python で保存',
      filterName: 'Python',
      extensions: ['py'],
      defaultName: 'task.py',
    });
    const steps = [...sampleSteps(), { type: 'output', pin0: 0, state0: 1, pin1: 255, state1: 0, pulseMs: 100 }];
    expect(t.calls('taskset_export_python').map((c) => c.args)).toEqual([
      { path: '/tmp/x/demo.py', steps, name: '', port: '/dev/ttyACM0', record: 0 },
    ]);
    expect(t.recorded.warns).toEqual([
      [
        '「demo.py」に保存しました（1 個のタスクは TODO）',
        'デジタル出力・モーター間無線は pyvarnel_motor に関数がないため、コードの中に TODO として残しています。',
      ],
    ]);
  });

  it('saves a plain Python script with an information toast', async () => {
    const t = await startTab((b) => {
      b.savePath = '/tmp/run.py';
    });
    await t.press('お手本を入れてみる');
    await fileMenu(t, 'Python で保存…');
    await t.press('保存先を選ぶ…');
    expect(t.calls('taskset_export_python')[0]!.args).toMatchObject({ port: '/dev/pts/7', record: null });
    expect(t.recorded.infos.at(-1)).toEqual(['「run.py」に保存しました', 'pyvarnel_motor（pip install pyvarnel-motor）で実行できます。']);
  });

  it('closes the file menu when the pointer goes down outside it', async () => {
    const t = await startTab();
    await t.press('ファイル ▾');
    expect(t.view.container.querySelector('.te-menu-pop')).not.toBeNull();
    act(() => {
      t.view.get('.te-menu-pop button').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    });
    await t.advance();
    expect(t.view.container.querySelector('.te-menu-pop')).not.toBeNull();
    act(() => {
      document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    });
    await t.advance();
    expect(t.view.container.querySelector('.te-menu-pop')).toBeNull();
  });
});

describe('erasing, automatic start and digital inputs', () => {
  it('erases a slot after asking, then reads the list again', async () => {
    const t = await startTab();
    await t.choose(slotSelect(t), '3');
    await t.press('消去');
    expect(t.confirmText()).toBe('本体の 3 番「old」を消去します。元に戻せません。');
    await t.press('消去する');
    expect(t.recorded.operations).toEqual(['タスクセット 3 番を消去']);
    expect(t.calls('taskset_erase').map((c) => c.args)).toEqual([{ index: 3 }]);
    expect(t.recorded.infos).toEqual([['3 番を消去しました', undefined]]);
    expect(slotSelect(t).selectedOptions[0]!.textContent).toBe('3: （空き）');
    expect(t.button('3. 再生').disabled).toBe(true);
    expect(t.button('3. 再生').title).toBe('3 番は空です');
    expect(t.button('消去').disabled).toBe(true);
  });

  it('sets the automatic start over Bluetooth, announcing the disconnection first', async () => {
    const t = await startTab(() => {}, { transport: 'ble' });
    await t.choose(slotSelect(t), '3');
    await t.type(repeatInput(t), '0');
    await t.press('PC なしで自動実行…');
    expect(t.calls('automation_read')).toHaveLength(1);
    expect(t.confirmText()).toBe(
      'PC なしで自動実行: 本体の 3 番「old」を繰り返し実行します。' +
        '本体の ▶ ボタンを押したら始める電源を入れたらすぐ始める自動実行を解除する' +
        '設定を本体に保存して、モーターを再起動します。Bluetooth の接続は再起動で切れるので、終わったらもう一度接続してください。' +
        'いま本体に入っている設定: 3 番・繰り返し（開始のしかたはファームウェアから読み出せません）',
    );
    const radios = t.view.container.querySelectorAll<HTMLInputElement>('[role="alertdialog"] input[type="radio"]');
    t.view.click(radios[1]!);
    await t.advance();
    expect(t.confirmText()).toContain('再起動の約 1 秒後に、モーターが動き出します。');
    t.backend.held.add('automation_set');
    await t.press('設定して再起動');
    expect(t.recorded.expectDisconnects).toBe(1);
    expect(t.calls('automation_set').map((c) => c.args)).toEqual([{ automation: { start: 'powerOn', index: 3, repeat: 0 } }]);
    expect(busyText(t)).toBe('自動実行を設定しています（保存して再起動）…');
    t.calls('automation_set')[0]!.ok(null);
    await t.advance();
    expect(t.recorded.infos.at(-1)).toEqual([
      '自動実行を設定しました: 3 番を 繰り返し・電源を入れたらすぐ開始',
      '設定を保存してモーターを再起動しました。電源を入れると約 1 秒後に動き出します。止めるときは本体の ■ ボタンか、このアプリの停止を押してください。',
    ]);
  });

  it('refuses to start an empty slot automatically, but can switch the start off', async () => {
    const t = await startTab((b) => b.answers.set('automation_read', () => ({ err: 'unreadable' })));
    await t.choose(slotSelect(t), '5');
    await t.press('お手本を入れてみる');
    await t.press('PC なしで自動実行…');
    expect(t.recorded.errors).toEqual([]);
    const text = t.confirmText()!;
    expect(text).toContain('5 番は空です。先に書き込んでください。');
    expect(text).toContain('未書き込みの変更は反映されません（本体に書き込んである内容が実行されます）。');
    expect(text).not.toContain('いま本体に入っている設定');
    expect(text).not.toContain('Bluetooth');
    expect(t.button('設定して再起動').disabled).toBe(true);
    const radios = t.view.container.querySelectorAll<HTMLInputElement>('[role="alertdialog"] input[type="radio"]');
    t.view.click(radios[2]!);
    await t.advance();
    expect(t.button('設定して再起動').disabled).toBe(false);
    await t.press('設定して再起動');
    expect(t.recorded.expectDisconnects).toBe(0);
    expect(t.calls('automation_set')[0]!.args).toEqual({ automation: { start: 'off', index: 5, repeat: 1 } });
    expect(t.recorded.infos.at(-1)).toEqual(['自動実行を解除しました', '設定を保存してモーターを再起動しました。']);
  });

  it('switches the digital inputs on from a waitInput warning', async () => {
    const t = await startTab(() => {}, {
      motorState: motorState({ interface: { ...motorState().interface!, digitalIo: false } }),
      transport: 'ble',
    });
    await t.press('入力待機');
    const fix = t.button('有効にする（設定を保存して再起動）');
    expect(fix.closest('.tc-issue')!.textContent).toContain('このモーターはデジタル入力が無効です');
    t.backend.held.add('enable_digital_input');
    t.view.click(fix);
    await t.advance();
    expect(t.recorded.expectDisconnects).toBe(1);
    expect(t.calls('enable_digital_input')).toHaveLength(1);
    expect(busyText(t)).toBe('デジタル入力を有効にしています（保存して再起動）…');
    expect(t.button('有効にする（設定を保存して再起動）').disabled).toBe(true);
    t.calls('enable_digital_input')[0]!.ok(null);
    await t.advance();
    expect(t.recorded.infos.at(-1)).toEqual(['デジタル入力を有効にしました', 'I2C は OFF になりました。設定は本体に保存されています。']);
    await t.setInputs({ connected: false, motorState: null });
    expect(t.view.container.querySelector('.tc-issue')).toBeNull();
  });
});

describe('the tab around the list', () => {
  it('counts the room left in the name', async () => {
    const t = await startTab();
    const counter = t.view.get('.te-count');
    expect(counter.textContent).toBe('');
    expect(counter.title).toBe('本体には 15 バイト（半角 15 文字・全角 5 文字）まで保存されます');
    await t.type(nameInput(t), 'あいうえお');
    expect(counter.textContent).toBe('あと 全角 0 字・半角 0 字');
    await t.type(nameInput(t), 'abc');
    expect(counter.textContent).toBe('あと 全角 4 字・半角 12 字');
    await t.type(nameInput(t), 'あいうえおか');
    expect(counter.textContent).toBe('長すぎます（先頭だけ保存されます）');
    expect(counter.classList.contains('over')).toBe(true);
  });

  it('lists the slots once connected and forgets them when the motor goes', async () => {
    const t = await startTab(() => {}, { connected: false, motorState: null });
    expect(t.calls('taskset_list')).toHaveLength(0);
    expect(slotSelect(t).options[3]!.textContent).toBe('3');
    expect(t.button('3. 再生').title).toBe('モーターを接続してください');
    await t.setInputs({ connected: true, motorState: motorState() });
    expect(t.calls('taskset_list')).toHaveLength(1);
    expect(slotSelect(t).options.length).toBe(50);
    expect([...slotSelect(t).options].slice(2, 5).map((o) => o.textContent)).toEqual(['2: （空き）', '3: old', '4: （空き）']);
    await t.setInputs({ connected: false, motorState: null });
    expect(slotSelect(t).options[3]!.textContent).toBe('3');
  });

  it('drops a slot list that arrives after the motor has gone', async () => {
    const t = await startTab((b) => b.held.add('taskset_list'), { connected: false, motorState: null });
    await t.setInputs({ connected: true, motorState: motorState() });
    await t.setInputs({ connected: false, motorState: null });
    t.calls('taskset_list')[0]!.ok(slotList());
    await t.advance();
    expect(slotSelect(t).options[3]!.textContent).toBe('3');
  });

  it('loads the example set when the guide asks, as one undoable unsaved change', async () => {
    const t = await startTab();
    await t.press('スピード');
    await t.setInputs({ exampleRequests: 1 });
    expect(t.summaries()).toEqual([
      'お手本: 2 秒回して、止める',
      '10 rpm',
      '正転 ／ LED 点灯',
      '2 秒',
      '止めて無効にする（動作不許可）',
    ]);
    expect(dirtyMark(t)).toBe(DIRTY_MARK);
    // A re-render with the same request loads nothing again.
    await t.press('スピード');
    await t.setInputs({ exampleRequests: 1 });
    expect(t.summaries()).toHaveLength(6);
    await t.setInputs({ exampleRequests: 2 });
    expect(t.summaries()).toHaveLength(5);
  });

  it('undoes by Ctrl+Z only while the tab is shown', async () => {
    const t = await startTab();
    await t.press('スピード');
    await t.press('時間待機');
    await t.setInputs({ visible: false });
    await t.key(window, 'z', { ctrlKey: true });
    expect(t.summaries()).toEqual(['10 rpm', '5 秒']);
    await t.setInputs({ visible: true });
    await t.key(window, 'z', { ctrlKey: true });
    expect(t.summaries()).toEqual(['10 rpm']);
  });

  it('leaves Ctrl+Z to the name field while it has the focus', async () => {
    const t = await startTab();
    await t.press('スピード');
    nameInput(t).focus();
    await t.key(nameInput(t), 'z', { ctrlKey: true });
    expect(t.summaries()).toEqual(['10 rpm']);
  });

  it('removes its close reason when it unmounts', async () => {
    const t = await startTab();
    await t.press('スピード');
    expect(t.closeReasons()).toEqual([GUARD_TEXT]);
    t.view.unmount();
    expect(t.closeReasons()).toEqual([]);
  });

  it('shows the graph by the stored preference, only while shown and connected', async () => {
    localStorage.setItem('zt.tasks.graph', '1');
    const t = await startTab();
    expect(t.button('グラフ').getAttribute('aria-pressed')).toBe('true');
    expect(t.view.container.querySelectorAll('.te-graph .chart')).toHaveLength(3);
    await t.setInputs({ visible: false });
    expect(t.view.container.querySelector('.te-graph')).toBeNull();
    await t.setInputs({ visible: true, connected: false, motorState: null });
    expect(t.view.get('.te-graph').textContent).toBe('モーターを接続すると、位置・速度・トルクのグラフが出ます。');
    await t.press('グラフ');
    expect(localStorage.getItem('zt.tasks.graph')).toBe('0');
    expect(t.view.container.querySelector('.te-graph')).toBeNull();
    await t.press('グラフ');
    expect(localStorage.getItem('zt.tasks.graph')).toBe('1');
  });

  it('hides the graph by default', async () => {
    const t = await startTab();
    expect(t.button('グラフ').getAttribute('aria-pressed')).toBe('false');
    expect(t.view.container.querySelector('.te-graph')).toBeNull();
  });

  it('works the same in strict mode, where effects run twice on mount', async () => {
    const t = await startTab(() => {}, { exampleRequests: 1 }, { strict: true });
    expect(t.summaries()).toHaveLength(5);
    expect(slotSelect(t).options[3]!.textContent).toBe('3: old');
    await t.press('1. テスト実行');
    await t.emitStep(2);
    expect(activeSteps(t)).toEqual(['2']);
    expect(t.closeReasons()).toEqual([GUARD_TEXT]);
    t.view.unmount();
    expect(t.closeReasons()).toEqual([]);
  });

  it('reports a failed slot list and keeps the bare numbers', async () => {
    const t = await startTab((b) => b.answers.set('taskset_list', () => ({ err: 'モーターが接続されていません' })));
    expect(t.recorded.errors).toEqual(['モーターが接続されていません']);
    expect(slotSelect(t).options[3]!.textContent).toBe('3');
  });
});
