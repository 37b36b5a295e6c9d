import { act, type ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InterfaceDto, Transport } from '../../src/api/types';
import type { InterfacePanelProps } from '../../src/shared/InterfacePanel';
import type { CommandServices } from '../../src/shared/motorCommands';
import { installFakeShell, removeFakeShell, type FakeShell } from '../support/fakeShell';
import { mount, type Mounted } from '../support/mount';
import { interfaceOf } from '../support/records';

type PanelModule = typeof import('../../src/shared/InterfacePanel');
type Commands = typeof import('../../src/shared/motorCommands');

const iface = interfaceOf;

let shell: FakeShell;
let panel: PanelModule;
let commands: Commands;
let services: { [K in keyof CommandServices]: ReturnType<typeof vi.fn> } & CommandServices;
let view: Mounted | undefined;
let stateAfterChange: (() => void)[];

beforeEach(async () => {
  vi.resetModules();
  shell = installFakeShell();
  panel = await import('../../src/shared/InterfacePanel');
  commands = await import('../../src/shared/motorCommands');
  stateAfterChange = [];
  services = {
    reportError: vi.fn(),
    addLog: vi.fn(),
    info: vi.fn(),
    // The frame's read after a change: settled by the test once that read has come back.
    refreshStateSoon: vi.fn(() => new Promise<void>((settle) => stateAfterChange.push(settle))),
  } as typeof services;
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  removeFakeShell();
});

/** The panel wired to the back end the way the application frame wires it. */
function Panel(props: Omit<InterfacePanelProps, 'onApply' | 'onSave'>): ReactElement {
  return (
    <panel.InterfacePanel
      {...props}
      onApply={(flags) => commands.applyInterface(flags, services)}
      onSave={() => commands.saveInterface(services)}
    />
  );
}

function show(current: InterfaceDto | null, transport: Transport = 'usb', preview = false): void {
  const node = <Panel current={current} preview={preview} transport={transport} />;
  if (view) view.render(node);
  else view = mount(node);
}

function box(label: string): HTMLInputElement {
  const row = [...view!.container.querySelectorAll('.intf-row')].find(
    (r) => r.querySelector('.intf-label')!.textContent === label,
  );
  if (!row) throw new Error(`no row ${label}`);
  return row.querySelector('input')!;
}

/** [label, checked, marked changed] per row. */
function rows(): [string, boolean, boolean][] {
  return [...view!.container.querySelectorAll('.intf-row')].map((r) => [
    r.querySelector('.intf-label')!.textContent!,
    r.querySelector('input')!.checked,
    r.querySelector('.badge') !== null,
  ]);
}

function lines(): string[] {
  return [...view!.container.querySelectorAll('.intf-route, .intf-note')].map((p) => `${p.className}: ${p.textContent}`);
}

async function settle(): Promise<void> {
  await act(async () => {
    await Promise.resolve();
  });
}

const usbMotor = iface({ uart: true, button: true, radio: true });

describe('without a connection', () => {
  it('shows every switch off and inert, no route or warning, and nothing to apply or save', () => {
    show(null, 'usb', true);
    expect(rows().every(([, checked, changed]) => !checked && !changed)).toBe(true);
    expect(lines()).toEqual([]);
    view!.click(box('USB（UART）'));
    view!.click(box('Bluetooth'));
    expect(box('USB（UART）').disabled).toBe(true);
    expect(rows().every(([, checked]) => !checked)).toBe(true);
    expect(view!.button('適用').disabled).toBe(true);
    expect(view!.button('モーター本体に保存').disabled).toBe(true);
    expect(shell.calls).toEqual([]);
  });

  it('restarts the edit from the state of the motor that connects, whatever was clicked before', () => {
    show(null, 'usb', true);
    view!.click(box('I2C'));
    view!.click(box('デジタル IO'));
    // Connected, before the first state: nothing to edit yet.
    show(null, 'usb', false);
    expect(view!.container.textContent).toBe('接続すると表示されます。');
    show(usbMotor, 'usb', false);
    expect(rows()).toEqual([
      ['USB（UART）', true, false],
      ['Bluetooth', false, false],
      ['本体ボタン', true, false],
      ['I2C', false, false],
      ['デジタル IO', false, false],
      ['モーター間無線', true, false],
    ]);
    expect(view!.button('適用').disabled).toBe(true);
    expect(view!.button('モーター本体に保存').disabled).toBe(false);
  });

  it('drops an edit made for a motor that was disconnected meanwhile', () => {
    show(usbMotor);
    view!.click(box('I2C'));
    show(null, 'usb', true);
    show(iface({ uart: true }));
    expect(rows().filter(([, , changed]) => changed)).toEqual([]);
    expect(view!.button('適用').disabled).toBe(true);
  });
});

