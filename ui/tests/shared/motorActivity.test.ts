// One activity per motor: refused when the motor has one, ended by a stop from elsewhere for what
// moves the motor (never for a write), and the stop a timed motion owes when the page leaves its motor.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { connect, motor } from '../../src/api';
import {
  activityOf,
  beginActivity,
  motorGone,
  reasonOf,
  stopOwedMotion,
  withActivity,
} from '../../src/shared/motorActivity';
import { installFakeShell, removeFakeShell, type FakeShell } from '../support/fakeShell';

const A = '/dev/pts/7';
const B = 'ble:AA:BB';

let shell: FakeShell;

beforeEach(async () => {
  shell = installFakeShell();
  shell.autoReply = (cmd) => (cmd === 'connect' ? JSON.stringify({ ok: { id: A } }) : undefined);
  await connect(A);
  shell.autoReply = null;
  shell.calls.length = 0;
});

afterEach(() => {
  motorGone(A);
  motorGone(B);
  removeFakeShell();
});

const settled = async (): Promise<void> => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe('what a motor is doing for the user', () => {
  it('is one activity per motor: a second is refused, another motor is free', () => {
    const trial = beginActivity(A, 'trial');
    expect(trial).not.toBeNull();
    expect(beginActivity(A, 'play')).toBeNull();
    expect(activityOf(A)?.kind).toBe('trial');
    const onB = beginActivity(B, 'write');
    expect(onB).not.toBeNull();
    trial!.end();
    expect(activityOf(A)).toBeNull();
    expect(beginActivity(A, 'play')).not.toBeNull();
  });

  it.each([
    ['a trial', 'trial', true],
    ['a play', 'play', true],
    ['a test', 'test', true],
    ['a write', 'write', false],
    ['a reset', 'settingsReset', false],
  ] as const)('%s ends at a stop given from elsewhere: %s', (_, kind, ends) => {
    const activity = beginActivity(A, kind)!;
    void motor({ type: 'stop' });
    expect(activity.holds()).toBe(!ends);
    expect(activity.over.aborted).toBe(ends);
  });

  it("takes its own actions for its own, and a stop to another motor for none of its business", async () => {
    const trial = beginActivity(A, 'trial')!;
    void trial.send({ type: 'enable' }, { type: 'runRpm', rpm: 10 });
    void trial.send({ type: 'stop' });
    expect(trial.holds()).toBe(true);
    // Given while another motor was the current one.
    shell.autoReply = (cmd) => (cmd === 'connect' ? JSON.stringify({ ok: { id: B } }) : undefined);
    await connect(B);
    void motor({ type: 'stop' });
    expect(trial.holds()).toBe(true);
  });

  it('says what the motor is doing and that the stop stays', () => {
    expect(reasonOf('write')).toBe(
      'タスクセットを書き込み中です。終わるまで使えません（「停止」は使えます。書き込みは途中でやめます）',
    );
    expect(reasonOf('reboot')).toBe('モーターを再起動中です。終わるまで使えません（「停止」は使えます）');
  });

  it('runs a command as the activity and refuses one while the motor does something else', async () => {
    const trial = beginActivity(A, 'trial')!;
    await expect(withActivity(A, 'factoryReset', async () => 'reset')).rejects.toBe(reasonOf('trial'));
    trial.end();
    let seen: string | undefined;
    await expect(
      withActivity(A, 'factoryReset', async () => {
        seen = activityOf(A)?.kind;
        return 'reset';
      }),
    ).resolves.toBe('reset');
    expect(seen).toBe('factoryReset');
    expect(activityOf(A)).toBeNull();
  });
});

describe('the stop a timed motion owes when the page leaves its motor', () => {
  it('stops the motor once its motion was answered, and only once', async () => {
    let answer: () => void = () => {};
    const onA = beginActivity(A, 'trial')!;
    onA.owesStop(new Promise<void>((resolve) => (answer = resolve)));
    const onB = beginActivity(B, 'trial')!;
    onB.owesStop(Promise.resolve());

    const stopped = stopOwedMotion(A);
    expect(onA.over.aborted).toBe(true);
    expect(onB.over.aborted).toBe(false);
    await settled();
    expect(shell.callsOf('motor')).toEqual([]);
    answer();
    await settled();
    expect(shell.only().args).toEqual({ actions: [{ type: 'stop' }] });
    shell.only().ok(null);
    expect(await stopped).toBe(true);
    expect(await stopOwedMotion(A)).toBe(false);
  });

  it.each<[string, (a: NonNullable<ReturnType<typeof beginActivity>>) => void]>([
    ['has not moved yet', () => {}],
    ['is over by itself', (a) => {
      a.owesStop(Promise.resolve());
      a.end();
    }],
  ])('sends no stop for a trial that %s', async (_, setUp) => {
    setUp(beginActivity(A, 'trial')!);
    expect(await stopOwedMotion(A)).toBe(false);
    expect(shell.calls).toEqual([]);
  });

  it('leaves a write alone: its command ends it', async () => {
    const write = beginActivity(A, 'write')!;
    expect(await stopOwedMotion(A)).toBe(false);
    expect(write.holds()).toBe(true);
    expect(shell.calls).toEqual([]);
  });

  it('rejects with a failed stop', async () => {
    beginActivity(A, 'trial')!.owesStop(Promise.reject(new Error('register 0x9a timed out')));
    const stopped = stopOwedMotion(A);
    await settled();
    shell.only().err('motor connection is closed');
    await expect(stopped).rejects.toBe('motor connection is closed');
  });

  it('ends the activity of a lost link with nothing sent', async () => {
    const trial = beginActivity(A, 'trial')!;
    trial.owesStop(Promise.resolve());
    motorGone(A);
    expect(trial.over.aborted).toBe(true);
    expect(await stopOwedMotion(A)).toBe(false);
    expect(shell.calls).toEqual([]);
  });
});
