// The settings form's state and its actions: the three copies of the motor's settings (saved,
// applied, edited), loaded when a motor connects and at every refresh bump; trying the edited
// values on the motor, reverting, filling in initial values and saving to the motor's flash. One
// busy text at a time: while it is set, no other action of the form starts.
//
// What the motor does not hold as the form shows it (edited and not applied, applied and not saved) is
// kept for a page shown again after this one's process ended (shared/pageSession.ts), with the motor
// it belongs to; that page's first load of the same motor puts it back, says so, and from then on
// keeps its own. Until that first load the page before's values stay on record as they are.
//
// Trying, reverting and saving write the motor: each runs as the motor's activity
// (shared/motorActivity.ts), but for the values a trial puts on the motor before it runs, which are
// part of the trial's own activity.

import { useCallback, useEffect, useRef, useState } from 'react';
import { settingsApply, settingsRead, settingsSave } from '../../api';
import { withActivity } from '../../shared/motorActivity';
import type { MotorKey } from '../../shared/motorIdentity';
import { logOperation } from '../../shared/operationLog';
import { keepUnappliedSettings, unappliedSettingsBefore } from '../../shared/pageSession';
import type { MotorSettings } from '../../api/types';
import {
  changeSummary,
  hasInvalid,
  recordsDiffer,
  withInitialValues,
  SETTINGS_KEYS,
  type FormTab,
  type SettingsCopies,
  type SettingsKey,
} from './settingsModel';
import { useMotorLoad } from './useMotorLoad';

export const TRY_BUSY_TEXT = '反映中…';
export const REVERT_BUSY_TEXT = '元に戻しています…';
export const SAVE_BUSY_TEXT = '本体に保存中…（3 秒ほど）';
export const SAVED_TITLE = '設定を本体に保存しました';
export const SAVED_DETAIL = '電源を切っても今の値が使われます。';
export const SETTINGS_BACK_TITLE = '設定タブの入力を元に戻しました';
export const SETTINGS_BACK_DETAIL =
  '表示し直す前に入力していた値です。モーターに反映・保存していないものは、フォームの下にそう出ています。';

export interface SettingsForm {
  /** Null while no motor's settings are loaded (not connected, or the first load pending). */
  copies: SettingsCopies | null;
  /** The action in progress, shown instead of the status line; null when idle. */
  busy: string | null;
  edit(key: SettingsKey, value: number): void;
  /** "試す": applies the edited values; answers whether the motor now has them. */
  tryEdited(): Promise<boolean>;
  /** Before a trial run: the edited values are put on the motor when they are not there yet. */
  beforeRun(): Promise<boolean>;
  /** "元に戻す": back to the saved values, on the motor too. */
  revert(): Promise<void>;
  /** "初期値を入れる" for the fields of one sub-tab; nothing is sent. */
  fillInitial(form: FormTab): void;
  /** "本体に保存": tries unapplied edits first, then saves to flash and reads back. */
  save(): Promise<void>;
}

interface FrameServices {
  /** Which motor is connected, or null. */
  motorKey: MotorKey | null;
  reportError(err: unknown): void;
  info(title: string, detail?: string): void;
}

/** The motor whose settings the form shows: its connection id and name. */
export interface SettingsMotor {
  id: string;
  name: string;
}

/**
 * The copies as the page before left them, on the values just read: what the motor's flash holds and
 * what the form showed. An empty field was kept as null (JSON has no NaN): it is an empty field again
 * unless the motor has no such setting.
 */
function restoredCopies(read: MotorSettings, saved: MotorSettings, edited: MotorSettings): SettingsCopies {
  const back = { ...edited };
  for (const key of SETTINGS_KEYS) if (back[key] === null && read[key] !== null) back[key] = NaN;
  return { saved, applied: read, edited: back };
}

