import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Action } from '../../../src/api/types';
import {
  FRAME_TEST_TIMEOUT_MS,
  SIM_PORT,
  motorState,
  startFrame,
  stopFrame,
  usbMotor,
  warmUp,
  type Frame,
} from '../../support/frame';

vi.mock('uplot', async () => ({ default: (await import('../../support/stubPlot')).StubPlot }));
vi.setConfig({ testTimeout: FRAME_TEST_TIMEOUT_MS });

beforeAll(warmUp, FRAME_TEST_TIMEOUT_MS);

let frame: Frame | undefined;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('pelmora.tutorialDone', '1');
});

afterEach(() => {
  stopFrame();
  frame = undefined;
  vi.unstubAllGlobals();
});

function input(f: Frame, label: string, nth = 0): HTMLInputElement {
  const fields = [...f.view.container.querySelectorAll('.panel label.field')].filter(
    (l) => l.querySelector('span')?.textContent === label,
  );
  const field = fields[nth]?.querySelector('input');
  if (!field) throw new Error(`no field ${label}`);
  return field;
}

function type(field: HTMLInputElement, value: string): void {
  act(() => {
    // React tracks the value through the element's own setter.
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const lastActions = (f: Frame): Action[] => f.calls('motor').at(-1)!.args.actions as Action[];

describe('sending from the manual tab', () => {
  it.each<[string, Action[], string]>([
    ['回転', [{ type: 'enable' }, { type: 'runRpm', rpm: 10 }], '回転 10 rpm'],
    ['逆回転', [{ type: 'enable' }, { type: 'runRpm', rpm: -10 }], '回転 -10 rpm'],
    ['力を抜く', [{ type: 'free' }], '力を抜く'],
    [
      '原点から',
      [{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveTo', deg: 90 }],
      '原点から 90° の位置へ移動（20 rpm）',
    ],
    [
      '今の位置から',
      [{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg: 90 }],
      '今の位置から 90° 回す（20 rpm）',
    ],
    ['今の位置を原点に', [{ type: 'presetPosition', deg: 0 }], '原点設定（今の位置を 0° とする）'],
    ['点灯', [{ type: 'led', state: 'solid' }], 'LED 点灯'],
    ['点滅', [{ type: 'led', state: 'flash' }], 'LED 点滅'],
    ['消灯', [{ type: 'led', state: 'off' }], 'LED 消灯'],
  ])('"%s" with the default fields sends %j in one call and logs it', async (button, actions, logged) => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    const reads = f.calls('read_state').length;
    await f.press(button);
    expect(f.calls('motor').map((c) => c.args)).toEqual([{ actions }]);
    expect(f.log().at(-1)).toBe(`op ${logged}`);
    await f.advance(150);
    expect(f.calls('read_state').length).toBe(reads + 1);
  });

  it('reads the fields as typed; an emptied field counts as 0', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    type(input(f, '速度 [rpm]'), '');
    await f.press('逆回転');
    expect(lastActions(f)).toEqual([{ type: 'enable' }, { type: 'runRpm', rpm: 0 }]);
    expect(JSON.stringify(lastActions(f))).not.toContain('-0');
    type(input(f, '角度 [°]'), '-45.5');
    type(input(f, '速度 [rpm]', 1), 'abc');
    await f.press('今の位置から');
    expect(lastActions(f)).toEqual([{ type: 'enable' }, { type: 'speedRpm', rpm: 0 }, { type: 'moveBy', deg: -45.5 }]);
    expect(input(f, '速度 [rpm]', 1).min).toBe('0');
  });

  it('the panel stop runs the frame stop', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    await f.press('停止 Esc');
    expect(f.calls('program_stop')).toHaveLength(1);
    expect(lastActions(f)).toEqual([{ type: 'stop' }]);
  });

  it('reports a refused action with its first line as the title and the rest as the detail', async () => {
    const safety =
      'モーターを有効にできません（安全モード）\n         内部のエラーで続けて 3 回自動的に再起動したため、モーターを動かせない状態になっています（LED はエラーの表示）。         電源を入れ直してください。';
    frame = await startFrame((b) => {
      b.answers.set('motor', () => ({ err: safety }));
    });
    const f = frame;
    await f.connectSim();
    const reads = f.calls('read_state').length;
    await f.press('回転');
    await f.advance(150);
    expect(f.toasts()).toEqual([
      {
        title: 'モーターを有効にできません（安全モード）',
        detail: safety.split('\n')[1],
        className: 'toast toast-error sticky',
        badge: null,
      },
    ]);
    // No state read after a failed action.
    expect(f.calls('read_state').length).toBe(reads);
  });
});

describe('what the manual tab shows', () => {
  it('disables every control while no motor is connected, and shows the guide', async () => {
    frame = await startFrame();
    const f = frame;
    expect(f.view.get<HTMLFieldSetElement>('.panel fieldset').disabled).toBe(true);
    expect(f.view.get('.values').textContent).toBe('位置— °速度— rpmトルク— N·m');
    expect(f.view.get('.guide').textContent).toContain(
      'モーターを USB でつなぎ、上で「接続」を押してください（Bluetooth なら「Bluetooth で探す」から）。',
    );
    await f.connectSim();
    expect(f.view.get<HTMLFieldSetElement>('.panel fieldset').disabled).toBe(false);
    expect(f.view.container.querySelector('.guide')).toBeNull();
  });

  it('shows the newest measurement, and keeps it after a disconnect until the next connect', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    await f.emit('zt://measure', {
      motor: SIM_PORT,
      samples: [
        { t: 1, pos: 1, vel: 1, trq: 1 },
        { t: 1.05, pos: -12.345, vel: 29.999, trq: 0.1234 },
      ],
    });
    await f.advance(20);
    expect(f.view.get('.values').textContent).toBe('位置-12.35 °速度30.00 rpmトルク0.123 N·m');
    await f.press('切断');
    await f.advance(20);
    expect(f.view.get('.values').textContent).toBe('位置-12.35 °速度30.00 rpmトルク0.123 N·m');
    await f.connectSim();
    await f.advance(20);
    expect(f.view.get('.values').textContent).toBe('位置— °速度— rpmトルク— N·m');
  });

  it.each([
    [2.81, false],
    [2.8199999332427979, true],
    [2.82, true],
    [2.85, true],
  ])('a motor with firmware number %s offers to save the origin: %s', async (firmwareNumber, offered) => {
    frame = await startFrame((b) => {
      b.opened = usbMotor({ firmwareNumber });
    });
    await frame.connectSim();
    const found = [...frame.view.container.querySelectorAll('button')].some((b) => b.textContent === '原点を本体に保存');
    expect(found).toBe(offered);
  });

  it('saves the origin, shows the progress and reports the outcome', async () => {
    frame = await startFrame((b) => {
      b.held.add('position_offset_save');
    });
    const f = frame;
    await f.connectSim();
    await f.press('原点を本体に保存');
    expect(f.view.button('保存中…').disabled).toBe(true);
    f.calls('position_offset_save')[0]!.ok(null);
    await f.advance();
    expect(f.toasts()[0]).toMatchObject({
      title: '原点を本体に保存しました',
      detail: '電源を入れ直しても今の原点が使われます（電源を切っている間に半回転以上回すとずれます）。',
      className: 'toast toast-info',
    });
    await f.press('原点を本体に保存');
    f.calls('position_offset_save')[1]!.err('unknown command: position_offset_save');
    await f.advance();
    expect(f.toasts().at(-1)!.title).toBe('unknown command: position_offset_save');
    expect(f.view.button('原点を本体に保存').disabled).toBe(false);
  });

  it.each([
    [null, null, false],
    [0.04, '原点オフセット量:+0.04°', false],
    [0, '原点オフセット量:+0.00°', false],
    [-12.5, '原点オフセット量:-12.50°', true],
  ])('an origin offset of %s reads %s, with "解除": %s', async (offsetDeg, shown, release) => {
    frame = await startFrame((b) => {
      b.state = motorState({ offsetDeg });
    });
    const f = frame;
    await f.connectSim();
    const hint = f.view.container.querySelector('.origin-offset');
    expect(hint?.querySelector('span')?.textContent ?? null).toBe(shown);
    const button = hint?.querySelector('button') ?? null;
    expect(button !== null).toBe(release);
    if (!button) return;
    expect(button.disabled).toBe(true); // no measurement yet
    await f.emit('zt://measure', { motor: SIM_PORT, samples: [{ t: 2, pos: 100, vel: 0, trq: 0 }] });
    await f.advance(20);
    f.view.click(button);
    await f.advance();
    expect(lastActions(f)).toEqual([{ type: 'presetPosition', deg: 112.5 }]);
  });
});

describe('the first-run tutorial', () => {
  const step = (f: Frame): string => f.view.get('.tut-title').textContent ?? '';

  it('walks a new user from connecting to the end and remembers that it is done', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame();
    const f = frame;
    expect(f.view.get('.tut').getAttribute('aria-label')).toBe('チュートリアル');
    expect(step(f)).toBe('1. つないでみよう');
    expect(f.view.get('.tut-dots').getAttribute('aria-label')).toBe('ステップ 1 / 4');
    await f.press(` ${SIM_PORT} のモーターに接続`);
    expect(f.calls('connect').map((c) => c.args)).toEqual([{ port: SIM_PORT }]);
    expect(step(f)).toBe('2. 回してみよう');
    expect([...f.view.container.querySelectorAll('.tut-dot')].map((d) => d.className)).toEqual([
      'tut-dot done',
      'tut-dot on',
      'tut-dot',
      'tut-dot',
    ]);
    await f.press(' 90° 回す');
    expect(lastActions(f)).toEqual([{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg: 90 }]);
    await f.press('次へ');
    expect(step(f)).toBe('3. 手で回してみよう');
    await f.press(' 力を抜く');
    expect(lastActions(f)).toEqual([{ type: 'free' }]);
    await f.press('次へ');
    expect(step(f)).toBe('4. 動きを組み立てよう');
    expect([...f.view.container.querySelectorAll('.tut button')].map((b) => b.textContent)).toEqual([
      'スキップ',
      '終わる',
    ]);
    await f.press('終わる');
    expect(f.view.container.querySelector('.tut')).toBeNull();
    expect(localStorage.getItem('pelmora.tutorialDone')).toBe('1');
  });

  it('connects the port it names, not another entry chosen in the list', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame((b) => {
      b.connections = [{ id: 'ble:AA', name: 'VarnelMotor_B2', transport: 'ble', selected: false }];
    });
    const f = frame;
    // The user picks the open connection in the list; the guide still names the port.
    const select = f.view.get<HTMLSelectElement>('.bar select');
    act(() => {
      select.value = 'conn:ble:AA';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(select.value).toBe('conn:ble:AA');
    await f.press(` ${SIM_PORT} のモーターに接続`);
    expect(f.calls('use_motor')).toEqual([]);
    expect(f.calls('connect').map((c) => c.args)).toEqual([{ port: SIM_PORT }]);
  });

  it('names a chosen Bluetooth motor and connects that one', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame((b) => {
      b.held.add('ble_scan');
    });
    const f = frame;
    await f.press(' Bluetooth で探す');
    await f.emit('zt://ble-scan', [{ id: '11:22', name: 'VarnelMotor_X', rssi: null }]);
    await f.press(' 選んだ Bluetooth のモーターに接続');
    expect(f.calls('connect_ble').map((c) => c.args)).toEqual([{ id: '11:22' }]);
  });

  it('waits for a motor, lists what to check after 6 s, and offers the port once one appears', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame((b) => {
      b.ports = [];
    });
    const f = frame;
    expect(f.view.get('.tut-wait').textContent).toBe('モーターを探しています…');
    await f.advance(5900);
    expect(f.view.container.querySelector('.tut-check')).toBeNull();
    await f.advance(100);
    expect(f.view.get('.tut-check').children).toHaveLength(4);
    f.backend.ports = [{ name: SIM_PORT, isUsb: true, description: '', likelyMotor: true }];
    await f.advance(2000);
    expect(f.view.container.querySelector('.tut-check')).toBeNull();
    expect(f.view.container.querySelector('.tut-wait')).toBeNull();
    expect(f.view.button(` ${SIM_PORT} のモーターに接続`)).toBeTruthy();
  });

  it('is skipped for good, and shown again from the guide', async () => {
    localStorage.removeItem('pelmora.tutorialDone');
    frame = await startFrame();
    const f = frame;
    await f.press('スキップ');
    expect(localStorage.getItem('pelmora.tutorialDone')).toBe('1');
    await f.press('チュートリアルを見る');
    expect(step(f)).toBe('1. つないでみよう');
    // Connecting from the header moves it on as well.
    await f.connectSim();
    expect(step(f)).toBe('2. 回してみよう');
  });

  it('starts hidden when the flag is stored, and shown when the storage fails', async () => {
    frame = await startFrame();
    expect(frame.view.container.querySelector('.tut')).toBeNull();
    frame.unmount();
    const denied = (): never => {
      throw new DOMException('denied', 'SecurityError');
    };
    vi.stubGlobal('localStorage', { getItem: denied, setItem: denied, removeItem: denied, clear: denied });
    frame = await startFrame();
    expect(frame.view.get('.tut-title').textContent).toBe('1. つないでみよう');
    await frame.press('スキップ');
    expect(frame.view.container.querySelector('.tut')).toBeNull();
  });
});

