import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MotorSettings, Step } from '../../src/api/types';
import { installFakeShell, removeFakeShell, type FakeShell } from '../support/fakeShell';
import { interfaceOf } from '../support/records';

type Api = typeof import('../../src/api');

let shell: FakeShell;
let api: Api;
let refresh: typeof import('../../src/shared/refresh');

beforeEach(async () => {
  vi.resetModules();
  shell = installFakeShell();
  api = await import('../../src/api');
  refresh = await import('../../src/shared/refresh');
});

afterEach(() => {
  removeFakeShell();
});

const steps: Step[] = [
  { type: 'memo', text: 'お手本: 2 秒回して、止める' },
  { type: 'speed', rpm: 10 },
  { type: 'run', forward: true, led: { state: 1, r: 0, g: 255, b: 0 } },
  { type: 'wait', ms: 2000 },
  { type: 'stop', kind: 'disable', led: null },
];

const settings: MotorSettings = {
  positionP: 5,
  positionI: 0.1,
  pidRangeDeg: 3,
  arrivalToleranceDeg: 0.5,
  arrivalTimeMs: 100,
  speedP: 14,
  curve: 1,
  acc: 10,
  dec: 10,
  maxTorque: 1.2,
  waitTimeoutMs: null,
};

const iface = interfaceOf({ ble: true, uart: true, button: true });

/** [command, call, argument record the back end must receive] */
type Row = [string, (a: Api) => Promise<unknown>, Record<string, unknown>];

