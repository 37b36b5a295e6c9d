// The firmware card mounted alone, inside a frame context of recording fakes, against the fake shell:
// what it asks the back end, what it shows for each "zt://dfu" phase, what it reports, the cancel
// (also one pressed before the back end's own searching event) and the close guard.

import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import type { Frame } from '../../../src/app/frame';
import { installFakeShell, removeFakeShell, type FakeShell } from '../../support/fakeShell';
import { mount, type Mounted } from '../../support/mount';

type PanelModule = typeof import('../../../src/tabs/maintenance/FirmwareUpdatePanel');
type FrameModule = typeof import('../../../src/app/frame');
type GuardModule = typeof import('../../../src/shared/closeGuard');

const PATH = '/home/user/fw/ZT7_2.85.zip';
const UPDATED_DETAIL =
  'モーターは新しいファームウェアで起動しています。接続すると「本体の情報」でバージョンを確かめられます。2.80B 以前から 2.84B 以降へ更新したときは、最初の起動で 1 回だけ再起動し直すため、接続できるまで少しかかります。';
const REASON = 'ファームウェアの更新中です。閉じると更新が中断されます（もう一度更新すると、続きから再開します）。';
const CANCELLED = 'ファームウェアの更新をやめました';
/** How the back end answers an update the user cancelled: its text, marked by its field. */
const CANCEL_ANSWER = { message: CANCELLED, code: null, cancelled: true };
const SEARCH_LINE =
  '更新モードのモーターを探しています（2 分まで）。更新が途中で止まったモーターは、ボタン操作なしでも見つかります。';

let shell: FakeShell;
let panel: PanelModule;
let frameModule: FrameModule;
let guard: GuardModule;
let view: Mounted | undefined;
/** What the panel takes from the frame, recorded. */
let frame: {
  connected: boolean;
  waits: string | null;
  disconnect: Mock<Frame['disconnect']>;
  reportError: Mock<Frame['reportError']>;
  info: Mock<Frame['info']>;
};

beforeEach(async () => {
  vi.resetModules();
  shell = installFakeShell();
  panel = await import('../../../src/tabs/maintenance/FirmwareUpdatePanel');
  frameModule = await import('../../../src/app/frame');
  guard = await import('../../../src/shared/closeGuard');
  frame = {
    connected: false,
    waits: null,
    disconnect: vi.fn<Frame['disconnect']>(),
    reportError: vi.fn<Frame['reportError']>(),
    info: vi.fn<Frame['info']>(),
  };
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  removeFakeShell();
});

/** The panel as the maintenance tab places it: inside the frame, no props. */
function show(connected = false, waits: string | null = null): void {
  frame.connected = connected;
  frame.waits = waits;
  const node = (
    <frameModule.FrameContext.Provider value={frame as unknown as Frame}>
      <panel.FirmwareUpdatePanel />
    </frameModule.FrameContext.Provider>
  );
  if (view) view.render(node);
  else view = mount(node);
}

async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}

async function press(text: string): Promise<void> {
  view!.click(view!.button(text));
  await settle();
}

async function emit(payload: unknown): Promise<void> {
  act(() => shell.emit('zt://dfu', payload));
  await settle();
}

function last(cmd: string) {
  const calls = shell.callsOf(cmd);
  if (calls.length === 0) throw new Error(`no ${cmd} posted`);
  return calls[calls.length - 1]!;
}

function text(): string {
  return view!.container.textContent ?? '';
}

/** Chooses PATH through the dialog; firmware_check answers with the image size. */
async function choose(size = 262_144): Promise<void> {
  await press('更新ファイルを選ぶ…');
  last('shell.open_file').ok(PATH);
  await settle();
  last('firmware_check').ok({ size });
  await settle();
}

/** Chooses a file, confirms and starts; resolves with the firmware_update call left open. */
async function start(connected = false) {
  show(connected);
  await choose();
  await press('更新を始める…');
  await press('始める');
  return last('firmware_update');
}

