// The maintenance tab's actions (reboot, the LED's own colour, resetting all settings, the factory
// state, the motor-part model), each asked first in its card's confirmation, one confirmation and one
// action at a time. An action runs as the motor's activity (shared/motorActivity.ts): while it runs,
// no tab offers what would cut into it, and it is not offered while the motor does something else.

import { useRef, useState } from 'react';
import { motorModelSet, motorReboot, ownColorSet, settingsReset } from '../../api';
import type { Frame } from '../../app/frame';
import { withActivity, type ActivityKind } from '../../shared/motorActivity';
import {
  BLE_NOT_FOUND_NOTE,
  COLOUR_SET_DETAIL,
  COLOUR_SET_TITLE,
  FACTORY_TITLE,
  REBOOTED_TITLE,
  RESET_TITLE,
  SELF_TUNING_DETAIL,
  colourBytes,
  modelChangedTitle,
  modelName,
  nameWithColour,
  resetDetail,
  storedColour,
} from './maintenanceModel';
import type { DeviceDetails } from './useDeviceDetails';

export type Confirmation = 'reboot' | 'color' | 'reset' | 'factory' | 'model';

export interface MaintenanceActions {
  confirm: Confirmation | null;
  setConfirm(which: Confirmation | null): void;
  /** The text of the action in progress, or null. */
  busy: string | null;
  reboot(): Promise<void>;
  changeColour(): Promise<void>;
  reset(): Promise<void>;
  factoryReset(): Promise<void>;
  changeModel(): Promise<void>;
}

export function useMaintenanceActions(frame: Frame, device: DeviceDetails): MaintenanceActions {
  const { motor, motorKey, transport, reportError, info, expectDisconnect, disconnectFor, reported } = frame;
  const overBle = transport === 'ble';
  const [confirm, setConfirm] = useState<Confirmation | null>(null);
  const [busy, setBusyState] = useState<string | null>(null);
  // Guards against a second action that starts before the re-render has disabled its button.
  const busyRef = useRef<string | null>(null);

  /** Runs one action: busy text, confirmation closed, error reported, busy text cleared. */
  const run = async (text: string, kind: ActivityKind, action: () => Promise<void>): Promise<void> => {
    if (busyRef.current !== null) return;
    busyRef.current = text;
    setBusyState(text);
    setConfirm(null);
    try {
      await withActivity(motorKey, kind, action);
    } catch (e) {
      reportError(e);
    } finally {
      busyRef.current = null;
      setBusyState(null);
    }
  };

  // The reboot that ends these commands ends a Bluetooth link too: the frame is told first, so it
  // reports the loss as the reboot's and not as a fault.
  const announceReboot = (): void => {
    if (overBle) expectDisconnect();
  };

  const reboot = (): Promise<void> =>
    run('再起動中…', 'reboot', async () => {
      announceReboot();
      await motorReboot();
      info(REBOOTED_TITLE);
      if (!overBle) await device.load();
    });

  const changeColour = (): Promise<void> => {
    const { colour, details } = device;
    return run('LED の色を変更中（保存して再起動）…', 'colour', async () => {
      const motorId = motor?.id;
      const before = details?.name;
      announceReboot();
      await ownColorSet(colourBytes(colour));
      info(COLOUR_SET_TITLE, COLOUR_SET_DETAIL);
      if (!overBle) await device.load();
      // Over Bluetooth the restart ends the link before the name could be read again: the motor
      // carries the new colour in its name from now on, and the header names it so until a search
      // says what the motor advertises.
      else if (motorId !== undefined && before !== undefined) {
        reported({ name: nameWithColour(before, colour), color: storedColour(colour), firmware: '' }, motorId);
      }
    });
  };

  const reset = (): Promise<void> =>
    run('全設定をリセット中…', 'settingsReset', async () => {
      announceReboot();
      const bleOn = await settingsReset(false);
      info(RESET_TITLE, resetDetail(overBle, bleOn));
      if (!overBle) await device.load();
    });

  const factoryReset = (): Promise<void> =>
    run('工場出荷状態に戻しています…', 'factoryReset', async () => {
      announceReboot();
      await settingsReset(true);
      disconnectFor(FACTORY_TITLE, overBle ? SELF_TUNING_DETAIL + BLE_NOT_FOUND_NOTE : SELF_TUNING_DETAIL);
    });

  const changeModel = (): Promise<void> => {
    const chosen = device.modelChoice;
    const shown = modelName(chosen, device.details?.models ?? []);
    return run('モーター部を変更しています…', 'modelChange', async () => {
      await motorModelSet(chosen);
      disconnectFor(modelChangedTitle(shown), SELF_TUNING_DETAIL);
    });
  };

  return { confirm, setConfirm, busy, reboot, changeColour, reset, factoryReset, changeModel };
}
