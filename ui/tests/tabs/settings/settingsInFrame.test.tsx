// The settings tab as the frame mounts it: loading behind another tab, reloading when another tab's
// command changes the motor, forgetting a motor that has gone, and the interface switches under
// "通信の詳細" applied through the frame's own service; a trial run cut short by 切断 or a lost link.

import { describe, expect, it } from 'vitest';
import type { InterfaceDto, MotorSettings } from '../../../src/api/types';
import { SIM_PORT, iface, motorState, setUpFrameTests, startFrame, type FakeBackend, type Frame } from '../../support/frame';
import { motorSettings } from './fixtures';

setUpFrameTests();

/** The back end of these tests: the motor's settings, radio and safety as the tab reads them. */
function settingsBackend(b: FakeBackend, settings: () => { ok: MotorSettings } | { err: unknown } = () => ({ ok: motorSettings() })): void {
  b.answers.set('settings_read', settings);
  b.answers.set('radio_read', () => ({ ok: { radioUse: 'bluetooth', key: '', role: 'other' } }));
  b.answers.set('safety_read', () => ({ ok: { resetOnBleDisconnect: true } }));
  b.answers.set('device_detail', () => ({
    ok: {
      name: 'VM-TEST#54C',
      info: 'VarnelMotor,1:ZT-7U,2:HW1,3:2.84B',
      product: 'ZT-7U',
      firmware: '2.84B',
      color: '#5544CC',
      motorModel: 'ZT7',
      models: [{ label: 'ZT-7U', code: 'ZT7' }],
    },
  }));
}

async function subTab(f: Frame, label: string): Promise<void> {
  const tab = [...f.page('settings').querySelectorAll<HTMLButtonElement>('.set-subtabs button')].find(
    (b) => b.textContent === label,
  );
  if (!tab) throw new Error(`no sub-tab ${label}`);
  f.view.click(tab);
  await f.advance();
}

const status = (f: Frame): string => f.page('settings').querySelector('.set-status')?.textContent ?? '';

function field(f: Frame, label: string): HTMLInputElement {
  const row = [...f.page('settings').querySelectorAll('.set-field')].find(
    (r) => r.querySelector('.set-label')?.textContent === label,
  );
  if (!row) throw new Error(`no field ${label}`);
  return row.querySelector('input')!;
}

const readCounts = (f: Frame): number[] =>
  ['settings_read', 'radio_read', 'safety_read', 'device_detail'].map((cmd) => f.calls(cmd).length);

describe('the settings tab in the frame', () => {
  it('sits in the tab bar between the task editor and the maintenance tab', async () => {
    const f = await startFrame();
    expect([...f.view.container.querySelectorAll('.tab-list [role="tab"]')].map((t) => [t.id, t.textContent])).toEqual([
      ['tab-manual', ' 手動操作・グラフ'],
      ['tab-tasks', ' タスク編集'],
      ['tab-settings', ' 設定'],
      ['tab-maintenance', ' メンテナンス'],
    ]);
    expect(f.page('settings').hidden).toBe(true);
    expect(f.page('maintenance').hidden).toBe(true);
  });

  it('loads as soon as a motor connects, with its page hidden, and shows what it read when opened', async () => {
    const f = await startFrame(settingsBackend);
    expect(readCounts(f)).toEqual([0, 0, 0, 0]);
    await f.connectSim();
    expect(f.page('manual').hidden).toBe(false);
    expect(readCounts(f)).toEqual([1, 1, 1, 1]);

    const page = await f.openTab('settings');
    expect(page.querySelector('.status-strip')).not.toBeNull();
    expect(page.querySelector('.radio-panel .set-option input:checked')).not.toBeNull();
    await subTab(f, '位置決め');
    expect(status(f)).toBe('変更はありません（読み込んだ値のまま）');
    expect(field(f, '位置 P（比例ゲイン）').value).toBe('5');
    // Changing tabs reads nothing again.
    await f.openTab('manual');
    await f.openTab('settings');
    expect(readCounts(f)).toEqual([1, 1, 1, 1]);
  });

  it('reports a failed first load as an error toast, and reloads after another tab restarted the motor', async () => {
    let reads = 0;
    const f = await startFrame((b) => {
      settingsBackend(b, () => (++reads === 1 ? { err: 'unknown command: settings_read' } : { ok: motorSettings({ positionP: 7 }) }));
      b.answers.set('motor_reboot', () => ({ ok: null }));
    });
    await f.connectSim();
    expect(f.toasts().map((t) => [t.className, t.title])).toEqual([['toast toast-error sticky', 'unknown command: settings_read']]);

    await f.openTab('maintenance');
    await f.press(' 再起動…');
    await f.press('再起動する');
    // The reboot bumps the refresh bus: every panel of the settings tab reads again.
    expect(readCounts(f)).toEqual([2, 2, 2, 2]);
    await f.openTab('settings');
    await subTab(f, '位置決め');
    expect(field(f, '位置 P（比例ゲイン）').value).toBe('7');
  });

  it('forgets the motor when it is disconnected, and loads anew for the next one', async () => {
    const f = await startFrame(settingsBackend);
    await f.connectSim();
    await f.openTab('settings');
    await subTab(f, '位置決め');
    await f.press('切断');
    expect(status(f)).toBe('未接続です');
    expect(field(f, '位置 P（比例ゲイン）').value).toBe('');
    expect(f.page('settings').querySelector<HTMLFieldSetElement>('fieldset.set-group')!.disabled).toBe(true);
    expect(f.page('settings').textContent).toContain('モーターを接続すると、今の値が入って設定できます。');

    await f.connectSim();
    expect(readCounts(f)).toEqual([2, 2, 2, 2]);
    expect(status(f)).toBe('変更はありません（読み込んだ値のまま）');
  });
});