describe('choosing the update file', () => {
  it('opens the dialog with the zip filter, checks the file and lists it with its size', async () => {
    show();
    expect(view!.container.querySelector('h3')!.textContent).toBe('ファームウェア更新');
    expect(view!.container.querySelector('.fw-card > p')!.textContent).toBe(
      'モーターのファームウェアを、パソコンの Bluetooth で書き換えます。設定・タスクセット・モーションはそのまま残ります。 モーターは右端のボタンを押しながら電源を入れると更新モードになります。USB で接続していなくても使えます。',
    );
    expect(() => view!.button('更新を始める…')).toThrow();
    await press('更新ファイルを選ぶ…');
    expect(last('shell.open_file').args).toMatchObject({ filterName: 'ファームウェア更新ファイル', extensions: ['zip'] });
    last('shell.open_file').ok(PATH);
    await settle();
    expect(last('firmware_check').args).toEqual({ path: PATH });
    last('firmware_check').ok({ size: 262_144 });
    await settle();
    expect(view!.get('.fw-file .muted').textContent).toBe('ZT7_2.85.zip（256 KB）');
    expect(view!.button('更新を始める…').className).toBe('primary');
  });

  it('keeps the file when the dialog is cancelled, and drops it when the back end refuses another', async () => {
    show();
    await choose(511);
    expect(view!.get('.fw-file .muted').textContent).toBe('ZT7_2.85.zip（0 KB）');
    await press('更新ファイルを選ぶ…');
    last('shell.open_file').ok(null);
    await settle();
    expect(view!.get('.fw-file .muted').textContent).toBe('ZT7_2.85.zip（0 KB）');
    expect(shell.callsOf('firmware_check')).toHaveLength(1);

    await press('更新ファイルを選ぶ…');
    last('shell.open_file').ok('/tmp/notes.zip');
    await settle();
    last('firmware_check').err('VarnelMotor のファームウェア更新ファイル（.zip）ではありません');
    await settle();
    expect(frame.reportError).toHaveBeenCalledExactlyOnceWith('VarnelMotor のファームウェア更新ファイル（.zip）ではありません');
    expect(view!.container.querySelector('.fw-file .muted')).toBeNull();
    expect(() => view!.button('更新を始める…')).toThrow();
  });
});

describe('confirming', () => {
  it('asks first, mentions the disconnect only while connected, and "やめる" only closes the box', async () => {
    show(true);
    await choose();
    await press('更新を始める…');
    expect(view!.get('[role="alertdialog"] p').textContent).toBe(
      'ZT7_2.85.zip を書き込みます。「始める」のあと、案内に従ってモーターの電源を入れ直してください。書き込みは 5 分ほどかかります。 電源を切るので、接続中のモーターはいったん切断します。',
    );
    show(false);
    expect(view!.get('[role="alertdialog"] p').textContent).toBe(
      'ZT7_2.85.zip を書き込みます。「始める」のあと、案内に従ってモーターの電源を入れ直してください。書き込みは 5 分ほどかかります。',
    );
    await press('やめる');
    expect(view!.container.querySelector('[role="alertdialog"]')).toBeNull();
    expect(shell.callsOf('firmware_update')).toHaveLength(0);
    expect(frame.disconnect).not.toHaveBeenCalled();
  });

  it('does not start while the connected motor does something for the user, which the disconnect would cut, and says why', async () => {
    const why = 'タスクセットを書き込み中です。終わるまで使えません（「停止」は使えます。書き込みは途中でやめます）';
    show(true, why);
    await choose();
    expect(view!.button('更新を始める…').disabled).toBe(true);
    expect(view!.button('更新を始める…').title).toBe(why);
    show(true);
    await press('更新を始める…');
    show(true, why);
    expect(view!.button('始める').disabled).toBe(true);
    expect(view!.button('始める').title).toBe(why);
    // Without a motor there is nothing to cut into.
    show(false, null);
    expect(view!.button('始める').disabled).toBe(false);
  });
});

