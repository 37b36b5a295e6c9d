// What the task editor knows about each kind of step: its label, icon, hint and default values, the
// palette groups new steps are offered in, and the value lists behind the summaries and the field
// editor. Data only; nothing here talks to the back end or renders anything.

import type { IconName } from '../../shared/Icon';
import { NO_PIN } from '../../shared/constants';
import type { Led, Step, StopKind } from '../../api/types';

export type StepType = Step['type'];
export type StepOf<T extends StepType> = Extract<Step, { type: T }>;

export interface CatalogueEntry<T extends StepType = StepType> {
  type: T;
  label: string;
  /** The palette tile's two lines, where the label is too long for one. */
  tileLabel?: readonly [string, string];
  icon: IconName;
  hint: string;
  /** A fresh default step: callers may change what they get without touching anyone else's. */
  make: () => StepOf<T>;
}

export const DEFAULT_LED: Readonly<Led> = { state: 1, r: 0, g: 200, b: 255 };

/** A copy of the default LED, never the shared object itself. */
export function defaultLed(): Led {
  return { ...DEFAULT_LED };
}

export const STEP_CATALOGUE: { readonly [T in StepType]: CatalogueEntry<T> } = {
  speed: {
    type: 'speed',
    label: 'スピード',
    icon: 'speed',
    hint: 'このあとの「回転」「位置」で使う回転数です。回転・位置の前に置いてください。',
    make: () => ({ type: 'speed', rpm: 10 }),
  },
  run: {
    type: 'run',
    label: '回転',
    icon: 'run',
    hint: '「スピード」の回転数で回り続けます。止めるには「停止」を置きます。',
    make: () => ({ type: 'run', forward: true, led: null }),
  },
  move: {
    type: 'move',
    label: '位置',
    icon: 'move',
    hint: '「スピード」の回転数で移動します。「原点から」はその角度の位置へ、「今の位置から」はその角度だけ回ります。',
    make: () => ({ type: 'move', relative: false, deg: 90, wait: true, led: null }),
  },
  stop: {
    type: 'stop',
    label: '停止',
    icon: 'stop',
    hint: 'モーターを止めます。止め方を選べます。',
    make: () => ({ type: 'stop', kind: 'disable', led: null }),
  },
  wait: {
    type: 'wait',
    label: '時間待機',
    icon: 'wait',
    hint: '指定した時間だけ、次のタスクに進むのを待ちます。',
    make: () => ({ type: 'wait', ms: 5000 }),
  },
  waitInput: {
    type: 'waitInput',
    label: '入力待機',
    icon: 'waitInput',
    hint: 'デジタル入力を検知するまで待ちます。タイムアウトを過ぎると次へ進みます（0 は無制限）。PLC のパルスなどは 50 ms より長くしてください。',
    make: () => ({ type: 'waitInput', pin: 0, edge: 1, timeoutMs: 0, subPin: NO_PIN, subEdge: 0 }),
  },
  output: {
    type: 'output',
    label: 'デジタル出力',
    icon: 'output',
    hint: '端子にハイ（3.0V）/ ロー（GND）を出力します。パルスはパルス幅のあと反転します。',
    make: () => ({ type: 'output', pin0: 0, state0: 1, pin1: NO_PIN, state1: 0, pulseMs: 100 }),
  },
  radioTx: {
    type: 'radioTx',
    label: 'モーター間無線 送信',
    tileLabel: ['モーター間無線', '送信'],
    icon: 'radioTx',
    hint: 'モーター間無線でイベント（0〜65535）を送ります。「応答を待つ」ときは相手の応答かタイムアウトまで待ちます。Bluetooth は使いません。',
    make: () => ({ type: 'radioTx', event: 1, timeoutMs: 5000, withResp: true }),
  },
  radioRx: {
    type: 'radioRx',
    label: 'モーター間無線 受信',
    tileLabel: ['モーター間無線', '受信'],
    icon: 'radioRx',
    hint: 'モーター間無線で指定したイベントを受け取るまで待ちます。タイムアウトを過ぎると次へ進みます（0 は無制限）。',
    make: () => ({ type: 'radioRx', event: 1, timeoutMs: 0 }),
  },
  maxTorque: {
    type: 'maxTorque',
    label: '最大トルク',
    icon: 'maxTorque',
    hint: '回転・位置制御のトルクをこの値以下に抑えます。出せる最大: ZT-7U 0.3 N·m / R5718 0.5 / R3914 0.2 / R3511 0.1。',
    make: () => ({ type: 'maxTorque', nm: 0.3 }),
  },
  acc: {
    type: 'acc',
    label: '加速度',
    icon: 'acc',
    hint: '加速の速さです [rad/s²]。速度カーブが「台形」のときだけ効きます（「設定」タブの「速度・加減速」で確認できます）。',
    make: () => ({ type: 'acc', value: 10 }),
  },
  dec: {
    type: 'dec',
    label: '減速度',
    icon: 'dec',
    hint: '減速の速さです [rad/s²]。速度カーブが「台形」のときだけ効きます（「設定」タブの「速度・加減速」で確認できます）。',
    make: () => ({ type: 'dec', value: 10 }),
  },
  presetPosition: {
    type: 'presetPosition',
    label: '原点設定',
    icon: 'presetPos',
    hint: '今の位置をこの角度とみなします（0 なら今の位置が原点）。以後の「位置」の「原点から」はこれが基準です。',
    make: () => ({ type: 'presetPosition', deg: 0 }),
  },
  led: {
    type: 'led',
    label: 'LED',
    icon: 'led',
    hint: '本体 LED の色と点灯のしかたを変えます。',
    make: () => ({ type: 'led', led: defaultLed() }),
  },
  playMotion: {
    type: 'playMotion',
    label: 'モーション再生',
    icon: 'playMotion',
    hint: 'ティーチングで記録したモーションを再生します。',
    make: () => ({ type: 'playMotion', index: 0, repeat: 1, option: 0 }),
  },
  memo: {
    type: 'memo',
    label: 'メモ',
    icon: 'memo',
    hint: '説明書きです。モーターには送られません（ファイル保存時のみ残ります）。',
    make: () => ({ type: 'memo', text: '' }),
  },
  raw: {
    type: 'raw',
    label: 'その他のコマンド',
    icon: 'remove',
    hint: 'この画面では編集できないコマンドです。そのまま書き戻します。',
    make: () => ({ type: 'raw', bytes: [] }),
  },
};

