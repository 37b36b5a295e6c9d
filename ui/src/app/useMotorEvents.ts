// The current motor's events as the frame follows them, from mount to unmount: measurements into
// the shared sample window, the back end's log lines and the operations sent to the motor into the
// log, the motor's error reports to the session, and a lost link reported and closed (the motor's
// activity ends with it, nothing sent). The command layer passes on only the
// current motor's events (and those of a motor being opened once it is), so nothing here checks
// whose they are.
//
// A warning or an error the back end logs is also a toast: it tells something the user has to act
// on (a data folder that cannot be written, which the back end says once), and nobody reads the log
// unasked. Its first line is the toast's title, the rest its detail; it is logged once, with the toast.

import { useEffect } from 'react';
import { currentMotorId, onAckError, onDisconnected, onMeasure, onMotorLog } from '../api';
import type { SampleBuffer } from '../shared/charts/samples';
import { onOperation } from '../shared/operationLog';
import { motorGone } from '../shared/motorActivity';
import { motorOn } from '../shared/motorIdentity';
import type { LogLevel } from '../shared/reports/reports';
import type { Reporter } from '../shared/reports/useReports';
import type { MotorSession } from './useMotorSession';
import { isPageEndLine } from './usePageReturn';

const LOG_LEVELS: readonly LogLevel[] = ['info', 'warn', 'error', 'op'];

function logLevel(level: string): LogLevel {
  return LOG_LEVELS.find((l) => l === level) ?? 'info';
}

export function useMotorEvents(
  r: Reporter,
  buffer: SampleBuffer,
  session: Pick<MotorSession, 'handleAck' | 'takeExpectedDisconnect' | 'drop'>,
): void {
  const { handleAck, takeExpectedDisconnect, drop } = session;
  useEffect(() => {
    const unsubscribe = [
      onMeasure((samples) => buffer.push(samples)),
      onMotorLog((event) => {
        // A stop because the page's process ended is logged with its toast (usePageReturn.ts).
        if (isPageEndLine(event)) return;
        const level = logLevel(event.level);
        if (level === 'warn' || level === 'error') {
          const [title = '', ...rest] = event.text.split('\n');
          r.notify(level, title, rest.join('\n') || undefined, { sticky: true });
        } else {
          r.addLog(level, event.text);
        }
      }),
      onAckError(handleAck),
      onDisconnected((reason) => {
        // Nothing reaches the motor any more: what it was doing ends, a timed run without its stop.
        motorGone(motorOn(currentMotorId()));
        r.reportDisconnected(reason, takeExpectedDisconnect());
        drop();
      }),
      onOperation((text) => r.addLog('op', text)),
    ];
    return () => unsubscribe.forEach((off) => off());
  }, [buffer, r, handleAck, takeExpectedDisconnect, drop]);
}
