// One column of the sample window drawn with uPlot. The chart object does the drawing only; the
// component that owns it decides when (in an animation frame after its data changed) and how large.
// drawIfChanged is the whole per-frame cost of a chart, so a benchmark can time it directly.
//
// A chart is drawn twenty times a second while a motor streams, each time with its axes: what does
// not change from one drawing to the next is kept rather than made again (the points of the line,
// the tick texts and their widths).

import uPlot from 'uplot';
import { ColumnExtremes } from './decimate';
import { fixedText } from '../numberText';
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

/**
 * What a function gave for each argument, kept for the next call: tick values repeat from one drawing
 * to the next. Forgotten all at once when it holds `room` of them, as a moving scale makes new ones.
 */
function remembered<K, V>(make: (key: K) => V, room = 512): (key: K) => V {
  const kept = new Map<K, V>();
  return (key) => {
    let value = kept.get(key);
    if (value === undefined) {
      if (kept.size >= room) kept.clear();
      value = make(key);
      kept.set(key, value);
    }
    return value;
  };
}

/** The width in CSS pixels of a tick value as uPlot draws it (an estimate where nothing can measure). */
const tickTextWidth = remembered((text: string): number => {
  if (measureContext === undefined) measureContext = document.createElement('canvas').getContext('2d');
  if (!measureContext) return text.length * 7;
  measureContext.font = TICK_FONT;
  return measureContext.measureText(text).width;
});

/** A tick value as uPlot writes it by default (its own number format). */
const tickText = remembered((value: number): string => uPlot.fmtNum(value));

/** uPlot's default tick values of a numeric axis, from the texts already made. */
const tickValues: uPlot.Axis.DynamicValues = (_u, splits) => splits.map((v) => (v == null ? '' : tickText(v)));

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
    values: tickValues,
  };
}

/**
 * The y axis of a chart, with the ticks of its scale (valueScale) and their texts. Its room grows
 * with its widest tick value, so that values such as "6,000,000" never run into the label; at
 * ordinary magnitudes it keeps the least room.
 */
export function valueAxis(label: string, colours: { muted: string; grid: string }, ticks: ValueScale): uPlot.Axis {
  return {
    ...labelledAxis(label, colours),
    splits: ticks.splits,
    values: ticks.values,
    size: (_u, values) => valueAxisSize(Math.max(0, ...(values ?? []).map((v) => tickTextWidth(String(v))))),
  };
}

/** The least room between two labelled ticks of a y axis, in CSS pixels. */
const TICK_SPACE = 30;

/** 1, 2 or 5 times a power of ten: the smallest such step of at least `least`. */
function roundStep(least: number): number {
  const power = 10 ** Math.floor(Math.log10(least));
  return [1, 2, 5, 10].map((m) => m * power).find((step) => step >= least * (1 - 1e-9)) ?? 10 * power;
}

export interface ValueScale {
  scale: uPlot.Scale;
  splits: uPlot.Axis.Splits;
  /** The ticks' texts, each with as many decimals as the step between ticks has. */
  values: uPlot.Axis.DynamicValues;
}

/**
 * The decimals a step of 1, 2 or 5 times a power of ten needs: none for whole steps, else as many
 * as its power (0.0005 needs 4). A tick written with fewer would read as its neighbour does (uPlot's
 * own texts keep three decimals: 0.0105 and 0.0110 both read 0.011).
 */
export function stepDecimals(step: number): number {
  return Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
}

/** A tick value in whole steps of its decimals ("decimals:count"), written with those decimals. */
const decimalTickText = remembered((key: string): string => {
  const at = key.indexOf(':');
  const decimals = Number(key.slice(0, at));
  return fixedText(Number(key.slice(at + 1)) / 10 ** decimals, decimals);
});

/**
 * The y scale of a chart and its ticks, one pair per chart. The scale is ranged to whole round
 * steps (1, 2 or 5 times a power of ten) with a tick at each, as many steps as its height leaves
 * 30 px for but never fewer than two: the axis labels at least three values whatever the chart's
 * height and the values' size (uPlot's own ticks left one value on a low chart, or one tick for
 * hundreds of degrees while the motor turned). uPlot hides an axis, its label with it, while its
 * scale has no range, which an empty chart's has not: before its first sample a chart is ranged as
 * if its values were 0, so it shows what it will draw from the moment it is created.
 */
