import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InterfaceDto, MotorState } from '../../src/api/types';
import type { CommandServices } from '../../src/shared/motorCommands';
import { installFakeShell, removeFakeShell, type FakeShell } from '../support/fakeShell';
import { interfaceOf, motorStateOf } from '../support/records';
import { STOP_FAILED_DETAIL } from '../../src/shared/reports/reports';

let shell: FakeShell;
let commands: typeof import('../../src/shared/motorCommands');
let oplog: typeof import('../../src/shared/operationLog');
let services: CommandServices & { [K in keyof CommandServices]: ReturnType<typeof vi.fn> };
let events: string[];

beforeEach(async () => {
  vi.resetModules();
  shell = installFakeShell();
  commands = await import('../../src/shared/motorCommands');
  oplog = await import('../../src/shared/operationLog');
  events = [];
  // One timeline of what reaches the log and the shell, to check the order.
  oplog.onOperation((text) => events.push(`op ${text}`));
  shell.autoReply = (cmd) => {
    events.push(`send ${cmd}`);
    return undefined;
  };
  services = {
    reportError: vi.fn(),
    addLog: vi.fn(),
    info: vi.fn(),
    refreshStateSoon: vi.fn(() => Promise.resolve()),
  } as typeof services;
});

afterEach(() => {
  removeFakeShell();
});

const flags: InterfaceDto = interfaceOf({ ble: true, radio: true, digitalIo: true, button: true });

describe('sendActions', () => {
  it.each<[string, { type: string; rpm?: number }[], { type: string }[] | null, 'logged' | 'reported']>([
    ['a turn kept back by a stop given after it', [{ type: 'enable' }, { type: 'runRpm', rpm: 10 }], [{ type: 'stop' }], 'logged'],
    ['a turn left unchecked by a disable given after it', [{ type: 'enable' }, { type: 'runRpm', rpm: 10 }], [{ type: 'disable' }], 'logged'],
    ['a turn refused with no stop after it', [{ type: 'enable' }, { type: 'runRpm', rpm: 10 }], null, 'reported'],
    ['a turn refused with only another motion after it', [{ type: 'enable' }, { type: 'runRpm', rpm: 10 }], [{ type: 'free' }], 'reported'],
    ['a disable refused with a stop after it', [{ type: 'disable' }], [{ type: 'stop' }], 'reported'],
  ])('%s: the failure is %s', async (_, actions, after, outcome) => {
    const { motor } = await import('../../src/api');
    const sent = commands.sendActions(actions as never, services);
    if (after) void motor(...(after as never[])).catch(() => {});
    shell.callsOf('motor')[0]!.err('停止したため、動かすコマンドを送りませんでした');
    await sent;
    if (outcome === 'logged') {
      expect(services.addLog).toHaveBeenCalledExactlyOnceWith('info', '停止したため、動かすコマンドを送りませんでした');
      expect(services.reportError).not.toHaveBeenCalled();
    } else {
      // A failed stop or disable says, as every failed stop does, what the user can do.
      const stopping = (actions as { type: string }[]).some((a) => a.type === 'stop' || a.type === 'disable');
      const text = '停止したため、動かすコマンドを送りませんでした';
      expect(services.reportError).toHaveBeenCalledExactlyOnceWith(stopping ? `${text}\n${STOP_FAILED_DETAIL}` : text);
      expect(services.addLog).not.toHaveBeenCalled();
    }
    expect(events.filter((e) => e.startsWith('op '))).toEqual([]);
  });

  it('logs the operation once the command went through, and reads the state again', async () => {
    const sent = commands.sendActions([{ type: 'presetPosition', deg: 112.5 }], services);
    expect(shell.only().args).toEqual({ actions: [{ type: 'presetPosition', deg: 112.5 }] });
    expect(events).toEqual(['send motor']);
    shell.only().ok(null);
    await sent;
    expect(events).toEqual(['send motor', 'op 原点設定（今の位置を 112.5° とする）']);
    expect(services.refreshStateSoon).toHaveBeenCalledOnce();
    expect(services.reportError).not.toHaveBeenCalled();
  });

  it.each([
    [[{ type: 'enable' }], '安全モードです\n電源を入れ直してください。'],
    [
      [{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveTo', deg: 1e39 }],
      'invalid args `actions` for command `motor`: expected a finite f32',
    ],
  ] as const)('reports a refusal as it came, logs no operation and does not read the state (%#)', async (actions, refusal) => {
    const sent = commands.sendActions([...actions], services);
    shell.only().err(refusal);
    await sent;
    expect(services.reportError).toHaveBeenCalledExactlyOnceWith(refusal);
    expect(events).toEqual(['send motor']);
    expect(services.refreshStateSoon).not.toHaveBeenCalled();
  });

  it.each([[{ type: 'disable' }], [{ type: 'stop' }]] as const)(
    'reports a failed stop (%j) with what the user can do',
    async (action) => {
      const sent = commands.sendActions([action], services);
      shell.only().err('停止を送れませんでした（前の書き込みが終わりません）');
      await sent;
      expect(services.reportError).toHaveBeenCalledExactlyOnceWith(
        `停止を送れませんでした（前の書き込みが終わりません）\n${STOP_FAILED_DETAIL}`,
      );
    },
  );
});

describe('applyInterface', () => {
  it('settles only once the state read after the change has come back', async () => {
    let stateIn = (): void => {};
    services.refreshStateSoon.mockReturnValueOnce(new Promise<void>((settle) => (stateIn = settle)));
    let settled: boolean | undefined;
    void commands.applyInterface(flags, services).then((taken) => (settled = taken));
    shell.only().ok(null);
    await vi.waitFor(() => expect(services.refreshStateSoon).toHaveBeenCalledOnce());
    await Promise.resolve();
    expect(settled).toBeUndefined();
    stateIn();
    await vi.waitFor(() => expect(settled).toBe(true));
  });
});

describe('sendMeasurementsOverUsb', () => {
  const state = (operatorInterface: InterfaceDto | null): MotorState =>
    motorStateOf({ enabled: false, controlMode: 0, interface: operatorInterface, operatorInterface, radioUsable: false });

  it("applies the operator's setting with USB (UART) on, and nothing else changed", async () => {
    const applied = commands.sendMeasurementsOverUsb(state(flags), services);
    expect(shell.only().args).toEqual({ interface: { ...flags, uart: true } });
    shell.only().ok(null);
    await applied;
    expect(services.addLog).toHaveBeenCalledExactlyOnceWith('info', 'インターフェイス設定を適用しました（未保存）');
    expect(services.refreshStateSoon).toHaveBeenCalledOnce();
  });

  it.each([null, state(null)])('sends nothing without a known operator setting (%#)', async (current) => {
    await commands.sendMeasurementsOverUsb(current, services);
    expect(shell.calls).toEqual([]);
  });
});
