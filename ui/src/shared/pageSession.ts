// What a page keeps for the page that may come after it in the same window: that a page was shown,
// the operations running on the motor, the task editor's set with changes saved nowhere, and the
// settings tab's values neither applied to the motor nor saved in it. The window shows the page again
// when the page's process ends (killed, crashed, out of memory) while the program goes on; the page
// shown again finds here what the one before was doing, reports what the back end stopped and gives
// the set back.
//
// Kept in the window's session storage: the web view holds it outside the page's process, so the end
// of that process does not reach it (tests/window/test_page_process.py checks it), and it goes with
// the window, so that a later start of the program finds nothing of an earlier one. A set the storage
// refuses (full) is marked lost instead, so that the page after can say so; a window without session
// storage keeps nothing, and its page after knows of nothing.

import type { FirmwareProgress, MotorSettings, Step } from '../api/types';

/**
 * An operation on the motor that a page's end leaves stopped (or, for a firmware update, going on,
 * where it stood when the page last showed it).
 */
export type Running =
  | { kind: 'play'; slot: number }
  | { kind: 'test' }
  | { kind: 'write'; slot: number }
  | { kind: 'trial' }
  | { kind: 'firmware'; progress?: FirmwareProgress };

/** The task editor's set as the user left it. */
export interface UnsavedSet {
  name: string;
  slot: number;
  steps: Step[];
}

/**
 * The settings tab's values that the motor does not hold as they are shown: edited and not applied, or
 * applied and not saved. They are the motor's: its connection id and name say which.
 */
export interface UnappliedSettings {
  motor: string;
  name: string;
  /** What the motor's flash holds, as the tab knew it. */
  saved: MotorSettings;
  /** What the form showed. */
  edited: MotorSettings;
}

const RUNNING_KEY = 'pelmora.running';
const UNSAVED_KEY = 'pelmora.unsavedSet';
const SETTINGS_KEY = 'pelmora.unappliedSettings';
/** Written in place of the set when the set itself could not be kept. */
const LOST = 'lost';

function storage(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

function read<T>(key: string): T | null {
  try {
    const text = storage()?.getItem(key);
    return text == null ? null : (JSON.parse(text) as T);
  } catch {
    return null;
  }
}

/** Writes the value; false when the storage refused it. */
function write(key: string, value: unknown): boolean {
  try {
    const store = storage();
    if (!store) return false;
    store.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

function remove(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // Nothing was kept, or nothing can be: either way nothing is found later.
  }
}

const PAGE_KEY = 'pelmora.page';
let again: boolean | null = null;

/**
 * Whether the window showed a page before this one: its process ended, and the window shows the page
 * again. The first call of each page answers, and leaves the mark the page after finds.
 */
export function shownAgain(): boolean {
  if (again === null) {
    again = read(PAGE_KEY) !== null;
    write(PAGE_KEY, true);
  }
  return again;
}

type Entry = Running & { id: string };

function entries(): Entry[] {
  const list = read<Entry[]>(RUNNING_KEY);
  return Array.isArray(list) ? list : [];
}

let counter = 0;

/** Records that the operation runs; the function returned says it is over. */
export function markRunning(running: Running): () => void {
  const id = `${Date.now()}-${++counter}`;
  write(RUNNING_KEY, [...entries(), { ...running, id }]);
  return () => {
    const rest = entries().filter((e) => e.id !== id);
    if (rest.length > 0) write(RUNNING_KEY, rest);
    else remove(RUNNING_KEY);
  };
}

// What was on record when this page started: the page before it left it.
let before: Entry[] | null = null;

function recordedBefore(): Entry[] {
  before ??= entries();
  return before;
}

/**
 * What the page before this one was running when it ended, as it was on record when this page
 * started. It stays on record until this page has said so (forgetRunningBefore): a page that ends
 * again before it has leaves it to the next.
 */
export function runningBefore(): Running[] {
  return recordedBefore().map(({ id: _id, ...running }) => running as Running);
}

/** Takes what the page before left on record off it, those of the kinds given only. */
export function forgetRunningBefore(kinds: readonly Running['kind'][]): void {
  const gone = new Set(recordedBefore().flatMap((e) => (kinds.includes(e.kind) ? [e.id] : [])));
  const rest = entries().filter((e) => !gone.has(e.id));
  if (rest.length > 0) write(RUNNING_KEY, rest);
  else remove(RUNNING_KEY);
}

/** Keeps the value under the key, or forgets it (null); a value that does not fit leaves the note. */
function keepOrNote(key: string, value: unknown, lostNote: unknown): void {
  if (value === null) {
    remove(key);
    return;
  }
  if (!write(key, value)) {
    // A smaller note may still fit where the value did not.
    remove(key);
    write(key, lostNote);
  }
}

/** Keeps the set, or forgets it (null: nothing unsaved any more). */
export function keepUnsavedSet(set: UnsavedSet | null): void {
  keepOrNote(UNSAVED_KEY, set, LOST);
}

let setTaken = false;

/**
 * The set the page before left unsaved: the set, "lost" when it could not be kept, or null. Taken out
 * of the storage at the first call; later calls of the same page give null.
 */
export function takeUnsavedSet(): UnsavedSet | 'lost' | null {
  if (setTaken) return null;
  setTaken = true;
  const kept = read<unknown>(UNSAVED_KEY);
  remove(UNSAVED_KEY);
  if (kept === null) return null;
  if (
    typeof kept === 'object' &&
    'steps' in kept &&
    Array.isArray(kept.steps) &&
    'name' in kept &&
    typeof kept.name === 'string'
  ) {
    const slot = 'slot' in kept && typeof kept.slot === 'number' ? kept.slot : 0;
    return { name: kept.name, slot, steps: kept.steps as Step[] };
  }
  return 'lost';
}

/** Keeps the settings tab's values, or forgets them (null: the motor holds what the tab shows). */
export function keepUnappliedSettings(kept: UnappliedSettings | null): void {
  keepOrNote(SETTINGS_KEY, kept, kept && { motor: kept.motor, name: kept.name, lost: true });
}

/**
 * The values the page before left, as they are on record: the values, {motor, name, lost} when they
 * could not be kept, or null. They stay on record until taken or forgotten.
 */
export function unappliedSettingsBefore(): UnappliedSettings | { motor: string; name: string; lost: true } | null {
  const kept = read<unknown>(SETTINGS_KEY);
  if (kept === null || typeof kept !== 'object') return null;
  if (!('motor' in kept) || typeof kept.motor !== 'string' || !('name' in kept) || typeof kept.name !== 'string') {
    return null;
  }
  if ('saved' in kept && 'edited' in kept && typeof kept.saved === 'object' && typeof kept.edited === 'object') {
    return kept as UnappliedSettings;
  }
  return { motor: kept.motor, name: kept.name, lost: true };
}
