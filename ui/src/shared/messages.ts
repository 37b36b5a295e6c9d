// The texts through which the page shows the numbers the back end passes on: motor status codes,
// command codes, control modes, motor states, reboot reasons and interface switches. Every lookup
// has a fallback, so a number the tables do not know is still shown, never left blank.

import { shortText } from './numberText';
import type { Action, InterfaceDto, LedState } from '../api/types';
import { COMMANDS } from '../api/wire';

// ---- Status codes ------------------------------------------------------------------------------

export interface ErrorInfo {
  title: string;
  hint?: string;
}

const ERROR_TABLE: ReadonlyMap<number, ErrorInfo> = new Map<number, ErrorInfo>([
  [1, { title: 'モーター内部でエラーが発生しました', hint: '繰り返す場合はモーターを再起動してください。' }],
  [2, { title: 'モーターのメモリが不足しています' }],
  [
    3,
    {
      title: 'データが見つかりません',
      hint: '指定した番号のタスクセット／モーションが保存されているか確認してください。',
    },
  ],
  [4, { title: 'このファームウェアでは使えない機能です', hint: 'ファームウェアを更新してください。' }],
  [5, { title: 'モーターが認識できないコマンドです', hint: 'ファームウェアのバージョンを確認してください。' }],
  [6, { title: '設定値が範囲外です', hint: '入力した値を確認してください。' }],
  [7, { title: 'モーターの保存領域がいっぱいです', hint: '不要なタスクセット／モーションを消去してください。' }],
  [
    8,
    {
      title: '今の状態では実行できません（ティーチング・再生・タスクセット実行中など）',
      hint: '実行中の処理を停止してから、もう一度実行してください。',
    },
  ],
  [9, { title: 'コマンドのデータ長が不正です' }],
  [
    10,
    {
      title: 'コマンドのチェックサムが一致しません',
      hint: '通信ノイズの可能性があります。USB ケーブルを確認してください。',
    },
  ],
  [
    13,
    {
      title: '「到着まで待つ」移動が、時間内に目標に着きませんでした',
      hint: 'ぶつかっていないか、負荷が大きすぎないか確かめてください。時間は設定ページの「位置決め」の「到着待ちの時間切れ」で変えられます。',
    },
  ],
  [
    15,
    {
      title: 'この操作は禁止されています',
      hint: '例: Bluetooth・USB(UART)・I2C をすべて OFF にすることはできません。',
    },
  ],
  [16, { title: '不正なアドレスが指定されました' }],
  [
    17,
    {
      title: 'コマンドが多すぎて、モーターが受け付けられませんでした',
      hint: 'そのコマンドは実行されていません。少し待ってから、もう一度実行してください。',
    },
  ],
  [18, { title: 'モーターのリソースが不足しています' }],
  [
    19,
    {
      title: '「到着まで待つ」移動が、着く前に中断されました',
      hint: '待っている間に停止・フリー・速度制御などで位置決めをやめたか、目標が変わりました。',
    },
  ],
  [
    20,
    {
      title: 'モーターが動作不許可（ディセーブル）になっています',
      hint: '状態欄の「動作許可」スイッチを入れてから実行してください。',
    },
  ],
  [60, { title: 'モータードライバでエラーが発生しました', hint: '電源電圧と配線を確認してください。' }],
  [61, { title: 'フラッシュメモリでエラーが発生しました' }],
  [62, { title: 'LED でエラーが発生しました' }],
  [63, { title: 'IMU（加速度・ジャイロセンサ）が応答しません' }],
  [
    64,
    {
      title: 'モーター本体に保存された設定が壊れています',
      hint: 'モーターは動き続けますが、設定が正しくないおそれがあります。メンテナンスの「全設定のリセット」で初期化してから、必要な設定をし直してください。',
    },
  ],
  [70, { title: 'モーターの無線チップ（Bluetooth・モーター間無線）でエラーが発生しました' }],
  [80, { title: 'ウォッチドッグによるリセットが発生しました', hint: '直前の操作を記録して開発元に連絡してください。' }],
  [
    81,
    {
      title: 'モーター内部の過熱を検知しました',
      hint: 'モーターを停止して、温度が下がるまで待ってください。大きな力をかけ続けていないかも確かめてください。',
    },
  ],
]);

/** Whether the status code has an entry of its own (the error reporter words known codes differently). */
export function hasErrorInfo(code: number): boolean {
  return ERROR_TABLE.has(code);
}

/** The title and hint for a motor status code; unknown codes get a title that names the number. */
export function errorInfo(code: number): ErrorInfo {
  return ERROR_TABLE.get(code) ?? { title: `エラー（コード ${code}）が返されました` };
}

// ---- Command codes -----------------------------------------------------------------------------

// The labels stand beside their codes in the wire module; this is only the lookup by number.
const COMMAND_LABELS: ReadonlyMap<number, string> = new Map(
  Object.values(COMMANDS).flatMap((c): [number, string][] => ('label' in c ? [[c.code, c.label]] : [])),
);

/** The name of the operation a command code stands for, or its code in hexadecimal. */
export function commandLabel(code: number): string {
  return COMMAND_LABELS.get(code) ?? `コマンド 0x${code.toString(16).toUpperCase().padStart(2, '0')}`;
}

export const TASKSET_CANCELLED_TEXT = '実行中のタスクセットは止まり、残りのタスクは取り消されました。';

// ---- Motor states ------------------------------------------------------------------------------

