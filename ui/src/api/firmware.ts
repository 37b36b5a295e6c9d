// The firmware update over Bluetooth LE from an update package.

import { invoke, listen } from './platform';
import { withProgress } from './progress';
import type { FirmwareCheck, FirmwareEnd, FirmwareProgress } from './types';

const PROGRESS_EVENT = 'zt://dfu';

/** Checks an update package; resolves with the firmware image's length in bytes. */
export function firmwareCheck(path: string): Promise<FirmwareCheck> {
  return invoke('firmware_check', { path });
}

/** Updates a motor in update mode from the package; onProgress receives every "zt://dfu" payload. */
export function firmwareUpdate(path: string, onProgress: (progress: FirmwareProgress) => void): Promise<null> {
  return withProgress(PROGRESS_EVENT, onProgress, () => invoke<null>('firmware_update', { path }));
}

export function firmwareUpdateCancel(): Promise<null> {
  return invoke('firmware_update_cancel');
}

/**
 * The progress and the end of an update that another page started ("zt://dfu", "zt://dfu-end"): a page
 * shown again after the one that asked for the update ended follows it by them. Returns the function
 * that stops listening.
 */
export function onFirmwareUpdate(onProgress: (progress: FirmwareProgress) => void, onEnd: (end: FirmwareEnd) => void): () => void {
  const offProgress = listen<FirmwareProgress>(PROGRESS_EVENT, onProgress);
  const offEnd = listen<FirmwareEnd>('zt://dfu-end', onEnd);
  return () => {
    offProgress();
    offEnd();
  };
}
