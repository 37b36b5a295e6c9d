// The figures the page benchmarks print of a series of times: mean, median, p95 and max.

export const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = values.reduce((s, v) => s + v, 0) / values.length;
  return { mean, p50: at(0.5), p95: at(0.95), max: sorted.at(-1) };
};

export const ms = (v) => `${v.toFixed(2)} ms`;
