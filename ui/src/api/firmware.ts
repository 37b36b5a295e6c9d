// The firmware update over Bluetooth LE from an update package.

import { invoke } from './platform';
import { withProgress } from './progress';
import type { FirmwareCheck, FirmwareProgress } from './types';

/** Checks an update package; resolves with the firmware image's length in bytes. */
export function firmwareCheck(path: string): Promise<FirmwareCheck> {
  return invoke('firmware_check', { path });
}

/** Updates a motor in update mode from the package; onProgress receives every "zt://dfu" payload. */
export function firmwareUpdate(path: string, onProgress: (progress: FirmwareProgress) => void): Promise<null> {
  return withProgress('zt://dfu', onProgress, () => invoke<null>('firmware_update', { path }));
}

export function firmwareUpdateCancel(): Promise<null> {
  return invoke('firmware_update_cancel');
}
