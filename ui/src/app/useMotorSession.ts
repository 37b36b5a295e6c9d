// The frame's motor session: the current motor, opening and closing it, and the polling that follows
// it (the back end's open connections always, the motor's state while one is connected, except while
// a command restarts the motor: what it reports then is not the connection's state, so none is
// shown). It also answers the motor's own error reports, which arrive both with a connect result and
// as events, and keeps the time at which a screen announced that its own command will end the link.
//
// The frame's current motor follows the command layer's (api/connection.ts): both are set by a
// connect or use result and forgotten when a disconnect settles, so that the header never shows a
// motor whose events are no longer passed on. Closing a motor first stops a timed run a screen
// still owes a stop on it (shared/timedRuns.ts).

import { useCallback, useEffect, useRef, useState } from 'react';
import {
  connect,
  connectBle,
  connections as listConnections,
  currentMotorId,
  disconnect,
  readState,
  resumeAfterReboot,
  switchMotor,
} from '../api';
import type { ConnectedMotor, ConnectionInfo, MotorState } from '../api/types';
import type { SampleBuffer } from '../shared/charts/samples';
import { OLD_FIRMWARE_DETAIL, isOldFirmware, oldFirmwareTitle } from '../shared/firmware';
import { motorRenamed } from '../shared/motorIdentity';
import { logOperation } from '../shared/operationLog';
import { failureText, isExpectedDisconnect, stopFailure, type AckErrorLike } from '../shared/reports/reports';
import type { Reporter } from '../shared/reports/useReports';
import { useMotorRestarting } from '../shared/refresh';
import { stopTimedRuns } from '../shared/timedRuns';
import { BLE_PREFIX, CONN_PREFIX, failureNamedAs, motorWhere } from './motorChoice';
import { STOP_TEXT } from './useFrameServices';

export const CONNECTIONS_POLL_MS = 2000;
export const STATE_POLL_MS = 1000;
/** How long after a change the state is read again, so that it shows the change. */
export const STATE_REFRESH_DELAY_MS = 150;
/** This many failed state reads in a row mark the status strip as out of date. */
export const STALE_AFTER_FAILURES = 3;

export interface MotorSession {
  /** The current motor, or null while none is connected. */
  motor: ConnectedMotor | null;
  motorId: string | null;
  connected: boolean;
  /** The motor's last state read, or null until the first read of this motor answers. */
  motorState: MotorState | null;
  /** The state could not be read STALE_AFTER_FAILURES times in a row. */
  stale: boolean;
  /** The back end's open connections, as last polled. */
  connections: ConnectionInfo[];
  /** A connect or disconnect started by the user is under way. */
  busy: boolean;
  /** Reads the current motor's state once. */
  refreshState(): void;
  /**
   * Reads the state once, a little later, when the motor has taken a change; the answers of reads
   * already under way are dropped, since they may predate the change. Resolves once a read that
   * started after this call has come back (or failed), or the motor is gone: from then on the state
   * shows the change.
   */
  refreshStateSoon(): Promise<void>;
  refreshConnections(): void;
  /**
   * Opens an entry of the motor list: a port, "ble:" + device id, or "conn:" + the id of an open
   * connection, which is only taken over. onOpening runs right before a port or Bluetooth motor is
   * opened (not for a take-over). Failures go to the error reporter, a Bluetooth motor named there
   * by `name`, as the list named it, when given.
   */
  open(target: string, onOpening?: () => void, name?: string): Promise<void>;
  /** Closes the current motor as the user asked; a failure goes to the error reporter. */
  close(): Promise<void>;
  /** Forgets the current motor at once and closes it in the back end, ignoring a failure. */
  drop(): void;
  /** Records that a screen's own command is about to end the link (a reboot over Bluetooth). */
  expectDisconnect(): void;
  /** Whether a lost link now was announced (and forgets the announcement once it is used). */
  takeExpectedDisconnect(): boolean;
  /** Reports an error the motor sent; after an automatic restart, puts the connection's settings back. */
  handleAck(ack: AckErrorLike): void;
  /**
   * Takes the name (and the colour it carries) that a motor this page connected reports now: the
   * current motor's, or the motor of the connection id given, which may have gone meanwhile (a
   * Bluetooth motor's restart ends its link).
   */
  rename(name: string, color: string | null, id?: string): void;
  /** The names that motors this page connected took since (connection id to name). */
  renamed: ReadonlyMap<string, string>;
}

