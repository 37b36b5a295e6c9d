// The hook through which the application frame keeps the log and the toasts: the state of the
// reports reducer plus one stable object of functions that add to it. The functions keep their
// identity for the life of the component, so they can be handed to every screen and used in effects
// without re-subscribing.

import { useMemo, useReducer } from 'react';
import {
  ackErrorReport,
  disconnectedReport,
  errorReport,
  initialReports,
  logAction,
  notifyAction,
  reportsReducer,
  type AckErrorLike,
  type LogLevel,
  type NotifyOptions,
  type ReportState,
  type ToastLevel,
} from './reports';

export interface Reporter {
  /** Appends a log entry; a warning or error counts as unseen while the drawer is closed. */
  addLog(level: LogLevel, text: string, detail?: string): void;
  /** Logs the notice and shows it as a toast, or counts a repeat of the same title and detail. */
  notify(level: ToastLevel, title: string, detail?: string, options?: NotifyOptions): void;
  /** An info toast that goes by itself. */
  info(title: string, detail?: string): void;
  /** A warning toast that stays until closed. */
  warn(title: string, detail?: string): void;
  /** The sticky error toast for a failed back-end call (a text or a {message, code} record). */
  reportError(err: unknown): void;
  /**
   * Reports an acknowledgement error of the current motor. Returns true when the motor says it
   * restarted itself; the caller then calls resume_after_reboot and reads the state again.
   */
  reportAckError(ack: AckErrorLike): boolean;
  /**
   * Reports the loss of the current motor's link: expected is true when a screen announced that
   * its own command would end it.
   */
  reportDisconnected(reason: string, expected: boolean): void;
  closeToast(id: number): void;
  /** Removes every toast (the log keeps them). */
  clearToasts(): void;
  clearLog(): void;
  /** Opens the log drawer and clears the unseen count. */
  openLog(): void;
  closeLog(): void;
}

export function useReports(): [ReportState, Reporter] {
  const [state, dispatch] = useReducer(reportsReducer, initialReports);
  const reporter = useMemo<Reporter>(
    () => ({
      addLog: (level, text, detail) => dispatch(logAction(level, text, detail)),
      notify: (level, title, detail, options) => dispatch(notifyAction(level, title, detail, options)),
      info: (title, detail) => dispatch(notifyAction('info', title, detail)),
      warn: (title, detail) => dispatch(notifyAction('warn', title, detail, { sticky: true })),
      reportError: (err) => dispatch(errorReport(err)),
      reportAckError: (ack) => {
        const { action, rebooted } = ackErrorReport(ack);
        dispatch(action);
        return rebooted;
      },
      reportDisconnected: (reason, expected) => dispatch(disconnectedReport(reason, expected)),
      closeToast: (id) => dispatch({ type: 'closeToast', id }),
      clearToasts: () => dispatch({ type: 'clearToasts' }),
      clearLog: () => dispatch({ type: 'clearLog' }),
      openLog: () => dispatch({ type: 'openLog' }),
      closeLog: () => dispatch({ type: 'closeLog' }),
    }),
    [],
  );
  return [state, reporter];
}
