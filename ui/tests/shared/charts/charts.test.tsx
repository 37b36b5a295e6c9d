import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Sample } from '../../../src/api/types';
import { TimeSeriesChart } from '../../../src/shared/charts/TimeSeriesChart';
import { chartOptions, resolveColor, VALUE_AXIS_SIZE, valueAxisSize } from '../../../src/shared/charts/liveChart';
import { SampleBuffer, xRange } from '../../../src/shared/charts/samples';
import { installFakeShell, removeFakeShell } from '../../support/fakeShell';
import { mount, type Mounted } from '../../support/mount';

// uPlot needs a real canvas; this stand-in records what the chart asks of it.
const fake = vi.hoisted(() => {
  interface Call {
    op: string;
    args: unknown[];
  }
  class FakePlot {
    calls: Call[] = [];
    destroyed = false;
    constructor(
      readonly options: Record<string, unknown>,
      readonly data: unknown,
      readonly target: HTMLElement,
    ) {
      plots.push(this);
    }
    batch(fn: () => void): void {
      this.calls.push({ op: 'batch', args: [] });
      fn();
    }
    // What the columns held when given: the chart keeps its arrays and brings them up to date.
    setData(data: unknown[][], ...rest: unknown[]): void {
      this.calls.push({ op: 'setData', args: [data.map((column) => [...column]), ...rest] });
    }
    setScale(key: string, limits: unknown): void {
      this.calls.push({ op: 'setScale', args: [key, limits] });
    }
    setSize(size: unknown): void {
      this.calls.push({ op: 'setSize', args: [size] });
    }
    destroy(): void {
      this.destroyed = true;
    }
    /** Every drawing so far: the x column, the y column and the x range set with it. */
    drawings(): { x: number[]; y: number[]; range: unknown }[] {
      const out: { x: number[]; y: number[]; range: unknown }[] = [];
      this.calls.forEach((c, i) => {
        if (c.op !== 'setData') return;
        const [x, y] = c.args[0] as [number[], number[]];
        const next = this.calls[i + 1];
        out.push({ x, y, range: next?.op === 'setScale' && next.args[0] === 'x' ? next.args[1] : null });
      });
      return out;
    }
  }
  const plots: FakePlot[] = [];
  return { plots, FakePlot };
});

vi.mock('uplot', () => ({ default: fake.FakePlot }));

const samples = (times: number[]): Sample[] => times.map((t) => ({ t, pos: t * 10, vel: t * 2, trq: -t }));
const range = (from: number, to: number, step: number): number[] =>
  Array.from({ length: Math.round((to - from) / step) + 1 }, (_, i) => (from * 100 + i * step * 100) / 100);

describe('SampleBuffer', () => {
  it('keeps the last ten seconds: samples of 0.00 to 12.00 leave those from 2.00 on', () => {
    const buffer = new SampleBuffer();
    const times = Array.from({ length: 1201 }, (_, j) => j / 100);
    for (let i = 0; i < times.length; i += 5) buffer.push(samples(times.slice(i, i + 5)));
    expect(buffer.t[0]).toBe(2);
    expect(buffer.t.at(-1)).toBe(12);
    expect(buffer.length).toBe(1001);
    expect([buffer.pos.length, buffer.vel.length, buffer.trq.length]).toEqual([1001, 1001, 1001]);
    expect([buffer.pos[0], buffer.vel[0], buffer.trq[0]]).toEqual([20, 4, -2]);
  });

  it('counts a version per change, not for an empty batch', () => {
    const buffer = new SampleBuffer();
    buffer.push(samples([0.1, 0.2]));
    buffer.push([]);
    buffer.push(samples([0.3]));
    expect(buffer.version).toBe(2);
    buffer.clear();
    expect(buffer.version).toBe(3);
    expect([buffer.t, buffer.pos, buffer.vel, buffer.trq]).toEqual([[], [], [], []]);
    expect(buffer.last()).toBeNull();
  });

  it('starts over when a batch goes back in time, keeping only that batch', () => {
    const buffer = new SampleBuffer();
    buffer.push(samples([5, 5.05, 5.1]));
    buffer.push(samples([0.5, 0.55]));
    expect(buffer.t).toEqual([0.5, 0.55]);
    expect(buffer.pos).toEqual([5, 5.5]);
    expect(buffer.last()).toEqual({ t: 0.55, pos: 5.5, vel: 1.1, trq: -0.55 });
  });

  it('keeps a sample exactly at the cut-off', () => {
    const buffer = new SampleBuffer(2);
    buffer.push(samples([1, 1.5, 2, 3]));
    expect(buffer.t).toEqual([1, 1.5, 2, 3]);
    buffer.push(samples([3.5]));
    expect(buffer.t).toEqual([1.5, 2, 3, 3.5]);
  });

  it.each([
    [[], { min: 0, max: 10 }],
    [[0.5, 4.2], { min: 0, max: 10 }],
    [[9, 10], { min: 0, max: 10 }],
    [[16, 25], { min: 15, max: 25 }],
  ])('shows the x range for samples %j as %o', (times, expected) => {
    const buffer = new SampleBuffer();
    buffer.push(samples(times));
    expect(xRange(buffer)).toEqual(expected);
  });
});

