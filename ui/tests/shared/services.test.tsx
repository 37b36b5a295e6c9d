import { act, type ReactElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from '../support/fakeShell';

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean | undefined;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let shell: FakeShell;
let refresh: typeof import('../../src/shared/refresh');
let guard: typeof import('../../src/shared/closeGuard');
let oplog: typeof import('../../src/shared/operationLog');

beforeEach(async () => {
  vi.resetModules();
  shell = installFakeShell();
  refresh = await import('../../src/shared/refresh');
  guard = await import('../../src/shared/closeGuard');
  oplog = await import('../../src/shared/operationLog');
});

afterEach(() => {
  removeFakeShell();
});

describe('useRefreshCount', () => {
  let root: Root;
  let container: HTMLElement;

  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
    root = createRoot(container);
  });

  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  function Counter(): ReactElement {
    return <span>{refresh.useRefreshCount()}</span>;
  }

  it('starts at 0 and counts every bump while mounted', () => {
    act(() => root.render(<Counter />));
    expect(container.textContent).toBe('0');
    act(() => refresh.bumpRefresh());
    act(() => refresh.bumpRefresh());
    expect(container.textContent).toBe('2');
  });
});

describe('close reasons', () => {
  it('keep one reason per key in the order the keys were first set', () => {
    guard.setCloseReason('firmware', 'ファームウェアの更新中です。');
    guard.setCloseReason('tasks', '保存していない変更があります。');
    guard.setCloseReason('firmware', '更新中です（2）');
    expect(guard.closeReasons()).toEqual(['更新中です（2）', '保存していない変更があります。']);
  });

  it.each([null, ''])('are removed by %j', (empty) => {
    guard.setCloseReason('tasks', '変更があります。');
    guard.setCloseReason('tasks', empty);
    expect(guard.closeReasons()).toEqual([]);
  });

  it('are gone after two screens set the same key and one removes it', () => {
    guard.setCloseReason('tasks', '変更があります。');
    guard.setCloseReason('tasks', '変更があります。');
    guard.setCloseReason('tasks', null);
    expect(guard.closeReasons()).toEqual([]);
  });
});

describe('closing the window', () => {
  const firmware = 'ファームウェアの更新中です。閉じると更新が中断されます（もう一度更新すると、続きから再開します）。';
  const tasks = 'タスク編集に、モーターにもファイルにも保存していない変更があります。';

  it('closes at once when nothing holds the window', async () => {
    shell.autoReply = () => JSON.stringify({ ok: null });
    await expect(guard.requestClose()).resolves.toBe(true);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['shell.close']);
  });

  it('asks with every reason, a blank line and the question before closing', async () => {
    guard.setCloseReason('firmware', firmware);
    guard.setCloseReason('tasks', tasks);
    const closing = guard.requestClose();
    const ask = shell.only();
    expect(ask.cmd).toBe('shell.message');
    expect(ask.args).toStrictEqual({
      title: 'Pelmora',
      message: `${firmware}\n${tasks}\n\nこのまま閉じますか？`,
      kind: 'warning',
      buttons: ['閉じる', '戻る'],
    });
    ask.ok('閉じる');
    await vi.waitFor(() => expect(shell.calls.map((c) => c.cmd)).toEqual(['shell.message', 'shell.close']));
    shell.calls[1]!.ok(null);
    await expect(closing).resolves.toBe(true);
  });

  it.each([
    ['戻る', '戻る'],
    ['the dialog is dismissed', null],
  ])('keeps the window open when the answer is %s', async (_what, answer) => {
    guard.setCloseReason('firmware', firmware);
    const closing = guard.requestClose();
    shell.only().ok(answer);
    await expect(closing).resolves.toBe(false);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['shell.message']);
  });

  it('keeps the window open when the question cannot be shown', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    guard.setCloseReason('firmware', firmware);
    const closing = guard.requestClose();
    shell.only().err('no display');
    await expect(closing).resolves.toBe(false);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['shell.message']);
  });

  it('asks only once when the close is requested again while the question is open', async () => {
    guard.setCloseReason('tasks', tasks);
    const first = guard.requestClose();
    await expect(guard.requestClose()).resolves.toBe(false);
    expect(shell.callsOf('shell.message')).toHaveLength(1);

    shell.only().ok('戻る');
    await first;
    void guard.requestClose();
    expect(shell.callsOf('shell.message')).toHaveLength(2);
  });
});

describe('operation log', () => {
  it('hands each text to every subscriber until it unsubscribes', () => {
    const frame = vi.fn();
    const other = vi.fn();
    const unsubscribe = oplog.onOperation(frame);
    oplog.onOperation(other);
    oplog.logOperation('停止');
    unsubscribe();
    oplog.logOperation('停止（動作不許可にして、残りのタスクを取り消す）');
    expect(frame.mock.calls).toEqual([['停止']]);
    expect(other.mock.calls).toEqual([['停止'], ['停止（動作不許可にして、残りのタスクを取り消す）']]);
  });
});
