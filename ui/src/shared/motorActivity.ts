// What each motor is doing now for the user: one activity per motor, known to the whole page. A screen
// that drives or writes a motor (a trial run, a play, a test, a task-set write or read-back, an erase,
// a reset, a motor-part change, a reboot, an LED colour and so name change, a settings save, ...)
// begins its activity on that motor first, and ends it when it is over. While a motor has one, every
// screen offers nothing that would move or write that motor, and says why (reasonOf); every stop and
// Esc stay offered, since a stop is what the user has to end the activity with. A second activity on a
// motor that has one is refused, whichever tab asks.
//
// A motion an activity started and promised to end itself after a while (the settings tab's trial)
// owes its motor a stop: closing or switching away from the motor first stops it (stopOwedMotion),
// while it is still connected, since nothing would end the motion any more. A lost link ends every
// activity of its motor with nothing sent (motorGone).
//
// The activities that move the motor (a trial, a play, a test) end the moment their motor is given any
// action from elsewhere: a stop from anywhere in the page (Esc, a stop button, the status strip). The
// user has taken the motor over then: such an activity sends nothing more, not even a stop it had
// timed, since its timed end acts only while it is still its motor's activity (holds). A write keeps
// going until its command answers: the back end ends the recording at the stop and answers then.

import { useSyncExternalStore } from 'react';
import { currentMotorId, motor, onMotorActions } from '../api';
import type { Action } from '../api/types';
import type { MotorKey } from './motorIdentity';
import { markRunning, type Running } from './pageSession';

export type ActivityKind =
  | 'trial'
  | 'play'
  | 'test'
  | 'write'
  | 'readBack'
  | 'erase'
  | 'automation'
  | 'digitalInput'
  | 'reboot'
  | 'colour'
  | 'settingsReset'
  | 'factoryReset'
  | 'modelChange'
  | 'settingsApply'
  | 'settingsSave'
  | 'radio'
  | 'safety'
  | 'interface'
  | 'originSave';

/** What the motor is doing, as a tooltip begins to say why a control waits. */
const DOING: Record<ActivityKind, string> = {
  trial: '試し運転の最中です',
  play: 'タスクセットを再生中です',
  test: 'テスト実行中です',
  write: 'タスクセットを書き込み中です',
  readBack: 'タスクセットを本体から読み込み中です',
  erase: 'タスクセットを消去中です',
  automation: '自動実行を設定しています（保存して再起動）',
  digitalInput: 'デジタル入力を有効にしています（保存して再起動）',
  reboot: 'モーターを再起動中です',
  colour: 'LED の色を変更しています（保存して再起動）',
  settingsReset: '全設定をリセットしています',
  factoryReset: '工場出荷状態に戻しています',
  modelChange: 'モーター部を変更しています',
  settingsApply: '設定をモーターに反映しています',
  settingsSave: '設定を本体に保存しています',
  radio: '無線の設定を変えています（保存して再起動）',
  safety: 'Bluetooth が切れたときの動作を保存しています',
  interface: '通信の設定を変えています',
  originSave: '原点を本体に保存しています',
};

/** What a stop does to the activity, said after "「停止」は使えます". */
const STOP_DOES: Partial<Record<ActivityKind, string>> = {
  trial: '試し運転は止まります',
  play: 'タスクセットは止まります',
  test: 'テスト実行は止まります',
  write: '書き込みは途中でやめます',
};

/** The activities that move the motor: any action given to it from elsewhere ends them. */
const MOVES: ReadonlySet<ActivityKind> = new Set(['trial', 'play', 'test']);

/** Why a control that would move or write a motor waits while the motor has this activity. */
export function reasonOf(kind: ActivityKind): string {
  const stop = STOP_DOES[kind];
  return `${DOING[kind]}。終わるまで使えません（「停止」は使えます${stop ? `。${stop}` : ''}）`;
}

export interface Activity {
  readonly kind: ActivityKind;
  readonly motor: MotorKey;
  /** Aborted once this is no longer its motor's activity: it ended, a stop ended it, or its motor went. */
  readonly over: AbortSignal;
  /** Whether this is still its motor's activity. */
  holds(): boolean;
  /** Sends the activity's own actions to its motor: not taken for anyone else's. */
  send(...actions: Action[]): Promise<null>;
  /** Its timed motion went out: from now on its motor owes a stop, until the activity ends. */
  owesStop(command: Promise<unknown>): void;
  /** Over by itself: the motor is free for what the user does next. */
  end(): void;
}