/** The previous list when the new one holds the same, so that polling re-renders only on change. */
export function unlessSame<T>(previous: T, next: T): T {
  return JSON.stringify(previous) === JSON.stringify(next) ? previous : next;
}

export function useMotorSession(r: Reporter, buffer: SampleBuffer): MotorSession {
  const [connections, setConnections] = useState<ConnectionInfo[]>([]);
  const [motor, setMotor] = useState<ConnectedMotor | null>(null);
  const [motorState, setMotorState] = useState<MotorState | null>(null);
  const [stateFailures, setStateFailures] = useState(0);
  const [busy, setBusy] = useState(false);
  const [renamed, setRenamed] = useState<ReadonlyMap<string, string>>(new Map());
  // The name each motor this page connected has now, by connection id: what a rename renames.
  const names = useRef(new Map<string, string>());
  // A second press that lands before the re-render has disabled the button must not start twice.
  const busyRef = useRef(false);
  // When a screen last announced that its own command will end the Bluetooth link (0: none).
  const expectedDisconnectAt = useRef(0);

  const connected = motor !== null;
  const motorId = motor?.id ?? null;
  // While the motor restarts its state is not the connection's: none is shown, none is read.
  const restarting = useMotorRestarting();

  // What callbacks that outlive a render (events, timers) read when they run.
  const live = useRef({ motorId, restarting });
  useEffect(() => {
    live.current = { motorId, restarting };
  });

  // ---- The motor state ---------------------------------------------------------------------------

  // Counts the changes the page made to the motor (each one asks for a read soon after). A read is
  // stamped with the count at its start; its answer is taken only while no change has been made
  // since, so a state that may predate a change never replaces one that shows it.
  const changes = useRef(0);
  // Those waiting for the state after their change: each is settled by the first read that started
  // at or after its change number and came back (or failed), or when the motor goes.
  const afterChange = useRef<{ change: number; settle: () => void }[]>([]);

  const settleChangesUpTo = useCallback((change: number): void => {
    const due = afterChange.current.filter((w) => w.change <= change);
    if (due.length === 0) return;
    afterChange.current = afterChange.current.filter((w) => w.change > change);
    for (const w of due) w.settle();
  }, []);

  // Goes up when a restart begins and when it ends: a read that overlapped either is of no use.
  const restartMark = useRef(0);

  const refreshState = useCallback((): void => {
    const id = live.current.motorId;
    if (id === null) {
      settleChangesUpTo(Infinity);
      return;
    }
    // Read again when the restart is over.
    if (live.current.restarting) return;
    const changesBefore = changes.current;
    const restartBefore = restartMark.current;
    // An answer that arrives after the motor changed belongs to the previous one. A read that was
    // under way when the page changed the motor may show it as it was before: were it taken, an
    // applied interface switch would flick back until the read that follows the change.
    readState().then(
      (state) => {
        if (live.current.motorId !== id || restartMark.current !== restartBefore) return;
        if (changes.current !== changesBefore) return;
        setMotorState(state);
        setStateFailures(0);
        settleChangesUpTo(changesBefore);
      },
      () => {
        if (live.current.motorId !== id || restartMark.current !== restartBefore) return;
        setStateFailures((n) => n + 1);
        // Nothing newer will be known for now; whoever waits shows what is known.
        settleChangesUpTo(changesBefore);
      },
    );
  }, [settleChangesUpTo]);

  const refreshStateSoon = useCallback((): Promise<void> => {
    const change = ++changes.current;
    const shown = new Promise<void>((settle) => afterChange.current.push({ change, settle }));
    setTimeout(refreshState, STATE_REFRESH_DELAY_MS);
    return shown;
  }, [refreshState]);

  // A restart forgets the state; once it is over the state is read at once.
  useEffect(() => {
    restartMark.current++;
    setMotorState(null);
    setStateFailures(0);
    if (!restarting) refreshState();
  }, [restarting, refreshState]);

  useEffect(() => {
    setMotorState(null);
    setStateFailures(0);
    if (motorId === null) return;
    refreshState();
    const timer = setInterval(refreshState, STATE_POLL_MS);
    return () => {
      clearInterval(timer);
      // The motor's states end here; nobody waits for one of them any longer.
      settleChangesUpTo(Infinity);
    };
  }, [motorId, refreshState, settleChangesUpTo]);

  // ---- Open connections --------------------------------------------------------------------------

  // The connections this page closes leave the list the moment their motor is forgotten, not when
  // the next poll says so: until then the list would offer the motor just closed as an open
  // connection and not as what the user chose to open it (a port, a Bluetooth motor), and the
  // header's choice would move on to another motor. Each is kept out, by id, of the answers of the
  // polls that may have started before its disconnect settled (Infinity while it runs): the poll
  // numbered `from` or later shows it again if it is still open.
  const closing = useRef(new Map<string, number>());
  const polls = useRef(0);
  // The newest poll whose answer was taken: an older one answering late shows an older list.
  const shownPoll = useRef(0);

  const refreshConnections = useCallback((): void => {
    const asked = ++polls.current;
    listConnections().then(
      (list) => {
        if (asked < shownPoll.current) return;
        shownPoll.current = asked;
        for (const [id, from] of closing.current) if (asked >= from) closing.current.delete(id);
        const open = list.filter((c) => !closing.current.has(c.id));
        setConnections((previous) => unlessSame(previous, open));
      },
      () => {
        // Polled again shortly; a missed answer changes nothing the user relies on.
      },
    );
  }, []);

  /** The disconnect of a connection this page closes has settled: the next poll tells how it is. */
  const closed = useCallback(
    (id: string): void => {
      closing.current.set(id, polls.current + 1);
      refreshConnections();
    },
    [refreshConnections],
  );

  useEffect(() => {
    refreshConnections();
    const timer = setInterval(refreshConnections, CONNECTIONS_POLL_MS);
    return () => clearInterval(timer);
  }, [refreshConnections]);

  /**
   * Forgets the current motor, but only while it is still the one that was closed: a connect that
   * finished while a slow (Bluetooth) disconnect was under way has made another motor current, and
   * forgetting that one would silently drop all of its events.
   */
  const forgetMotor = useCallback((id: string): void => {
    closing.current.set(id, Infinity);
    setConnections((list) => list.filter((c) => c.id !== id));
    setMotor((m) => (m !== null && m.id === id ? null : m));
  }, []);

  // ---- The motor's own error reports ---------------------------------------------------------------

  const handleAck = useCallback(
    (ack: AckErrorLike): void => {
      if (!r.reportAckError(ack)) return;
      // The motor restarted by itself: put the connection's settings back. That counts as a restart
      // under way (shared/refresh.ts), at whose end the state is read again, whatever its outcome.
      resumeAfterReboot().catch((e: unknown) => r.addLog('warn', failureText(e)));
    },
    [r],
  );

  // ---- Open, close, drop -------------------------------------------------------------------------

  const begin = useCallback((): boolean => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    r.clearToasts();
    return true;
  }, [r]);

  const end = useCallback((): void => {
    busyRef.current = false;
    setBusy(false);
  }, []);

  const open = useCallback(
    async (target: string, onOpening?: () => void, name?: string): Promise<void> => {
      if (!begin()) return;
      buffer.clear();
      try {
        if (target.startsWith(CONN_PREFIX)) {
          const used = await switchMotor(target.slice(CONN_PREFIX.length));
          names.current.set(used.id, used.name);
          setMotor(used);
          r.addLog('info', `操作するモーター: ${used.name} (${motorWhere(used)})`);
          return;
        }
        onOpening?.();
        const opened = target.startsWith(BLE_PREFIX)
          ? await connectBle(target.slice(BLE_PREFIX.length))
          : await connect(target);
        closing.current.delete(opened.id);
        names.current.set(opened.id, opened.name);
        setMotor(opened);
        refreshConnections();
        r.addLog('info', `接続: ${opened.name} (${motorWhere(opened)}) FW ${opened.firmware || '?'}`);
        for (const notice of opened.notices) handleAck(notice);
        if (opened.bleEnabledForBle) {
          r.addLog(
            'info',
            'グラフ表示のため、接続中だけ Bluetooth を ON にしています（本体には保存せず、切断で元に戻ります）',
          );
        }
        if (opened.bleDisabledForUsb) {
          r.addLog(
            'info',
            'グラフ表示のため、接続中だけ Bluetooth を OFF にしています（本体には保存せず、切断で元に戻ります）',
          );
        }
        if (isOldFirmware(opened.firmwareNumber)) r.warn(oldFirmwareTitle(opened.firmware), OLD_FIRMWARE_DETAIL);
      } catch (e) {
        const address = target.startsWith(BLE_PREFIX) ? target.slice(BLE_PREFIX.length) : '';
        r.reportError(name === undefined ? e : failureNamedAs(e, address, name));
      } finally {
        end();
      }
    },
    [begin, end, buffer, r, refreshConnections, handleAck],
  );

  /**
   * Stops the motor when a screen's timed run on it still owes a stop, while the motor is still
   * connected: a disconnect must not leave such a motion running. A failed stop is reported (the
   * motor may still be turning); the disconnect goes ahead all the same.
   */
  const stopOwedRuns = useCallback(
    async (id: string): Promise<void> => {
      try {
        if (await stopTimedRuns(id)) logOperation(STOP_TEXT);
      } catch (e) {
        r.reportError(stopFailure(e));
      }
    },
    [r],
  );

  const close = useCallback(async (): Promise<void> => {
    // The command layer's current motor: set when the connect answered, so a 切断 pressed the moment
    // it shows closes it (the frame's own note of the motor is only taken after the next paint).
    const id = currentMotorId();
    if (id === null || !begin()) return;
    try {
      await stopOwedRuns(id);
      await disconnect();
      r.addLog('info', '切断しました');
    } catch (e) {
      r.reportError(e);
    } finally {
      // The command layer has forgotten the motor either way; the frame follows it.
      forgetMotor(id);
      closed(id);
      end();
    }
  }, [begin, end, r, forgetMotor, closed, stopOwedRuns]);

  const drop = useCallback((): void => {
    const id = currentMotorId();
    if (id !== null) forgetMotor(id);
    // The back end still holds the connection until it is closed; a stop still owed goes first.
    (id === null ? Promise.resolve() : stopOwedRuns(id))
      .then(() => disconnect())
      .catch(() => {})
      .finally(() => (id === null ? refreshConnections() : closed(id)));
  }, [forgetMotor, refreshConnections, closed, stopOwedRuns]);

  // The connection keeps the name read when it opened; the motor renames itself with a new colour.
  // It stays the same motor (shared/motorIdentity.ts), and everything that names it follows.
  const rename = useCallback((name: string, color: string | null, id?: string): void => {
    const of = id ?? currentMotorId();
    if (of === null) return;
    const before = names.current.get(of);
    if (before !== undefined && before !== name) {
      motorRenamed(of, before, name);
      setRenamed((previous) => new Map(previous).set(of, name));
    }
    names.current.set(of, name);
    setMotor((m) => (m === null || m.id !== of || (m.name === name && m.color === color) ? m : { ...m, name, color }));
  }, []);

  const expectDisconnect = useCallback((): void => {
    expectedDisconnectAt.current = Date.now();
  }, []);

  const takeExpectedDisconnect = useCallback((): boolean => {
    const expected = isExpectedDisconnect(expectedDisconnectAt.current, Date.now());
    if (expected) expectedDisconnectAt.current = 0;
    return expected;
  }, []);

  return {
    motor,
    motorId,
    connected,
    motorState,
    stale: stateFailures >= STALE_AFTER_FAILURES,
    connections,
    busy,
    refreshState,
    refreshStateSoon,
    refreshConnections,
    open,
    close,
    drop,
    expectDisconnect,
    takeExpectedDisconnect,
    handleAck,
    rename,
    renamed,
  };
}
