// The task-set writes under way, by the connection they write on. While a motor records a task set it
// stores every frame it hears, so the back end holds back every other frame to that motor until the
// write ends, and lets them go then, whether or not the write worked: a motion pressed meanwhile would
// start the motor seconds later, after a failure the user has already been told of. The screens that
// move the motor therefore offer no motion while a write runs on it, and say why; a stop stays at
// hand (it ends the write).

import { useSyncExternalStore } from 'react';

/** Why a motion is not offered while a write runs. */
export const WRITE_WAIT_TEXT =
  'タスクセットを書き込み中です。書き込みが終わるまで動かせません（「停止」は使えます。書き込みは途中でやめます）';
export const WRITE_WAIT_TITLE = 'タスクセットを書き込み中のため、送りませんでした';
export const WRITE_WAIT_DETAIL = '書き込みが終わってから、もう一度押してください。';

const writing = new Map<string, number>();
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of [...listeners]) listener();
}

/** A write begins on the connection; the function returned says it has ended, however it ended. */
export function taskSetWriteBegins(motorId: string): () => void {
  writing.set(motorId, (writing.get(motorId) ?? 0) + 1);
  changed();
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    const left = (writing.get(motorId) ?? 1) - 1;
    if (left > 0) writing.set(motorId, left);
    else writing.delete(motorId);
    changed();
  };
}

/** Whether a task set is being written on the connection. */
export function writingTaskSet(motorId: string | null): boolean {
  return motorId !== null && writing.has(motorId);
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** writingTaskSet(motorId) as a component's state. */
export function useTaskSetWriting(motorId: string | null): boolean {
  return useSyncExternalStore(subscribe, () => writingTaskSet(motorId));
}
