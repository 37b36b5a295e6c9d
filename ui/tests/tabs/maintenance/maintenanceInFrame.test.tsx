// The maintenance tab as the frame mounts it, with the frame's own services: a reboot over
// Bluetooth announces the link loss it causes, so the frame tells it as the reboot's and not as a
// fault; the factory state and the model change close the motor and say why.

import { act } from 'react';
import { describe, expect, it } from 'vitest';
import type { ConnectedMotor, DeviceDetail, Transport } from '../../../src/api/types';
import { SIM_PORT, setUpFrameTests, startFrame, usbMotor, type FakeBackend, type Frame } from '../../support/frame';

setUpFrameTests();

const BLE_ID = 'ble:AA:BB:CC:DD:EE:FF';

const motorOver = (transport: Transport): ConnectedMotor =>
  transport === 'ble'
    ? usbMotor({ id: BLE_ID, port: 'AA:BB:CC:DD:EE:FF', name: 'VM-TEST#54C', transport: 'ble', bleDisabledForUsb: false })
    : usbMotor({ name: 'VM-TEST#54C' });

const detail: DeviceDetail = {
  name: 'VM-TEST#54C',
  info: 'VarnelMotor,1:ZT-7U,2:HW1,3:2.84B',
  product: 'ZT-7U',
  firmware: '2.84B',
  color: '#5544CC',
  motorModel: 'ZT7',
  models: [
    { label: 'ZT-7U', code: 'ZT7' },
    { label: 'ZT-7S-R3511', code: 'R3511' },
  ],
};

/** Connects a motor over the transport and opens the maintenance tab. */
async function openMaintenance(transport: Transport, prepare: (b: FakeBackend) => void = () => {}): Promise<Frame> {
  const f = await startFrame((b) => {
    b.opened = motorOver(transport);
    b.answers.set('device_detail', () => ({ ok: detail }));
    prepare(b);
  });
  await f.connectSim();
  await f.openTab('maintenance');
  expect(f.page('maintenance').querySelector('.maint-details')).not.toBeNull();
  return f;
}

const toastLines = (f: Frame): [string, string][] => f.toasts().map((t) => [t.className, t.title]);

describe('a reboot that ends the link', () => {
  it.each<[Transport, number, [string, string]]>([
    ['ble', 0, ['toast toast-info', '再起動のため Bluetooth の接続が切れました']],
    ['ble', 19_000, ['toast toast-info', '再起動のため Bluetooth の接続が切れました']],
    ['ble', 21_000, ['toast toast-error sticky', 'モーターとの接続が切れました']],
    // Over USB the reboot keeps the link: a loss is a fault.
    ['usb', 0, ['toast toast-error sticky', 'モーターとの接続が切れました']],
  ])('over %s, a link lost %i ms after "再起動する" is told as %j', async (transport, after, told) => {
    const f = await openMaintenance(transport, (b) => b.held.add('motor_reboot'));
    await f.press(' 再起動…');
    await f.press('再起動する');
    f.calls('motor_reboot')[0]!.ok(null);
    await f.advance(after);
    await f.emit('zt://disconnected', { motor: motorOver(transport).id, reason: 'link lost' });
    // The reboot's own info toast has gone by itself after its few seconds, or stands before it.
    expect(toastLines(f).filter(([, title]) => title !== 'モーターを再起動しました')).toEqual([told]);
    expect(f.calls('disconnect').map((c) => c.args)).toEqual([{ motor: motorOver(transport).id }]);
    expect(f.view.get('.device').textContent).toBe('未接続');
    expect(f.page('maintenance').textContent).toContain('モーターを接続すると使えます。');
  });

  it('over Bluetooth, a link lost while the reboot is still answering is the reboot\'s too', async () => {
    const f = await openMaintenance('ble', (b) => b.held.add('motor_reboot'));
    await f.press(' 再起動…');
    await f.press('再起動する');
    await f.emit('zt://disconnected', { motor: BLE_ID, reason: 'link lost' });
    f.calls('motor_reboot')[0]!.ok(null);
    await f.advance();
    expect(toastLines(f)).toEqual([
      ['toast toast-info', '再起動のため Bluetooth の接続が切れました'],
      ['toast toast-info', 'モーターを再起動しました'],
    ]);
  });
});

describe('actions after which the motor tunes itself', () => {
  const TUNING_DETAIL = 'モーターが 1 回転して調整します。止まって LED が落ち着いたら、もう一度「接続」を押してください。';

  it('the factory state closes the motor and says why in a toast that stays', async () => {
    const f = await openMaintenance('usb', (b) => b.answers.set('settings_reset', () => ({ ok: true })));
    await f.press('工場出荷状態に戻す…');
    await f.press('工場出荷状態に戻す');
    expect(f.calls('settings_reset').map((c) => c.args)).toEqual([{ factory: true }]);
    expect(f.toasts().map((t) => [t.className, t.title, t.detail])).toEqual([
      ['toast toast-info sticky', '工場出荷状態に戻し、自動調整を始めました', TUNING_DETAIL],
    ]);
    expect(f.calls('disconnect').map((c) => c.args)).toEqual([{ motor: SIM_PORT }]);
    expect(f.view.get('.device').textContent).toBe('未接続');
    // Every tab has let the motor go.
    expect(f.page('settings').querySelector('.set-subtabs + .set-note')?.textContent).toBe(
      'モーターを接続すると、今の値が入って設定できます。',
    );
    expect(f.page('maintenance').querySelector('.maint-card .muted')?.textContent).toBe('未接続です');
  });

  it('the model change closes the motor and names the new model', async () => {
    const f = await openMaintenance('usb', (b) => b.answers.set('motor_model_set', () => ({ ok: null })));
    const select = f.page('maintenance').querySelector<HTMLSelectElement>('.maint-model select')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(select, 'R3511');
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await f.press('変更…');
    await f.press('変更して調整する');
    expect(f.calls('motor_model_set').map((c) => c.args)).toEqual([{ model: 'R3511' }]);
    expect(f.toasts().map((t) => [t.className, t.title, t.detail])).toEqual([
      ['toast toast-info sticky', 'モーター部を ZT-7S-R3511 に変更し、自動調整を始めました', TUNING_DETAIL],
    ]);
    expect(f.calls('disconnect').map((c) => c.args)).toEqual([{ motor: SIM_PORT }]);
    expect(f.view.get('.device').textContent).toBe('未接続');
  });
});