const rows: Row[] = [
  ['list_ports', (a) => a.listPorts(), {}],
  ['open_help', (a) => a.openHelp(), {}],
  ['connect', (a) => a.connect('/dev/ttyUSB0'), { port: '/dev/ttyUSB0' }],
  ['ble_scan', (a) => a.bleScan(() => {}), {}],
  ['ble_scan_stop', (a) => a.bleScanStop(), {}],
  ['firmware_check', (a) => a.firmwareCheck('/tmp/fw.zip'), { path: '/tmp/fw.zip' }],
  ['firmware_update', (a) => a.firmwareUpdate('/tmp/fw.zip', () => {}), { path: '/tmp/fw.zip' }],
  ['firmware_update_cancel', (a) => a.firmwareUpdateCancel(), {}],
  ['connect_ble', (a) => a.connectBle('C0:11:22:33:44:55'), { id: 'C0:11:22:33:44:55' }],
  ['disconnect', (a) => a.disconnect(), { motor: null }],
  ['connections', (a) => a.connections(), {}],
  ['use_motor', (a) => a.switchMotor('ble:C0:11:22:33:44:55'), { id: 'ble:C0:11:22:33:44:55' }],
  ['select_motor', (a) => a.selectMotor('COM9'), { id: 'COM9' }],
  [
    'motor',
    (a) => a.motor({ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveTo', deg: 90 }),
    { actions: [{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveTo', deg: 90 }] },
  ],
  ['read_state', (a) => a.readState(), {}],
  ['set_interface', (a) => a.setInterface(iface), { interface: iface }],
  ['save_settings', (a) => a.saveSettings(), {}],
  ['taskset_list', (a) => a.tasksetList(), {}],
  ['taskset_read', (a) => a.tasksetRead(3), { index: 3 }],
  ['taskset_write', (a) => a.tasksetWrite(3, 'お手本', steps), { index: 3, name: 'お手本', steps }],
  ['taskset_erase', (a) => a.tasksetErase(49), { index: 49 }],
  ['taskset_play', (a) => a.tasksetPlay(3, 0), { index: 3, repeat: 0 }],
  ['taskset_test', (a) => a.tasksetTest(steps), { steps }],
  ['enable_digital_input', (a) => a.enableDigitalInput(), {}],
  ['taskset_import_csv', (a) => a.tasksetImportCsv('/tmp/t.csv'), { path: '/tmp/t.csv' }],
  [
    'taskset_export_csv',
    (a) => a.tasksetExportCsv('/tmp/t.csv', steps, ['設定,1']),
    { path: '/tmp/t.csv', steps, settingsRows: ['設定,1'] },
  ],
  [
    'taskset_export_python',
    (a) => a.tasksetExportPython('/tmp/t.py', steps, 'お手本', 'COM3', null),
    { path: '/tmp/t.py', steps, name: 'お手本', port: 'COM3', record: null },
  ],
  ['automation_read', (a) => a.automationRead(), {}],
  [
    'automation_set',
    (a) => a.automationSet({ index: 2, repeat: 0, start: 'powerOn' }),
    { automation: { index: 2, repeat: 0, start: 'powerOn' } },
  ],
  ['settings_read', (a) => a.settingsRead(), {}],
  ['settings_apply', (a) => a.settingsApply(settings), { settings }],
  ['settings_save', (a) => a.settingsSave(), {}],
  ['position_offset_save', (a) => a.positionOffsetSave(), {}],
  ['radio_read', (a) => a.radioRead(), {}],
  [
    'radio_set',
    (a) => a.radioSet({ radioUse: 'motorRadio', key: 'AB12', role: 'send' }),
    { radio: { radioUse: 'motorRadio', key: 'AB12', role: 'send' } },
  ],
  ['safety_read', (a) => a.safetyRead(), {}],
  ['safety_set', (a) => a.safetySet({ resetOnBleDisconnect: true }), { safety: { resetOnBleDisconnect: true } }],
  ['resume_after_reboot', (a) => a.resumeAfterReboot(), {}],
  ['device_detail', (a) => a.deviceDetail(), {}],
  ['motor_reboot', (a) => a.motorReboot(), {}],
  ['own_color_set', (a) => a.ownColorSet([255, 136, 0]), { rgb: [255, 136, 0] }],
  ['settings_reset', (a) => a.settingsReset(true), { factory: true }],
  ['motor_model_set', (a) => a.motorModelSet('M2'), { model: 'M2' }],
  ['program_stop', (a) => a.programStop(), { all: false }],
  [
    'program_run',
    (a) => a.programRun([{ type: 'move', motor: 'COM3', deg: 90 }]),
    { program: [{ type: 'move', motor: 'COM3', deg: 90 }] },
  ],
  ['program_file_read', (a) => a.programFileRead('/tmp/p.txt'), { path: '/tmp/p.txt' }],
  ['program_file_write', (a) => a.programFileWrite('/tmp/p.txt', 'x'), { path: '/tmp/p.txt', text: 'x' }],
];

// The commands whose wrapper reloads the panels: they reboot the motor or follow a reboot.
const refreshing = new Set([
  'enable_digital_input',
  'automation_set',
  'radio_set',
  'resume_after_reboot',
  'motor_reboot',
  'own_color_set',
  'settings_reset',
]);

it('has one wrapper for each of the 47 commands', () => {
  expect(new Set(rows.map((r) => r[0])).size).toBe(47);
});

describe.each(rows)('%s', (cmd, call, args) => {
  it('sends exactly its argument record and resolves with the result', async () => {
    const pending = call(api);
    const posted = shell.only();
    expect(posted.cmd).toBe(cmd);
    expect(posted.args).toStrictEqual(args);
    const result = { id: 'COM7', marker: cmd };
    posted.ok(result);
    await expect(pending).resolves.toStrictEqual(result);
  });

  it.each([
    ['a plain text', 'モーターが接続されていません'],
    ['a command error', { message: '再起動できませんでした', code: 13 }],
  ])(`passes %s through unchanged and ${refreshing.has(cmd) ? 'bumps' : 'does not bump'} the refresh bus`, async (_what, error) => {
    const bumps = vi.fn();
    refresh.onRefresh(bumps);
    const pending = call(api);
    shell.only().err(error);
    await expect(pending).rejects.toStrictEqual(error);
    expect(bumps).toHaveBeenCalledTimes(refreshing.has(cmd) ? 1 : 0);
  });
});

it('bumps the refresh bus before the caller continues after success', async () => {
  let bumpsSeen = 0;
  refresh.onRefresh(() => bumpsSeen++);
  shell.autoReply = () => JSON.stringify({ ok: null });
  await api.motorReboot();
  expect(bumpsSeen).toBe(1);
});

it('asks program_stop to stop every motor only when told so', async () => {
  void api.programStop(true);
  expect(shell.only().args).toStrictEqual({ all: true });
});

describe('current motor', () => {
  function connected(id: string) {
    return { id, port: id.replace(/^ble:/, ''), name: 'ZT#0F8', firmware: '2.84', firmwareNumber: 2.84, color: '#00FF88', transport: id.startsWith('ble:') ? 'ble' : 'usb', bleDisabledForUsb: false, bleEnabledForBle: false, notices: [] };
  }

  /** Connects over USB and answers at once. */
  async function connectAt(port: string): Promise<void> {
    const pending = api.connect(port);
    shell.calls.at(-1)!.ok(connected(port));
    await pending;
  }

  it('starts with none', () => {
    expect(api.currentMotorId()).toBeNull();
  });

  it.each<[string, (a: Api) => Promise<unknown>, string]>([
    ['connect', (a) => a.connect('COM3'), 'COM3'],
    ['connect_ble', (a) => a.connectBle('C0:11:22:33:44:55'), 'ble:C0:11:22:33:44:55'],
    ['use_motor', (a) => a.switchMotor('ble:C0:11:22:33:44:55'), 'ble:C0:11:22:33:44:55'],
  ])('is set from the id of the %s result', async (_cmd, call, id) => {
    const pending = call(api);
    shell.only().ok(connected(id));
    await pending;
    expect(api.currentMotorId()).toBe(id);
  });

  it('stays as it was when a connect fails', async () => {
    await connectAt('COM3');
    const failing = api.connect('COM4');
    shell.calls.at(-1)!.err('COM4 を開けません: serial port error: No such file or directory');
    await expect(failing).rejects.toBeTypeOf('string');
    expect(api.currentMotorId()).toBe('COM3');
  });

  it('follows a successful select_motor and ignores a failed one', async () => {
    const ok = api.selectMotor('COM5');
    shell.calls.at(-1)!.ok(null);
    await ok;
    expect(api.currentMotorId()).toBe('COM5');

    const failed = api.selectMotor('COM9');
    shell.calls.at(-1)!.err('COM9 は接続されていません');
    await expect(failed).rejects.toBe('COM9 は接続されていません');
    expect(api.currentMotorId()).toBe('COM5');
  });

  it.each([
    ['succeeds', (c: { ok(v: unknown): void }) => c.ok(null)],
    ['fails', (c: { err(v: unknown): void }) => c.err('motor connection is closed')],
  ])('disconnect names the current motor and forgets it when it %s', async (_what, settle) => {
    await connectAt('COM3');
    const pending = api.disconnect();
    const posted = shell.calls.at(-1)!;
    expect(posted.cmd).toBe('disconnect');
    expect(posted.args).toStrictEqual({ motor: 'COM3' });
    expect(api.currentMotorId()).toBe('COM3');
    settle(posted);
    await pending.catch(() => {});
    expect(api.currentMotorId()).toBeNull();
  });

  it.each([
    ['succeeds', (c: { ok(v: unknown): void }) => c.ok(null)],
    ['fails', (c: { err(v: unknown): void }) => c.err('motor connection is closed')],
  ])('keeps a motor connected meanwhile when a slow disconnect of the previous one %s', async (_what, settle) => {
    await connectAt('COM3');
    const samples = vi.fn();
    api.onMeasure(samples);

    const slowDisconnect = api.disconnect();
    const disconnectCall = shell.calls.at(-1)!;
    await connectAt('COM4');
    settle(disconnectCall);
    await slowDisconnect.catch(() => {});

    expect(api.currentMotorId()).toBe('COM4');
    shell.emit('zt://measure', { motor: 'COM4', samples: [{ t: 1, pos: 2, vel: 3, trq: 4 }] });
    expect(samples).toHaveBeenCalledExactlyOnceWith([{ t: 1, pos: 2, vel: 3, trq: 4 }]);
  });
});

describe('motor events', () => {
  const sample = { t: 0.5, pos: 90, vel: 10, trq: 0.2 };

  /** [subscription, event, payload without motor, what the handler receives] */
  const subscriptions: [string, (a: Api, h: (v: unknown) => void) => () => void, string, Record<string, unknown>, (p: Record<string, unknown>) => unknown][] = [
    ['measurements', (a, h) => a.onMeasure(h), 'zt://measure', { samples: [sample] }, (p) => p.samples],
    ['log lines', (a, h) => a.onMotorLog(h), 'zt://log', { level: 'info', text: '目標位置に到着: 90.00 deg' }, (p) => p],
    ['disconnection', (a, h) => a.onDisconnected(h), 'zt://disconnected', { reason: 'motor connection is closed' }, (p) => p.reason],
    ['command errors', (a, h) => a.onAckError(h), 'zt://ack-error', { id: 0, cmd: 255, code: 70, info: 1 }, (p) => p],
    ['step progress', (a, h) => a.onStep(h), 'zt://step', { id: 4, cmd: 96, info: 0 }, (p) => p],
  ];

  async function makeCurrent(id: string): Promise<void> {
    const pending = api.switchMotor(id);
    shell.calls.at(-1)!.ok({ id, port: id, name: 'ZT', firmware: '', firmwareNumber: 0, color: null, transport: 'usb', bleDisabledForUsb: false, bleEnabledForBle: false, notices: [] });
    await pending;
  }

  it.each(subscriptions)('%s reach the handler only for the current motor', async (_what, subscribe, event, body, handed) => {
    await makeCurrent('COM3');
    const handler = vi.fn();
    const unsubscribe = subscribe(api, handler);

    shell.emit(event, { motor: 'COM4', ...body });
    expect(handler).not.toHaveBeenCalled();

    const own = { motor: 'COM3', ...body };
    shell.emit(event, own);
    expect(handler).toHaveBeenCalledExactlyOnceWith(handed(own));

    unsubscribe();
    shell.emit(event, own);
    expect(handler).toHaveBeenCalledOnce();
  });

  it('pass nothing while no motor is current', () => {
    const handler = vi.fn();
    api.onMeasure(handler);
    api.onAckError(handler);
    shell.emit('zt://measure', { motor: 'COM3', samples: [sample] });
    shell.emit('zt://ack-error', { motor: '', id: 0, cmd: 255, code: 70, info: 1 });
    expect(handler).not.toHaveBeenCalled();
  });

  it('are judged by the current motor when they arrive, not when subscribed', async () => {
    await makeCurrent('COM3');
    const handler = vi.fn();
    api.onStep(handler);
    await makeCurrent('COM4');
    shell.emit('zt://step', { motor: 'COM3', id: 1, cmd: 96, info: 0 });
    shell.emit('zt://step', { motor: 'COM4', id: 2, cmd: 96, info: 0 });
    expect(handler).toHaveBeenCalledExactlyOnceWith({ motor: 'COM4', id: 2, cmd: 96, info: 0 });
  });

  it.each<[string, (a: Api) => Promise<unknown>, string]>([
    ['connect', (a) => a.connect('COM3'), 'COM3'],
    ['connect_ble', (a) => a.connectBle('C0:11:22:33:44:55'), 'ble:C0:11:22:33:44:55'],
    ['use_motor', (a) => a.switchMotor('COM3'), 'COM3'],
  ])('of a motor being opened (%s) wait for its answer and come in their order after it', async (_cmd, open, id) => {
    const got: string[] = [];
    api.onMotorLog((e) => got.push(`log ${e.text}`));
    api.onMeasure((s) => got.push(`measure ${s.length}`));
    const pending = open(api);
    shell.emit('zt://log', { motor: id, level: 'warn', text: 'told once' });
    shell.emit('zt://measure', { motor: id, samples: [sample] });
    shell.emit('zt://log', { motor: 'COM9', level: 'warn', text: 'another motor' });
    expect(got).toEqual([]);
    shell.calls.at(-1)!.ok({ id, port: id, name: 'ZT', firmware: '', firmwareNumber: 0, color: null, transport: 'usb', bleDisabledForUsb: false, bleEnabledForBle: false, notices: [] });
    await pending;
    got.push('answered');
    // One that comes meanwhile waits behind them.
    shell.emit('zt://log', { motor: id, level: 'info', text: 'after' });
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual(['answered', 'log told once', 'measure 1', 'log after']);
    shell.emit('zt://measure', { motor: id, samples: [sample, sample] });
    expect(got.at(-1)).toBe('measure 2');
  });

  it('of a motor whose open failed: only its log lines are passed on', async () => {
    const got: string[] = [];
    api.onMotorLog((e) => got.push(`log ${e.text}`));
    api.onMeasure((s) => got.push(`measure ${s.length}`));
    api.onDisconnected((reason) => got.push(`disconnected ${reason}`));
    const pending = api.connect('COM3');
    shell.emit('zt://log', { motor: 'COM3', level: 'warn', text: 'told once' });
    shell.emit('zt://measure', { motor: 'COM3', samples: [sample] });
    shell.emit('zt://disconnected', { motor: 'COM3', reason: 'gone' });
    shell.only().err('COM3: 応答がありません。');
    await expect(pending).rejects.toBe('COM3: 応答がありません。');
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual(['log told once']);
    expect(api.currentMotorId()).toBeNull();
  });

  it.each([null, 'COM3', 42, {}, { samples: [] }])('ignore a malformed payload (%j)', async (payload) => {
    await makeCurrent('COM3');
    const handler = vi.fn();
    api.onMeasure(handler);
    expect(() => shell.emit('zt://measure', payload)).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });
});

describe.each<[string, string, string, (a: Api, cb: (p: unknown) => void) => Promise<unknown>, unknown[]]>([
  [
    'ble_scan',
    'ble_scan',
    'zt://ble-scan',
    (a, cb) => a.bleScan(cb),
    [[{ id: 'C0:11:22:33:44:55', name: 'ZT-7', rssi: -60 }], [{ id: 'C0:11:22:33:44:55', name: 'ZT-7', rssi: -58 }, { id: 'D0:11:22:33:44:55', name: 'VarnelMotor', rssi: null }]],
  ],
  [
    'firmware_update',
    'firmware_update',
    'zt://dfu',
    (a, cb) => a.firmwareUpdate('/tmp/fw.zip', cb),
    [{ phase: 'searching' }, { phase: 'connecting' }, { phase: 'sending', sent: 4096, total: 262144 }],
  ],
])('progress of %s', (_name, cmd, event, start, payloads) => {
  it.each([
    ['succeeds', (c: { ok(v: unknown): void }) => c.ok(null)],
    ['fails', (c: { err(v: unknown): void }) => c.err('ファームウェアの更新をやめました')],
  ])('reaches the callback while the command runs, and stops when it %s', async (_what, settle) => {
    const progress = vi.fn();
    const pending = start(api, progress);
    expect(shell.only().cmd).toBe(cmd);

    for (const p of payloads) shell.emit(event, p);
    shell.emit('zt://measure', { motor: 'COM3', samples: [] });
    expect(progress.mock.calls).toEqual(payloads.map((p) => [p]));

    settle(shell.only());
    await pending.catch(() => {});
    shell.emit(event, payloads[0]);
    expect(progress).toHaveBeenCalledTimes(payloads.length);
  });
});
