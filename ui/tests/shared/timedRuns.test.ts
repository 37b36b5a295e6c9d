import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { connect } from '../../src/api';
import { abandonTimedRuns, startTimedRun, stopTimedRuns } from '../../src/shared/timedRuns';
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
  abandonTimedRuns(A);
  abandonTimedRuns(B);
  removeFakeShell();
});

const stops = (): number => shell.callsOf('motor').length;

describe('the timed runs the page owes a stop', () => {
  it('stops a motor whose run moved, once its motion was answered, and only that motor', async () => {
    let answer: () => void = () => {};
    const onA = startTimedRun(A);
    onA.moving(new Promise<void>((resolve) => (answer = resolve)));
    const onB = startTimedRun(B);
    onB.moving(Promise.resolve());

    const stopped = stopTimedRuns(A);
    expect(onA.gone.aborted).toBe(true);
    expect(onB.gone.aborted).toBe(false);
    await Promise.resolve();
    expect(stops()).toBe(0);
    answer();
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(shell.only().args).toEqual({ actions: [{ type: 'stop' }] });
    shell.only().ok(null);
    expect(await stopped).toBe(true);

    // Owed once: a second disconnect of A sends nothing.
    expect(await stopTimedRuns(A)).toBe(false);
    expect(stops()).toBe(1);
  });

  it.each<[string, (run: ReturnType<typeof startTimedRun>) => void]>([
    ['has not moved yet', () => {}],
    ['is over by itself', (run) => {
      run.moving(Promise.resolve());
      run.done();
    }],
  ])('sends no stop for a run that %s', async (_, setUp) => {
    const run = startTimedRun(A);
    setUp(run);
    expect(await stopTimedRuns(A)).toBe(false);
    expect(shell.calls).toEqual([]);
  });

  it('rejects with a failed stop', async () => {
    startTimedRun(A).moving(Promise.reject(new Error('register 0x9a timed out')));
    const stopped = stopTimedRuns(A);
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    shell.only().err('motor connection is closed');
    await expect(stopped).rejects.toBe('motor connection is closed');
  });

  it('ends the runs of a lost link with nothing sent', async () => {
    const run = startTimedRun(A);
    run.moving(Promise.resolve());
    abandonTimedRuns(A);
    expect(run.gone.aborted).toBe(true);
    expect(await stopTimedRuns(A)).toBe(false);
    expect(shell.calls).toEqual([]);
  });
});
