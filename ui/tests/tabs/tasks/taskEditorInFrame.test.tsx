// The task editor as the frame mounts it: the first-run guide opens it with its example, the stop
// of the frame ends a task set while it is shown, and its undo key stays with it while another tab
// is shown.

import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { sampleSteps } from '../../../src/tabs/tasks/catalogue';
import { SIM_PORT, setUpFrameTests, startFrame, type Frame } from '../../support/frame';
import { slotList } from './tabHarness';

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
});
