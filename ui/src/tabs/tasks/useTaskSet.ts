// The task set the editor holds: its cards, its name and slot, and how it stands against the motor
// (changed since it was last written or read back, and to which motor that was). The list is written
// to (or read from) one motor: the unwritten mark, the explanation of what 再生 plays and the automatic
// start's note compare it with the motor connected now, so that after a switch to another motor the
// list shows as not written to this one, without speaking of changes the user never made. It also
// loads the first-run guide's example when asked, and takes back the set a page before this one left
// unsaved. What the close guard guards is kept for the page that may come after this one
// (useUnsavedGuard).

import { useEffect, useRef, useState } from 'react';
import type { Frame } from '../../app/frame';
import { setCloseReason } from '../../shared/closeGuard';
import type { MotorKey } from '../../shared/motorIdentity';
import { keepUnsavedSet, takeUnsavedSet } from '../../shared/pageSession';
import type { CardList } from './cardList';
import { sampleSteps } from './catalogue';
import {
  CLOSE_REASON_KEY,
  CLOSE_REASON_TEXT,
  UNSAVED_SET_BACK_DETAIL,
  UNSAVED_SET_LOST_DETAIL,
  UNSAVED_SET_LOST_TITLE,
  holdsUnsavedEdits,
  unsavedSetBackTitle,
  unwrittenOf,
  type Unwritten,
} from './editorRules';
import { useTaskCards, type TaskCards } from './useTaskCards';

export interface TaskSet {
  cards: TaskCards;
  slot: number;
  setSlot(slot: number): void;
  name: string;
  /** The name as the user types it: a change of the set. */
  rename(name: string): void;
  /** Changed since it was last written, read back (or never saved, once opened from a file). */
  dirty: boolean;
  /** How it differs from what the connected motor holds. */
  unwritten: Unwritten;
  /** The list was written to, or read back from, this motor: it is what the motor holds. */
  heldBy(motor: MotorKey | null): void;
  /** The list came from a file with this name: not in any motor. */
  fromFile(name: string): void;
  /** The name as it is now, also in a callback that outlived its render. */
  currentName(): string;
}

export function useTaskSet(frame: Pick<Frame, 'connected' | 'motorKey' | 'motorState' | 'exampleRequests'>, tell: Pick<Frame, 'info' | 'warn'>): TaskSet {
  const { connected, motorKey, motorState, exampleRequests } = frame;
  const [slot, setSlot] = useState(0);
  const [name, setName] = useState('');
  const [dirty, setDirty] = useState(false);
  // The motor the list was last written to or read back from, unchanged since.
  const [cleanOn, setCleanOn] = useState<MotorKey | null>(null);
  const latestName = useRef(name);
  latestName.current = name;
  const cards = useTaskCards(motorState, () => setDirty(true));
  const told = useRef(tell);
  told.current = tell;

  // ---- The example set ------------------------------------------------------------------------------

  const handledSample = useRef(0);
  const { load } = cards;
  useEffect(() => {
    if (exampleRequests <= handledSample.current) return;
    handledSample.current = exampleRequests;
    load(sampleSteps());
  }, [exampleRequests, load]);

  // ---- The set a page before this one left unsaved --------------------------------------------------

  // The window shows the page again when the page's process ends; the set the user was editing then,
  // kept outside that process, comes back with its name and its unsaved mark. Taken before the set of
  // this page is kept (useUnsavedGuard), which would otherwise forget it.
  useEffect(() => {
    const kept = takeUnsavedSet();
    if (kept === null) return;
    if (kept === 'lost') {
      told.current.warn(UNSAVED_SET_LOST_TITLE, UNSAVED_SET_LOST_DETAIL);
      return;
    }
    load(kept.steps);
    setName(kept.name);
    setSlot(kept.slot);
    setDirty(true);
    told.current.info(unsavedSetBackTitle(kept.name), UNSAVED_SET_BACK_DETAIL);
    // Once, when the tab first mounts.
  }, [load]);

  return {
    cards,
    slot,
    setSlot,
    name,
    rename: (typed) => {
      setName(typed);
      setDirty(true);
    },
    dirty,
    unwritten: unwrittenOf(dirty, connected, cleanOn !== null && cleanOn === motorKey),
    heldBy: (motor) => {
      setDirty(false);
      setCleanOn(motor);
    },
    fromFile: (base) => {
      setName(base);
      setDirty(true);
    },
    currentName: () => latestName.current,
  };
}

/**
 * The close guard's reason while the set holds changes kept neither in a motor nor in a file (the
 * list last saved to or opened from a CSV file, savedList), and the set kept for a page after this one.
 */
export function useUnsavedGuard(set: TaskSet, savedList: CardList | null): void {
  const list = set.cards.state.cards;
  const unsaved = holdsUnsavedEdits(set.dirty, set.cards.facts.n, list, savedList);
  useEffect(() => {
    setCloseReason(CLOSE_REASON_KEY, unsaved ? CLOSE_REASON_TEXT : null);
  }, [unsaved]);
  useEffect(() => () => setCloseReason(CLOSE_REASON_KEY, null), []);
  const { name, slot } = set;
  useEffect(() => {
    keepUnsavedSet(unsaved ? { name, slot, steps: list.map((c) => c.step) } : null);
  }, [unsaved, name, slot, list]);
}
