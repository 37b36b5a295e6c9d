// The frame's motor session: the current motor, opening, taking over and closing it, and what the
// motor reports of itself later (a new name and colour, the firmware read again). It also answers the
// motor's own error reports, which arrive both with a connect result and as events, and keeps the time
// at which a screen announced that its own command will end the link. The motor's state and the open
// connections are followed by hooks of their own (useMotorState, useOpenConnections).
//
// The frame's current motor follows the command layer's (api/connection.ts): both are set by a
// connect or use result and forgotten when a disconnect settles, so that the header never shows a
// motor whose events are no longer passed on. Which motor it is goes to shared/motorIdentity.ts, the
// page's one name for it. Leaving a motor (closing it, or taking another over) first stops a timed
// motion an activity still owes a stop on it (shared/motorActivity.ts).

import { useCallback, useRef, useState } from 'react';
import { connect, connectBle, currentMotorId, disconnect, resumeAfterReboot, switchMotor } from '../api';
import type { ConnectedMotor, ConnectionInfo, MotorState } from '../api/types';
import type { SampleBuffer } from '../shared/charts/samples';
import { OLD_FIRMWARE_DETAIL, firmwareNumberOf, isOldFirmware, oldFirmwareTitle } from '../shared/firmware';
import { stopOwedMotion } from '../shared/motorActivity';
import { motorClosed, motorOn, motorOpened, motorRenamed, type MotorKey } from '../shared/motorIdentity';
import { STOP_TEXT, logOperation } from '../shared/operationLog';
import { failureText, isExpectedDisconnect, stopFailure, type AckErrorLike } from '../shared/reports/reports';
import type { Reporter } from '../shared/reports/useReports';
import type { MotorReport } from './frame';
import { BLE_PREFIX, CONN_PREFIX, failureNamedAs, motorWhere } from './motorChoice';
import { useMotorState } from './useMotorState';
import { useOpenConnections } from './useOpenConnections';

