// The maintenance tab's rules and texts without React: how a motor-part model is named, the colour
// input's value as the command's three bytes, and the messages that the actions leave behind.

import type { DeviceDetail, ModelOption, Rgb } from '../../api/types';

/** The model value of a motor that has no motor part set. */
const BLANK_MODEL = 'blank';

/** A model code as the user reads it: "未設定" for none set, the label when listed, else the code. */
export function modelName(code: string, models: readonly ModelOption[]): string {
  if (code === BLANK_MODEL) return '未設定';
  return models.find((m) => m.code === code)?.label ?? code;
}

/** The model list's entry to preselect: the motor's own model when it is one of the list. */
export function listedModel(details: DeviceDetail): string | null {
  const code = details.motorModel;
  return code !== null && details.models.some((m) => m.code === code) ? code : null;
}

/** "#rrggbb" (either case) as red, green and blue. */
export function colourBytes(colour: string): Rgb {
  const byte = (at: number): number => parseInt(colour.slice(at, at + 2), 16);
  return [byte(1), byte(3), byte(5)];
}

/**
 * The colour the motor stores for "#rrggbb": it keeps each byte as one hexadecimal digit d, the
 * nearest one, and shows it as d × 0x11 ("#33D17A" is stored as "#33CC77"). Upper-case digits.
 */
export function storedColour(colour: string): string {
  return `#${colourBytes(colour)
    .map((byte) => (Math.floor((byte + 8) / 17) * 17).toString(16).padStart(2, '0'))
    .join('')
    .toUpperCase()}`;
}

/** The end of the motor's name that carries a colour as the motor stores it: "#3C7" for "#33CC77". */
export function colourNameEnd(colour: string): string {
  const stored = storedColour(colour);
  return `#${stored[1]}${stored[3]}${stored[5]}`;
}

/**
 * The name the motor gives itself for a new LED colour: its name up to its last "#" (all of it when
 * it has none), then the colour as the name carries it.
 */
export function nameWithColour(name: string, colour: string): string {
  const hash = name.lastIndexOf('#');
  return (hash < 0 ? name : name.slice(0, hash)) + colourNameEnd(colour);
}

/** Whether two "#rrggbb" colours are the same, whatever the case of their digits. */
export function sameColour(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

export const BLE_NOT_FOUND_NOTE =
  'Bluetooth で見つからないときは Bluetooth が OFF になっています。USB で接続して、設定タブで ON にしてください。';

export const REBOOTED_TITLE = 'モーターを再起動しました';
export const COLOUR_SET_TITLE = 'LED の固有色を変更しました';
export const COLOUR_SET_DETAIL = '設定を保存してモーターを再起動しました。';
export const RESET_TITLE = '全設定を初期値に戻しました';
export const FACTORY_TITLE = '工場出荷状態に戻し、自動調整を始めました';
export const SELF_TUNING_DETAIL =
  'モーターが 1 回転して調整します。止まって LED が落ち着いたら、もう一度「接続」を押してください。';

/** What the reset leaves, by transport and by whether Bluetooth is on after it (USB only). */
export function resetDetail(overBle: boolean, bleOn: boolean | null): string {
  const kept = 'タスクセットとモーションは残っています。';
  if (overBle) {
    return `${kept}再起動したので Bluetooth の接続は切れました。もう一度接続してください。${BLE_NOT_FOUND_NOTE}`;
  }
  return kept + (bleOn === true ? 'Bluetooth は ON です。' : 'Bluetooth は OFF になりました（設定タブで ON にできます）。');
}

export function modelChangedTitle(shownName: string): string {
  return `モーター部を ${shownName} に変更し、自動調整を始めました`;
}
