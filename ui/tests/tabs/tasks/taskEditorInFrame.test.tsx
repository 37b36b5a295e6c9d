// The task editor as the frame mounts it: the first-run guide opens it with its example, the stop
// of the frame ends a task set while it is shown, its undo key stays with it while another tab is
// shown, and a Python script names a serial port, not a Bluetooth address.

import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { sampleSteps } from '../../../src/tabs/tasks/catalogue';
import { SIM_PORT, setUpFrameTests, startFrame, usbMotor, type Frame } from '../../support/frame';
import { slotList } from './fixtures';

setUpFrameTests();

const EXAMPLE_SUMMARIES = ['お手本: 2 秒回して、止める', '10 rpm', '正転 ／ LED 点灯', '2 秒', '止めて無効にする（動作不許可）'];

const withSlots = (): Promise<Frame> =>
  startFrame((b) => {
    b.answers.set('taskset_list', () => ({ ok: slotList() }));
  });

const summaries = (f: Frame): string[] =>
  [...f.page('tasks').querySelectorAll('.tc-card .tc-summary')].map((e) => e.textContent ?? '');

/** Presses the button of the task editor whose text, without the blanks around it, is text. */
async function pressOnTab(f: Frame, text: string): Promise<void> {
  const button = [...f.page('tasks').querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
  if (!button) throw new Error(`no button "${text}" on the task editor`);
  f.view.click(button);
  await f.advance();
}

async function ctrlZ(f: Frame): Promise<void> {
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true, cancelable: true }));
  });
  await f.advance();
}

describe('the task editor in the frame', () => {
  it('is the tab "タスク編集", mounted from the start and hidden until chosen', async () => {
    const f = await withSlots();
    expect(f.view.get('#tab-tasks').textContent).toBe(' タスク編集');
    expect(f.page('tasks').hidden).toBe(true);
    expect(f.page('tasks').querySelector('.te')).not.toBeNull();
    expect((await f.openTab('tasks')).hidden).toBe(false);
  });

  it('opens with the example\'s cards from the last step of the first-run guide', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    const f = await withSlots();
    await f.press(` ${SIM_PORT} のモーターに接続`);
    await f.press('次へ');
    await f.press('次へ');
    expect(f.view.get('.tut').textContent).toContain('タスク編集で順番に並べて作ります。');
    expect(f.page('tasks').hidden).toBe(true);
    await f.press(' お手本を開く');

    expect(f.page('tasks').hidden).toBe(false);
    expect(f.view.get('#tab-tasks').getAttribute('aria-selected')).toBe('true');
    expect(f.view.container.querySelector('.tut')).toBeNull();
    expect(summaries(f)).toEqual(EXAMPLE_SUMMARIES);
    expect(f.page('tasks').querySelector('.te-dirty')?.textContent).toBe('● 未書き込みの変更があります');
    // The example is what a test run sends.
    await pressOnTab(f, '1. テスト実行');
    expect(f.calls('taskset_test').map((c) => c.args)).toEqual([{ steps: sampleSteps() }]);
  });

  it.each([
    ['tasks', { type: 'disable' }, '停止（動作不許可にして、残りのタスクを取り消す）'],
    ['manual', { type: 'stop' }, '停止'],
  ] as const)('with the %s tab shown Esc sends %j', async (id, action, logged) => {
    const f = await withSlots();
    await f.connectSim();
    await f.openTab(id);
    await f.key('Escape');
    expect(f.calls('program_stop').map((c) => c.args)).toEqual([{ all: false }]);
    expect(f.calls('motor').map((c) => c.args)).toEqual([{ actions: [action] }]);
    expect(f.log().at(-1)).toBe(`op ${logged}`);
  });

  // A stop or a disconnect ends a write under way before it does its own work, so 切断 stays at hand
  // while the write runs; the write then answers that it was ended, and the page says so.
  it.each([
    ['the header\'s 切断', (f: Frame) => f.press('切断'), 'disconnect', '切断した'],
    ['Esc', (f: Frame) => f.key('Escape'), 'motor', '停止した'],
  ] as const)('tells of a write that %s ended', async (_, end, cmd, why) => {
    const f = await startFrame((b) => {
      b.answers.set('taskset_list', () => ({ ok: slotList() }));
      b.held.add('taskset_write');
    });
    await f.connectSim();
    await f.openTab('tasks');
    await pressOnTab(f, 'お手本を入れてみる');
    await pressOnTab(f, '2. モーターに書き込む');
    await pressOnTab(f, '書き込む');
    expect(f.view.button('切断').disabled).toBe(false);
    await end(f);
    expect(f.calls(cmd)).toHaveLength(1);
    const ended = `モーターに書き込めませんでした（${why}ため、書き込みを途中でやめました）`;
    f.calls('taskset_write')[0]!.err({ message: ended, code: null });
    await f.advance();
    expect(f.toasts().map((t) => t.title)).toContain(ended);
  });

  it('leaves the task list as it was when Ctrl+Z is pressed on another tab', async () => {
    const f = await withSlots();
    await f.openTab('tasks');
    await pressOnTab(f, 'スピード');
    await pressOnTab(f, '時間待機');
    expect(summaries(f)).toEqual(['10 rpm', '5 秒']);

    await f.openTab('manual');
    await ctrlZ(f);
    await ctrlZ(f);
    await f.openTab('tasks');
    expect(summaries(f)).toEqual(['10 rpm', '5 秒']);
    // Back on the tab the key undoes again.
    await ctrlZ(f);
    expect(summaries(f)).toEqual(['10 rpm']);
  });

  const PLACEHOLDER_NOTE =
    'Bluetooth で接続中ですが、スクリプトは USB（シリアルポート）でモーターを動かします。' +
    'PORT には仮に「/dev/ttyACM0」を書くので、保存したあとでモーターをつなぐポートに書き換えてください。';

  it.each([
    ['over USB names the motor\'s port', 'usb', SIM_PORT, null],
    ['over Bluetooth names the placeholder and says so', 'ble', '/dev/ttyACM0', PLACEHOLDER_NOTE],
  ] as const)('a Python script saved %s', async (_, transport, port, note) => {
    const address = 'C1:00:00:00:00:01';
    const f = await startFrame((b) => {
      b.answers.set('taskset_list', () => ({ ok: slotList() }));
      b.answers.set('shell.save_file', () => ({ ok: '/tmp/x/demo.py' }));
      b.answers.set('taskset_export_python', () => ({ ok: null }));
      b.held.add('ble_scan');
      if (transport === 'ble') b.opened = usbMotor({ id: `ble:${address}`, port: address, transport: 'ble' });
    });
    if (transport === 'ble') {
      // The motor is found by a search and connected from the header: the list's entry is the motor's.
      await f.press(' Bluetooth で探す');
      await f.emit('zt://ble-scan', [{ id: address, name: 'VarnelMotor_A1#0F8', rssi: -40 }]);
      expect(f.view.get<HTMLSelectElement>('.bar select').value).toBe(`ble:${address}`);
      f.view.click(f.view.get('.bar button.primary'));
      await f.advance();
      expect(f.calls('connect_ble').map((c) => c.args)).toEqual([{ id: address }]);
    } else {
      await f.connectSim();
    }
    await f.openTab('tasks');
    await pressOnTab(f, 'お手本を入れてみる');
    await pressOnTab(f, 'ファイル ▾');
    await pressOnTab(f, 'Python で保存…');
    const panel = f.page('tasks').querySelector('[role="alertdialog"]')!;
    const notes = [...panel.querySelectorAll('small')].map((e) => e.textContent);
    expect(notes).toEqual(note === null ? [] : [note]);
    await pressOnTab(f, '保存先を選ぶ…');
    expect(f.calls('taskset_export_python').map((c) => c.args.port)).toEqual([port]);
  });
});