export interface MotorSession {
  /** The current motor, or null while none is connected. */
  motor: ConnectedMotor | null;
  /** Which motor the current one is (shared/motorIdentity.ts), or null while none is connected. */
  motorKey: MotorKey | null;
  motorId: string | null;
  connected: boolean;
  /** The motor's last state read, or null until the first read of this motor answers. */
  motorState: MotorState | null;
  /** The state could not be read several times in a row. */
  stale: boolean;
  /** The back end's open connections, as last polled. */
  connections: ConnectionInfo[];
  /** A connect or disconnect started by the user is under way. */
  busy: boolean;
  refreshState(): void;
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
   * Takes what a motor this page connected reports of itself now: its name (and the colour it
   * carries), and its firmware when it told it. The current motor's, or the motor of the connection
   * id given, which may have gone meanwhile (a Bluetooth motor's restart ends its link).
   */
  reported(report: MotorReport, id?: string): void;
  /** The names that motors this page connected took since (connection id to name). */
  renamed: ReadonlyMap<string, string>;
}

export function useMotorSession(r: Reporter, buffer: SampleBuffer): MotorSession {
  const [motor, setMotor] = useState<ConnectedMotor | null>(null);
  const [busy, setBusy] = useState(false);
  const [renamed, setRenamed] = useState<ReadonlyMap<string, string>>(new Map());
  // The name each motor this page connected has now, by connection id: what a rename renames.
  const names = useRef(new Map<string, string>());
  // A second press that lands before the re-render has disabled the button must not start twice.
  const busyRef = useRef(false);
  // When a screen last announced that its own command will end the Bluetooth link (0: none).
  const expectedDisconnectAt = useRef(0);

  const motorId = motor?.id ?? null;
  const state = useMotorState(motorId);
  const conns = useOpenConnections();
  const { refreshConnections, opened, closing, closed } = conns;

  /** The motor is current from now on, under the name it gave. */
  const take = useCallback((m: ConnectedMotor): void => {
    names.current.set(m.id, m.name);
    motorOpened(m.id, m.name);
    setMotor(m);
  }, []);

  /**
   * Forgets the current motor, but only while it is still the one that was closed: a connect that
   * finished while a slow (Bluetooth) disconnect was under way has made another motor current, and
   * forgetting that one would silently drop all of its events.
   */
  const forgetMotor = useCallback(
    (id: string): void => {
      closing(id);
      motorClosed(id);
      setMotor((m) => (m !== null && m.id === id ? null : m));
    },
    [closing],
  );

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

  /**
   * Stops the motor when an activity on it still owes a stop, while the motor is still the current
   * one: leaving it must not leave such a motion running. A failed stop is reported (the motor may
   * still be turning); the page leaves the motor all the same.
   */
  const stopOwed = useCallback(
    async (id: string | null): Promise<void> => {
      try {
        if (await stopOwedMotion(motorOn(id))) logOperation(STOP_TEXT);
      } catch (e) {
        r.reportError(stopFailure(e));
      }
    },
    [r],
  );

  const welcome = useCallback(
    (opened: ConnectedMotor, onOpened: () => void): void => {
      take(opened);
      onOpened();
      r.addLog('info', `接続: ${opened.name} (${motorWhere(opened)}) FW ${opened.firmware || '?'}`);
      for (const notice of opened.notices) handleAck(notice);
      if (opened.bleEnabledForBle) {
        r.addLog('info', 'グラフ表示のため、接続中だけ Bluetooth を ON にしています（本体には保存せず、切断で元に戻ります）');
      }
      if (opened.bleDisabledForUsb) {
        r.addLog('info', 'グラフ表示のため、接続中だけ Bluetooth を OFF にしています（本体には保存せず、切断で元に戻ります）');
      }
      if (isOldFirmware(opened.firmwareNumber)) r.warn(oldFirmwareTitle(opened.firmware), OLD_FIRMWARE_DETAIL);
    },
    [r, take, handleAck],
  );

  const open = useCallback(
    async (target: string, onOpening?: () => void, name?: string): Promise<void> => {
      if (!begin()) return;
      try {
        if (target.startsWith(CONN_PREFIX)) {
          await stopOwed(currentMotorId());
          buffer.clear();
          const used = await switchMotor(target.slice(CONN_PREFIX.length));
          take(used);
          r.addLog('info', `操作するモーター: ${used.name} (${motorWhere(used)})`);
          return;
        }
        buffer.clear();
        onOpening?.();
        const id = target.startsWith(BLE_PREFIX) ? target.slice(BLE_PREFIX.length) : null;
        const result = id !== null ? await connectBle(id) : await connect(target);
        welcome(result, () => opened(result.id));
      } catch (e) {
        const address = target.startsWith(BLE_PREFIX) ? target.slice(BLE_PREFIX.length) : '';
        r.reportError(name === undefined ? e : failureNamedAs(e, address, name));
      } finally {
        end();
      }
    },
    [begin, end, buffer, r, take, welcome, opened, stopOwed],
  );

  const close = useCallback(async (): Promise<void> => {
    // The command layer's current motor: set when the connect answered, so a 切断 pressed the moment
    // it shows closes it (the frame's own note of the motor is only taken after the next paint).
    const id = currentMotorId();
    if (id === null || !begin()) return;
    try {
      await stopOwed(id);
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
  }, [begin, end, r, forgetMotor, closed, stopOwed]);

  const drop = useCallback((): void => {
    const id = currentMotorId();
    // The back end still holds the connection until it is closed; a stop still owed goes first.
    const owed = stopOwed(id);
    if (id !== null) forgetMotor(id);
    owed
      .then(() => disconnect())
      .catch(() => {})
      .finally(() => (id === null ? refreshConnections() : closed(id)));
  }, [forgetMotor, refreshConnections, closed, stopOwed]);

  // ---- What the motor reports of itself later ------------------------------------------------------

  // The connection keeps the name and firmware read when it opened. The motor renames itself with a
  // new colour: it stays the same motor (shared/motorIdentity.ts), and everything that names it
  // follows. A firmware read that went unanswered at the connect is read again with the details.
  const reported = useCallback((report: MotorReport, id?: string): void => {
    const of = id ?? currentMotorId();
    if (of === null) return;
    const { name, color, firmware } = report;
    const before = names.current.get(of);
    if (before !== undefined && before !== name) {
      motorRenamed(of, before, name);
      setRenamed((previous) => new Map(previous).set(of, name));
    }
    names.current.set(of, name);
    if (motorOn(of) !== null) motorOpened(of, name);
    setMotor((m) => {
      if (m === null || m.id !== of) return m;
      const told = firmware !== '' && firmware !== m.firmware;
      if (m.name === name && m.color === color && !told) return m;
      return told
        ? { ...m, name, color, firmware, firmwareNumber: firmwareNumberOf(firmware) }
        : { ...m, name, color };
    });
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
    motorKey: motorId === null ? null : motorOn(motorId),
    motorId,
    connected: motor !== null,
    motorState: state.motorState,
    stale: state.stale,
    connections: conns.connections,
    busy,
    refreshState: state.refreshState,
    refreshStateSoon: state.refreshStateSoon,
    refreshConnections,
    open,
    close,
    drop,
    expectDisconnect,
    takeExpectedDisconnect,
    handleAck,
    reported,
    renamed,
  };
}
