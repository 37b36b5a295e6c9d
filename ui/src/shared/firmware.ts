// Firmware checks of the page. The motor's firmware number is a 32-bit float in the back end, so
// a version such as 2.82 may reach the page written as 2.8199999332427979 as well as 2.82; both are
// compared as the 32-bit value they stand for, which keeps 2.82 at 2.82 and 2.81 below it.

import { useSyncExternalStore } from 'react';
import { onFirmwareUpdate } from '../api/firmware';
import type { FirmwareEnd, FirmwareProgress } from '../api/types';
import { ORIGIN_SAVE_MIN_FIRMWARE } from './constants';

/** Below this the connect warns that some functions may not work. */
export const OLD_FIRMWARE_LIMIT = 2.42;

export function firmwareAtLeast(firmwareNumber: number, min: number): boolean {
  return Math.fround(firmwareNumber) >= Math.fround(min);
}

/**
 * The firmware number of a version text as the motor reports it ("2.85B" is 2.85): the first run of
 * digits with at most one point, as the back end reads it; 0 when there is none.
 */
export function firmwareNumberOf(version: string): number {
  const found = /\d+(?:\.\d*)?/.exec(version);
  return found ? Math.fround(Number(found[0])) : 0;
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

// The update's search for a motor in update mode, the header's Bluetooth search and a Bluetooth connect
// all end at one and the same stop (the back end ends a running search before it connects): while the
// update searches, the header offers neither a search nor a Bluetooth connect, which would end the
// update's search as "not found" and send the user to power-cycle the motor for nothing. Once it has
// found its motor, a connect only waits for the update's link to open; a search stays off until the
// update ends, as it would take the radio the writing needs. Each says why, by what the update does now.

/** What a running update does now: looks for the motor in update mode, opens its link to it, writes. */
export type FirmwareStep = 'searching' | 'connecting' | 'writing';

/** What the update does at this phase of its progress. */
export function firmwareStepOf(progress: FirmwareProgress): FirmwareStep {
  switch (progress.phase) {
    case 'searching':
      return 'searching';
    case 'connecting':
    case 'reconnecting':
      return 'connecting';
    case 'sending':
    case 'validating':
      return 'writing';
  }
}

const STEP_REASON: Record<FirmwareStep, string> = {
  searching: '更新モードのモーターを探しているため',
  connecting: '更新モードのモーターにつないでいるため',
  writing: 'モーターに書き込んでいるため',
};

/** The header search's tooltip while an update runs. */
export function scanWaitsText(step: FirmwareStep): string {
  return `ファームウェアの更新中は Bluetooth で探せません（${STEP_REASON[step]}）`;
}

/** Why a Bluetooth connect waits now, or null when it need not. */
export function bleConnectWaitsText(step: FirmwareStep | null): string | null {
  return step === 'searching' ? `ファームウェアの更新中は Bluetooth で接続できません（${STEP_REASON[step]}）` : null;
}

let current: FirmwareStep | null = null;
const stepListeners = new Set<() => void>();

/** What the running update does now, or null when none runs. */
export function setFirmwareStep(step: FirmwareStep | null): void {
  if (current === step) return;
  current = step;
  for (const listener of [...stepListeners]) listener();
}

function onStepChange(listener: () => void): () => void {
  stepListeners.add(listener);
  return () => {
    stepListeners.delete(listener);
  };
}

/** What a running firmware update does now (null: none runs), as a component's state. */
export function useFirmwareStep(): FirmwareStep | null {
  return useSyncExternalStore(onStepChange, () => current);
}

// ---- An update that a page before this one started -------------------------------------------------

// The window shows the page again when the page's process ends; a firmware update that page started
// goes on in the back end, and its answer goes to the page that ended. The page shown again follows it
// from the back end's events to its end (followUpdate): the firmware card shows it as it shows an update
// of its own (useFollowedUpdate), and the caller says how it ended.

export interface FollowedUpdate {
  /** Where it stands, as last told; null while none is followed (also once it has ended). */
  progress: FirmwareProgress | null;
  /** How the last one followed ended, and whether image data had been sent by then; null before. */
  ended: { ok: boolean; sent: boolean } | null;
}

let followed: FollowedUpdate = { progress: null, ended: null };
const followListeners = new Set<() => void>();

function setFollowed(next: FollowedUpdate): void {
  followed = next;
  setFirmwareStep(next.progress === null ? null : firmwareStepOf(next.progress));
  for (const listener of [...followListeners]) listener();
}

/**
 * Follows the update from where it stood as the page before last showed it; onEnd hears how it ended.
 * Returns the function that stops following.
 */
export function followUpdate(from: FirmwareProgress, onEnd: (end: FirmwareEnd) => void): () => void {
  let sent = from.phase === 'sending';
  let following = true;
  setFollowed({ progress: from, ended: null });
  const stop = onFirmwareUpdate(
    (progress) => {
      sent ||= progress.phase === 'sending';
      setFollowed({ progress, ended: null });
    },
    (end) => {
      stop();
      following = false;
      setFollowed({ progress: null, ended: { ok: end.ok, sent } });
      onEnd(end);
    },
  );
  return () => {
    stop();
    if (following) setFollowed({ progress: null, ended: null });
    following = false;
  };
}

function onFollowedChange(listener: () => void): () => void {
  followListeners.add(listener);
  return () => {
    followListeners.delete(listener);
  };
}

/** The update a page before this one started, as it is followed. */
export function useFollowedUpdate(): FollowedUpdate {
  return useSyncExternalStore(onFollowedChange, () => followed);
}