export function catalogueEntry<T extends StepType>(type: T): CatalogueEntry<T> {
  return STEP_CATALOGUE[type];
}

export interface PaletteGroup {
  title: string;
  types: readonly StepType[];
}

/** The palette, in order. Raw steps are never offered: they only come from a motor or a file. */
export const PALETTE_GROUPS: readonly PaletteGroup[] = [
  { title: '動作', types: ['speed', 'run', 'move', 'stop'] },
  { title: '待機', types: ['wait', 'waitInput'] },
  { title: '入出力・モーター間無線', types: ['output', 'radioTx', 'radioRx'] },
  { title: '設定・その他', types: ['maxTorque', 'acc', 'dec', 'presetPosition', 'led', 'playMotion', 'memo'] },
];

export const RADIO_STEP_TYPES: readonly StepType[] = ['radioTx', 'radioRx'];

export const RADIO_UNUSABLE_TEXT =
  'このモーターはモーター間無線が使えない設定です。「設定」の「Bluetooth・モーター間無線」で「モーター間無線」を選ぶと使えます。';

// ---- Value lists ----------------------------------------------------------------------------------

export interface Choice<T> {
  value: T;
  label: string;
}

/** LED states by their number 0 to 3. */
export const LED_STATE_LABELS: readonly string[] = ['消灯', '点灯', '点滅', '薄く点灯'];