describe('chart colours and options', () => {
  afterEach(() => {
    document.documentElement.removeAttribute('style');
  });

  it('resolves style-sheet variables, with fallbacks for empty values', () => {
    document.documentElement.style.setProperty('--c2', '#2f8a58');
    expect(resolveColor('var(--c2)', '#3b82f6')).toBe('#2f8a58');
    expect(resolveColor('var(--nothing)', '#3b82f6')).toBe('#3b82f6');
    expect(resolveColor('#123456', '#3b82f6')).toBe('#123456');
  });

  it('sets up axes, grid and the series as the page shows them', () => {
    document.documentElement.style.setProperty('--muted', '#5f6b7a');
    document.documentElement.style.setProperty('--c1', '#2563eb');
    const options = chartOptions({ field: 'pos', label: '位置 [°]', color: 'var(--c1)' }, 640, 40);
    expect(options).toMatchObject({
      width: 640,
      height: 100,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: false } },
      axes: [
        { stroke: '#5f6b7a', label: 't [s]', grid: { stroke: '#8884', width: 1 }, ticks: { stroke: '#8884', width: 1 } },
        { stroke: '#5f6b7a', label: '位置 [°]', grid: { stroke: '#8884', width: 1 } },
      ],
      series: [{}, { label: '位置 [°]', stroke: '#2563eb', width: 1.5 }],
    });
    expect(typeof options.axes?.[1]?.size).toBe('function');
  });

  it('gives the y axis 60 px of room, and more where its widest value needs it to stay clear of the label', () => {
    expect(valueAxisSize(0)).toBe(VALUE_AXIS_SIZE);
    expect(valueAxisSize(30)).toBe(60);
    // "6,000,000" at 12 px: the values, the ticks and a gap before the label.
    expect(valueAxisSize(52)).toBe(71);
  });

});

