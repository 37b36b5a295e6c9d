import { StrictMode, act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { connect, motor } from '../../../src/api';
import { onOperation } from '../../../src/shared/operationLog';
import { motorGone, stopOwedMotion } from '../../../src/shared/motorActivity';
import { STOP_FAILED_DETAIL } from '../../../src/shared/reports/reports';
import { NO_SAMPLE_TEXT, TuneTestPanel, type TuneTestPanelProps } from '../../../src/tabs/settings/TuneTestPanel';
import type { Sample } from '../../../src/api/types';
import { SampleBuffer } from '../../../src/shared/charts/samples';
import { installFakeShell, removeFakeShell, type FakeShell } from '../../support/fakeShell';
import { mount, type Mounted } from '../../support/mount';
import { typeInto } from '../../support/tabPage';

// What the panel asks of the chart: its options, and every data set and x range it draws.
const charts = vi.hoisted(() => {
  class FakePlot {
    data: unknown[] = [];
    ranges: unknown[] = [];
    destroyed = false;
    constructor(readonly options: { series: { label?: string }[] }) {
      plots.push(this);
    }
    batch(fn: () => void): void {
      fn();
    }
    setData(data: unknown): void {
      this.data.push(data);
    }
    setScale(key: string, range: unknown): void {
      if (key === 'x') this.ranges.push(range);
    }
    setSize(): void {}
    destroy(): void {
      this.destroyed = true;
    }
  }
  const plots: FakePlot[] = [];
  return { plots, FakePlot };
});

vi.mock('uplot', () => ({ default: charts.FakePlot }));

const MOTOR = '/dev/pts/7';

let shell: FakeShell;
let view: Mounted | undefined;
let operations: string[];
let stopListening: () => void;
let onError: ReturnType<typeof vi.fn<(err: unknown) => void>>;
let beforeRun: ReturnType<typeof vi.fn<() => Promise<boolean>>>;

beforeEach(async () => {
  vi.useFakeTimers();
  shell = installFakeShell();
  // The measurement subscription passes on only the current motor's samples.
  shell.autoReply = (cmd) => (cmd === 'connect' ? JSON.stringify({ ok: { id: MOTOR } }) : undefined);
  await connect(MOTOR);
  shell.autoReply = null;
  shell.calls.length = 0;
  operations = [];
  stopListening = onOperation((text) => operations.push(text));
  onError = vi.fn();
  beforeRun = vi.fn(async () => true);
  charts.plots.length = 0;
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  // A run whose commands a test left unanswered is still owed a stop; the next test starts afresh.
  motorGone(MOTOR);
  stopListening();
  removeFakeShell();
  vi.useRealTimers();
});

function show(props: Partial<TuneTestPanelProps> = {}, strict = false): void {
  const panel = (
    <TuneTestPanel
      kind="position"
      motorKey={MOTOR}
      motorEnabled={null}
      connected
      waits={null}
      beforeRun={beforeRun}
      arrivalToleranceDeg={0.5}
      arrivalTimeMs={200}
      onError={onError}
      {...props}
    />
  );
  const node = strict ? <StrictMode>{panel}</StrictMode> : panel;
  if (view) view.render(node);
  else view = mount(node);
}

async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function samples(list: Partial<Sample>[]): Promise<void> {
  const full = list.map((s) => ({ t: 0, pos: 0, vel: 0, trq: 0, ...s }));
  act(() => shell.emit('zt://measure', { motor: MOTOR, samples: full }));
  await advance();
}

async function press(text: string): Promise<void> {
  view!.click(view!.button(text));
  await advance();
}

/** The actions of every "motor" call so far, one list per call. */
const motorCalls = (): unknown[] => shell.callsOf('motor').map((c) => c.args.actions);

/** The measures table: one row of texts per run shown. */
const measureRows = (): string[][] =>
  [...view!.container.querySelectorAll('.trial-measures tbody tr')].map((r) =>
    [...r.children].map((c) => c.textContent!),
  );

describe('a position run', () => {
  it('applies first, moves by the angle, records the moved angle and measures it against the target', async () => {
    show();
    await samples([{ t: 10, pos: 100 }]);
    await press('＋90° 動かす');
    expect(beforeRun).toHaveBeenCalledOnce();
    expect(operations).toEqual(['試し運転: 今の位置から 90° 回す（20 rpm）']);
    expect(motorCalls()).toEqual([[{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg: 90 }]]);
    shell.callsOf('motor')[0]!.ok(null);
    await advance();
    expect(view!.container.textContent).toContain('計測中…');
    expect(view!.button('＋90° 動かす').disabled).toBe(true);

    // A sample from before the start is not part of the run.
    await samples([{ t: 9.9, pos: 99 }, { t: 10, pos: 100 }, { t: 10.5, pos: 160 }, { t: 11, pos: 189.8 }]);
    await samples([{ t: 11.1, pos: 190.6 }, { t: 11.2, pos: 190.2 }, { t: 11.3, pos: 190.1 }, { t: 11.4, pos: 190 }, { t: 11.5, pos: 190 }]);
    expect(measureRows()).toEqual([['今回', '1.40 秒', '0.60°', '0.03°']]);

    await advance(3499);
    expect(view!.button('＋90° 動かす').disabled).toBe(true);
    expect(motorCalls()).toHaveLength(1);
    await advance(1);
    // The trial ends with the motor stopped, whether the move is done or not.
    expect(motorCalls().at(-1)).toEqual([{ type: 'stop' }]);
    shell.callsOf('motor')[1]!.ok(null);
    await advance();
    expect(view!.container.textContent).not.toContain('計測中…');
    expect(view!.button('＋90° 動かす').disabled).toBe(false);
    // Samples after the run are not recorded.
    await samples([{ t: 14, pos: 300 }]);
    expect(measureRows()).toEqual([['今回', '1.40 秒', '0.60°', '0.03°']]);

    const plot = charts.plots[0]!;
    expect(plot.options.series.map((s) => s.label)).toEqual([undefined, '今回', '前回', '目標']);
    const [x, current, previous, target] = plot.data.at(-1) as number[][];
    expect(current!.slice(0, 3).map((v) => Number(v.toFixed(6)))).toEqual([0, 60, 89.8]);
    expect(x!.slice(0, 3).map((t) => Number(t.toFixed(6)))).toEqual([0, 0.5, 1]);
    expect(previous!.every((v) => v === null)).toBe(true);
    expect(new Set(target)).toEqual(new Set([90]));
    expect(plot.ranges.at(-1)).toEqual({ min: 0, max: 3.5 });
  });

  it('records a move of −90° as positive values and keeps the first run as the previous one', async () => {
    show({ arrivalTimeMs: 0 });
    await samples([{ t: 1, pos: 0 }]);
    await press('＋90° 動かす');
    shell.callsOf('motor')[0]!.ok(null);
    await samples([{ t: 1.5, pos: 50 }, { t: 2, pos: 90 }, { t: 2.5, pos: 90 }]);
    await advance(3500);
    shell.callsOf('motor')[1]!.ok(null);
    await advance();

    await samples([{ t: 10, pos: 90 }]);
    await press('−90° 動かす');
    expect(operations.at(-1)).toBe('試し運転: 今の位置から -90° 回す（20 rpm）');
    expect((motorCalls()[2] as unknown[])[2]).toEqual({ type: 'moveBy', deg: -90 });
    shell.callsOf('motor')[2]!.ok(null);
    await samples([{ t: 10.5, pos: 30 }, { t: 11, pos: 0.2 }, { t: 11.5, pos: 0 }]);
    await advance(3500);
    shell.callsOf('motor')[3]!.ok(null);
    await advance();
    expect(measureRows()).toEqual([
      ['今回', '1.00 秒', '0.00°', '10.07°'],
      ['前回', '1.00 秒', '0.00°', '13.33°'],
    ]);
    expect(view!.container.querySelector('.trial-measures tbody tr:nth-child(2)')!.className).toBe('muted');
  });

  it('uses the absolute value of the inputs, and the defaults for 0 or nothing', async () => {
    show();
    const [angle, speed] = [...view!.container.querySelectorAll<HTMLInputElement>('.trial-field input')];
    typeInto(angle!, '-45');
    typeInto(speed!, '');
    await samples([{ t: 1, pos: 0 }]);
    await press('＋45° 動かす');
    expect(motorCalls()).toEqual([[{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg: 45 }]]);
    typeInto(angle!, '0');
    expect(view!.button('＋90° 動かす')).toBeDefined();
  });

  it('reports a failing command, ends the recording at once and keeps what was recorded', async () => {
    show();
    await samples([{ t: 1, pos: 0 }]);
    await press('＋90° 動かす');
    await samples([{ t: 1.1, pos: 1 }, { t: 1.2, pos: 2 }, { t: 1.3, pos: 3 }]);
    shell.callsOf('motor')[0]!.err('register 0x9a timed out');
    await advance();
    // The recording ends at once; the move's frames may have gone out, so the stop still comes
    // when the run would have ended, and then both are reported.
    await samples([{ t: 1.4, pos: 4 }]);
    expect(measureRows()).toEqual([['今回', '到着せず', '0.00°', '88.00°']]);
    await advance(3500);
    expect(motorCalls().at(-1)).toEqual([{ type: 'stop' }]);
    shell.callsOf('motor')[1]!.err('motor connection is closed');
    await advance();
    // The stop's failure says that the motor may still be moving, and what to do.
    expect(onError.mock.calls).toEqual([
      ['register 0x9a timed out'],
      [`motor connection is closed\n${STOP_FAILED_DETAIL}`],
    ]);
    expect(view!.button('＋90° 動かす').disabled).toBe(false);
  });
});

describe('starting a run', () => {
  it('needs a measurement first', async () => {
    show();
    await press('＋90° 動かす');
    expect(onError).toHaveBeenCalledExactlyOnceWith(NO_SAMPLE_TEXT);
    expect(NO_SAMPLE_TEXT).toBe('計測値が届いていません。少し待ってからもう一度押してください。');
    expect(beforeRun).not.toHaveBeenCalled();
    expect(shell.calls).toEqual([]);
  });

  it('starts from the frame\'s last measurement when it has just been shown and was handed none yet', async () => {
    const buffer = new SampleBuffer();
    buffer.push([{ t: 5, pos: 30, vel: 0, trq: 0 }]);
    show({ buffer });
    await press('＋90° 動かす');
    expect(onError).not.toHaveBeenCalled();
    expect(motorCalls()).toHaveLength(1);
    shell.callsOf('motor')[0]!.ok(null);
    // Recorded from that sample's time and position on.
    await samples([{ t: 4.9, pos: 29 }, { t: 5.5, pos: 60 }, { t: 6, pos: 100 }, { t: 6.5, pos: 120 }]);
    const rows = measureRows();
    expect(rows).toHaveLength(1);
    expect(rows[0]![0]).toBe('今回');
    expect(rows[0]![2]).toBe('0.00°');
  });

  it('sends nothing and keeps the runs when the values could not be applied', async () => {
    beforeRun.mockResolvedValue(false);
    show();
    await samples([{ t: 1, pos: 0 }]);
    await press('＋90° 動かす');
    expect(shell.calls).toEqual([]);
    expect(operations).toEqual([]);
    expect(view!.button('＋90° 動かす').disabled).toBe(false);
  });

  it('is not offered while the form is busy or holds an invalid value', async () => {
    show({ connected: false });
    await samples([{ t: 1, pos: 0 }]);
    expect(view!.button('＋90° 動かす').disabled).toBe(true);
    expect(view!.button('−90° 動かす').disabled).toBe(true);
  });

  it('recomputes the measures from the tolerance and time now in the form', async () => {
    show();
    await samples([{ t: 1, pos: 0 }]);
    await press('＋90° 動かす');
    shell.callsOf('motor')[0]!.ok(null);
    await samples([{ t: 1.5, pos: 89 }, { t: 2, pos: 89.2 }, { t: 2.5, pos: 89.1 }]);
    expect(measureRows()[0]![1]).toBe('到着せず');
    show({ arrivalToleranceDeg: 1 });
    expect(measureRows()[0]![1]).toBe('0.70 秒');
    show({ arrivalToleranceDeg: NaN });
    expect(measureRows()[0]![1]).toBe('到着せず');
  });

  it("keeps measuring a run with its motor's values once the motor has gone", async () => {
    show();
    await samples([{ t: 1, pos: 0 }]);
    await press('＋90° 動かす');
    shell.callsOf('motor')[0]!.ok(null);
    await samples([{ t: 1.2, pos: 89.9 }, { t: 1.5, pos: 90 }, { t: 2, pos: 90 }]);
    expect(measureRows()[0]![1]).toBe('0.40 秒');
    // The frame's disconnect: no motor, and the form holds no motor's values.
    show({ motorKey: null, connected: false, arrivalToleranceDeg: NaN, arrivalTimeMs: NaN });
    expect(measureRows()[0]![1]).toBe('0.40 秒');
  });
});

describe('a speed run', () => {
  it('turns for 2.5 s, stops, and records the speed until 4 s', async () => {
    show({ kind: 'speed' });
    expect(view!.container.querySelector('.trial-measures thead')!.textContent).toBe('目標の 90% まで行き過ぎ回転のゆらぎ');
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    expect(operations).toEqual(['試し運転: 回転 10 rpm']);
    expect(motorCalls()).toEqual([[{ type: 'enable' }, { type: 'runRpm', rpm: 10 }]]);
    shell.callsOf('motor')[0]!.ok(null);
    await samples([{ t: 5.5, vel: 8 }, { t: 5.8, vel: 9.5 }, { t: 6, vel: 10.5 }, { t: 6.5, vel: 10 }]);
    await advance(2499);
    expect(motorCalls()).toHaveLength(1);
    await advance(1);
    expect(motorCalls()).toEqual([[{ type: 'enable' }, { type: 'runRpm', rpm: 10 }], [{ type: 'stop' }]]);
    shell.callsOf('motor')[1]!.ok(null);
    await samples([{ t: 7, vel: 9.5 }, { t: 7.5, vel: 10 }, { t: 8, vel: 3 }]);
    await advance(1499);
    expect(view!.container.textContent).toContain('計測中…');
    await advance(1);
    expect(view!.container.textContent).not.toContain('計測中…');
    expect(measureRows()).toEqual([['今回', '0.80 秒', '0.50 rpm', '±0.35 rpm']]);
    expect(charts.plots[0]!.ranges.at(-1)).toEqual({ min: 0, max: 4 });
    expect(onError).not.toHaveBeenCalled();
  });

  it.each<[string, () => Promise<void>]>([
    ['a stop given elsewhere in the page (Esc)', async () => void motor({ type: 'stop' }).catch(() => {})],
    ['a disable given from the status strip', async () => void motor({ type: 'disable' }).catch(() => {})],
    ['another motion given on another tab', async () => void motor({ type: 'enable' }, { type: 'runRpm', rpm: -5 }).catch(() => {})],
    ['a state read showing the motor disabled after one showed it enabled', async () => {
      show({ kind: 'speed', motorEnabled: true });
      await advance();
      show({ kind: 'speed', motorEnabled: false });
    }],
  ])('ends where the motor was stopped by %s: cut short, with no stop of its own', async (_, stopElsewhere) => {
    show({ kind: 'speed' });
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    shell.callsOf('motor')[0]!.ok(null);
    await samples([{ t: 5.5, vel: 8 }, { t: 5.8, vel: 9.5 }, { t: 6, vel: 10 }]);
    await advance(1000);
    await stopElsewhere();
    await advance();
    const given = motorCalls().length;
    // Samples after the stop are not the run's.
    await samples([{ t: 6.3, vel: 2 }, { t: 6.6, vel: 0 }]);
    expect(view!.container.textContent).not.toContain('計測中…');
    expect(view!.button('2.5 秒回して止める').disabled).toBe(false);
    expect(measureRows()).toEqual([['今回（中断）', '0.80 秒', '0.00 rpm', '±0.00 rpm']]);
    await advance(5000);
    expect(motorCalls()).toHaveLength(given);
    expect(onError).not.toHaveBeenCalled();
  });

  it('keeps quiet about its motion that a stop given elsewhere kept back', async () => {
    show({ kind: 'speed' });
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    void motor({ type: 'stop' }).catch(() => {});
    shell.callsOf('motor')[0]!.err('停止したため、動かすコマンドを送りませんでした');
    await advance(5000);
    expect(motorCalls()).toEqual([[{ type: 'enable' }, { type: 'runRpm', rpm: 10 }], [{ type: 'stop' }]]);
    expect(onError).not.toHaveBeenCalled();
    expect(measureRows()).toEqual([]);
    expect(view!.button('2.5 秒回して止める').disabled).toBe(false);
  });

  it('runs on through a state read made before its enable, which still shows the motor disabled', async () => {
    show({ kind: 'speed', motorEnabled: false });
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    shell.callsOf('motor')[0]!.ok(null);
    show({ kind: 'speed', motorEnabled: null });
    show({ kind: 'speed', motorEnabled: false });
    await advance(1000);
    expect(view!.container.textContent).toContain('計測中…');
    // Then the motor is seen enabled, and after that disabled: stopped by other means.
    show({ kind: 'speed', motorEnabled: true });
    show({ kind: 'speed', motorEnabled: false });
    await advance();
    expect(view!.container.textContent).not.toContain('計測中…');
    expect(motorCalls()).toHaveLength(1);
  });

  it('still stops 2.5 s after the start when the first command fails after its frames went out', async () => {
    show({ kind: 'speed' });
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    // The enable check's status read timed out: the turning was asked for all the same.
    shell.callsOf('motor')[0]!.err('register 0x9a timed out');
    await advance(2499);
    expect(motorCalls()).toHaveLength(1);
    await advance(1);
    expect(motorCalls().at(-1)).toEqual([{ type: 'stop' }]);
    shell.callsOf('motor')[1]!.ok(null);
    await advance();
    expect(onError).toHaveBeenCalledExactlyOnceWith('register 0x9a timed out');
    expect(view!.button('2.5 秒回して止める').disabled).toBe(false);
  });

  it('reports a failing stop too', async () => {
    show({ kind: 'speed' });
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    shell.callsOf('motor')[0]!.err('register 0x9a timed out');
    await advance(2500);
    shell.callsOf('motor')[1]!.err('motor connection is closed');
    await advance();
    expect(onError.mock.calls).toEqual([
      ['register 0x9a timed out'],
      [`motor connection is closed\n${STOP_FAILED_DETAIL}`],
    ]);
  });

  it.each<[string, boolean]>([
    ['after its first command was answered', true],
    ['while its first command is still on its way', false],
  ])('stops at once when the panel goes away %s', async (_, answered) => {
    show({ kind: 'speed' });
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    if (answered) shell.callsOf('motor')[0]!.ok(null);
    await advance(1000);
    view!.unmount();
    view = undefined;
    if (!answered) shell.callsOf('motor')[0]!.ok(null);
    await advance();
    expect(motorCalls().at(-1)).toEqual([{ type: 'stop' }]);
    expect(charts.plots[0]!.destroyed).toBe(true);
  });

  it('in strict mode records once per sample and still stops when the panel goes away', async () => {
    show({ kind: 'speed' }, true);
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    shell.callsOf('motor')[0]!.ok(null);
    await samples([{ t: 5.5, vel: 8 }, { t: 5.8, vel: 9.5 }, { t: 6, vel: 10.5 }]);
    expect(measureRows()).toEqual([['今回', '0.80 秒', '0.50 rpm', '±0.00 rpm']]);
    view!.unmount();
    view = undefined;
    await advance();
    expect(motorCalls().at(-1)).toEqual([{ type: 'stop' }]);
  });

  it('sends nothing and says nothing when its motor was closed while the values were being applied', async () => {
    let apply: (ok: boolean) => void = () => {};
    beforeRun.mockReturnValue(new Promise((resolve) => (apply = resolve)));
    show({ kind: 'speed' });
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    // The frame's disconnect: nothing moved yet, so nothing is owed.
    expect(await stopOwedMotion(MOTOR)).toBe(false);
    apply(true);
    await advance(5000);
    expect(shell.calls).toEqual([]);
    expect(operations).toEqual([]);
    expect(onError).not.toHaveBeenCalled();
    expect(view!.container.textContent).not.toContain('計測中…');
  });

  it('sends nothing when the panel went away while the values were being applied', async () => {
    let apply: (ok: boolean) => void = () => {};
    beforeRun.mockReturnValue(new Promise((resolve) => (apply = resolve)));
    show({ kind: 'speed' });
    await samples([{ t: 5, vel: 0 }]);
    await press('2.5 秒回して止める');
    view!.unmount();
    view = undefined;
    apply(true);
    await advance(5000);
    expect(shell.calls).toEqual([]);
  });
});
