// What the page benchmarks share: the figures they print of a series of times (mean, median, p95,
// max), and how a figure reaches bench/live_path.py.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = values.reduce((s, v) => s + v, 0) / values.length;
  return { mean, p50: at(0.5), p95: at(0.95), max: sorted.at(-1) };
};

export const ms = (v) => `${v.toFixed(2)} ms`;

/**
 * Prints a figure as the test's diagnostic and, when PELMORA_BENCH_RESULTS names a folder (make bench),
 * writes it there as `name`.json for bench/live_path.py, which reads the numbers, never the text: the
 * test reporter's format is not an interface. One file per figure, since the benchmark files run in
 * parallel processes.
 */
export function report(t, name, text, figures) {
  t.diagnostic(text);
  const folder = process.env.PELMORA_BENCH_RESULTS;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, `${name}.json`), JSON.stringify({ ...figures, text }));
}
