// The back end's open connections as the header's motor list offers them, polled every two seconds.
//
// The connections this page closes leave the list the moment their motor is forgotten, not when the
// next poll says so: until then the list would offer the motor just closed as an open connection and
// not as what the user chose to open it (a port, a Bluetooth motor), and the header's choice would move
// on to another motor. Each is kept out, by id, of the answers of the polls that may have started
// before its disconnect settled (while it runs, of all of them): the first poll that starts after it
// settled shows it again if it is still open.

import { useCallback, useEffect, useRef, useState } from 'react';
import { connections as listConnections } from '../api';
import type { ConnectionInfo } from '../api/types';

export const CONNECTIONS_POLL_MS = 2000;

/** The previous list when the new one holds the same, so that polling re-renders only on change. */
export function unlessSame<T>(previous: T, next: T): T {
  return JSON.stringify(previous) === JSON.stringify(next) ? previous : next;
}

export interface OpenConnections {
  /** The back end's open connections, as last polled. */
  connections: ConnectionInfo[];
  refreshConnections(): void;
  /** The connection was opened by this page: polls show it from now on. */
  opened(id: string): void;
  /** The page is closing the connection: no poll shows it until its disconnect has settled. */
  closing(id: string): void;
  /** The disconnect of a connection this page closes has settled: the next poll tells how it is. */
  closed(id: string): void;
}

export function useOpenConnections(): OpenConnections {
  const [connections, setConnections] = useState<ConnectionInfo[]>([]);
  // Kept out of the polls' answers, by id: from the poll numbered here on it shows again (Infinity
  // while its disconnect runs).
  const keptOut = useRef(new Map<string, number>());
  const polls = useRef(0);
  // The newest poll whose answer was taken: an older one answering late shows an older list.
  const shownPoll = useRef(0);

  const refreshConnections = useCallback((): void => {
    const asked = ++polls.current;
    listConnections().then(
      (list) => {
        if (asked < shownPoll.current) return;
        shownPoll.current = asked;
        for (const [id, from] of keptOut.current) if (asked >= from) keptOut.current.delete(id);
        const open = list.filter((c) => !keptOut.current.has(c.id));
        setConnections((previous) => unlessSame(previous, open));
      },
      () => {
        // Polled again shortly; a missed answer changes nothing the user relies on.
      },
    );
  }, []);

  useEffect(() => {
    refreshConnections();
    const timer = setInterval(refreshConnections, CONNECTIONS_POLL_MS);
    return () => clearInterval(timer);
  }, [refreshConnections]);

  const opened = useCallback(
    (id: string): void => {
      keptOut.current.delete(id);
      refreshConnections();
    },
    [refreshConnections],
  );

  const closing = useCallback((id: string): void => {
    keptOut.current.set(id, Infinity);
    setConnections((list) => list.filter((c) => c.id !== id));
  }, []);

  const closed = useCallback(
    (id: string): void => {
      keptOut.current.set(id, polls.current + 1);
      refreshConnections();
    },
    [refreshConnections],
  );

  return { connections, refreshConnections, opened, closing, closed };
}