describe('applying', () => {
  it('over USB asks before switching USB (UART) off, then applies exactly once', async () => {
    show(iface({ uart: true, i2c: true }));
    view!.click(box('USB（UART）'));
    expect(lines()).toContain('intf-note warn: USB(UART) が OFF です。適用すると、この PC から操作できなくなります。');
    view!.click(view!.button('適用'));
    expect(view!.get('[role="alertdialog"]').className).toBe('te-confirm');
    expect(view!.get('.te-confirm p').textContent).toBe(
      'USB（UART）を OFF にすると、USB からは操作も再接続もできなくなります。',
    );
    expect(shell.calls).toEqual([]);

    const confirm = view!.button('OFF にして適用');
    view!.click(confirm);
    view!.click(confirm);
    expect(shell.callsOf('set_interface').map((c) => c.args)).toEqual([{ interface: iface({ i2c: true }) }]);
    expect(view!.button('適用中…').disabled).toBe(true);
    expect(view!.container.querySelector('.te-confirm')).toBeNull();

    shell.only().ok(null);
    await settle();
    expect(services.addLog).toHaveBeenCalledExactlyOnceWith('info', 'インターフェイス設定を適用しました（未保存）');
    expect(services.refreshStateSoon).toHaveBeenCalledOnce();
    expect(shell.calls).toHaveLength(1);
  });

  it('keeps the edit while new states arrive, and follows the motor again after applying', async () => {
    show(usbMotor);
    view!.click(box('I2C'));
    show({ ...usbMotor, button: false });
    expect(box('I2C').checked).toBe(true);
    expect(box('本体ボタン').checked).toBe(true);

    view!.click(view!.button('適用'));
    expect(shell.only().args).toEqual({ interface: { ...usbMotor, i2c: true } });
    shell.only().ok(null);
    await settle();
    show({ ...usbMotor, i2c: true, digitalIo: true });
    stateAfterChange.shift()!();
    await settle();
    expect(rows().map(([label, checked]) => [label, checked])).toEqual([
      ['USB（UART）', true],
      ['Bluetooth', false],
      ['本体ボタン', true],
      ['I2C', true],
      ['デジタル IO', true],
      ['モーター間無線', true],
    ]);
  });

  it('after a successful apply keeps the switch where it was put until the state read after it is in', async () => {
    show(usbMotor);
    view!.click(box('I2C'));
    view!.click(view!.button('適用'));
    shell.only().ok(null);
    await settle();
    // The state read that shows the change is still on its way: nothing flicks back, and the panel
    // does not offer to save the old setting, whatever states from before the change still arrive.
    expect(box('I2C').checked).toBe(true);
    expect(rows()[3]).toEqual(['I2C', true, true]);
    expect(view!.button('モーター本体に保存').disabled).toBe(true);
    show({ ...usbMotor });
    expect(box('I2C').checked).toBe(true);
    expect(view!.button('モーター本体に保存').disabled).toBe(true);

    // The read after the change reports the motor's setting, whatever it holds, and the panel follows it.
    show({ ...usbMotor, i2c: true });
    stateAfterChange.shift()!();
    await settle();
    expect(rows()[3]).toEqual(['I2C', true, false]);
    expect(view!.button('モーター本体に保存').disabled).toBe(false);
    show({ ...usbMotor, i2c: true, button: false });
    expect(box('本体ボタン').checked).toBe(false);
  });

  it('after a failed apply reports the error, and shows the setting the motor reports', async () => {
    show(usbMotor);
    view!.click(box('I2C'));
    view!.click(view!.button('適用'));
    shell.only().err('motor connection is closed');
    await settle();
    expect(services.reportError).toHaveBeenCalledExactlyOnceWith('motor connection is closed');
    expect(services.addLog).not.toHaveBeenCalled();
    expect(view!.button('適用').disabled).toBe(true);
    expect(box('I2C').checked).toBe(false);
    expect(box('I2C').disabled).toBe(false);
  });

  it('refuses a setting without Bluetooth, USB (UART) or I2C', () => {
    show(iface({ uart: true, radio: true }));
    view!.click(box('USB（UART）'));
    expect(lines()).toEqual([
      'intf-route warn: この設定では、計測値はどこにも送られません。',
      'intf-route error: Bluetooth・USB(UART)・I2C のうち少なくとも 1 つは ON にしてください。',
    ]);
    expect(view!.button('適用').disabled).toBe(true);
  });

  it('reverts to the motor setting', () => {
    show(usbMotor);
    view!.click(box('Bluetooth'));
    expect(rows()[1]).toEqual(['Bluetooth', true, true]);
    view!.click(view!.button('元に戻す'));
    expect(rows()[1]).toEqual(['Bluetooth', false, false]);
    expect(view!.button('元に戻す').disabled).toBe(true);
  });
});

