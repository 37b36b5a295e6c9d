// The back-end calls behind the status strip and the interface panel. Each one reports its own
// failure through the frame's reporter and always resolves, so a component awaiting it only has to
// clear its busy mark; after a change that the motor state shows, the state is read again shortly.

import { currentMotorId, motor, onMotorActions, saveSettings, setInterface } from '../api';
import type { Action, InterfaceDto, MotorState } from '../api/types';
import { actionSummary } from './messages';
import { logOperation } from './operationLog';
import { failureText, stopFailure, type LogLevel } from './reports/reports';

/** What these calls need from the application frame. */
export interface CommandServices {
  reportError(err: unknown): void;
  addLog(level: LogLevel, text: string): void;
  info(title: string, detail?: string): void;
  /**
   * Reads the motor state again a little later (150 ms), once the motor has taken the change;
   * resolves when a state read started after this call has come back (or failed).
   */
  refreshStateSoon(): Promise<void>;
}

export const INTERFACE_APPLIED_TEXT = 'インターフェイス設定を適用しました（未保存）';
export const SETTINGS_SAVED_TEXT = '設定をモーター本体に保存しました';

/** Whether the action stops the motor: a stop, or a disable. */
export const isStopAction = (a: Action): boolean => a.type === 'stop' || a.type === 'disable';
const stops = (actions: readonly Action[]): boolean => actions.some(isStopAction);

/**
 * Sends one list of motor actions. It goes into the operation log only once the command went
 * through: the log tells what was done to the motor, and a refused list did nothing. A list that
 * stops the motor and failed says, as every failed stop does, what the user can do. A list that
 * fails once a stop was given to its motor after it (Esc right after 回転) failed because the user
 * stopped the motor: the stop keeps back a motion given before it, or leaves the enable unchecked.
 * That is what the user asked for, so it goes into the log as information, not as an error.
 */
export async function sendActions(actions: Action[], services: CommandServices): Promise<void> {
  const motorId = currentMotorId();
  const answer = motor(...actions);
  let stoppedSince = false;
  const stopWatch = onMotorActions((given) => {
    if (given.motorId === motorId && stops(given.actions)) stoppedSince = true;
  });
  try {
    await answer;
  } catch (e) {
    if (stoppedSince && !stops(actions)) services.addLog('info', failureText(e));
    else services.reportError(stops(actions) ? stopFailure(e) : e);
    return;
  } finally {
    stopWatch();
  }
  const summary = actionSummary(actions);
  if (summary !== '') logOperation(summary);
  void services.refreshStateSoon();
}

/**
 * Switches the motor's interfaces (not saved: they hold until the motor restarts). Resolves with
 * whether the motor took the record; after a success only once the state read that follows it has
 * come back, so that whatever shows the motor's state from then on shows the switch as applied,
 * never the setting from before it.
 */
export async function applyInterface(flags: InterfaceDto, services: CommandServices): Promise<boolean> {
  try {
    await setInterface(flags);
  } catch (e) {
    services.reportError(e);
    return false;
  }
  services.addLog('info', INTERFACE_APPLIED_TEXT);
  await services.refreshStateSoon();
  return true;
}

/** Stores the motor's current settings in its flash. */
export async function saveInterface(services: CommandServices): Promise<void> {
  try {
    await saveSettings();
  } catch (e) {
    services.reportError(e);
    return;
  }
  services.info(SETTINGS_SAVED_TEXT);
}

/**
 * Makes the motor send its measurements over USB: the operator's setting with USB (UART) on, which
 * the back end, over USB, applies with Bluetooth off. Nothing is sent while the operator's setting
 * is unknown, since a made-up record would switch the other interfaces too.
 */
export async function sendMeasurementsOverUsb(state: MotorState | null, services: CommandServices): Promise<void> {
  const operator = state?.operatorInterface;
  if (!operator) return;
  await applyInterface({ ...operator, uart: true }, services);
}
