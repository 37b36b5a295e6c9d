// What the page tells the user: the log (everything, kept for the session) and the toasts (short
// notices in the corner). The state and its rules live here as a plain reducer without React or the
// DOM; the time of day is stamped by the action creators, so the reducer itself stays pure and may
// run twice under React's strict mode without giving two ids to one toast.

import { COMMANDS, STATUS, TASKSET_CANCELLING_CODES, WAIT_ARRIVAL_COMMANDS, restartReason } from '../../api/wire';
import {
  TASKSET_CANCELLED_TEXT,
  commandLabel,
  errorInfo,
  hasErrorInfo,
  rebootReasonLabel,
} from '../messages';

export type LogLevel = 'info' | 'warn' | 'error' | 'op';
export type ToastLevel = 'info' | 'warn' | 'error';

export const LOG_LEVEL_LABELS: Record<LogLevel, string> = {
  info: '情報',
  warn: '注意',
  error: 'エラー',
  op: '操作',
};

export interface LogEntry {
  /** Keys the entry for rendering; counts up from 1 and is never reused. */
  id: number;
  level: LogLevel;
  text: string;
  detail?: string | undefined;
  /** The local time of day when the entry was added. */
  at: string;
}

export interface Toast {
  id: number;
  level: ToastLevel;
  title: string;
  detail?: string | undefined;
  sticky: boolean;
  /** How many times this notice was raised, from 1. */
  count: number;
  /** How many times it was raised again; each repeat restarts its timer. */
  bump: number;
}

export const LOG_LIMIT = 500;
export const TOAST_LIMIT = 4;

/** How long a toast that is not sticky stays, by level. */
export const TOAST_DURATION_MS: Record<ToastLevel, number> = {
  info: 4000,
  warn: 8000,
  error: 8000,
};

export interface ReportState {
  /** Oldest first, at most LOG_LIMIT entries. */
  log: LogEntry[];
  /** Oldest first, at most TOAST_LIMIT toasts. */
  toasts: Toast[];
  /** Whether the log drawer is open. */
  logOpen: boolean;
  /** Warnings and errors logged while the drawer was closed. */
  unseen: number;
  lastLogId: number;
  lastToastId: number;
}

export const initialReports: ReportState = {
  log: [],
  toasts: [],
  logOpen: false,
  unseen: 0,
  lastLogId: 0,
  lastToastId: 0,
};

export interface NotifyOptions {
  /** Stays until closed; by default exactly the errors do. */
  sticky?: boolean | undefined;
  /** The text to record in the log instead of the title. */
  log?: string | undefined;
}

export type ReportAction =
  | { type: 'log'; level: LogLevel; text: string; detail?: string | undefined; at: string }
  | {
      type: 'notify';
      level: ToastLevel;
      title: string;
      detail?: string | undefined;
      options?: NotifyOptions | undefined;
      at: string;
    }
  | { type: 'closeToast'; id: number }
  | { type: 'clearToasts' }
  | { type: 'clearLog' }
  | { type: 'openLog' }
  | { type: 'closeLog' };

function appendLog(
  state: ReportState,
  level: LogLevel,
  text: string,
  detail: string | undefined,
  at: string,
): ReportState {
  const id = state.lastLogId + 1;
  const log = [...state.log, { id, level, text, detail, at }];
  if (log.length > LOG_LIMIT) log.splice(0, log.length - LOG_LIMIT);
  const problem = level === 'warn' || level === 'error';
  return {
    ...state,
    log,
    lastLogId: id,
    unseen: problem && !state.logOpen ? state.unseen + 1 : state.unseen,
  };
}

export function reportsReducer(state: ReportState, action: ReportAction): ReportState {
  switch (action.type) {
    case 'log':
      return appendLog(state, action.level, action.text, action.detail, action.at);
    case 'notify': {
      const { level, title, detail, options } = action;
      const logged = appendLog(state, level, options?.log ?? title, detail, action.at);
      const same = logged.toasts.findIndex((t) => t.title === title && t.detail === detail);
      if (same >= 0) {
        const toasts = logged.toasts.map((t, i) => (i === same ? { ...t, count: t.count + 1, bump: t.bump + 1 } : t));
        return { ...logged, toasts };
      }
      const id = logged.lastToastId + 1;
      const sticky = options?.sticky ?? level === 'error';
      const toasts = [...logged.toasts, { id, level, title, detail, sticky, count: 1, bump: 0 }];
      if (toasts.length > TOAST_LIMIT) toasts.splice(0, toasts.length - TOAST_LIMIT);
      return { ...logged, toasts, lastToastId: id };
    }
    case 'closeToast':
      return { ...state, toasts: state.toasts.filter((t) => t.id !== action.id) };
    case 'clearToasts':
      return { ...state, toasts: [] };
    case 'clearLog':
      return { ...state, log: [] };
    case 'openLog':
      return { ...state, logOpen: true, unseen: 0 };
    case 'closeLog':
      return { ...state, logOpen: false };
  }
}

// ---- Action creators ---------------------------------------------------------------------------

/** The local time of day in the page's locale, as log entries show it. */
export function timeOfDay(date: Date = new Date()): string {
  return date.toLocaleTimeString();
}

export function logAction(level: LogLevel, text: string, detail?: string): ReportAction {
  return { type: 'log', level, text, detail, at: timeOfDay() };
}

export function notifyAction(
  level: ToastLevel,
  title: string,
  detail?: string,
  options?: NotifyOptions,
): ReportAction {
  return { type: 'notify', level, title, detail, options, at: timeOfDay() };
}

// ---- Errors into reports -----------------------------------------------------------------------

