// The settings form's rules without React: the field tables of the two sub-tabs, when two values or
// records differ, which values the motor would refuse, the status line, the change summary that
// goes to the operation log, and the initial values. The tab and its tests share them.
//
// A value is a number, NaN for an empty input, or null. Only the arrival-wait time limit may be
// null for good (older firmware has no such setting, and the field is then hidden). Any other null
// is a decimal the motor holds as a NaN or an infinity: it is shown as an empty field that needs a
// value, so the user can see and mend it, and it is never sent.

import type { MotorSettings } from '../../api/types';
import { fitsF32 } from '../../shared/NumberInput';

/** The largest whole number a time field holds (the motor's u32). */
const U32_MAX = 4294967295;

export type SettingsKey = keyof MotorSettings;

/** The record's keys in the record's own order. */
export const SETTINGS_KEYS: readonly SettingsKey[] = [
  'positionP',
  'positionI',
  'pidRangeDeg',
  'arrivalToleranceDeg',
  'arrivalTimeMs',
  'speedP',
  'curve',
  'acc',
  'dec',
  'maxTorque',
  'waitTimeoutMs',
];

/** One number field of a sub-tab's form. */
export interface SettingsField {
  key: Exclude<SettingsKey, 'curve'>;
  /** One of the advanced gains, shown in the collapsible section. */
  gain: boolean;
  label: string;
  unit: string | null;
  step: number;
  initial: number;
  /** How the initial value is written when not as the bare number. */
  initialText?: string;
  description: string;
}

export const POSITION_FIELDS: readonly SettingsField[] = [
  {
    key: 'positionP',
    gain: true,
    label: '位置 P（比例ゲイン）',
    unit: null,
    step: 0.5,
    initial: 5,
    description: '大きいほど目標位置へ強く引き戻します。大きすぎると止まるときに振動します。',
  },
  {
    key: 'positionI',
    gain: true,
    label: '位置 I（積分ゲイン）',
    unit: null,
    step: 1,
    initial: 10,
    description: '目標との小さなずれを時間をかけて詰めます。大きすぎると行き過ぎやすくなります。',
  },
  {
    key: 'pidRangeDeg',
    gain: true,
    label: 'PID 制御の有効範囲',
    unit: '°',
    step: 0.5,
    initial: 2,
    description:
      '目標からこの角度以内に入ると I も使って詰めます。負荷が大きく止まりきらないときは大きく（例 3°）。',
  },
  {
    key: 'arrivalToleranceDeg',
    gain: false,
    label: '到達判定の誤差',
    unit: '°',
    step: 0.1,
    initial: 0.5,
    description:
      '目標からこの角度以内なら「到着」とみなします。「到着するまで待つ」が進まないときは大きく（例 3°）。',
  },
  {
    key: 'arrivalTimeMs',
    gain: false,
    label: '到達判定の時間',
    unit: 'ms',
    step: 10,
    initial: 200,
    description:
      '誤差の範囲内にこの時間とどまったら到着とします。短くすると次のタスクへ早く進みます（例 20 ms）。',
  },
  {
    key: 'waitTimeoutMs',
    gain: false,
    label: '到着待ちの時間切れ',
    unit: 'ms',
    step: 1000,
    initial: 0,
    initialText: '0（時間切れなし）',
    description:
      '「到着まで待つ」移動がこの時間内に着かないと、エラーにしてタスクセットを止め、残りのタスクを取り消します（例 10000 ms）。0 のときは着くまで待ち続けます。ファームウェア 2.84B 以降。',
  },
];

export const SPEED_FIELDS: readonly SettingsField[] = [
  {
    key: 'speedP',
    gain: true,
    label: '速度 P（比例ゲイン）',
    unit: null,
    step: 1,
    initial: 14,
    description:
      '大きいほど回転数のずれをすばやく直します。大きすぎると振動や音が出ます。初期値はモーターの種類で異なります（ZT-7: 14）。',
  },
  {
    key: 'acc',
    gain: false,
    label: '加速度',
    unit: 'rad/s²',
    step: 1,
    initial: 10,
    description: '速度カーブが「台形」のときの加速の速さです。',
  },
  {
    key: 'dec',
    gain: false,
    label: '減速度',
    unit: 'rad/s²',
    step: 1,
    initial: 10,
    description: '速度カーブが「台形」のときの減速の速さです。',
  },
  {
    key: 'maxTorque',
    gain: false,
    label: '最大トルク',
    unit: 'N·m',
    step: 0.05,
    initial: 10,
    initialText: '10（制限なし）',
    description:
      'これを超える力は出しません。小さくするとぶつかったときに安全ですが、力が弱くなります（ZT-7U が出せる最大は 0.3 N·m）。',
  },
];

/** The two sub-tabs with a settings form. */
export type FormTab = 'speed' | 'position';

export const FORM_FIELDS: Record<FormTab, readonly SettingsField[]> = {
  speed: SPEED_FIELDS,
  position: POSITION_FIELDS,
};

/** The speed curve codes: acceleration and deceleration are used only with the trapezoid. */
export const CURVE_TRAPEZOID = 1;
export const CURVE_NONE = 10;
export const CURVE_INITIAL = CURVE_NONE;
export const CURVE_LABEL = '速度カーブ';
export const CURVE_OPTIONS: readonly { value: number; label: string }[] = [
  { value: CURVE_TRAPEZOID, label: '台形（加速度・減速度を使う）' },
  { value: CURVE_NONE, label: 'なし（すぐに目標の速さ）' },
];
export const CURVE_DESCRIPTION = '「なし」のときは加速度・減速度は使われません（ファームウェアの初期値は「なし」）。';
export const CURVE_UNUSED_TEXT = '速度カーブが「なし」のため、今は使われません。';

