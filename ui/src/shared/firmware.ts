// Firmware checks of the page. The motor's firmware number is a 32-bit float in the back end, so
// a version such as 2.82 may reach the page written as 2.8199999332427979 as well as 2.82; both are
// compared as the 32-bit value they stand for, which keeps 2.82 at 2.82 and 2.81 below it.

import { useSyncExternalStore } from 'react';
import { ORIGIN_SAVE_MIN_FIRMWARE } from './constants';

/** Below this the connect warns that some functions may not work. */
export const OLD_FIRMWARE_LIMIT = 2.42;

export function firmwareAtLeast(firmwareNumber: number, min: number): boolean {
  return Math.fround(firmwareNumber) >= Math.fround(min);
}

/** Whether the motor can keep its origin across power cycles (position_offset_save). */
export function canSaveOrigin(firmwareNumber: number): boolean {
  return firmwareAtLeast(firmwareNumber, ORIGIN_SAVE_MIN_FIRMWARE);
}

/** Whether to warn about old firmware; 0 means the motor did not tell its version. */
export function isOldFirmware(firmwareNumber: number): boolean {
  return firmwareNumber > 0 && !firmwareAtLeast(firmwareNumber, OLD_FIRMWARE_LIMIT);
}

export function oldFirmwareTitle(firmware: string): string {
  return `ファームウェアが古いため、一部の機能が動かない可能性があります（${firmware}）`;
}

export const OLD_FIRMWARE_DETAIL = `${OLD_FIRMWARE_LIMIT} 以降（2.77 推奨）に更新してください。`;

// ---- A firmware update under way -----------------------------------------------------------------

// The update's search for a motor in update mode and the header's Bluetooth search end at one and the
// same stop: while an update runs, the header offers no search whose end would end the update's.
let updating = false;
const updatingListeners = new Set<() => void>();

export function setFirmwareUpdating(on: boolean): void {
  if (updating === on) return;
  updating = on;
  for (const listener of [...updatingListeners]) listener();
}

function onUpdatingChange(listener: () => void): () => void {
  updatingListeners.add(listener);
  return () => {
    updatingListeners.delete(listener);
  };
}

/** Whether a firmware update runs, as a component's state. */
export function useFirmwareUpdating(): boolean {
  return useSyncExternalStore(onUpdatingChange, () => updating);
}