interface Entry {
  activity: Activity;
  /** The command layer's connection the activity began on: the actions given there are its motor's. */
  link: string | null;
  over: AbortController;
  motion: Promise<unknown> | null;
  unrecord: () => void;
}

const current = new Map<MotorKey, Entry>();
const listeners = new Set<() => void>();
// True while an activity sends its own actions.
let ownActions = false;

function changed(): void {
  for (const listener of [...listeners]) listener();
}

function finish(entry: Entry): void {
  if (current.get(entry.activity.motor) !== entry) return;
  current.delete(entry.activity.motor);
  entry.unrecord();
  entry.over.abort();
  changed();
}

// A stop or a motion given to a motor from anywhere takes it over from an activity that moves it.
onMotorActions((given) => {
  if (ownActions) return;
  for (const entry of [...current.values()]) {
    if (entry.link === given.motorId && MOVES.has(entry.activity.kind)) finish(entry);
  }
});

/**
 * Begins an activity on the motor; null when the motor is doing something else already (nothing is
 * begun then). With `record`, the activity is kept on record for a page after this one
 * (shared/pageSession.ts) until it ends.
 */
export function beginActivity(motorKey: MotorKey, kind: ActivityKind, record?: Running): Activity | null {
  if (current.has(motorKey)) return null;
  const entry: Entry = {
    link: currentMotorId(),
    over: new AbortController(),
    motion: null,
    unrecord: record ? markRunning(record) : () => {},
    activity: {
      kind,
      motor: motorKey,
      get over() {
        return entry.over.signal;
      },
      holds: () => current.get(motorKey) === entry,
      send: (...actions) => {
        ownActions = true;
        try {
          return motor(...actions);
        } finally {
          ownActions = false;
        }
      },
      owesStop: (command) => {
        entry.motion = command;
      },
      end: () => finish(entry),
    },
  };
  current.set(motorKey, entry);
  changed();
  return entry.activity;
}

/**
 * Runs body as the motor's activity of this kind, and ends the activity when body settles. When the
 * motor is doing something else already, nothing runs: it rejects with the reason (a text, as the
 * back end's refusals are). Without a motor (none connected) body runs alone: its command refuses.
 */
export async function withActivity<T>(
  motorKey: MotorKey | null,
  kind: ActivityKind,
  body: (activity: Activity | null) => Promise<T>,
  record?: Running,
): Promise<T> {
  if (motorKey === null) return body(null);
  const activity = beginActivity(motorKey, kind, record);
  if (activity === null) throw reasonOf(activityOf(motorKey)?.kind ?? kind);
  try {
    return await body(activity);
  } finally {
    activity.end();
  }
}

/** The motor's activity now, or null. */
export function activityOf(motorKey: MotorKey | null): Activity | null {
  return motorKey === null ? null : (current.get(motorKey)?.activity ?? null);
}

/**
 * Ends the motor's activity before the page leaves the motor (a disconnect, another motor taken over),
 * and stops the motor when the activity's timed motion still owed a stop, once that motion command
 * was answered, so that the stop cannot overtake it. Resolves with whether a stop was sent; rejects
 * with the stop's failure. The stop goes to the current motor, which the one left still is.
 */
export async function stopOwedMotion(motorKey: MotorKey | null): Promise<boolean> {
  const entry = motorKey === null ? undefined : current.get(motorKey);
  if (!entry) return false;
  const motion = entry.motion;
  if (motion === null) {
    // Only a timed motion is the page's to end; anything else goes on without the page.
    if (MOVES.has(entry.activity.kind)) finish(entry);
    return false;
  }
  finish(entry);
  await Promise.allSettled([motion]);
  await motor({ type: 'stop' });
  return true;
}

/** The motor's link is lost: its activity ends, and nothing is sent. */
export function motorGone(motorKey: MotorKey | null): void {
  const entry = motorKey === null ? undefined : current.get(motorKey);
  if (entry) finish(entry);
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** The motor's activity as a component's state: its kind, or null while it has none. */
export function useActivity(motorKey: MotorKey | null): ActivityKind | null {
  return useSyncExternalStore(subscribe, () => activityOf(motorKey)?.kind ?? null);
}

/** Why what would move or write the motor waits now (reasonOf its activity), or null while it is free. */
export function useWaits(motorKey: MotorKey | null): string | null {
  const doing = useActivity(motorKey);
  return doing === null ? null : reasonOf(doing);
}
