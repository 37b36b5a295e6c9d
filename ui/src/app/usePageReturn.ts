// A page that comes back after its process ended knows where it stands. The window shows the page
// again when the page's process ends (killed, crashed, out of memory) while the program goes on. The
// back end has meanwhile stopped the block program that page ran and every connected motor, said so
// in each motor's log, and still has its motors connected, one of them selected; the window kept those
// log lines for the page it shows next. So, once the frame listens:
// - it takes the back end's selected motor as its current one, as a take-over through the header
//   does (header, status strip, values and charts follow it). Only a page shown again takes one: the
//   program's first page finds a motor selected only when something other than a page opened it, and
//   leaves it to the user;
// - then it lets through the events that came before the frame listened (api/platform.ts), the stop
//   lines among them. A stop line goes to the log and to a toast that says what was running then and
//   was stopped: what the page before kept on record outside its process (shared/pageSession.ts), and
//   the block program, whose stop the back end reported just before. A firmware update that was
//   running went on: a toast says so. What was on record goes off it once said (a page that ends
//   again before has it said by the next).

import { useEffect, useRef } from 'react';
import { connections, currentMotorId, onMotorLog, onProgramEvent } from '../api';
import { eventsListened } from '../api/platform';
import { forgetRunningBefore, runningBefore, shownAgain, type Running } from '../shared/pageSession';
import type { Reporter } from '../shared/reports/useReports';
import { CONN_PREFIX } from './motorChoice';
import type { MotorSession } from './useMotorSession';

/**
 * The back end's lines for a motor stopped because the page's process ended (app/app.cpp): their first
 * line; what follows a line feed says what the user can do.
 */
export const PAGE_END_TEXTS: readonly string[] = [
  '画面に問題が起きて読み込み直したため、モーターを停止しました',
  '画面に問題が起きて読み込み直しましたが、接続が切れているためモーターを停止できませんでした',
];

export function isPageEndLine(text: string): boolean {
  return PAGE_END_TEXTS.includes(text.split('\n')[0] ?? '');
}

export const PROGRAM_STOPPED_TEXT = 'ブロックプログラム';
export const FIRMWARE_WENT_ON_TITLE = 'ファームウェアの更新は続いています';
export const FIRMWARE_WENT_ON_DETAIL =
  '画面を読み込み直しても、更新は止めていません。進み具合はこの画面には出ません。';

/** How an operation that a page's end stopped is named in the toast. */
export function stoppedText(running: Exclude<Running, { kind: 'firmware' }>): string {
  switch (running.kind) {
    case 'play':
      return `本体の ${running.slot} 番のタスクセットの再生`;
    case 'test':
      return 'タスクセットのテスト実行';
    case 'write':
      return `本体の ${running.slot} 番への書き込み（途中で止まったため、${running.slot} 番は空です）`;
    case 'trial':
      return '設定タブの試し運転';
  }
}

/** The toast's detail: what was stopped, or nothing when nothing was running. */
export function stoppedDetail(running: readonly Running[], programStopped: boolean): string | undefined {
  const items = running.flatMap((r) => (r.kind === 'firmware' ? [] : [stoppedText(r)]));
  if (programStopped) items.push(PROGRAM_STOPPED_TEXT);
  return items.length > 0 ? `止めたもの: ${items.join('、')}` : undefined;
}

export function usePageReturn(r: Reporter, session: Pick<MotorSession, 'open'>): void {
  // Once, when the frame mounts: the take-over uses the session's open of that moment.
  const open = useRef(session.open);
  open.current = session.open;
  useEffect(() => {
    let gone = false;
    const running = runningBefore();
    const stopped = running.filter((x) => x.kind !== 'firmware').map((x) => x.kind);
    // The block program's stop comes before the motors' stop lines; one after them is not the page's end.
    let programStopped = false;
    let told = false;
    const offProgram = onProgramEvent((event) => {
      if (event.state === 'stopped' && !told) programStopped = true;
    });
    const offLog = onMotorLog((event) => {
      if (!isPageEndLine(event.text)) return;
      // What was running is said once, with the first line; then it is off the record. What the user can
      // do, when the back end says it, comes first.
      const [title, ...advice] = event.text.split('\n');
      const what = told ? undefined : stoppedDetail(running, programStopped);
      const detail = [...advice, ...(what ? [what] : [])].join('\n') || undefined;
      told = true;
      r.notify(event.level === 'error' ? 'error' : 'warn', title ?? event.text, detail, { sticky: true });
      forgetRunningBefore(stopped);
    });
    void (async () => {
      try {
        const selected = shownAgain() ? (await connections()).find((c) => c.selected) : undefined;
        if (selected && !gone && currentMotorId() === null) await open.current(CONN_PREFIX + selected.id);
      } catch {
        // Nothing to take over; the header offers what there is.
      } finally {
        if (!gone) {
          // After the take-over, which clears the toasts.
          if (running.some((x) => x.kind === 'firmware')) r.warn(FIRMWARE_WENT_ON_TITLE, FIRMWARE_WENT_ON_DETAIL);
          forgetRunningBefore(['firmware']);
          // Without a current motor no stop line will be shown: nothing would ever say what was stopped.
          if (currentMotorId() === null) forgetRunningBefore(stopped);
          eventsListened();
        }
      }
    })();
    return () => {
      gone = true;
      offProgram();
      offLog();
    };
  }, [r]);
}