describe('the interface switches under "通信の詳細"', () => {
  const row = (f: Frame, label: string): HTMLElement => {
    const found = [...f.page('settings').querySelectorAll<HTMLElement>('.intf-row')].find(
      (r) => r.querySelector('.intf-label')?.textContent === label,
    );
    if (!found) throw new Error(`no switch ${label}`);
    return found;
  };
  const box = (f: Frame, label: string): HTMLInputElement => row(f, label).querySelector('input')!;
  const badge = (f: Frame, label: string): boolean => row(f, label).querySelector('.badge') !== null;
  const saveButton = (f: Frame): HTMLButtonElement => f.view.button('モーター本体に保存');

  async function openSwitches(operator: InterfaceDto): Promise<Frame> {
    const f = await startFrame((b) => {
      settingsBackend(b);
      b.state = motorState({ operatorInterface: operator });
    });
    await f.connectSim();
    await f.openTab('settings');
    await subTab(f, '通信の詳細');
    expect(f.page('settings').querySelector('.settings-single .intf-list')).not.toBeNull();
    return f;
  }

  it('shows the operator setting, and after "適用" keeps the switch until the next state shows the motor took it', async () => {
    const operator = iface({ ble: true });
    const f = await openSwitches(operator);
    expect(box(f, 'I2C').checked).toBe(false);
    f.view.click(box(f, 'I2C'));
    await f.press('適用');
    expect(f.calls('set_interface').map((c) => c.args)).toEqual([{ interface: { ...operator, i2c: true } }]);
    expect(f.log().at(-1)).toBe('info インターフェイス設定を適用しました（未保存）');

    // The frame reads the state 150 ms later; until then the switch stays where the user put it.
    const reads = f.calls('read_state').length;
    expect([box(f, 'I2C').checked, badge(f, 'I2C'), saveButton(f).disabled]).toEqual([true, true, true]);
    f.backend.state = motorState({ operatorInterface: { ...operator, i2c: true } });
    await f.advance(150);
    expect(f.calls('read_state')).toHaveLength(reads + 1);
    expect([box(f, 'I2C').checked, badge(f, 'I2C'), saveButton(f).disabled]).toEqual([true, false, false]);

    // From then on the panel follows the motor.
    f.backend.state = motorState({ operatorInterface: { ...operator, i2c: true, button: false } });
    await f.advance(1000);
    expect(box(f, '本体ボタン').checked).toBe(false);
  });

  it('keeps the switch when a state read that was under way at "適用" answers after it with the old setting', async () => {
    const operator = iface({ ble: true });
    const f = await openSwitches(operator);
    f.view.click(box(f, 'I2C'));
    f.backend.held.add('read_state');
    await f.advance(1000);
    const underWay = f.calls('read_state').at(-1)!;
    f.backend.held.delete('read_state');
    await f.press('適用');
    underWay.ok(motorState({ operatorInterface: operator }));
    await f.advance(0);
    expect([box(f, 'I2C').checked, badge(f, 'I2C'), saveButton(f).disabled]).toEqual([true, true, true]);

    f.backend.state = motorState({ operatorInterface: { ...operator, i2c: true } });
    await f.advance(150);
    expect([box(f, 'I2C').checked, badge(f, 'I2C'), saveButton(f).disabled]).toEqual([true, false, false]);
  });

  it('keeps the switch when an older state read answers just before "適用" does, before the page has drawn it', async () => {
    const operator = iface({ ble: true });
    const f = await openSwitches(operator);
    f.view.click(box(f, 'I2C'));
    f.backend.held.add('read_state');
    f.backend.held.add('set_interface');
    await f.advance(1000);
    const older = f.calls('read_state').at(-1)!;
    await f.press('適用');
    const applying = f.calls('set_interface').at(-1)!;
    f.backend.held.clear();
    // The read that started before "適用" shows the old setting, and both answers arrive together:
    // the page takes them in before it draws again.
    older.ok(motorState({ operatorInterface: operator }));
    applying.ok(null);
    f.backend.state = motorState({ operatorInterface: { ...operator, i2c: true } });
    const seen: string[] = [];
    const look = (): void => {
      const now = `${box(f, 'I2C').checked ? 'on' : 'off'} ${saveButton(f).disabled ? 'no save' : 'save'}`;
      if (seen.at(-1) !== now) seen.push(now);
    };
    for (let ms = 0; ms <= 300; ms += 10) {
      await f.advance(ms === 0 ? 0 : 10);
      look();
    }
    expect(seen).toEqual(['on no save', 'on save']);
    expect(badge(f, 'I2C')).toBe(false);
  });

  it('after a refused "適用" reports the error and shows the setting the motor reports', async () => {
    const f = await openSwitches(iface({ ble: true }));
    f.backend.answers.set('set_interface', () => ({ err: { message: '通信設定を反映できませんでした', code: null } }));
    f.view.click(box(f, 'I2C'));
    await f.press('適用');
    expect(f.toasts().map((t) => [t.className, t.title])).toEqual([['toast toast-error sticky', '通信設定を反映できませんでした']]);
    expect([box(f, 'I2C').checked, badge(f, 'I2C')]).toEqual([false, false]);
  });
});

