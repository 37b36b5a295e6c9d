// The one way the page writes a number for the user to read: rounded to a number of decimals (halves
// away from zero, on the number as it reads: 12.345 is 12.35, -12.345 is -12.35), grouped as the page's
// language groups numbers (the same digit groups as the chart library's axes), and never "-0": a value
// that rounds to zero is 0. A position reads 3,600.50 in the manual tab's values, +3,600.50 in the
// status strip, and 3,600.5 in a task card or the log, each from here. The operation log rounds its
// halves upwards before it writes them (shared/messages.ts).

const formats = new Map<string, Intl.NumberFormat>();

function format(least: number, most: number): Intl.NumberFormat {
  const key = `${least}:${most}`;
  let f = formats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(navigator.language, { minimumFractionDigits: least, maximumFractionDigits: most });
    formats.set(key, f);
  }
  return f;
}

/** The value as it is written with `decimals` decimals: 0 (never -0) for what rounds to zero. */
function rounded(value: number, decimals: number): number {
  return Math.abs(value) < 0.5 / 10 ** decimals ? 0 : value;
}

/** Exactly `decimals` decimals: 3,600.50, 0.00. */
export function fixedText(value: number, decimals: number): string {
  return format(decimals, decimals).format(rounded(value, decimals));
}

/** Exactly `decimals` decimals with a sign, "+" for zero and above: +3,600.50, -12.50, +0.00. */
export function signedText(value: number, decimals: number): string {
  const r = rounded(value, decimals);
  return `${r >= 0 ? '+' : ''}${fixedText(r, decimals)}`;
}

/** At most `decimals` decimals, without trailing zeros: 90, 12.35, 0.5, 3,600. */
export function shortText(value: number, decimals = 2): string {
  return format(0, decimals).format(rounded(value, decimals));
}