describe('the help menu', () => {
  it('opens the usage article and shows the versions', async () => {
    frame = await startFrame();
    const f = frame;
    const button = f.view.get<HTMLButtonElement>('.help-btn');
    expect(button.title).toBe('使い方・バージョン情報');
    expect(button.getAttribute('aria-expanded')).toBe('false');
    f.view.click(button);
    expect(button.getAttribute('aria-expanded')).toBe('true');
    await f.press('使い方（ブラウザーで開く）');
    expect(f.calls('open_help')).toHaveLength(1);
    expect(f.view.container.querySelector('.help-pop')).toBeNull();

    f.view.click(button);
    await f.press('バージョン情報');
    const about = f.view.get('.help-about');
    expect(about.getAttribute('role')).toBe('dialog');
    expect(about.querySelector('dl')!.textContent).toBe('アプリPelmora ver. 2.0.0モーター未接続');
    await f.press('閉じる');
    expect(f.view.container.querySelector('.help-about')).toBeNull();

    await f.connectSim();
    f.view.click(button);
    await f.press('バージョン情報');
    expect(f.view.get('.help-about dl').textContent).toBe(
      'アプリPelmora ver. 2.0.0モーターVarnelMotor_A1#0F8（ファームウェア 2.85）',
    );
    // Escape closes it, and still stops the motor.
    await f.key('Escape');
    expect(f.view.container.querySelector('.help-pop')).toBeNull();
    expect(lastActions(f)).toEqual([{ type: 'stop' }]);
  });

  it('closes on a press outside, shows "?" without a version, and reports a failed open', async () => {
    frame = await startFrame((b) => {
      b.answers.set('shell.version', () => ({ err: 'no version' }));
      b.answers.set('open_help', () => ({ err: 'ブラウザーを開けませんでした（no browser）。https://example.invalid を開いてください' }));
    });
    const f = frame;
    f.view.click(f.view.get('.help-btn'));
    act(() => {
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(f.view.container.querySelector('.help-pop')).toBeNull();
    f.view.click(f.view.get('.help-btn'));
    await f.press('バージョン情報');
    expect(f.view.get('.help-about dl').textContent).toBe('アプリPelmora ver. ?モーター未接続');
    f.view.click(f.view.get('.help-btn'));
    f.view.click(f.view.get('.help-btn'));
    await f.press('使い方（ブラウザーで開く）');
    expect(f.toasts().map((t) => t.title)).toEqual([
      'ブラウザーを開けませんでした（no browser）。https://example.invalid を開いてください',
    ]);
  });
});
