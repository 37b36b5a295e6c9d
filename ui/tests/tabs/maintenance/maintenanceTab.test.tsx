import { afterEach, describe, expect, it } from 'vitest';
import { colourBytes, modelName, sameColour } from '../../../src/tabs/maintenance/maintenanceModel';
import { MaintenanceTab } from '../../../src/tabs/maintenance/MaintenanceTab';
import type { DeviceDetail, Transport } from '../../../src/api/types';
import { chooseOption, harness, typeInto, type TabHarness } from '../../support/tabPage';

const MODELS = [
  { label: 'ZT-7U', code: 'ZT7' },
  { label: 'ZT-7S-R3511', code: 'R3511' },
  { label: 'ZT-7S-R3914', code: 'R3914' },
  { label: 'ZT-7S-R5718', code: 'R5718' },
];

/** The simulated test motor's details, as "device_detail" answers over USB. */
const testMotor = (over: Partial<DeviceDetail> = {}): DeviceDetail => ({
  name: 'VM-TEST#54C',
  info: 'VarnelMotor,1:ZT-7U,2:HW1,3:2.84B',
  product: 'ZT-7U',
  firmware: '2.84B',
  color: '#5544CC',
  motorModel: 'ZT7',
  models: MODELS,
  ...over,
});

let h: TabHarness;
let detail: DeviceDetail;

afterEach(() => h.unmount());

async function start(transport: Transport = 'usb', over: Partial<DeviceDetail> = {}): Promise<void> {
  detail = testMotor(over);
  h = harness(<MaintenanceTab />, { transport });
  h.answers.set('device_detail', () => ({ ok: detail }));
  h.frame({ connected: true });
  await h.settle();
}

/** The details card as [term, text] pairs. */
const details = (): [string, string][] =>
  [...h.view.container.querySelectorAll('.maint-details dt')].map((dt) => [
    dt.textContent!,
    dt.nextElementSibling!.textContent!,
  ]);

const colourInput = (): HTMLInputElement => h.view.get('input[type="color"]');
const confirmations = (): string[] => [...h.view.container.querySelectorAll('.maint-confirm p')].map((p) => p.textContent!);
const busyText = (): string | null => h.view.container.querySelector('.maint-busy')?.textContent ?? null;

async function press(text: string): Promise<void> {
  h.view.click(h.view.button(text));
  await h.settle();
}

