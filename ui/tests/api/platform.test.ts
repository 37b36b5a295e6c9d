import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell, type FakeShell } from '../support/fakeShell';

type Platform = typeof import('../../src/api/platform');

let shell: FakeShell;
let platform: Platform;

beforeEach(async () => {
  vi.resetModules();
  shell = installFakeShell();
  platform = await import('../../src/api/platform');
});

afterEach(() => {
  removeFakeShell();
});

describe('invoke', () => {
  it.each([
    ['null', null],
    ['an empty list', []],
    ['a record', { id: 'COM3', notices: [] }],
    ['a text', 'ok'],
    ['zero', 0],
    ['false', false],
  ])('posts {cmd, args} and resolves with %s', async (_what, result) => {
    const pending = platform.invoke('read_state', { a: 1 });
    const call = shell.only();
    expect(call.cmd).toBe('read_state');
    expect(call.args).toEqual({ a: 1 });
    call.ok(result);
    await expect(pending).resolves.toStrictEqual(result);
  });

  it('sends an empty record for a command without arguments', async () => {
    const pending = platform.invoke('list_ports');
    expect(shell.only().args).toEqual({});
    shell.only().ok([]);
    await pending;
  });

  it.each([
    ['a plain text', 'モーターが接続されていません'],
    ['a command error with a code', { message: '本体に保存できませんでした', code: 17 }],
    ['a command error without a code', { message: '設定を反映できませんでした（モーターから応答がありません）', code: null }],
  ])('rejects with %s exactly as the back end sent it', async (_what, error) => {
    const pending = platform.invoke('settings_save');
    shell.only().err(error);
    await expect(pending).rejects.toStrictEqual(error);
  });

  it.each([
    ['text that is not JSON', 'not json'],
    ['an empty text', ''],
    ['a JSON list', '[1]'],
    ['a JSON text', '"ok"'],
    ['a record with neither ok nor err', '{"result":1}'],
    ['JSON null', 'null'],
    ['a value that is not text', { ok: 1 }],
    ['nothing', undefined],
  ])('rejects with a text naming the command when the reply is %s', async (_what, raw) => {
    const pending = platform.invoke('connections');
    shell.only().reply(raw);
    const error: unknown = await pending.catch((e: unknown) => e);
    expect(typeof error).toBe('string');
    expect(error).toContain('connections');
  });

  it('rejects with a text when the shell refuses the message', async () => {
    const pending = platform.invoke('motor', { actions: [] });
    shell.only().fail(new Error('handler gone'));
    const error: unknown = await pending.catch((e: unknown) => e);
    expect(typeof error).toBe('string');
    expect(error).toContain('handler gone');
  });

  it('rejects with a text when the page runs outside the shell', async () => {
    removeFakeShell();
    const error: unknown = await platform.invoke('list_ports').catch((e: unknown) => e);
    expect(typeof error).toBe('string');
    expect(error).toContain('list_ports');
  });
});

describe('events', () => {
  it('delivers each event to the listeners of its name only, until they unlisten', () => {
    const measure = vi.fn();
    const log = vi.fn();
    const unlistenMeasure = platform.listen('zt://measure', measure);
    platform.listen('zt://log', log);

    shell.emit('zt://measure', { motor: 'COM3', samples: [] });
    expect(measure).toHaveBeenCalledExactlyOnceWith({ motor: 'COM3', samples: [] });
    expect(log).not.toHaveBeenCalled();

    unlistenMeasure();
    shell.emit('zt://measure', { motor: 'COM3', samples: [] });
    shell.emit('zt://log', { motor: 'COM3', level: 'info', text: 't' });
    expect(measure).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledTimes(1);
  });

  it('keeps delivering to the other listeners when one throws', () => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    platform.listen('zt://step', () => {
      throw new Error('broken screen');
    });
    platform.listen('zt://step', after);

    expect(() => shell.emit('zt://step', { motor: 'COM3' })).not.toThrow();
    expect(after).toHaveBeenCalledOnce();
    expect(consoleError).toHaveBeenCalled();
  });

  it('treats two subscriptions with the same function as two', () => {
    const cb = vi.fn();
    const first = platform.listen('zt://dfu', cb);
    platform.listen('zt://dfu', cb);
    first();
    shell.emit('zt://dfu', { phase: 'searching' });
    expect(cb).toHaveBeenCalledOnce();
  });

  it('does not call a listener that an earlier listener removed during the same event', () => {
    const later = vi.fn();
    let unlistenLater = (): void => {};
    platform.listen('zt://disconnected', () => unlistenLater());
    unlistenLater = platform.listen('zt://disconnected', later);
    shell.emit('zt://disconnected', { motor: 'COM3', reason: 'gone' });
    expect(later).not.toHaveBeenCalled();
  });
});

