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

/** The least room of a y axis's tick values and ticks, beside its label. */
export const VALUE_AXIS_SIZE = 60;
// uPlot's own font of tick values, and its tick length and gap to the values.
const TICK_FONT = '12px system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Noto Sans", sans-serif';
const TICK_ROOM = 10 + 5;
// Kept between the widest value and the label.
const LABEL_CLEARANCE = 4;

let measureContext: CanvasRenderingContext2D | null | undefined;

/** The width in CSS pixels of a tick value as uPlot draws it (an estimate where nothing can measure). */
function tickTextWidth(text: string): number {
  if (measureContext === undefined) measureContext = document.createElement('canvas').getContext('2d');
  if (!measureContext) return text.length * 7;
  measureContext.font = TICK_FONT;
  return measureContext.measureText(text).width;
}

/** The room of a y axis whose widest tick value is this wide: never less than the least room. */
export function valueAxisSize(widestValue: number): number {
  return Math.max(VALUE_AXIS_SIZE, Math.ceil(TICK_ROOM + widestValue + LABEL_CLEARANCE));
}

/** Axis colours of the style sheet, with their fallbacks. */
export function axisColours(gridFallback: string): { muted: string; grid: string } {
  return { muted: resolveColor('var(--muted)', MUTED_FALLBACK), grid: resolveColor('var(--grid)', gridFallback) };
}

/** An axis in the sheet's colours with its label. */
export function labelledAxis(label: string, colours: { muted: string; grid: string }): uPlot.Axis {
  return {
    stroke: colours.muted,
    grid: { stroke: colours.grid, width: 1 },
    ticks: { stroke: colours.grid, width: 1 },
    label,
  };
}

/**
 * The y axis of a chart. Its room grows with its widest tick value, so that values such as
 * "6,000,000" never run into the label; at ordinary magnitudes it keeps the least room.
 */
export function valueAxis(label: string, colours: { muted: string; grid: string }): uPlot.Axis {
  return {
    ...labelledAxis(label, colours),
    size: (_u, values) => valueAxisSize(Math.max(0, ...(values ?? []).map((v) => tickTextWidth(String(v))))),
  };
}

/**
 * The y scale of a chart. uPlot hides an axis, its label with it, while its scale has no range, which
 * an empty chart's has not: before its first sample a chart is ranged as if its values were 0, so it
 * shows what it will draw from the moment it is created.
 */
export const VALUE_SCALE: uPlot.Scale = {
  range: (_u, min, max) => uPlot.rangeNum(min ?? 0, max ?? 0, 0.1, true),
};

/** The chart's uPlot options for a box of this size. */
export function chartOptions(column: ChartColumn, width: number, height: number): uPlot.Options {
  const colours = axisColours(GRID_FALLBACK);
  const stroke = resolveColor(column.color, SERIES_FALLBACK);
  return {
    width,
    height: Math.max(MIN_CHART_HEIGHT, height),
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: false }, y: VALUE_SCALE },
    axes: [labelledAxis('t [s]', colours), valueAxis(column.label, colours)],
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