describe('TimeSeriesChart', () => {
  let frames: Map<number, FrameRequestCallback>;
  let nextFrame: number;
  let observers: { callback: ResizeObserverCallback; disconnected: boolean }[];
  let view: Mounted | undefined;

  beforeEach(() => {
    fake.plots.length = 0;
    frames = new Map();
    nextFrame = 1;
    observers = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
      frames.set(nextFrame, cb);
      return nextFrame++;
    });
    vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
    vi.stubGlobal(
      'ResizeObserver',
      class {
        entry = { callback: (() => {}) as ResizeObserverCallback, disconnected: false };
        constructor(callback: ResizeObserverCallback) {
          this.entry.callback = callback;
          observers.push(this.entry);
        }
        observe(): void {}
        disconnect(): void {
          this.entry.disconnected = true;
        }
      },
    );
  });

  afterEach(() => {
    view?.unmount();
    view = undefined;
    vi.unstubAllGlobals();
  });

  function runFrames(count = 1): void {
    for (let i = 0; i < count; i++) {
      const due = [...frames.values()];
      frames.clear();
      for (const cb of due) cb(0);
    }
  }

  /** Runs the frames asked for until none is. */
  function runUntilIdle(): void {
    for (let i = 0; i < 10 && frames.size > 0; i++) runFrames();
    expect(frames.size).toBe(0);
  }

  function resize(width: number, height: number): void {
    const observer = observers.at(-1)!;
    observer.callback([{ contentRect: { width, height } } as ResizeObserverEntry], {} as ResizeObserver);
  }

  it('creates the chart at the box size, at least 100 px high, and draws an empty buffer over 0 to 10 s', () => {
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(480);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(60);
    const buffer = new SampleBuffer();
    view = mount(<TimeSeriesChart buffer={buffer} field="vel" label="速度 [rpm]" color="var(--c2)" />);
    const plot = fake.plots[0]!;
    expect(plot.target).toBe(view.get('.chart'));
    expect(plot.options).toMatchObject({ width: 480, height: 100 });
    runFrames();
    expect(plot.drawings()).toEqual([{ x: [], y: [], range: { min: 0, max: 10 } }]);
  });

  it('draws once per frame and only when the buffer changed, with the x range following the newest sample', () => {
    const buffer = new SampleBuffer();
    view = mount(<TimeSeriesChart buffer={buffer} field="trq" label="トルク [N·m]" color="var(--c3)" />);
    const plot = fake.plots[0]!;
    runFrames();
    runFrames(5);
    expect(plot.drawings()).toHaveLength(1);

    buffer.push(samples([3, 4.2]));
    buffer.push(samples([4.25]));
    runFrames();
    buffer.push(samples([24.5, 25]));
    runFrames(3);
    expect(plot.drawings().slice(1)).toEqual([
      { x: [3, 4.2, 4.25], y: [-3, -4.2, -4.25], range: { min: 0, max: 10 } },
      { x: [24.5, 25], y: [-24.5, -25], range: { min: 15, max: 25 } },
    ]);
    // Data and range go in as one update, so the chart paints once per drawing.
    expect(plot.calls.filter((c) => c.op === 'batch')).toHaveLength(3);
  });

  it('asks for no frame while nothing changes, and for one frame for all the charts when the window does', () => {
    const buffer = new SampleBuffer();
    view = mount(
      <>
        <TimeSeriesChart buffer={buffer} field="pos" label="位置 [°]" color="var(--c1)" />
        <TimeSeriesChart buffer={buffer} field="vel" label="速度 [rpm]" color="var(--c2)" />
        <TimeSeriesChart buffer={buffer} field="trq" label="トルク [N·m]" color="var(--c3)" />
      </>,
    );
    expect(frames.size).toBe(1);
    runUntilIdle();
    buffer.push(samples([1]));
    buffer.push(samples([1.05]));
    expect(frames.size).toBe(1);
    runUntilIdle();
    expect(fake.plots.map((p) => p.drawings().length)).toEqual([2, 2, 2]);
  });

  it('draws the current motor only, once per frame, while four motors stream', async () => {
    const shell = installFakeShell();
    try {
      vi.resetModules();
      const api = await import('../../../src/api');
      shell.autoReply = (cmd) => (cmd === 'connect' ? JSON.stringify({ ok: { id: 'm2' } }) : undefined);
      await api.connect('m2');
      const buffer = new SampleBuffer();
      const unlisten = api.onMeasure((batch) => buffer.push(batch));
      view = mount(<TimeSeriesChart buffer={buffer} field="pos" label="位置 [°]" color="var(--c1)" />);
      const plot = fake.plots[0]!;
      runFrames();
      let t = 0;
      for (let frame = 0; frame < 3; frame++) {
        // Several 50 ms batches of five samples from every motor arrive between two frames.
        for (let batch = 0; batch < 4; batch++) {
          const times = range(t, t + 0.04, 0.01);
          t += 0.05;
          for (const motor of ['m1', 'm2', 'm3', 'm4']) shell.emit('zt://measure', { motor, samples: samples(times) });
        }
        runFrames();
      }
      unlisten();
      const drawn = plot.drawings();
      expect(drawn).toHaveLength(4);
      expect(drawn.at(-1)!.x).toHaveLength(60);
      expect(buffer.version).toBe(12);
    } finally {
      removeFakeShell();
    }
  });

  it('draws a long window as the lowest and highest sample of each pixel column of its box', () => {
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(100);
    vi.stubGlobal('devicePixelRatio', 2);
    const buffer = new SampleBuffer();
    view = mount(<TimeSeriesChart buffer={buffer} field="pos" label="位置 [°]" color="var(--c1)" />);
    const plot = fake.plots[0]!;
    const times = Array.from({ length: 10_000 }, (_, i) => i / 1000);
    buffer.push(samples(times));
    runFrames();
    const drawn = plot.drawings().at(-1)!;
    expect(drawn.x.length).toBeLessThanOrEqual(2 * 200);
    expect(drawn.x[0]).toBe(0);
    expect(Math.max(...drawn.y)).toBe(buffer.pos.at(-1));
    resize(300, 140);
    buffer.push(samples([10]));
    runFrames();
    expect(plot.drawings().at(-1)!.x.length).toBeGreaterThan(2 * 200);
  });

  it('follows the box size, at least 100 px high, and waits while the box is hidden', () => {
    const buffer = new SampleBuffer();
    view = mount(<TimeSeriesChart buffer={buffer} field="pos" label="位置 [°]" color="var(--c1)" />);
    const plot = fake.plots[0]!;
    runFrames();
    resize(300, 50);
    expect(plot.calls.at(-1)).toEqual({ op: 'setSize', args: [{ width: 300, height: 100 }] });

    // A hidden tab gives its box no width: nothing is drawn there until it shows again.
    resize(0, 0);
    buffer.push(samples([1, 2]));
    runFrames(3);
    expect(plot.drawings()).toHaveLength(1);
    resize(640, 220);
    expect(plot.calls.at(-1)).toEqual({ op: 'setSize', args: [{ width: 640, height: 220 }] });
    runFrames();
    expect(plot.drawings()).toHaveLength(2);
  });

  it('stops drawing, watching and the chart when unmounted or given another column', () => {
    const buffer = new SampleBuffer();
    view = mount(<TimeSeriesChart buffer={buffer} field="pos" label="位置 [°]" color="var(--c1)" />);
    view.render(<TimeSeriesChart buffer={buffer} field="vel" label="速度 [rpm]" color="var(--c2)" />);
    const [first, second] = fake.plots;
    expect(first!.destroyed).toBe(true);
    expect(observers[0]!.disconnected).toBe(true);
    expect(frames.size).toBe(1);
    buffer.push(samples([1]));
    runFrames();
    expect(first!.drawings()).toEqual([]);
    expect(second!.drawings().at(-1)!.y).toEqual([2]);

    view.unmount();
    view = undefined;
    expect(second!.destroyed).toBe(true);
    expect(observers[1]!.disconnected).toBe(true);
    expect(frames.size).toBe(0);
  });
});
