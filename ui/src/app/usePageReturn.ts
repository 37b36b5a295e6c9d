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
//   the block program, whose stop the back end reported just before. What was on record goes off it
//   once said (a page that ends again before has it said by the next).
// A firmware update that was running went on: a toast says so, and the page follows it from where
// the page before last showed it to its end (shared/firmware.ts), which it reports as the firmware
// card reports an update of its own; the card shows its progress meanwhile. Its events from the time no
// page was shown are among those that waited, so it is followed from before they are let through.
// The settings tab's values that its motor did not hold come back with that motor's settings
// (useSettingsForm); when this page has not taken that motor over, or they could not be kept, the
// user is told they are gone.

import { useEffect, useRef } from 'react';
import { connections, currentMotorId, onMotorLog, onProgramEvent } from '../api';
import type { LogEvent } from '../api/types';
import { eventsListened } from '../api/platform';
import { followUpdate } from '../shared/firmware';
import {
  forgetRunningBefore,
  keepUnappliedSettings,
  runningBefore,
  shownAgain,
  unappliedSettingsBefore,
  type Running,
} from '../shared/pageSession';
import { FIRMWARE_UPDATED, FIRMWARE_UPDATED_DETAIL } from '../tabs/maintenance/firmwareUpdate';
import { STOP_FAILED_DETAIL } from '../shared/reports/reports';
import type { Reporter } from '../shared/reports/useReports';
import { CONN_PREFIX } from './motorChoice';
import type { MotorSession } from './useMotorSession';

/** The cause the back end gives a motor's line of a stop because the page's process ended (app/app.cpp). */
export const PAGE_LOST_CAUSE = 'pageLost';

export function isPageEndLine(event: LogEvent): boolean {
  return event.cause === PAGE_LOST_CAUSE;
}

/** After a stop that could not go out because the link was down: what the user does once the motor stands. */
export const RECONNECT_AFTER_STOP_TEXT = '止めたら、もう一度接続してください。';

export const PROGRAM_STOPPED_TEXT = 'ブロックプログラム';
export const SETTINGS_LOST_TITLE = '設定タブの、反映・保存していない入力は失われました';
export function settingsLostDetail(name: string): string {
  return `${name} の設定の入力を、表示し直したあとに残せませんでした。もう一度入力してください。`;
}
export const FIRMWARE_WENT_ON_TITLE = 'ファームウェアの更新は続いています';
export const FIRMWARE_WENT_ON_DETAIL =
  '進み具合はメンテナンスの「ファームウェア更新」に出ます。終わったら、ここでお知らせします。';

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
    const firmware = running.find((x) => x.kind === 'firmware');
    const unfollow = firmware
      ? followUpdate(firmware.progress ?? { phase: 'searching' }, (end) => {
          if (end.ok) r.info(FIRMWARE_UPDATED, FIRMWARE_UPDATED_DETAIL);
          else if (end.cancelled) r.info(end.error);
          else r.reportError(end.error);
        })
      : null;
    const offLog = onMotorLog((event) => {
      if (!isPageEndLine(event)) return;
      // What was running is said once, with the first line; then it is off the record. What the user can
      // do about a stop that did not go out comes first.
      const what = told ? undefined : stoppedDetail(running, programStopped);
      const advice = event.stopped === false ? [STOP_FAILED_DETAIL, RECONNECT_AFTER_STOP_TEXT] : [];
      const detail = [...advice, ...(what ? [what] : [])].join('\n') || undefined;
      told = true;
      r.notify(event.stopped === false ? 'error' : 'warn', event.text, detail, { sticky: true });
      forgetRunningBefore(stopped);
    });
    let selectedName: string | null = null;
    void (async () => {
      try {
        const selected = shownAgain() ? (await connections()).find((c) => c.selected) : undefined;
        selectedName = selected?.name ?? null;
        if (selected && !gone && currentMotorId() === null) await open.current(CONN_PREFIX + selected.id);
      } catch {
        // Nothing to take over; the header offers what there is.
      } finally {
        if (!gone) {
          // After the take-over, which clears the toasts.
          if (firmware) r.info(FIRMWARE_WENT_ON_TITLE, FIRMWARE_WENT_ON_DETAIL);
          forgetRunningBefore(['firmware']);
          // Without a current motor no stop line will be shown: nothing would ever say what was stopped.
          if (currentMotorId() === null) forgetRunningBefore(stopped);
          // The settings tab's values come back with their motor's settings (useSettingsForm), if this
          // page has that motor and they could be kept; otherwise the user is told they are gone.
          const settings = unappliedSettingsBefore();
          if (settings && ('lost' in settings || currentMotorId() !== settings.motor || selectedName !== settings.name)) {
            keepUnappliedSettings(null);
            r.warn(SETTINGS_LOST_TITLE, settingsLostDetail(settings.name));
          }
          eventsListened();
        }
      }
    })();
    return () => {
      gone = true;
      offProgram();
      offLog();
      unfollow?.();
    };
  }, [r]);
}