describe('an update', () => {
  it('disconnects, shows the search at once, follows each phase and reports success', async () => {
    const update = await start(true);
    expect(frame.disconnect).toHaveBeenCalledOnce();
    expect(update.args).toEqual({ path: PATH });
    // Before any event of the back end: the search display, the close guard's reason.
    expect(text()).toContain('モーターを更新モードにしてください。');
    expect([...view!.container.querySelectorAll('ol li')].map((li) => li.textContent)).toEqual([
      'モーターの電源を切ります。',
      '右端のボタンを押したまま、電源を入れます。電源が入ったらボタンを離してかまいません。',
      '見つかると自動で書き込みを始めます。',
    ]);
    expect(view!.get('.fw-search').textContent).toBe(SEARCH_LINE);
    expect(() => view!.button('更新ファイルを選ぶ…')).toThrow();
    expect(guard.closeReasons()).toEqual([REASON]);

    await emit({ phase: 'searching' });
    await emit({ phase: 'connecting' });
    expect(view!.get('.fw-busy').textContent).toBe(' 更新モードのモーターが見つかりました。接続しています…');
    expect(() => view!.button('やめる')).toThrow();

    vi.spyOn(Date, 'now').mockReturnValue(10_000);
    await emit({ phase: 'sending', sent: 0, total: 244_096 });
    expect(view!.get('.fw-percent').textContent).toBe('書き込み中 0% ');
    const bar = view!.get<HTMLProgressElement>('progress');
    expect([bar.value, bar.max]).toEqual([0, 244_096]);
    expect(text()).toContain('終わるまで、モーターの電源を切らないでください。パソコンからも離さないでください。');
    expect(text()).toContain('切れてしまっても、入れ直せば続きから更新できます。');
    vi.spyOn(Date, 'now').mockReturnValue(11_024);
    await emit({ phase: 'sending', sent: 4096, total: 244_096 });
    expect(view!.get('.fw-percent').textContent).toBe('書き込み中 1% 残り 1 分以内');

    // After a reconnection the estimate starts again from the first sending event.
    await emit({ phase: 'reconnecting', attempt: 2 });
    expect(view!.get('.fw-busy').textContent).toBe(
      ' Bluetooth の接続が切れたので、つなぎ直しています（2 回目）。つながると続きから書き込みます…',
    );
    expect(view!.get('.fw-warn').textContent).toBe('終わるまで、モーターの電源を切らないでください。');
    vi.spyOn(Date, 'now').mockReturnValue(20_000);
    await emit({ phase: 'sending', sent: 8192, total: 244_100 });
    expect(view!.get('.fw-percent').textContent).toBe('書き込み中 3% ');
    vi.spyOn(Date, 'now').mockReturnValue(21_024);
    await emit({ phase: 'sending', sent: 12_288, total: 244_100 });
    expect(view!.get('.fw-percent').textContent).toBe('書き込み中 5% 残り 1 分以内');
    // The same rate, twice the bytes left: exactly two minutes.
    await emit({ phase: 'sending', sent: 12_288, total: 492_288 });
    expect(view!.get('.fw-percent').textContent).toBe('書き込み中 2% 残り約 2 分');

    await emit({ phase: 'validating' });
    expect(view!.get('.fw-busy').textContent).toBe(' 書き込んだファームウェアを確認しています。このあとモーターが再起動します…');

    update.ok(null);
    await settle();
    expect(frame.info).toHaveBeenCalledExactlyOnceWith('ファームウェアを更新しました', UPDATED_DETAIL);
    expect(frame.reportError).not.toHaveBeenCalled();
    expect(view!.button('更新を始める…')).toBeTruthy();
    expect(guard.closeReasons()).toEqual([]);
  });

  it('reports a failure as an error and keeps nothing of the update', async () => {
    const update = await start();
    await emit({ phase: 'searching' });
    update.err('Bluetooth で探せませんでした: Bluetooth アダプタが見つかりません\nPC の Bluetooth が ON になっているか確認してください。');
    await settle();
    expect(frame.reportError).toHaveBeenCalledExactlyOnceWith(
      'Bluetooth で探せませんでした: Bluetooth アダプタが見つかりません\nPC の Bluetooth が ON になっているか確認してください。',
    );
    expect(frame.info).not.toHaveBeenCalled();
    expect(guard.closeReasons()).toEqual([]);
    // Nothing was sent: the next search asks for update mode as before.
    await press('更新を始める…');
    await press('始める');
    expect(text()).toContain('モーターを更新モードにしてください。');
  });

  it('after a failure past the first data the next search says no button is needed, until one succeeds', async () => {
    let update = await start();
    await emit({ phase: 'sending', sent: 1040, total: 5000 });
    update.err('ファームウェアを書き込めませんでした: motor connection is closed');
    await settle();

    await press('更新を始める…');
    await press('始める');
    update = last('firmware_update');
    expect(view!.get('.fw-running p').textContent).toBe(
      '前回の更新が途中で止まったので、モーターは更新モードのまま待っています。ボタン操作はいりません。見つかると自動で書き込みを始めます。',
    );
    expect(view!.get('.fw-search').textContent).toBe(
      '更新モードのモーターを探しています（2 分まで）。見つからないときは、右端のボタンを押したまま電源を入れ直してください。',
    );
    // A cancelled update leaves that as it was.
    await press('やめる');
    update.err(CANCEL_ANSWER);
    await settle();
    await press('更新を始める…');
    await press('始める');
    expect(text()).toContain('前回の更新が途中で止まったので');
    update = last('firmware_update');
    update.ok(null);
    await settle();

    await press('更新を始める…');
    await press('始める');
    expect(text()).toContain('モーターを更新モードにしてください。');
  });

  it('forgets its close-guard reason when it goes away mid-update', async () => {
    await start();
    expect(guard.closeReasons()).toEqual([REASON]);
    view!.unmount();
    view = undefined;
    expect(guard.closeReasons()).toEqual([]);
  });
});