export const LED_STATE_CHOICES: readonly Choice<number>[] = LED_STATE_LABELS.map((label, value) => ({ value, label }));

export interface StopKindEntry {
  kind: StopKind;
  label: string;
  description: string;
}

/** Stop kinds in the order the editor offers them. */
export const STOP_KINDS: readonly StopKindEntry[] = [
  {
    kind: 'disable',
    label: '止めて無効にする（動作不許可）',
    description: '力を抜いて止め、次に有効になるまで動かないようにします。',
  },
  { kind: 'stop', label: 'その場で踏ん張る（速度ゼロ）', description: '減速して止まり、力を入れたままその場にとどまります。' },
  { kind: 'free', label: '力を抜く（フリー）', description: '力を抜きます。手で回せます（少し重さがあります）。' },
  { kind: 'hold', label: '位置を固定する', description: '今の位置に力を入れて保持します。押されても戻ります。' },
];

export const PIN_CHOICES: readonly Choice<number>[] = [
  { value: 0, label: 'D0' },
  { value: 1, label: 'D1' },
];

export const NO_PIN_LABEL = 'なし';

/** A second pin may be left out. */
export const OPTIONAL_PIN_CHOICES: readonly Choice<number>[] = [{ value: NO_PIN, label: NO_PIN_LABEL }, ...PIN_CHOICES];

export function pinLabel(pin: number): string {
  return PIN_CHOICES.find((c) => c.value === pin)?.label ?? NO_PIN_LABEL;
}

/** Input conditions by their number 1 to 5. */
export const EDGE_CHOICES: readonly Choice<number>[] = [
  { value: 1, label: 'ロー→ハイ' },
  { value: 2, label: 'ハイ→ロー' },
  { value: 3, label: 'トグル' },
  { value: 4, label: 'ハイ' },
  { value: 5, label: 'ロー' },
];

/** The condition's text; 0 (no condition) has the empty text, numbers above 5 have none. */
export function edgeLabel(edge: number): string | undefined {
  if (edge === 0) return '';
  return EDGE_CHOICES.find((c) => c.value === edge)?.label;
}

export const OUTPUT_STATE_CHOICES: readonly Choice<number>[] = [
  { value: 1, label: 'ハイ（3.0V）' },
  { value: 2, label: 'ロー（GND）' },
  { value: 4, label: 'パルス: ハイ→ロー' },
  { value: 5, label: 'パルス: ロー→ハイ' },
];

export function outputStateLabel(state: number): string {
  return OUTPUT_STATE_CHOICES.find((c) => c.value === state)?.label ?? NO_PIN_LABEL;
}

/** Output states from this number on are pulses, which need a pulse width. */
export const FIRST_PULSE_STATE = 4;

export const MOTION_OPTION_CHOICES: readonly Choice<number>[] = [
  { value: 0, label: '記録した位置から開始・毎回開始点に戻る' },
  { value: 1, label: '今の位置から開始・毎回開始点に戻る' },
  { value: 2, label: '記録した位置から開始・戻らず続ける' },
  { value: 3, label: '今の位置から開始・戻らず続ける' },
];

// ---- The sample set -------------------------------------------------------------------------------

/** The example task set: turn for two seconds, then stop. Fresh objects on every call. */
export function sampleSteps(): Step[] {
  return [
    { type: 'memo', text: 'お手本: 2 秒回して、止める' },
    { type: 'speed', rpm: 10 },
    { type: 'run', forward: true, led: { state: 1, r: 0, g: 255, b: 0 } },
    { type: 'wait', ms: 2000 },
    { type: 'stop', kind: 'disable', led: null },
  ];
}

/** The LED a step sets, or null when it sets none. */
export function stepLed(step: Step): Led | null {
  switch (step.type) {
    case 'run':
    case 'move':
    case 'stop':
    case 'led':
      return step.led;
    default:
      return null;
  }
}
