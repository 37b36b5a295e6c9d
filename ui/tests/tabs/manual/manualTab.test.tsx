import { act } from 'react';
import { describe, expect, it } from 'vitest';
import type { Action } from '../../../src/api/types';
import { SIM_PORT, motorState, setUpFrameTests, startFrame, usbMotor, type Frame } from '../../support/frame';

setUpFrameTests();

let frame: Frame | undefined;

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
    // No state read after a failed action, and nothing in the log as done.
    expect(f.calls('read_state').length).toBe(reads);
    expect(f.log().filter((e) => e.startsWith('op '))).toEqual([]);
  });

  it('logs a stop only once the motor took it', async () => {
    frame = await startFrame((b) => {
      b.held.add('motor');
    });
    const f = frame;
    await f.connectSim();
    await f.press('停止 Esc');
    expect(f.log().filter((e) => e.startsWith('op '))).toEqual([]);
    f.calls('motor')[0]!.err('motor connection is closed');
    await f.advance();
    await f.press('停止 Esc');
    f.calls('motor')[1]!.ok(null);
    await f.advance();
    expect(f.log().filter((e) => e.startsWith('op '))).toEqual(['op 停止']);
  });
});

describe('a number no motor can take', () => {
  it.each<[string, number, string[], string]>([
    ['角度 [°]', 0, ['原点から', '今の位置から'], '回転'],
    ['速度 [rpm]', 1, ['原点から', '今の位置から'], '逆回転'],
    ['速度 [rpm]', 0, ['回転', '逆回転'], '原点から'],
  ])('typed into %s (#%s) is flagged, and %j send nothing until it is a number again', async (label, nth, held, free) => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    const field = input(f, label, nth);
    for (const typed of ['1e39', '-1e39', '1e400']) {
      type(field, typed);
      expect(field.getAttribute('aria-invalid')).toBe('true');
      expect(field.classList.contains('bad')).toBe(true);
      expect(f.page('manual').textContent).toContain('数値が大きすぎて、モーターに送れません。');
      for (const name of held) {
        expect(f.view.button(name).disabled).toBe(true);
        await f.press(name);
      }
      expect(f.view.button(free).disabled).toBe(false);
    }
    expect(f.calls('motor')).toEqual([]);
    expect(f.log().filter((e) => e.startsWith('op '))).toEqual([]);

    type(field, '3.4e38');
    expect(field.getAttribute('aria-invalid')).toBe('false');
    expect(f.page('manual').textContent).not.toContain('数値が大きすぎて');
    await f.press(held[0]!);
    expect(f.calls('motor')).toHaveLength(1);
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

  it('ends with a hint to the tab 「設定」, and the tab bar leads there', async () => {
    frame = await startFrame();
    const f = frame;
    const hint = [...f.page('manual').querySelectorAll('.hint')].at(-1)!.textContent!;
    expect(hint).toBe('ゲイン・加減速・通信・モーター間無線の設定は「設定」タブにあります。');
    const named = /「(.+?)」タブ/.exec(hint)![1]!;
    const tab = [...f.view.container.querySelectorAll<HTMLElement>('.tab-list [role="tab"]')].find(
      (t) => t.textContent!.trim() === named,
    );
    expect(tab?.id).toBe('tab-settings');
    f.view.click(tab!);
    await f.advance();
    expect(f.page('settings').hidden).toBe(false);
    expect(f.page('settings').querySelector('.settings-tab')).not.toBeNull();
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

  it('changes the values at most every 200 ms while samples stream, and shows the last ones once they stop', async () => {
    frame = await startFrame();
    const f = frame;
    await f.connectSim();
    const shown: string[] = [];
    const values = f.view.get('.values');
    const seen = (): void => {
      if (shown.at(-1) !== values.textContent) shown.push(values.textContent!);
    };
    // A batch every 50 ms for a second, the position counting the batches.
    for (let i = 1; i <= 20; i++) {
      await f.emit('zt://measure', { motor: SIM_PORT, samples: [{ t: i * 0.05, pos: i, vel: 0, trq: 0 }] });
      await f.advance(50);
      seen();
    }
    expect(shown[0]).toBe('位置1.00 °速度0.00 rpmトルク0.000 N·m');
    expect(shown.length).toBeGreaterThanOrEqual(4);
    expect(shown.length).toBeLessThanOrEqual(6);
    await f.advance(250);
    seen();
    expect(shown.at(-1)).toBe('位置20.00 °速度0.00 rpmトルク0.000 N·m');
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