export function useSettingsForm(
  connected: boolean,
  { motorKey, reportError, info }: FrameServices,
  motor: SettingsMotor | null = null,
): SettingsForm {
  const [copies, setCopiesState] = useState<SettingsCopies | null>(null);
  const [busy, setBusyState] = useState<string | null>(null);
  // The flows below run across awaits and read what is current when they resume, not what was
  // current when they started.
  const copiesRef = useRef(copies);
  const busyRef = useRef(busy);
  // Counts the clearing of the copies: an answer for a motor that has gone since is dropped.
  const epoch = useRef(0);

  const setCopies = useCallback((update: (current: SettingsCopies | null) => SettingsCopies | null): void => {
    copiesRef.current = update(copiesRef.current);
    setCopiesState(copiesRef.current);
  }, []);

  const setBusy = useCallback((text: string | null): void => {
    busyRef.current = text;
    setBusyState(text);
  }, []);

  const motorRef = useRef(motor);
  motorRef.current = motor;
  // Whether this page has loaded a motor's settings yet: the page before's values wait for that.
  const loaded = useRef(false);

  const take = useCallback(
    (read: MotorSettings | null): void => {
      if (read === null) epoch.current++;
      if (read === null) {
        setCopies(() => null);
        return;
      }
      const kept = loaded.current ? null : unappliedSettingsBefore();
      loaded.current = true;
      const own = motorRef.current;
      if (kept && own && kept.motor === own.id && kept.name === own.name && 'edited' in kept) {
        setCopies(() => restoredCopies(read, kept.saved, kept.edited));
        info(SETTINGS_BACK_TITLE, SETTINGS_BACK_DETAIL);
      } else {
        setCopies(() => ({ saved: read, applied: read, edited: read }));
      }
    },
    [setCopies, info],
  );

  useMotorLoad(connected, settingsRead, take, reportError);

  useEffect(() => {
    if (!loaded.current) return;
    const differs = copies !== null && (recordsDiffer(copies.edited, copies.applied) || recordsDiffer(copies.applied, copies.saved));
    keepUnappliedSettings(
      differs && motor ? { motor: motor.id, name: motor.name, saved: copies.saved, edited: copies.edited } : null,
    );
  }, [copies, motor]);

  /** Updates the copies, unless the motor they belong to has gone since the flow started. */
  const follow = (started: number, update: (current: SettingsCopies) => SettingsCopies): void => {
    if (epoch.current !== started) return;
    setCopies((current) => current && update(current));
  };

  const edit = (key: SettingsKey, value: number): void => {
    setCopies((current) => current && { ...current, edited: { ...current.edited, [key]: value } });
  };

  /** Applies the edited values: as an activity of its own (ownActivity), or as part of a trial's. */
  const applyEdited = async (ownActivity: boolean): Promise<boolean> => {
    const current = copiesRef.current;
    if (current === null || hasInvalid(current.edited) || busyRef.current !== null) return false;
    const started = epoch.current;
    setBusy(TRY_BUSY_TEXT);
    logOperation(`設定を試す: ${changeSummary(current.applied, current.edited)}`);
    try {
      // The motor rounds what it takes; the form shows what it holds now.
      const apply = (): Promise<MotorSettings> => settingsApply(current.edited);
      const read = await (ownActivity ? withActivity(motorKey, 'settingsApply', apply) : apply());
      follow(started, (c) => ({ ...c, applied: read, edited: read }));
      return true;
    } catch (e) {
      reportError(e);
      return false;
    } finally {
      setBusy(null);
    }
  };

  const tryEdited = (): Promise<boolean> => applyEdited(true);

  const beforeRun = async (): Promise<boolean> => {
    const current = copiesRef.current;
    if (current === null) return false;
    return recordsDiffer(current.edited, current.applied) ? applyEdited(false) : true;
  };

  const revert = async (): Promise<void> => {
    const current = copiesRef.current;
    if (current === null || busyRef.current !== null) return;
    const started = epoch.current;
    follow(started, (c) => ({ ...c, edited: c.saved }));
    if (!recordsDiffer(current.applied, current.saved)) return;
    setBusy(REVERT_BUSY_TEXT);
    logOperation(`設定を元に戻す: ${changeSummary(current.applied, current.saved)}`);
    try {
      const read = await withActivity(motorKey, 'settingsApply', () => settingsApply(current.saved));
      follow(started, (c) => ({ ...c, applied: read }));
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(null);
    }
  };

  const fillInitial = (form: FormTab): void => {
    if (busyRef.current !== null) return;
    setCopies((current) => current && { ...current, edited: withInitialValues(current.edited, form) });
  };

  const save = async (): Promise<void> => {
    const before = copiesRef.current;
    if (before === null || hasInvalid(before.edited) || busyRef.current !== null) return;
    if (recordsDiffer(before.edited, before.applied) && !(await tryEdited())) return;
    const started = epoch.current;
    setBusy(SAVE_BUSY_TEXT);
    try {
      await withActivity(motorKey, 'settingsSave', async () => {
        try {
          await settingsSave();
        } catch (e) {
          reportError(e);
          return;
        }
        // The flash now holds what the motor works with, whether or not the reading below succeeds:
        // the form must not go on saying that nothing is saved.
        follow(started, (c) => ({ ...c, saved: c.applied }));
        info(SAVED_TITLE, SAVED_DETAIL);
        try {
          const read = await settingsRead();
          follow(started, () => ({ saved: read, applied: read, edited: read }));
        } catch (e) {
          reportError(e);
        }
      });
    } catch (e) {
      reportError(e);
    } finally {
      setBusy(null);
    }
  };

  return { copies, busy, edit, tryEdited, beforeRun, revert, fillInitial, save };
}