export function valueScale(): ValueScale {
  let step = 1;
  const range: uPlot.Range.Function = (u, min, max) => {
    const [low, high] = uPlot.rangeNum(min ?? 0, max ?? 0, 0.1, true);
    const lo = low ?? 0;
    const hi = high !== null && high > lo ? high : lo + 1;
    const plot = u?.bbox ? u.bbox.height / uPlot.pxRatio : 0;
    const steps = Math.max(2, Math.floor(plot / TICK_SPACE));
    step = roundStep((hi - lo) / steps);
    for (;;) {
      const from = Math.floor(lo / step) * step;
      if (from + steps * step >= hi) return [from, from + steps * step];
      step = roundStep(step * 1.5);
    }
  };
  const splits: uPlot.Axis.Splits = (_u, _axis, min, max) => {
    const first = Math.round(min / step);
    const ticks: number[] = [];
    // + 0: a tick at -0 would read "-0".
    for (let k = first; k * step <= max + step * 1e-9; k++) ticks.push(k * step + 0);
    return ticks;
  };
  const values: uPlot.Axis.DynamicValues = (_u, ticks) => {
    const decimals = stepDecimals(step);
    // Counted in whole steps of the decimals first, so that a tick such as 0.30000000000000004 is one key.
    return ticks.map((v) => (v == null ? '' : decimalTickText(`${decimals}:${Math.round(v * 10 ** decimals)}`)));
  };
  return { scale: { range }, splits, values };
}

/** The chart's uPlot options for a box of this size. */
export function chartOptions(column: ChartColumn, width: number, height: number): uPlot.Options {
  const colours = axisColours(GRID_FALLBACK);
  const stroke = resolveColor(column.color, SERIES_FALLBACK);
  const ticks = valueScale();
  return {
    width,
    height: Math.max(MIN_CHART_HEIGHT, height),
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: false }, y: ticks.scale },
    axes: [labelledAxis('t [s]', colours), valueAxis(column.label, colours, ticks)],
    // uPlot builds a new Path2D for the line (and one for its clip) on every drawing, native memory
    // that stays taken until the garbage collector finds the wrapper; the line is drawn here with
    // the context's own path instead, which is reused from one drawing to the next.
    series: [{}, { label: column.label, stroke, width: LINE_WIDTH, paths: () => null, points: { show: false } }],
    hooks: { drawSeries: [(u, seriesIdx) => strokeLine(u, seriesIdx, stroke)] },
  };
}

const LINE_WIDTH = 1.5;

/**
 * Draws one series as a line in the plot area, on whole pixels; a missing value breaks the line. The
 * scales are linear, so a value's pixel is worked out here rather than asked of uPlot point by point,
 * and a point on the same pixel as the one before adds nothing to the line and is left out.
 */
function strokeLine(u: uPlot, seriesIdx: number, color: string): void {
  const xs = u.data[0];
  const ys = u.data[seriesIdx];
  const sx = u.scales.x;
  const sy = u.scales.y;
  if (!ys || sx?.min == null || sx.max == null || sy?.min == null || sy.max == null) return;
  const ctx = u.ctx;
  const { left, top, width, height } = u.bbox;
  const kx = width / (sx.max - sx.min);
  const ky = height / (sy.max - sy.min);
  const x0 = sx.min;
  const bottom = top + height;
  const y0 = sy.min;
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, width, height);
  ctx.clip();
  ctx.beginPath();
  let drawing = false;
  let lastX = 0;
  let lastY = 0;
  for (let i = 0; i < xs.length; i++) {
    const y = ys[i];
    if (y === null || y === undefined) {
      drawing = false;
      continue;
    }
    const px = Math.round(left + (xs[i]! - x0) * kx);
    const py = Math.round(bottom - (y - y0) * ky);
    if (!drawing) ctx.moveTo(px, py);
    else if (px !== lastX || py !== lastY) ctx.lineTo(px, py);
    else continue;
    lastX = px;
    lastY = py;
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
  private hidden = false;
  /** The box's width in CSS pixels (0 while unknown). */
  private width: number;
  /** The points of the line: the lowest and highest sample of each pixel column, kept up to date. */
  private readonly points = new ColumnExtremes();

  constructor(
    box: HTMLElement,
    private readonly buffer: SampleBuffer,
    private readonly column: ChartColumn,
  ) {
    this.width = box.clientWidth;
    this.plot = new uPlot(chartOptions(column, box.clientWidth, box.clientHeight), [[], []], box);
  }

  /** Whether the chart's box is hidden (its tab is not shown): it draws nothing then. */
  get parked(): boolean {
    return this.hidden;
  }

  /**
   * Draws the buffer when it changed since the last drawing; returns whether it drew. What is drawn
   * is the lowest and highest sample of each pixel column: the line looks the same, and the drawing
   * costs what the width costs, not what the sample rate does.
   */
  drawIfChanged(): boolean {
    if (this.hidden || this.buffer.version === this.drawnVersion) return false;
    const { min, max } = xRange(this.buffer);
    this.points.update(this.buffer, this.column.field, Math.round(this.width * (globalThis.devicePixelRatio || 1)));
    this.plot.batch(() => {
      this.plot.setData([this.points.x, this.points.y]);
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
    this.hidden = width <= 0;
    if (this.hidden) return;
    this.width = width;
    this.plot.setSize({ width, height: Math.max(MIN_CHART_HEIGHT, height) });
  }

  destroy(): void {
    this.plot.destroy();
  }
}