// The window shows the page again when the page's process ends; what the user was editing is kept
// outside that process, in the window's session storage (shared/pageSession.ts).
describe('the set a page before this one left unsaved', () => {
  const KEY = 'pelmora.unsavedSet';
  const kept = (): unknown => JSON.parse(sessionStorage.getItem(KEY) ?? 'null');

  it('is kept while it is saved nowhere, and forgotten once written', async () => {
    const f = await startFrame((b) => {
      b.answers.set('taskset_list', () => ({ ok: slotList() }));
      b.held.add('taskset_write');
    });
    await f.connectSim();
    await f.openTab('tasks');
    expect(kept()).toBeNull();
    await pressOnTab(f, 'お手本を入れてみる');
    expect(kept()).toEqual({ name: '', slot: 0, steps: sampleSteps() });
    await pressOnTab(f, 'スピード');
    expect((kept() as { steps: unknown[] }).steps).toHaveLength(6);
    await pressOnTab(f, '2. モーターに書き込む');
    await pressOnTab(f, '書き込む');
    f.calls('taskset_write')[0]!.ok(42);
    await f.advance();
    expect(f.page('tasks').querySelector('.te-dirty')).toBeNull();
    expect(kept()).toBeNull();
  });

  it('comes back with its name, its slot and its unsaved mark, and says so', async () => {
    sessionStorage.setItem(KEY, JSON.stringify({ name: '保存前', slot: 2, steps: sampleSteps() }));
    const f = await withSlots();
    await f.openTab('tasks');
    expect(summaries(f)).toEqual(EXAMPLE_SUMMARIES);
    expect(f.page('tasks').querySelector<HTMLInputElement>('.te-name input')!.value).toBe('保存前');
    expect(f.page('tasks').querySelector<HTMLSelectElement>('.te-slot select')!.value).toBe('2');
    expect(f.page('tasks').querySelector('.te-dirty')?.textContent).toBe('● 未書き込みの変更があります');
    expect(f.toasts().map((t) => [t.title, t.detail])).toEqual([
      [
        'タスク編集の「保存前」を元に戻しました',
        '画面を読み込み直す前に編集していたタスクセットです。まだモーターにもファイルにも保存していません。',
      ],
    ]);
    // Kept again for a page after this one.
    expect(kept()).toEqual({ name: '保存前', slot: 2, steps: sampleSteps() });
  });

  it('is said to be lost when it could not be kept', async () => {
    sessionStorage.setItem(KEY, JSON.stringify('lost'));
    const f = await withSlots();
    await f.openTab('tasks');
    expect(f.page('tasks').querySelectorAll('.tc-card')).toHaveLength(0);
    expect(f.toasts().map((t) => [t.title, t.className])).toEqual([
      ['タスク編集の保存していない変更は失われました', 'toast toast-warn sticky'],
    ]);
  });
});