describe('saving', () => {
  it('is offered only when nothing is left unapplied, and asks first', async () => {
    show(usbMotor);
    view!.click(box('I2C'));
    const save = view!.button('モーター本体に保存');
    expect(save.disabled).toBe(true);
    expect(save.title).toBe('先に「適用」してください');
    view!.click(box('I2C'));
    expect(save.disabled).toBe(false);
    expect(save.title).toBe('');

    view!.click(save);
    expect(view!.get('.te-confirm p').textContent).toBe(
      'モーターの今の設定（通信・速度・ゲインなど、すべて）を本体に保存します。電源を入れ直しても、この設定で起動します。',
    );
    view!.click(view!.button('保存する'));
    expect(shell.callsOf('save_settings')).toHaveLength(1);
    expect(view!.button('保存中…（約 3 秒）').disabled).toBe(true);
    shell.only().ok(null);
    await settle();
    expect(services.info).toHaveBeenCalledExactlyOnceWith('設定をモーター本体に保存しました');
    expect(view!.button('モーター本体に保存').disabled).toBe(false);
  });

  it('never saves an edit made while the question was open', () => {
    show(usbMotor);
    view!.click(view!.button('モーター本体に保存'));
    view!.click(box('Bluetooth'));
    expect(view!.container.querySelector('.te-confirm')).toBeNull();
    expect(view!.button('モーター本体に保存').disabled).toBe(true);
    expect(shell.calls).toEqual([]);
  });

  it('reports a failed save and can be tried again', async () => {
    show(usbMotor);
    view!.click(view!.button('モーター本体に保存'));
    view!.click(view!.button('保存する'));
    shell.only().err({ message: '本体に保存 に失敗しました', code: 7 });
    await settle();
    expect(services.reportError).toHaveBeenCalledExactlyOnceWith({ message: '本体に保存 に失敗しました', code: 7 });
    expect(view!.button('モーター本体に保存').disabled).toBe(false);
  });
});

describe('what the setting means', () => {
  const USB_OVERRIDE =
    'intf-note: USB で接続している間だけ、計測値を受け取るために Bluetooth を止めています。切断すると Bluetooth は ON に戻り、保存しても ON のまま保存されます。';
  const BLE_OFF =
    'intf-note warn: Bluetooth が OFF の設定です。今の接続は続きますが、切断したあと（保存した場合は次の起動からも）Bluetooth では接続できなくなります。';

  it.each<[Transport, Partial<InterfaceDto>, string[]]>([
    ['usb', { uart: true }, ['intf-route ok: この設定では、計測値は USB に届きグラフに表示されます。']],
    [
      'usb',
      { uart: true, ble: true },
      ['intf-route ok: この設定では、計測値は USB に届きグラフに表示されます。', USB_OVERRIDE],
    ],
    [
      'usb',
      { ble: true },
      [
        'intf-route warn: この設定では、計測値は Bluetooth に送られるため、グラフには表示されません。',
        'intf-note warn: USB(UART) が OFF です。適用すると、この PC から操作できなくなります。',
      ],
    ],
    ['ble', { ble: true }, ['intf-route ok: この設定では、計測値は Bluetooth に届きグラフに表示されます。']],
    ['ble', { uart: true }, ['intf-route ok: この設定では、計測値は Bluetooth に届きグラフに表示されます。', BLE_OFF]],
    ['ble', { i2c: true, ble: true, uart: true }, ['intf-route ok: この設定では、計測値は Bluetooth に届きグラフに表示されます。']],
  ])('over %s, %j says %j', (transport, on, expected) => {
    show(iface(on), transport);
    expect(lines()).toEqual(expected);
  });
});
