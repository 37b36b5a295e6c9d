// The radio panel's rules without React: the three uses of the motor's radio chip, the edit copy
// made from what the motor reports, when the edit counts as a change, when the key is usable, and
// what keeps the change from being set.

import type { IconName } from '../../shared/Icon';
import type { RadioDto, RadioUse, Transport } from '../../api/types';

export interface RadioOption {
  value: RadioUse;
  icon: IconName;
  label: string;
  description: string;
}

export const RADIO_OPTIONS: readonly RadioOption[] = [
  {
    value: 'bluetooth',
    icon: 'bluetooth',
    label: 'Bluetooth',
    description: 'PC やスマホから Bluetooth で接続・操作します。',
  },
  {
    value: 'motorRadio',
    icon: 'radio',
    label: 'モーター間無線',
    description:
      'モーター同士でイベントを送り合い、タスクセットを連動させます（タスクの「モーター間無線 送信 / 受信」）。この間は Bluetooth で接続できません。',
  },
  {
    value: 'off',
    icon: 'remove',
    label: 'どちらも使わない',
    description: 'USB・I2C などの有線だけで使います。',
  },
];

export const BLE_SWITCH_BLOCKED_TEXT =
  'Bluetooth で接続中は切り替えられません（切り替えると Bluetooth で接続できなくなります）。USB で接続して設定してください。';
export const KEY_BLOCKED_TEXT = 'モーター間無線のキーは半角の英数字・記号 4 文字にしてください（例: AB-1）。';

/**
 * The edit copy of a setting the motor reports: a role other than send or receive (the motor has
 * further modes) cannot be set from here, so the edit starts at send.
 */
export function radioEditCopy(loaded: RadioDto): RadioDto {
  return { ...loaded, role: loaded.role === 'other' ? 'send' : loaded.role };
}

/** Whether the edit would change the motor: its use, or the key or role of a motor-to-motor radio. */
export function radioChanged(loaded: RadioDto, edit: RadioDto): boolean {
  if (edit.radioUse !== loaded.radioUse) return true;
  return edit.radioUse === 'motorRadio' && (edit.key !== loaded.key || edit.role !== loaded.role);
}

/** Exactly four printable ASCII characters without the blank ("!" to "~"). */
export function radioKeyValid(key: string): boolean {
  return /^[!-~]{4}$/.test(key);
}

/** Why the edit cannot be set, or null when nothing stands in the way. */
export function radioBlocking(transport: Transport, edit: RadioDto): string | null {
  if (transport === 'ble' && edit.radioUse !== 'bluetooth') return BLE_SWITCH_BLOCKED_TEXT;
  if (edit.radioUse === 'motorRadio' && !radioKeyValid(edit.key)) return KEY_BLOCKED_TEXT;
  return null;
}

/** The toast title after the motor took the use. */
export function radioSetTitle(use: RadioUse): string {
  const option = RADIO_OPTIONS.find((o) => o.value === use);
  return `${option?.label ?? use} を使うように設定しました`;
}