function isCommandError(err: unknown): err is { message: string; code?: unknown } {
  return (
    err !== null &&
    typeof err === 'object' &&
    !(err instanceof Error) &&
    'message' in err &&
    typeof err.message === 'string'
  );
}

function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (typeof err === 'object' && err !== null) {
    try {
      return JSON.stringify(err);
    } catch {
      // fall through to String
    }
  }
  return String(err);
}

/** A failure as one text: the message of a {message, code} record, else the failure as text. */
export function failureText(err: unknown): string {
  return isCommandError(err) ? err.message : errorText(err);
}

/**
 * What the user can do when a stop did not reach the motor, which may still be moving. Its one home:
 * the back end says only what failed.
 */
export const STOP_FAILED_DETAIL =
  'モーターは動き続けているかもしれません。止まっていなければ、本体の ■ ボタンを押すか、電源を切って止めてください。';

/** A stop that failed, as the error reporter takes it: what went wrong, then what the user can do. */
export function stopFailure(err: unknown): string {
  return `${failureText(err)}\n${STOP_FAILED_DETAIL}`;
}

/**
 * The error toast for a failed back-end call. A {message, code} record with a known status code
 * gets that code's title and hint; any other failure is shown as text, its first line as the title
 * and the remaining lines as the detail (the safety-mode refusal, for one, is several lines).
 */
export function errorReport(err: unknown): ReportAction {
  if (isCommandError(err)) {
    const code = typeof err.code === 'number' ? err.code : null;
    if (code !== null && hasErrorInfo(code)) {
      const info = errorInfo(code);
      const title = `${err.message} — ${info.title}`;
      return notifyAction('error', title, info.hint, { log: `${title} (code=${code})` });
    }
    return notifyAction('error', err.message);
  }
  const [title = '', ...rest] = errorText(err).split('\n');
  const detail = rest.join('\n');
  return notifyAction('error', title, detail === '' ? undefined : detail);
}

/** What the motor reported about a command it refused, or about itself (a notice). */
export interface AckErrorLike {
  cmd: number;
  code: number;
  info: number;
}

export interface AckReport {
  action: ReportAction;
  /**
   * The motor restarted itself: the caller writes the connection's settings back
   * (resume_after_reboot) and reads the motor state again.
   */
  rebooted: boolean;
}

export const REBOOTED_TITLE = 'モーターが内部のエラーで自動的に再起動しました';
export const REBOOTED_DETAIL =
  '位置・実行中のタスクセット・保存していない設定は、起動したときの状態に戻っています。状態を確かめてから続けてください。続けて 3 回起きると安全モードになり、電源を入れ直すまで動かせません。';

function hex(value: number): string {
  return `0x${(value >>> 0).toString(16).toUpperCase()}`;
}

/** The report for an acknowledgement error ("zt://ack-error", or a notice of a connect result). */
export function ackErrorReport(ack: AckErrorLike): AckReport {
  const { cmd, code, info } = ack;
  const notice = cmd === COMMANDS.notice.code;
  if (notice && code === STATUS.nrfDevice) {
    const reason = restartReason(info);
    if (reason !== null) {
      return {
        action: notifyAction('warn', REBOOTED_TITLE, REBOOTED_DETAIL, {
          sticky: false,
          log: `${REBOOTED_TITLE}（${rebootReasonLabel(reason)}、info=${hex(info)}）`,
        }),
        rebooted: true,
      };
    }
    return {
      action: logAction(
        'warn',
        `モーター内部で軽いエラーがありました（動作は続いています。nRF エラーコード ${hex(info)}）`,
      ),
      rebooted: false,
    };
  }
  const { title, hint } = errorInfo(code);
  const suffix = ` (code=${code}, info=${info})`;
  if (notice) {
    return { action: notifyAction('warn', title, hint, { sticky: true, log: title + suffix }), rebooted: false };
  }
  const toastTitle = `「${commandLabel(cmd)}」を実行できませんでした — ${title}`;
  const cancelsTaskSet = WAIT_ARRIVAL_COMMANDS.includes(cmd) && TASKSET_CANCELLING_CODES.includes(code);
  const detail = cancelsTaskSet ? (hint ?? '') + TASKSET_CANCELLED_TEXT : hint;
  return { action: notifyAction('error', toastTitle, detail, { log: toastTitle + suffix }), rebooted: false };
}

// ---- Lost links --------------------------------------------------------------------------------

/**
 * How long after a screen announced that its command will end the Bluetooth link (a reboot, a radio
 * change) a lost link counts as that announced one rather than as a failure.
 */
export const EXPECTED_DISCONNECT_WINDOW_MS = 20_000;

/** Whether a link lost at `now` is the one announced at `expectedAt` (0: none announced). */
export function isExpectedDisconnect(expectedAt: number, now: number): boolean {
  return expectedAt > 0 && now - expectedAt < EXPECTED_DISCONNECT_WINDOW_MS;
}

export const REBOOT_DISCONNECT_TITLE = '再起動のため Bluetooth の接続が切れました';
export const LINK_LOST_TITLE = 'モーターとの接続が切れました';

/** The notice for a lost link: a plain info when the user's own command caused it, else an error. */
export function disconnectedReport(reason: string, expected: boolean): ReportAction {
  if (expected) {
    return notifyAction('info', REBOOT_DISCONNECT_TITLE, 'モーターの起動を待って、もう一度「接続」を押してください。', {
      log: `${REBOOT_DISCONNECT_TITLE}（${reason}）`,
    });
  }
  return notifyAction(
    'error',
    LINK_LOST_TITLE,
    'モーターの電源と、USB ケーブル（Bluetooth の場合は距離）を確認し、もう一度「接続」を押してください。',
    { log: `${LINK_LOST_TITLE}（${reason}）` },
  );
}
