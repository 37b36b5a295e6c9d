// The refresh bus: commands that change the motor's configuration behind a panel's back (a reboot,
// a reset, a radio change ...) bump it, and the panels that show that configuration reload.

import { useEffect, useState } from 'react';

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

/**
 * The same outcome as the command's promise, with a bump once it has settled either way: a command
 * that fails half-way may already have changed the motor, so the panels reload on failure too.
 */
export function withRefresh<T>(command: Promise<T>): Promise<T> {
  return command.finally(bumpRefresh);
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
