// The application core's commands on the selected motor: direct actions, its state, and its
// interface switches with their saving.
//
// The direct actions also tell who watches them what was given to which motor, at the moment it is
// given: a screen that drives the motor through a motion of its own (a trial run) learns that the
// user stopped the motor or gave it another motion meanwhile, whichever screen or key it came from.

import { currentMotorId } from './connection';
import { invoke } from './platform';
import type { Action, InterfaceDto, MotorState } from './types';

/** One list of actions as it was given: to the motor that was the current one then. */
export interface GivenActions {
  actions: readonly Action[];
  motorId: string | null;
}

type ActionsWatcher = (given: GivenActions) => void;
const watchers = new Set<ActionsWatcher>();

/** Calls watcher with every list of actions given from now on, until the returned function is called. */
export function onMotorActions(watcher: ActionsWatcher): () => void {
  const entry: ActionsWatcher = (given) => watcher(given);
  watchers.add(entry);
  return () => {
    watchers.delete(entry);
  };
}

/** Sends the actions to the current motor, in order, in one command. */
export function motor(...actions: Action[]): Promise<null> {
  const answer = invoke<null>('motor', { actions });
  const given: GivenActions = { actions, motorId: currentMotorId() };
  for (const watcher of [...watchers]) {
    if (!watchers.has(watcher)) continue;
    try {
      watcher(given);
    } catch (e) {
      console.error('motor actions', e);
    }
  }
  return answer;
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
