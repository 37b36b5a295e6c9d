// Maintenance of the motor: device details, reboots, the LED colour, resets and the motor-part model.

import { withRefresh } from '../shared/refresh';
import { invoke } from './platform';
import type { DeviceDetail, Rgb } from './types';

/** Writes the connection's settings back after the motor rebooted by itself; panels reload. */
export function resumeAfterReboot(): Promise<null> {
  return withRefresh(invoke('resume_after_reboot'));
}

export function deviceDetail(): Promise<DeviceDetail> {
  return invoke('device_detail');
}

/** Reboots the motor; panels reload once it settles. */
export function motorReboot(): Promise<null> {
  return withRefresh(invoke('motor_reboot'));
}

/** Stores the motor's own LED colour and reboots it; panels reload once it settles. */
export function ownColorSet(rgb: Rgb): Promise<null> {
  return withRefresh(invoke('own_color_set', { rgb }));
}

/** Resets the settings (factory: also restores the factory state); panels reload once it settles. */
export function settingsReset(factory: boolean): Promise<boolean | null> {
  return withRefresh(invoke('settings_reset', { factory }));
}

export function motorModelSet(model: string): Promise<null> {
  return invoke('motor_model_set', { model });
}