describe('the details', () => {
  it('lists the motor and takes its colour and motor part', async () => {
    await start();
    expect(details()).toEqual([
      ['名前', 'VM-TEST#54C'],
      ['製品', 'ZT-7U'],
      ['モーター部', 'ZT-7U'],
      ['ファームウェア', '2.84B'],
      ['接続', 'USB'],
      ['詳細', 'VarnelMotor,1:ZT-7U,2:HW1,3:2.84B'],
    ]);
    expect(h.view.get('.maint-dot').getAttribute('style')).toContain('#5544CC');
    expect(colourInput().value).toBe('#5544cc');
    expect(h.view.button('この色にする…').disabled).toBe(true);
    expect(h.view.get<HTMLSelectElement>('.maint-model select').value).toBe('ZT7');
    expect(h.view.get('.maint-model').textContent).toContain('いまのモーター部: ZT-7U');
  });

  it.each<[string, Partial<DeviceDetail>, Transport, string, string]>([
    ['no motor part set', { motorModel: 'blank' }, 'usb', '未設定', ''],
    ['a motor part outside the list', { motorModel: 'X9' }, 'usb', 'X9', ''],
    ['no model read over USB', { motorModel: null }, 'usb', '読み取れませんでした', ''],
    ['no model read over Bluetooth', { motorModel: null }, 'ble', 'USB で接続すると表示されます', ''],
  ])('with %s', async (_, over, transport, shown, chosen) => {
    await start(transport, over);
    expect(details()[2]).toEqual(['モーター部', shown]);
    expect(h.view.get<HTMLSelectElement>('.maint-model select').value).toBe(chosen);
  });

  it('writes "—" for an empty product or firmware, and shows no colour without one', async () => {
    await start('ble', { product: '', firmware: '', color: null });
    expect(details().filter(([t]) => ['製品', 'ファームウェア', '接続'].includes(t))).toEqual([
      ['製品', '—'],
      ['ファームウェア', '—'],
      ['接続', 'Bluetooth'],
    ]);
    expect(h.view.button('この色にする…').disabled).toBe(false);
  });

  it('keeps "読み込み中…" after a failed load and reports the failure', async () => {
    h = harness(<MaintenanceTab />);
    expect(h.view.container.textContent).toContain('モーターを接続すると使えます。');
    expect(h.view.get('.maint-card p.muted').textContent).toBe('未接続です');
    const failure = { message: '本体の情報を読み込みできませんでした（モーターから応答がありません）', code: null };
    h.answers.set('device_detail', { err: failure });
    h.frame({ connected: true });
    await h.settle();
    expect(h.spies.reportError).toHaveBeenCalledExactlyOnceWith(failure);
    expect(h.view.get('.maint-card p.muted').textContent).toBe('読み込み中…');
  });

  it('places the firmware card under the cards, outside their group, so it works without a motor', async () => {
    h = harness(<MaintenanceTab />);
    const group = h.view.get<HTMLFieldSetElement>('.maint-group');
    const card = h.view.get('.mt-firmware .fw-card');
    expect(group.disabled).toBe(true);
    expect(group.contains(card)).toBe(false);
    expect(group.compareDocumentPosition(card) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(h.view.button('更新ファイルを選ぶ…').matches(':disabled')).toBe(false);
  });

  it('drops details that arrive after a disconnect, keeps the chosen colour and loads again at the next connection', async () => {
    await start();
    typeInto(colourInput(), '#00ff00');
    h.frame({ connected: false });
    expect(details()).toEqual([]);
    expect(colourInput().value).toBe('#00ff00');
    h.answers.delete('device_detail');
    h.frame({ connected: true });
    h.frame({ connected: false });
    h.shell.callsOf('device_detail').at(-1)!.ok(testMotor());
    await h.settle();
    expect(details()).toEqual([]);
  });
});

describe('reboot', () => {
  it('over USB: asks, closes the question at once, shows the busy text, reboots and reads the details again', async () => {
    await start();
    expect(h.view.button(' 再起動…')).toBeDefined();
    await press(' 再起動…');
    expect(confirmations()).toEqual(['モーターを再起動します。']);
    expect(h.view.container.querySelector('.maint-confirm')!.getAttribute('role')).toBe('alertdialog');
    expect(h.view.button('再起動する').className).toBe('primary');
    // The question replaces the button.
    expect(() => h.view.button(' 再起動…')).toThrow();

    const before = h.shell.calls.length;
    await press('再起動する');
    expect(confirmations()).toEqual([]);
    expect(busyText()).toBe('再起動中…');
    expect(h.view.button(' 再起動…').disabled).toBe(true);
    expect(h.commands().slice(before)).toEqual(['motor_reboot']);
    h.shell.callsOf('motor_reboot')[0]!.ok(null);
    await h.settle();
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith('モーターを再起動しました');
    expect(h.commands().slice(before)).toEqual(['motor_reboot', 'device_detail']);
    expect(busyText()).toBeNull();
    expect(h.spies.expectDisconnect).not.toHaveBeenCalled();
  });

  it('over Bluetooth: says the link ends, announces the disconnection first and reads nothing after', async () => {
    await start('ble', { motorModel: null });
    await press(' 再起動…');
    expect(confirmations()).toEqual(['モーターを再起動します。Bluetooth の接続は切れるので、もう一度接続してください。']);
    h.answers.set('motor_reboot', () => {
      // The frame must know before the command goes out.
      expect(h.spies.expectDisconnect).toHaveBeenCalledOnce();
      return { ok: null };
    });
    const before = h.shell.calls.length;
    await press('再起動する');
    expect(h.commands().slice(before)).toEqual(['motor_reboot']);
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith('モーターを再起動しました');
  });

  it('reports a failure and keeps the details', async () => {
    await start();
    h.answers.set('motor_reboot', { err: { message: '再起動できませんでした（モーターから応答がありません）', code: null } });
    await press(' 再起動…');
    await press('再起動する');
    expect(h.spies.reportError).toHaveBeenCalledExactlyOnceWith({
      message: '再起動できませんでした（モーターから応答がありません）',
      code: null,
    });
    expect(h.spies.info).not.toHaveBeenCalled();
    expect(details()[0]).toEqual(['名前', 'VM-TEST#54C']);
    expect(busyText()).toBeNull();
  });
});

describe('the LED colour', () => {
  it('changes the colour, reloads the details and disables the button again', async () => {
    await start();
    typeInto(colourInput(), '#ff0000');
    expect(h.view.get('.maint-colour .muted').textContent).toBe('#FF0000');
    expect(h.view.button('この色にする…').disabled).toBe(false);
    await press('この色にする…');
    expect(confirmations()).toEqual([
      'LED の色を #FF0000 に変えて、本体に保存して再起動します。名前の末尾は「#F00」になります（Bluetooth で見える名前も変わります）。',
    ]);
    expect(() => h.view.button('この色にする…')).toThrow();

    h.answers.set('own_color_set', () => {
      detail = testMotor({ name: 'VM-TEST#F00', color: '#FF0000' });
      return { ok: null };
    });
    const before = h.shell.calls.length;
    await press('変更して再起動');
    expect(h.commands().slice(before)).toEqual(['own_color_set {"rgb":[255,0,0]}', 'device_detail']);
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith('LED の固有色を変更しました', '設定を保存してモーターを再起動しました。');
    expect(details()[0]).toEqual(['名前', 'VM-TEST#F00']);
    expect(colourInput().value).toBe('#ff0000');
    expect(h.view.button('この色にする…').disabled).toBe(true);
  });

  it('over Bluetooth says the link ends and announces it', async () => {
    await start('ble');
    typeInto(colourInput(), '#00ff00');
    await press('この色にする…');
    expect(confirmations()[0]).toMatch(/（Bluetooth で見える名前も変わります）。 Bluetooth の接続は切れるので、もう一度接続してください。$/);
    h.answers.set('own_color_set', { ok: null });
    await press('変更して再起動');
    expect(h.spies.expectDisconnect).toHaveBeenCalledOnce();
    expect(h.shell.callsOf('device_detail')).toHaveLength(1);
  });
});

describe('reset', () => {
  const bleFragment =
    'Bluetooth で接続中です。再起動で接続が切れます。機種によっては Bluetooth が OFF になり、Bluetooth ではつながらなくなります（そのときは USB で接続して、設定タブで ON にしてください）。';
  const resetQuestion =
    'ゲイン・加減速・最大トルク・通信設定・モーター間無線・PC なしでの自動実行 などの全設定を初期値に戻して保存し、再起動します。機種によっては Bluetooth が OFFになります（設定タブで ON にできます）。元に戻せません。';
  const factoryQuestion =
    '全設定を初期値に戻したうえで、モーターの自動調整を行います。モーターが 1 回転します。手や物が当たらないよう、負荷を外してください。終わったらもう一度接続します。元に戻せません。';

  it.each<[boolean, string]>([
    [true, 'タスクセットとモーションは残っています。Bluetooth は ON です。'],
    [false, 'タスクセットとモーションは残っています。Bluetooth は OFF になりました（設定タブで ON にできます）。'],
  ])('over USB, with Bluetooth on %s after it, says so and reads the details again', async (bleOn, detailText) => {
    await start();
    await press('全設定のリセット…');
    expect(confirmations()).toEqual([resetQuestion]);
    expect([...h.view.container.querySelectorAll('.maint-confirm b')].map((b) => b.textContent)).toEqual([
      '全設定を初期値に戻して',
      '機種によっては Bluetooth が OFF',
    ]);
    expect(h.view.button('全設定をリセットする').className).toBe('danger');
    // The reset's buttons stay beside the question.
    expect(h.view.button('全設定のリセット…').disabled).toBe(false);
    h.answers.set('settings_reset', { ok: bleOn });
    const before = h.shell.calls.length;
    await press('全設定をリセットする');
    expect(h.commands().slice(before)).toEqual(['settings_reset {"factory":false}', 'device_detail']);
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith('全設定を初期値に戻しました', detailText);
  });

  it('over Bluetooth warns, announces the disconnection and tells the user to reconnect', async () => {
    await start('ble');
    await press('全設定のリセット…');
    expect(confirmations()).toEqual([resetQuestion + bleFragment]);
    expect(h.view.container.querySelector('.maint-confirm br')).not.toBeNull();
    h.answers.set('settings_reset', { ok: null });
    await press('全設定をリセットする');
    expect(h.spies.expectDisconnect).toHaveBeenCalledOnce();
    expect(h.spies.info).toHaveBeenCalledExactlyOnceWith(
      '全設定を初期値に戻しました',
      'タスクセットとモーションは残っています。再起動したので Bluetooth の接続は切れました。もう一度接続してください。Bluetooth で見つからないときは Bluetooth が OFF になっています。USB で接続して、設定タブで ON にしてください。',
    );
    expect(h.shell.callsOf('device_detail')).toHaveLength(1);
  });

  it.each<[Transport, string]>([
    ['usb', 'モーターが 1 回転して調整します。止まって LED が落ち着いたら、もう一度「接続」を押してください。'],
    [
      'ble',
      'モーターが 1 回転して調整します。止まって LED が落ち着いたら、もう一度「接続」を押してください。Bluetooth で見つからないときは Bluetooth が OFF になっています。USB で接続して、設定タブで ON にしてください。',
    ],
  ])('to the factory state over %s disconnects the motor and says what happens next', async (transport, detailText) => {
    await start(transport);
    await press('工場出荷状態に戻す…');
    expect(confirmations()).toEqual([transport === 'ble' ? factoryQuestion + bleFragment : factoryQuestion]);
    h.answers.set('settings_reset', { ok: null });
    await press('工場出荷状態に戻す');
    expect(h.shell.callsOf('settings_reset')[0]!.args).toEqual({ factory: true });
    expect(h.spies.expectDisconnect).toHaveBeenCalledTimes(transport === 'ble' ? 1 : 0);
    expect(h.spies.disconnectFor).toHaveBeenCalledExactlyOnceWith('工場出荷状態に戻し、自動調整を始めました', detailText);
  });
});

describe('the motor part', () => {
  it('changes the model after asking, and disconnects for the self-tuning', async () => {
    await start();
    const select = h.view.get<HTMLSelectElement>('.maint-model select');
    expect([...select.options].map((o) => o.textContent)).toEqual([
      '型番を選ぶ',
      'ZT-7U（いまの型番）',
      'ZT-7S-R3511',
      'ZT-7S-R3914',
      'ZT-7S-R5718',
    ]);
    // The current part is no change.
    expect(h.view.button('変更…').disabled).toBe(true);
    chooseOption(select, 'R3511');
    expect(h.view.button('変更…').disabled).toBe(false);
    await press('変更…');
    expect(confirmations()).toEqual([
      'モーター部を ZT-7S-R3511 に変更し、自動調整を行います。モーターが 1 回転します。負荷を外してください。終わったらもう一度接続します。',
    ]);
    h.answers.set('motor_model_set', { ok: null });
    await press('変更して調整する');
    expect(h.shell.callsOf('motor_model_set')[0]!.args).toEqual({ model: 'R3511' });
    expect(h.spies.disconnectFor).toHaveBeenCalledExactlyOnceWith(
      'モーター部を ZT-7S-R3511 に変更し、自動調整を始めました',
      'モーターが 1 回転して調整します。止まって LED が落ち着いたら、もう一度「接続」を押してください。',
    );
  });

  it('is not offered over Bluetooth', async () => {
    await start('ble', { motorModel: null });
    expect(h.view.get('.maint-model .maint-warn').textContent).toBe(
      'Bluetooth で接続中はできません（再起動で接続が切れ、機種によっては Bluetooth が OFF になります）。USB で接続してください。',
    );
    expect(h.view.get<HTMLSelectElement>('.maint-model select').disabled).toBe(true);
    expect(h.view.button('変更…').disabled).toBe(true);
  });
});

describe('one confirmation and one action at a time', () => {
  it('opening a question closes the other, and a disconnect closes any', async () => {
    await start();
    await press(' 再起動…');
    await press('全設定のリセット…');
    expect(confirmations()).toHaveLength(1);
    expect(h.view.button(' 再起動…')).toBeDefined();
    await press('工場出荷状態に戻す…');
    expect(confirmations()).toHaveLength(1);
    await press('やめる');
    expect(confirmations()).toEqual([]);
    await press('工場出荷状態に戻す…');
    h.frame({ connected: false });
    expect(confirmations()).toEqual([]);
  });

  it('disables every action while one runs', async () => {
    await start();
    typeInto(colourInput(), '#ff0000');
    await press('全設定のリセット…');
    await press('全設定をリセットする');
    expect(busyText()).toBe('全設定をリセット中…');
    const disabled = [' 再起動…', 'この色にする…', '全設定のリセット…', '工場出荷状態に戻す…'].map(
      (t) => h.view.button(t).disabled,
    );
    expect(disabled).toEqual([true, true, true, true]);
    h.shell.callsOf('settings_reset')[0]!.ok(true);
    await h.settle();
    expect(busyText()).toBeNull();
    expect(h.view.button(' 再起動…').disabled).toBe(false);
  });
});

describe('the helpers', () => {
  it.each<[string, string]>([
    ['ZT7', 'ZT-7U'],
    ['R5718', 'ZT-7S-R5718'],
    ['blank', '未設定'],
    ['zt7', 'zt7'],
  ])('name the model %s %s', (code, name) => {
    expect(modelName(code, MODELS)).toBe(name);
  });

  it('turn the colour input into the three bytes and compare colours regardless of case', () => {
    expect(colourBytes('#ff0000')).toEqual([255, 0, 0]);
    expect(colourBytes('#5544cc')).toEqual([0x55, 0x44, 0xcc]);
    expect(sameColour('#5544cc', '#5544CC')).toBe(true);
    expect(sameColour('#5544cc', '#5544CD')).toBe(false);
  });
});
