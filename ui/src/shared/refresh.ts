// The refresh bus: commands that change the motor's configuration behind a panel's back (a reboot,
// a reset, a radio change ...) bump it, and the panels that show that configuration reload. Each of
// those commands restarts the motor, or puts the connection's settings back after the motor
// restarted by itself; while one runs, what the motor reports is not the connection's state (a
// motor on USB comes back with its own interface setting until the connection's is written back),
// so the bus also tells whether one is under way.

import { useEffect, useState, useSyncExternalStore } from 'react';

type RefreshListener = () => void;
const listeners = new Set<RefreshListener>();

/** Calls every refresh listener. */
export function bumpRefresh(): void {
  for (const listener of [...listeners]) {
    if (!listeners.has(listener)) continue;
    try {
      listener();
    } catch (e) {
      console.error('refresh', e);
    }
  }
}

/** Calls listener at every bump until the returned function is called. */
export function onRefresh(listener: RefreshListener): () => void {
  const entry: RefreshListener = () => listener();
  listeners.add(entry);
  return () => {
    listeners.delete(entry);
  };
}

// ---- Restarts under way --------------------------------------------------------------------------

let restarts = 0;
const restartListeners = new Set<() => void>();

function restartsChanged(by: number): void {
  restarts += by;
  for (const listener of [...restartListeners]) listener();
}

/** Whether a command that restarts the motor (or follows its restart) is under way. */
export function motorRestarting(): boolean {
  return restarts > 0;
}

/** Calls listener whenever motorRestarting() may have changed, until the returned function is called. */
export function onRestartingChange(listener: () => void): () => void {
  restartListeners.add(listener);
  return () => {
    restartListeners.delete(listener);
  };
}

/** motorRestarting() as a component's state. */
export function useMotorRestarting(): boolean {
  return useSyncExternalStore(onRestartingChange, motorRestarting);
}

/**
 * The same outcome as the command's promise, counted as a restart under way until it settles, with
 * a bump once it has settled either way: a command that fails half-way may already have changed the
 * motor, so the panels reload on failure too.
 */
export function withRefresh<T>(command: Promise<T>): Promise<T> {
  restartsChanged(1);
  return command.finally(() => {
    restartsChanged(-1);
    bumpRefresh();
  });
}

/**
 * A counter that starts at 0 when the component mounts and goes up by one at every bump while it is
 * mounted; panels list it among the triggers of their loading effect.
 */
export function useRefreshCount(): number {
  const [count, setCount] = useState(0);
  useEffect(() => onRefresh(() => setCount((n) => n + 1)), []);
  return count;
}
