// What a line chart needs of a long sample window: per pixel column only its lowest and its highest
// sample. Drawn as a line, those look exactly like all the samples of the column, so the cost of a
// drawing follows the chart's width instead of the sample rate (a 10 s window at 1 kHz from several
// motors is tens of thousands of points, a chart is a few hundred pixels wide).

/**
 * The points to draw of the columns `t` (ascending) and `y` over the x range [xMin, xMax] on a chart
 * `columns` pixels wide: per column the lowest and the highest sample, in the order they came. A
 * missing value (null, a gap in the line) is kept as it is. Fresh arrays either way: the buffer's own
 * change in place while the chart keeps what it was given. With no known width, or no more than two
 * samples per column, every sample is kept.
 */
export function minMaxPerColumn(
  t: readonly number[],
  y: readonly (number | null)[],
  xMin: number,
  xMax: number,
  columns: number,
): [number[], (number | null)[]] {
  const n = t.length;
  if (!(columns > 0) || n <= 2 * columns) return [t.slice(), y.slice()];
  const outX: number[] = [];
  const outY: (number | null)[] = [];
  const span = xMax - xMin;
  const perX = span > 0 ? columns / span : 0;
  const last = Math.floor(columns) - 1;
  // One pass; a column's run of samples ends where the column changes or a value is missing.
  let i = 0;
  while (i < n) {
    const first = y[i];
    if (first === null || first === undefined) {
      outX.push(t[i]!);
      outY.push(null);
      i++;
      continue;
    }
    const column = Math.min(last, Math.max(0, Math.floor((t[i]! - xMin) * perX)));
    let low = i;
    let high = i;
    let lowValue = first;
    let highValue = first;
    for (i++; i < n; i++) {
      const v = y[i];
      if (v === null || v === undefined) break;
      if (Math.min(last, Math.max(0, Math.floor((t[i]! - xMin) * perX))) !== column) break;
      if (v < lowValue) {
        lowValue = v;
        low = i;
      } else if (v > highValue) {
        highValue = v;
        high = i;
      }
    }
    if (low === high) {
      outX.push(t[low]!);
      outY.push(lowValue);
    } else if (low < high) {
      outX.push(t[low]!, t[high]!);
      outY.push(lowValue, highValue);
    } else {
      outX.push(t[high]!, t[low]!);
      outY.push(highValue, lowValue);
    }
  }
  return [outX, outY];
}