describe('events before the frame listens', () => {
  it('keeps every event from the hold on and delivers them in the order they came once the frame listens', () => {
    platform.holdEventsUntilListened();
    const seen: string[] = [];
    platform.listen('zt://log', (p) => seen.push(`log ${(p as { text: string }).text}`));
    shell.emit('zt://log', { motor: 'COM3', level: 'warn', text: 'a' });
    shell.emit('zt://step', { motor: 'COM3', id: 1 });
    platform.listen('zt://step', (p) => seen.push(`step ${(p as { id: number }).id}`));
    shell.emit('zt://log', { motor: 'COM3', level: 'warn', text: 'b' });
    expect(seen).toEqual([]);

    platform.eventsListened();
    expect(seen).toEqual(['log a', 'step 1', 'log b']);
    shell.emit('zt://step', { motor: 'COM3', id: 2 });
    expect(seen).toEqual(['log a', 'step 1', 'log b', 'step 2']);
    platform.eventsListened();
    expect(seen).toHaveLength(4);
  });

  it('keeps the newest 1000 of them', () => {
    platform.holdEventsUntilListened();
    const ids: number[] = [];
    platform.listen('zt://step', (p) => ids.push((p as { id: number }).id));
    for (let id = 0; id < 1005; id++) shell.emit('zt://step', { motor: 'COM3', id });
    platform.eventsListened();
    expect(ids).toHaveLength(1000);
    expect([ids[0], ids.at(-1)]).toEqual([5, 1004]);
  });

  it('takes the events the window handed over before the module ran, ahead of later ones', async () => {
    vi.resetModules();
    window.__pelmoraEventsBeforeScript = [['zt://log', { motor: 'COM3', level: 'warn', text: 'early' }]];
    platform = await import('../../src/api/platform');
    expect(window.__pelmoraEventsBeforeScript).toBeUndefined();
    platform.holdEventsUntilListened();
    const texts: string[] = [];
    platform.listen('zt://log', (p) => texts.push((p as { text: string }).text));
    shell.emit('zt://log', { motor: 'COM3', level: 'info', text: 'later' });
    platform.eventsListened();
    expect(texts).toEqual(['early', 'later']);
  });
});

describe('shell services', () => {
  it.each<[string, (p: Platform) => Promise<unknown>, string, Record<string, unknown>, unknown]>([
    [
      'open dialog',
      (p) => p.openFileDialog({ title: 'CSV を開く', filterName: 'CSV', extensions: ['csv'] }),
      'shell.open_file',
      { title: 'CSV を開く', filterName: 'CSV', extensions: ['csv'] },
      '/home/user/a.csv',
    ],
    [
      'save dialog',
      (p) => p.saveFileDialog({ title: '保存', filterName: 'Python', extensions: ['py'], defaultName: 'task.py' }),
      'shell.save_file',
      { title: '保存', filterName: 'Python', extensions: ['py'], defaultName: 'task.py' },
      null,
    ],
    [
      'message box',
      (p) => p.messageBox({ title: 'Pelmora', message: '本当に？', kind: 'warning', buttons: ['はい', 'いいえ'] }),
      'shell.message',
      { title: 'Pelmora', message: '本当に？', kind: 'warning', buttons: ['はい', 'いいえ'] },
      'はい',
    ],
    ['version', (p) => p.appVersion(), 'shell.version', {}, '2.0.0'],
  ])('%s goes through the reserved command with its argument record', async (_what, call, cmd, args, answer) => {
    const pending = call(platform);
    expect(shell.only().cmd).toBe(cmd);
    expect(shell.only().args).toEqual(args);
    shell.only().ok(answer);
    await expect(pending).resolves.toStrictEqual(answer);
  });

  it('closes the window at once on a close request when the page set no handler', () => {
    shell.requestClose();
    expect(shell.only().cmd).toBe('shell.close');
  });

  it('hands a close request to the page handler instead of closing', () => {
    const handler = vi.fn();
    const remove = platform.onCloseRequested(handler);
    shell.requestClose();
    expect(handler).toHaveBeenCalledOnce();
    expect(shell.calls).toEqual([]);

    remove();
    shell.requestClose();
    expect(shell.only().cmd).toBe('shell.close');
  });
});