describe('a trial run cut short', () => {
  const RUNS: [string, string, unknown[]][] = [
    ['速度・加減速', '2.5 秒回して止める', [{ type: 'enable' }, { type: 'runRpm', rpm: 10 }]],
    ['位置決め', '＋90° 動かす', [{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg: 90 }]],
  ];

  /** The frame with the trial of the sub-tab running for half a second; resolves with the call count before it. */
  async function trialRunning(f: Frame, sub: string, button: string): Promise<number> {
    await f.connectSim();
    await f.openTab('settings');
    await subTab(f, sub);
    await f.emit('zt://measure', { motor: SIM_PORT, samples: [{ t: 1, pos: 0, vel: 0, trq: 0 }] });
    const start = f.shell.calls.length;
    await f.press(button);
    await f.advance(500);
    expect(f.page('settings').textContent).toContain('計測中…');
    return start;
  }

  const sent = (f: Frame, start: number): string[] =>
    f.commandsSince(start).filter((c) => c === 'motor' || c === 'disconnect');

  it.each(RUNS)('%s: 切断 stops the motor before closing it, and the trial ends without an error', async (sub, button, motion) => {
    const f = await startFrame(settingsBackend);
    const start = await trialRunning(f, sub, button);
    await f.press('切断');
    await f.advance(5000);
    expect(sent(f, start)).toEqual(['motor', 'motor', 'disconnect']);
    expect(f.calls('motor').map((c) => c.args.actions)).toEqual([motion, [{ type: 'stop' }]]);
    expect(f.page('settings').textContent).not.toContain('計測中…');
    expect(f.toasts()).toEqual([]);
    expect(f.log().filter((e) => e.startsWith('op ')).slice(1)).toEqual(['op 停止']);
  });

  it('切断 waits for the trial\'s motion to be answered before it stops the motor', async () => {
    const f = await startFrame((b) => {
      settingsBackend(b);
      b.held.add('motor');
    });
    const start = await trialRunning(f, '速度・加減速', '2.5 秒回して止める');
    await f.press('切断');
    expect(sent(f, start)).toEqual(['motor']);
    f.calls('motor')[0]!.ok(null);
    await f.advance();
    expect(sent(f, start)).toEqual(['motor', 'motor']);
    f.calls('motor')[1]!.ok(null);
    await f.advance(5000);
    expect(sent(f, start)).toEqual(['motor', 'motor', 'disconnect']);
    expect(f.toasts()).toEqual([]);
  });

  it('a stop that fails is reported, and the motor is closed all the same', async () => {
    const f = await startFrame((b) => {
      settingsBackend(b);
      b.held.add('motor');
    });
    const start = await trialRunning(f, '速度・加減速', '2.5 秒回して止める');
    f.calls('motor')[0]!.ok(null);
    await f.press('切断');
    f.calls('motor')[1]!.err('motor connection is closed');
    await f.advance(5000);
    expect(sent(f, start)).toEqual(['motor', 'motor', 'disconnect']);
    expect(f.toasts().map((t) => t.title)).toEqual(['motor connection is closed']);
    expect(f.log().filter((e) => e.startsWith('op '))).toEqual(['op 試し運転: 回転 10 rpm']);
  });

  it.each(RUNS)('%s: a lost link ends the trial with nothing sent and no message of its own', async (sub, button, motion) => {
    const f = await startFrame(settingsBackend);
    const start = await trialRunning(f, sub, button);
    await f.emit('zt://disconnected', { motor: SIM_PORT, reason: 'motor connection is closed' });
    await f.advance(5000);
    expect(sent(f, start)).toEqual(['motor', 'disconnect']);
    expect(f.calls('motor').map((c) => c.args.actions)).toEqual([motion]);
    expect(f.page('settings').textContent).not.toContain('計測中…');
    expect(f.toasts().map((t) => t.title)).toEqual(['モーターとの接続が切れました']);
  });

  it('a motor turned by hand on the manual tab is closed without a stop', async () => {
    const f = await startFrame(settingsBackend);
    await f.connectSim();
    const start = f.shell.calls.length;
    await f.press('回転');
    await f.press('切断');
    await f.advance(5000);
    expect(sent(f, start)).toEqual(['motor', 'disconnect']);
    expect(f.calls('motor').map((c) => c.args.actions)).toEqual([[{ type: 'enable' }, { type: 'runRpm', rpm: 10 }]]);
  });
});
