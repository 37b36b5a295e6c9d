// The page's one number input. It holds a number for its owner but keeps the text being typed:
// while the text still reads as the number held ("0.0" as 0, "-0" as 0, "12." as 12, "-" or "1e" as
// nothing yet), the text stays as typed, so a number typed key by key is never rewritten under the
// caret. A number set from elsewhere (a load, an undo, a field's rule that clamped or rounded what was
// typed) replaces the text, and leaving the field shows the number held in its own words.

import { useState, type InputHTMLAttributes, type ReactElement } from 'react';

/** The text a number is shown as: empty for one that is not finite (an emptied field holds NaN). */
export function numberText(value: number): string {
  return Number.isFinite(value) ? String(value) : '';
}

/** The number a typed text reads as: NaN for an empty or unreadable text (also a partial "-" or "1e"). */
export function typedNumber(text: string): number {
  return text.trim() === '' ? NaN : Number(text);
}

/** What a field says of a number that fitsF32 refuses. */
export const NUMBER_TOO_LARGE_TEXT = '数値が大きすぎて、モーターに送れません。';

/**
 * Whether a number can go into a motor frame: it must round to a finite single-precision value
 * (1e39 does not, though it is a finite number here).
 */
export function fitsF32(value: number): boolean {
  return Number.isFinite(Math.fround(value));
}

function sameNumber(a: number, b: number): boolean {
  return a === b || (Number.isNaN(a) && Number.isNaN(b));
}

export interface NumberInputProps
  extends Omit<InputHTMLAttributes<HTMLInputElement>, 'type' | 'value' | 'defaultValue' | 'onChange'> {
  /** The number held; NaN shows as an empty input. */
  value: number;
  /** The field's rule from a typed text to the number it holds (bounds, rounding, defaults). */
  read?: (text: string) => number;
  /** Called with read(text) on every change of the text. */
  onValue: (value: number) => void;
}

export function NumberInput({ value, read = typedNumber, onValue, onBlur, ...input }: NumberInputProps): ReactElement {
  const [text, setText] = useState(() => numberText(value));
  const shown = sameNumber(read(text), value) ? text : numberText(value);
  return (
    <input
      {...input}
      type="number"
      value={shown}
      onChange={(e) => {
        const typed = e.currentTarget.value;
        setText(typed);
        onValue(read(typed));
      }}
      onBlur={(e) => {
        // What was typed became another number by the field's rule (a bound, a whole number, a
        // default): show that number now that the user is done with the field.
        if (!sameNumber(typedNumber(shown), value)) setText(numberText(value));
        onBlur?.(e);
      }}
    />
  );
}
