// One column of the sample window drawn with uPlot. The chart object does the drawing only; the
// component that owns it decides when (on animation frames) and how large. drawIfChanged is the
// whole per-frame cost of a chart, so a benchmark can time it directly.

import uPlot from 'uplot';
import { minMaxPerColumn } from './decimate';
import { xRange, type SampleBuffer, type SampleField } from './samples';

export const MIN_CHART_HEIGHT = 100;
const MUTED_FALLBACK = '#888';
const GRID_FALLBACK = '#8884';
const SERIES_FALLBACK = '#3b82f6';

function cssVariable(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

/** A colour as given, or the value of the style-sheet variable it names as "var(--name)". */
export function resolveColor(color: string, fallback: string): string {
  const variable = /^var\(\s*(--[\w-]+)\s*\)$/.exec(color.trim());
  const value = variable ? cssVariable(variable[1]!) : color.trim();
  return value === '' ? fallback : value;
}

export interface ChartColumn {
  field: SampleField;
  /** The y axis label and the series name. */
  label: string;
  /** A colour, or "var(--name)" of a style-sheet variable. */
  color: string;
}

/** The chart's uPlot options for a box of this size. */
export function chartOptions(column: ChartColumn, width: number, height: number): uPlot.Options {
  const muted = resolveColor('var(--muted)', MUTED_FALLBACK);
  const grid = resolveColor('var(--grid)', GRID_FALLBACK);
  const axis = (label: string): uPlot.Axis => ({
    stroke: muted,
    grid: { stroke: grid, width: 1 },
    ticks: { stroke: grid, width: 1 },
    label,
  });
  const stroke = resolveColor(column.color, SERIES_FALLBACK);
  return {
    width,
    height: Math.max(MIN_CHART_HEIGHT, height),
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: false } },
    axes: [axis('t [s]'), { ...axis(column.label), size: 60 }],
    // uPlot builds a new Path2D for the line (and one for its clip) on every drawing, native memory
    // that stays taken until the garbage collector finds the wrapper; the line is drawn here with
    // the context's own path instead, which is reused from one drawing to the next.
    series: [{}, { label: column.label, stroke, width: LINE_WIDTH, paths: () => null, points: { show: false } }],
    hooks: { drawSeries: [(u, seriesIdx) => strokeLine(u, seriesIdx, stroke)] },
  };
}

const LINE_WIDTH = 1.5;

/** Draws one series as a line in the plot area, on whole pixels; a missing value breaks the line. */
function strokeLine(u: uPlot, seriesIdx: number, color: string): void {
  const xs = u.data[0];
  const ys = u.data[seriesIdx];
  if (!ys) return;
  const ctx = u.ctx;
  const { left, top, width, height } = u.bbox;
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, width, height);
  ctx.clip();
  ctx.beginPath();
  let drawing = false;
  for (let i = 0; i < xs.length; i++) {
    const y = ys[i];
    if (y === null || y === undefined) {
      drawing = false;
      continue;
    }
    const px = Math.round(u.valToPos(xs[i]!, 'x', true));
    const py = Math.round(u.valToPos(y, 'y', true));
    if (drawing) ctx.lineTo(px, py);
    else ctx.moveTo(px, py);
    drawing = true;
  }
  ctx.lineWidth = LINE_WIDTH * uPlot.pxRatio;
  ctx.strokeStyle = color;
  ctx.lineJoin = 'round';
  ctx.stroke();
  ctx.restore();
}

export class LiveChart {
  private readonly plot: uPlot;
  private drawnVersion = -1;
  private parked = false;
  /** The box's width in CSS pixels (0 while unknown). */
  private width: number;

  constructor(
    box: HTMLElement,
    private readonly buffer: SampleBuffer,
    private readonly column: ChartColumn,
  ) {
    this.width = box.clientWidth;
    this.plot = new uPlot(chartOptions(column, box.clientWidth, box.clientHeight), [[], []], box);
  }

  /**
   * Draws the buffer when it changed since the last drawing; returns whether it drew. What is drawn
   * is the lowest and highest sample of each pixel column (the line looks the same, and the drawing
   * costs what the width costs, not what the sample rate does), in fresh arrays, because the buffer
   * drops old samples from the front in place while uPlot keeps the arrays it was given.
   */
  drawIfChanged(): boolean {
    if (this.parked || this.buffer.version === this.drawnVersion) return false;
    const { min, max } = xRange(this.buffer);
    const pixels = Math.round(this.width * (globalThis.devicePixelRatio || 1));
    const data: uPlot.AlignedData = minMaxPerColumn(this.buffer.t, this.buffer[this.column.field], min, max, pixels);
    this.plot.batch(() => {
      this.plot.setData(data);
      this.plot.setScale('x', { min, max });
    });
    this.drawnVersion = this.buffer.version;
    return true;
  }

  /**
   * Fits the chart to its box. A box without width is not shown (its tab is hidden): drawing then
   * waits until it is shown again, so hidden charts cost nothing while samples stream in.
   */
  fit(width: number, height: number): void {
    this.parked = width <= 0;
    if (this.parked) return;
    this.width = width;
    this.plot.setSize({ width, height: Math.max(MIN_CHART_HEIGHT, height) });
  }

  destroy(): void {
    this.plot.destroy();
  }
}
