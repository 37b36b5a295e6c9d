// The motor's settings: control settings, the origin, the motor-to-motor radio and the behaviour on
// the loss of the Bluetooth link.

import { withRefresh } from '../shared/refresh';
import { invoke } from './platform';
import type { MotorSettings, RadioDto, SafetyDto } from './types';

export function settingsRead(): Promise<MotorSettings> {
  return invoke('settings_read');
}

/** Resolves with the settings as read back from the motor after the writes. */
export function settingsApply(settings: MotorSettings): Promise<MotorSettings> {
  return invoke('settings_apply', { settings });
}

export function settingsSave(): Promise<null> {
  return invoke('settings_save');
}

export function positionOffsetSave(): Promise<null> {
  return invoke('position_offset_save');
}

export function radioRead(): Promise<RadioDto> {
  return invoke('radio_read');
}

/** Saves and reboots the motor, so the panels reload once it settles. */
export function radioSet(radio: RadioDto): Promise<null> {
  return withRefresh(invoke('radio_set', { radio }));
}

export function safetyRead(): Promise<SafetyDto> {
  return invoke('safety_read');
}

/** Resolves with the value that was written. */
export function safetySet(safety: SafetyDto): Promise<SafetyDto> {
  return invoke('safety_set', { safety });
}