/** The only setting that a motor may lack: null then means "not on this firmware". */
export const OPTIONAL_KEY: SettingsKey = 'waitTimeoutMs';
/** Settings the motor counts in whole milliseconds. */
const WHOLE_KEYS: readonly SettingsKey[] = ['arrivalTimeMs', 'waitTimeoutMs'];

/** What the form shows while no motor is connected: every input empty. */
export const PLACEHOLDER_SETTINGS: MotorSettings = {
  positionP: NaN,
  positionI: NaN,
  pidRangeDeg: NaN,
  arrivalToleranceDeg: NaN,
  arrivalTimeMs: NaN,
  speedP: NaN,
  curve: NaN,
  acc: NaN,
  dec: NaN,
  maxTorque: NaN,
  waitTimeoutMs: NaN,
};

/**
 * Whether two values differ: exactly one of them null, or numbers at least 0.0001 apart (so NaN
 * always differs). Smaller gaps are the motor's rounding to four decimals, not a change.
 */
export function differ(a: number | null, b: number | null): boolean {
  if (a === null || b === null) return a !== b;
  return !(Math.abs(a - b) < 0.0001);
}

/** Whether some key of the record differs between the two. */
export function recordsDiffer(a: MotorSettings, b: MotorSettings): boolean {
  return SETTINGS_KEYS.some((key) => differ(a[key], b[key]));
}

/** A field the user sees: every one but a time limit the motor does not have. */
export function fieldShown(key: SettingsKey, value: number | null): boolean {
  return value !== null || key !== OPTIONAL_KEY;
}

/**
 * A value the motor would refuse or that is missing: empty, not finite, negative, or a fraction of
 * a millisecond. A null is fine only where it means the motor has no such setting.
 */
export function invalid(key: SettingsKey, value: number | null): boolean {
  if (value === null) return key !== OPTIONAL_KEY;
  // A decimal goes to the motor as a single-precision value: 1e40 is a number, but none it can hold.
  if (!fitsF32(value) || value < 0) return true;
  return WHOLE_KEYS.includes(key) && !(Number.isInteger(value) && value <= U32_MAX);
}

export function hasInvalid(record: MotorSettings): boolean {
  return SETTINGS_KEYS.some((key) => invalid(key, record[key]));
}

/** The three copies of the settings the tab keeps once a motor's settings have been read. */
export interface SettingsCopies {
  /** The values in the motor's flash, as far as the tab knows. */
  saved: MotorSettings;
  /** The values the motor works with now. */
  applied: MotorSettings;
  /** The values in the form. */
  edited: MotorSettings;
}

export type StatusStyle = 'plain' | 'warn' | 'ok';

export interface StatusLine {
  style: StatusStyle;
  text: string;
}

export const NOT_CONNECTED_TEXT = '未接続です';
export const INVALID_TEXT = '空欄か、使えない値の項目があります（0 以上の数。時間は整数の ms）';
export const UNAPPLIED_TEXT = '入力した値はまだモーターに反映していません（「試す」か試し運転で反映）';
export const UNSAVED_TEXT = 'モーターに反映済み・本体に未保存です（電源を切ると元に戻ります）';
export const UNCHANGED_TEXT = '変更はありません（読み込んだ値のまま）';

/** The line under the form: the action in progress, else the first condition that holds. */
export function statusLine(copies: SettingsCopies | null, busy: string | null): StatusLine {
  if (busy !== null) return { style: 'plain', text: busy };
  if (copies === null) return { style: 'plain', text: NOT_CONNECTED_TEXT };
  if (hasInvalid(copies.edited)) return { style: 'warn', text: INVALID_TEXT };
  if (recordsDiffer(copies.edited, copies.applied)) return { style: 'warn', text: UNAPPLIED_TEXT };
  if (recordsDiffer(copies.applied, copies.saved)) return { style: 'warn', text: UNSAVED_TEXT };
  return { style: 'ok', text: UNCHANGED_TEXT };
}

const FIELDS_BY_KEY: ReadonlyMap<SettingsKey, SettingsField> = new Map(
  [...POSITION_FIELDS, ...SPEED_FIELDS].map((f) => [f.key, f]),
);

/** The short name of a setting in the log: its label without the trailing explanation in brackets. */
function settingName(key: SettingsKey): string {
  if (key === 'curve') return CURVE_LABEL;
  const field = FIELDS_BY_KEY.get(key);
  return field ? field.label.replace(/（[^（）]*）$/, '') : key;
}

function valueText(key: SettingsKey, value: number | null): string {
  if (key === 'curve') return value === CURVE_TRAPEZOID ? '台形' : 'なし';
  // Only a value the motor holds as NaN or infinity gets here without a number to write.
  return value !== null && Number.isFinite(value) ? String(value) : '—';
}

/**
 * What changes from one record to the other, for the operation log: "name old → new" for every
 * key that differs, in the record's order, joined by "、"; "変更なし" when none does.
 */
export function changeSummary(from: MotorSettings, to: MotorSettings): string {
  const entries = SETTINGS_KEYS.filter((key) => differ(from[key], to[key])).map(
    (key) => `${settingName(key)} ${valueText(key, from[key])} → ${valueText(key, to[key])}`,
  );
  return entries.length === 0 ? '変更なし' : entries.join('、');
}

/**
 * The record with the initial value in every field of the sub-tab's list that the motor has (a
 * value it holds as NaN included), and on the speed sub-tab the initial speed curve too.
 */
export function withInitialValues(edited: MotorSettings, form: FormTab): MotorSettings {
  const next = { ...edited };
  for (const field of FORM_FIELDS[form]) {
    if (fieldShown(field.key, next[field.key])) next[field.key] = field.initial;
  }
  if (form === 'speed') next.curve = CURVE_INITIAL;
  return next;
}
