// The application core's commands on the selected motor: direct actions, its state, and its
// interface switches with their saving.

import { invoke } from './platform';
import type { Action, InterfaceDto, MotorState } from './types';

/** Sends the actions to the current motor, in order, in one command. */
export function motor(...actions: Action[]): Promise<null> {
  return invoke('motor', { actions });
}

export function readState(): Promise<MotorState> {
  return invoke('read_state');
}

export function setInterface(flags: InterfaceDto): Promise<null> {
  return invoke('set_interface', { interface: flags });
}

export function saveSettings(): Promise<null> {
  return invoke('save_settings');
}