describe('cancelling the search', () => {
  it('asks the back end, shows that it is stopping, and reports the cancel as information', async () => {
    const update = await start();
    await emit({ phase: 'searching' });
    await press('やめる');
    expect(shell.callsOf('firmware_update_cancel')).toHaveLength(1);
    expect(view!.button('やめる').disabled).toBe(true);
    expect(view!.get('.fw-search').textContent).toBe('やめています…');
    last('firmware_update_cancel').ok(null);
    update.err(CANCEL_ANSWER);
    await settle();
    expect(frame.info).toHaveBeenCalledExactlyOnceWith(CANCELLED);
    expect(frame.reportError).not.toHaveBeenCalled();
    expect(shell.callsOf('firmware_update_cancel')).toHaveLength(1);
  });

  it('sends a cancel pressed before the back end began searching once more when it begins', async () => {
    const update = await start();
    await press('やめる');
    expect(shell.callsOf('firmware_update_cancel')).toHaveLength(1);
    last('firmware_update_cancel').ok(null);
    await settle();
    await emit({ phase: 'searching' });
    expect(shell.callsOf('firmware_update_cancel')).toHaveLength(2);
    expect(view!.get('.fw-search').textContent).toBe('やめています…');
    await emit({ phase: 'searching' });
    expect(shell.callsOf('firmware_update_cancel')).toHaveLength(2);
    update.err(CANCEL_ANSWER);
    await settle();
    expect(frame.info).toHaveBeenCalledExactlyOnceWith(CANCELLED);
  });

  it('reports a cancel that fails and stays stopping until the update ends', async () => {
    await start();
    await emit({ phase: 'searching' });
    await press('やめる');
    last('firmware_update_cancel').err('firmware_update_cancel: シェルに接続されていません');
    await settle();
    expect(frame.reportError).toHaveBeenCalledExactlyOnceWith('firmware_update_cancel: シェルに接続されていません');
    expect(view!.button('やめる').disabled).toBe(true);
  });
});
