// The small form controls the step editor is built from. Each one shows a value and hands a new
// value to onChange; none keeps a value of its own (a number field keeps only the text being typed),
// so a card always shows its step as it is.

import { useId, type ReactElement } from 'react';
import type { Led } from '../../api/types';
import { NumberInput, typedNumber } from '../../shared/NumberInput';
import { LED_STATE_CHOICES, defaultLed, type Choice } from './catalogue';

export interface NumberFieldProps {
  label: string;
  /** NaN (an emptied field) shows as an empty input. */
  value: number;
  onChange: (value: number) => void;
  unit?: string | undefined;
  min?: number | undefined;
  max?: number | undefined;
  step?: number | undefined;
  /** Takes the nearest whole number. */
  int?: boolean | undefined;
}

/**
 * What a number field holds for the input's text: NaN for an empty (or unreadable) entry, which
 * the issue rules then mark; otherwise the number, whole for int fields, within the bounds given.
 */
export function numberFieldValue(text: string, bounds: Pick<NumberFieldProps, 'min' | 'max' | 'int'>): number {
  let value = typedNumber(text);
  if (!Number.isFinite(value)) return value;
  if (bounds.int) value = Math.round(value);
  if (bounds.min !== undefined) value = Math.max(bounds.min, value);
  if (bounds.max !== undefined) value = Math.min(bounds.max, value);
  return value;
}

export function NumberField({ label, value, onChange, unit, min, max, step = 1, int }: NumberFieldProps): ReactElement {
  return (
    <label className="tc-field">
      <span className="tc-field-label">{label}</span>
      <NumberInput
        value={value}
        read={(text) => numberFieldValue(text, { min, max, int })}
        onValue={onChange}
        min={min}
        max={max}
        step={step}
      />
      {unit !== undefined && <span className="tc-unit">{unit}</span>}
    </label>
  );
}

export interface SelectFieldProps<T extends string | number | boolean> {
  label: string;
  value: T;
  options: readonly Choice<T>[];
  onChange: (value: T) => void;
}

export function SelectField<T extends string | number | boolean>({
  label,
  value,
  options,
  onChange,
}: SelectFieldProps<T>): ReactElement {
  // A value from a motor or a file that the list does not offer is shown as it is, not as
  // whichever option happens to come first.
  const known = options.some((o) => o.value === value);
  return (
    <label className="tc-field">
      <span className="tc-field-label">{label}</span>
      <select
        value={String(value)}
        onChange={(e) => {
          const chosen = options.find((o) => String(o.value) === e.currentTarget.value);
          if (chosen) onChange(chosen.value);
        }}
      >
        {!known && <option value={String(value)}>{String(value)}</option>}
        {options.map((o) => (
          <option key={String(o.value)} value={String(o.value)}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

export interface CheckFieldProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

export function CheckField({ label, checked, onChange }: CheckFieldProps): ReactElement {
  return (
    <label className="tc-check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      {label}
    </label>
  );
}

export interface SegmentedChoiceProps<T> {
  value: T;
  options: readonly Choice<T>[];
  onChange: (value: T) => void;
}

export function SegmentedChoice<T>({ value, options, onChange }: SegmentedChoiceProps<T>): ReactElement {
  return (
    <div className="segmented" role="radiogroup">
      {options.map((o) => (
        <button
          key={String(o.value)}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className={o.value === value ? 'on' : undefined}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

function hex2(byte: number): string {
  return byte.toString(16).padStart(2, '0');
}

/** The colour input's value: "#" and r, g, b as two lower-case hexadecimal digits each. */
export function ledColour(led: Led): string {
  return `#${hex2(led.r)}${hex2(led.g)}${hex2(led.b)}`;
}

/** r, g and b of a "#rrggbb" colour, or null for anything else. */
export function parseColour(text: string): { r: number; g: number; b: number } | null {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text);
  if (!m) return null;
  return { r: parseInt(m[1]!, 16), g: parseInt(m[2]!, 16), b: parseInt(m[3]!, 16) };
}

export interface LedEditorProps {
  led: Led;
  onChange: (led: Led) => void;
}

export function LedEditor({ led, onChange }: LedEditorProps): ReactElement {
  return (
    <div className="tc-row">
      <SelectField label="LED" value={led.state} options={LED_STATE_CHOICES} onChange={(state) => onChange({ ...led, state })} />
      {led.state !== 0 && (
        <label className="tc-field">
          <span className="tc-field-label">色</span>
          <input
            type="color"
            value={ledColour(led)}
            onChange={(e) => {
              const rgb = parseColour(e.currentTarget.value);
              if (rgb) onChange({ ...led, ...rgb });
            }}
          />
        </label>
      )}
    </div>
  );
}

export interface OptionalLedEditorProps {
  led: Led | null;
  onChange: (led: Led | null) => void;
}

export function OptionalLedEditor({ led, onChange }: OptionalLedEditorProps): ReactElement {
  return (
    <div className="tc-led">
      <CheckField label="LED も変える" checked={led !== null} onChange={(on) => onChange(on ? defaultLed() : null)} />
      {led !== null && <LedEditor led={led} onChange={onChange} />}
    </div>
  );
}

export interface RadioListProps<T extends string> {
  value: T;
  options: readonly { value: T; label: string; description?: string }[];
  onChange: (value: T) => void;
}

/** Native radio buttons in one group, each label optionally followed by a description. */
export function RadioList<T extends string>({ value, options, onChange }: RadioListProps<T>): ReactElement {
  const name = useId();
  return (
    <div className="tc-radios" role="radiogroup">
      {options.map((o) => (
        <label key={o.value} className="tc-radio">
          <input type="radio" name={name} checked={o.value === value} onChange={() => onChange(o.value)} />
          {o.label}
          {o.description !== undefined && <small>{o.description}</small>}
        </label>
      ))}
    </div>
  );
}