const REBOOT_REASONS: ReadonlyMap<number, string> = new Map([
  [1, 'SoftDevice の assert'],
  [2, 'メモリ保護違反'],
  [3, 'SDK の ASSERT'],
  [4, 'SoftDevice の assert'],
  [5, 'ウォッチドッグ（本体の処理が約 1 秒止まった）'],
]);

/** Why the motor restarted itself, from the reason number it reports. */
export function rebootReasonLabel(reason: number): string {
  return REBOOT_REASONS.get(reason) ?? `種類 ${reason}`;
}

const CONTROL_MODES: ReadonlyMap<number, string> = new Map([
  [0, 'なし'],
  [1, '速度制御'],
  [2, '位置制御'],
  [3, 'トルク制御'],
  [4, 'ブレーキ'],
  [5, '速度制御（位置ベース）'],
]);

export function controlModeLabel(mode: number): string {
  return CONTROL_MODES.get(mode) ?? `不明 (${mode})`;
}

const MOTOR_STATES: ReadonlyMap<number, string> = new Map([
  [0, '待機中'],
  [1, 'ティーチング準備中'],
  [2, 'ティーチング中'],
  [3, '再生準備中'],
  [4, 'モーション再生中'],
  [5, '再生一時停止中'],
  [6, 'タスクセット記録中'],
  [7, 'タスクセット実行中'],
  [8, 'タスクセット一時停止中'],
  [10, '消去中'],
]);

/** The name of the motor's playback and recording state (flashState). */
export function motorStateLabel(state: number): string {
  return MOTOR_STATES.get(state) ?? `不明 (${state})`;
}

// ---- Interface switches ------------------------------------------------------------------------

/** The interface switches the user may change; linkage and uart2 are kept off by the back end. */
export type InterfaceFlagKey = 'uart' | 'ble' | 'button' | 'i2c' | 'digitalIo' | 'radio';

export interface InterfaceFlag {
  key: InterfaceFlagKey;
  label: string;
  description: string;
}

/** The switches in the order they are shown. */
export const INTERFACE_FLAGS: readonly InterfaceFlag[] = [
  { key: 'uart', label: 'USB（UART）', description: 'この PC から操作するために必要です。' },
  {
    key: 'ble',
    label: 'Bluetooth',
    description:
      'PC やスマホから Bluetooth で操作します。ON のモーターは計測値を Bluetooth に送るため、USB で接続している間はアプリが一時的に止めます。',
  },
  { key: 'button', label: '本体ボタン', description: '本体の物理ボタンでの操作を受け付けます。' },
  { key: 'i2c', label: 'I2C', description: 'マイコンなどから I2C で操作します。' },
  {
    key: 'digitalIo',
    label: 'デジタル IO',
    description: '外部入力端子での操作（タスクセットの起動など）を受け付けます。',
  },
  {
    key: 'radio',
    label: 'モーター間無線',
    description:
      'モーター同士の専用無線（2.4 GHz）でイベントを送受信します。Bluetooth とは別の仕組みで、同時には使えません。',
  },
];

export type MeasurementRoute = 'ble' | 'usb' | 'none';

/**
 * Over which link a motor with these interface switches sends its measurements: with Bluetooth on
 * it sends them over Bluetooth only, otherwise over USB when that is on.
 */
export function measurementRoute(flags: InterfaceDto): MeasurementRoute {
  if (flags.ble) return 'ble';
  if (flags.uart) return 'usb';
  return 'none';
}

// ---- Numbers and operations --------------------------------------------------------------------

/**
 * A number of the operation log: rounded to two decimals, halves upwards (-0.125 is -0.12, 0.125 is
 * 0.13), then written as the page writes numbers: 90, 12.35, 0.5, 3,600.5.
 */
export function formatNumber(value: number): string {
  return shortText(Math.floor(value * 100 + 0.5) / 100);
}

const LED_WORDS: Record<LedState, string> = {
  off: '消灯',
  solid: '点灯',
  flash: '点滅',
  dim: '薄く点灯',
};

/**
 * The operation-log text for one motor command: what its last action does, with the speed of the
 * list's first speed setting added to moves. Empty for a list whose last action has no text.
 */
export function actionSummary(actions: readonly Action[]): string {
  const speed = actions.find((a) => a.type === 'speedRpm');
  const suffix = speed ? `（${formatNumber(speed.rpm)} rpm）` : '';
  const last = actions.at(-1);
  if (!last) return '';
  switch (last.type) {
    case 'enable':
      return '動作許可にする';
    case 'disable':
      return '動作不許可にする';
    case 'stop':
      return '停止';
    case 'free':
      return '力を抜く';
    case 'runRpm':
      return `回転 ${formatNumber(last.rpm)} rpm`;
    case 'speedRpm':
      return `速度を ${formatNumber(last.rpm)} rpm に設定`;
    case 'moveTo':
      return `原点から ${formatNumber(last.deg)}° の位置へ移動${suffix}`;
    case 'moveBy':
      return `今の位置から ${formatNumber(last.deg)}° 回す${suffix}`;
    case 'presetPosition':
      return `原点設定（今の位置を ${formatNumber(last.deg)}° とする）`;
    case 'led':
      return `LED ${LED_WORDS[last.state] ?? ''}`.trimEnd();
    default:
      return '';
  }
}

/** The title of the notice that a list of actions was not sent: it names what was not sent. */
export function notSentTitle(actions: readonly Action[]): string {
  const summary = actionSummary(actions);
  return summary === '' ? '操作を送りませんでした' : `「${summary}」を送りませんでした`;
}
