// How the settings tab's panels load what they show: when a motor becomes connected and at every
// bump of the refresh bus while it stays connected. Only the first load after connecting reports its
// failure (a later reload that fails leaves the values as they were); a disconnect clears the
// values, and an answer that arrives after the connection changed is dropped.

import { useCallback, useEffect, useRef } from 'react';
import { useRefreshCount } from '../../shared/refresh';

/**
 * Loads with read while connected and hands the result to take (null on disconnect). Returns a
 * function that loads again at once, reporting nothing.
 */
export function useMotorLoad<T>(
  connected: boolean,
  read: () => Promise<T>,
  take: (value: T | null) => void,
  reportError: (err: unknown) => void,
): () => Promise<void> {
  const refreshCount = useRefreshCount();
  // Counts connections and disconnections: a load answers only the connection it was started for.
  const session = useRef(0);
  const firstLoad = useRef(false);
  const latest = useRef({ read, take, reportError });
  useEffect(() => {
    latest.current = { read, take, reportError };
  });

  const load = useCallback(async (): Promise<void> => {
    const started = session.current;
    const report = firstLoad.current;
    firstLoad.current = false;
    try {
      const value = await latest.current.read();
      if (session.current === started) latest.current.take(value);
    } catch (e) {
      if (report && session.current === started) latest.current.reportError(e);
    }
  }, []);

  useEffect(() => {
    session.current++;
    firstLoad.current = connected;
    if (!connected) latest.current.take(null);
  }, [connected]);

  useEffect(() => {
    if (connected) void load();
  }, [connected, refreshCount, load]);

  return load;
}
