// The frame's services to its tab pages (app/frame.ts): the action sender and the stop (also on the
// Esc key while a motor is connected), then the frame context's value built from them, the session,
// the motor choice and the reporter, with the interface switches, the disconnect services and the
// status strip.

import { useCallback, useEffect, useMemo, useRef, type ReactNode } from 'react';
import { motor as sendMotor, programStop } from '../api';
import type { Action, InterfaceDto } from '../api/types';
import { TASK_SET_RUNNING_STATES } from '../api/wire';
import type { SampleBuffer } from '../shared/charts/samples';
import {
  applyInterface,
  isStopAction,
  saveInterface,
  sendActions,
  sendMeasurementsOverUsb,
  type CommandServices,
} from '../shared/motorCommands';
import { activityOf, reasonOf, useWaits, withActivity, type ActivityKind } from '../shared/motorActivity';
import { STOP_DISABLE_TEXT, STOP_TEXT, logOperation } from '../shared/operationLog';
import { notSentTitle } from '../shared/messages';
import { stopFailure } from '../shared/reports/reports';
import type { Reporter } from '../shared/reports/useReports';
import type { Frame } from './frame';
import { serialPortOf } from './motorChoice';
import { LiveStatusStrip } from './StatusStrip';
import type { TabId } from './tabTable';
import type { MotorChoice } from './useMotorChoice';
import type { MotorSession } from './useMotorSession';
import type { TutorialProgress } from './useTutorial';

export interface MotorActions {
  /** What the shared command helpers need of the frame. */
  services: CommandServices;
  /** Sends one list of actions: logged as an operation once sent, the state read again after. */
  send(actions: Action[]): void;
  /** Stops the block program and the current motor. */
  stop(): void;
}

/** The action sender and the stop, which also answers the Esc key while a motor is connected. */
export function useMotorActions(r: Reporter, session: MotorSession, tab: TabId): MotorActions {
  const { motorId, motorKey, connected, motorState, refreshStateSoon } = session;

  // What the stop and the sender read when they run (from a click, a key or a tab page).
  const live = useRef({ motorId, motorKey, motorState, tab });
  useEffect(() => {
    live.current = { motorId, motorKey, motorState, tab };
  });

  const services = useMemo<CommandServices>(
    () => ({ reportError: r.reportError, addLog: r.addLog, info: r.info, refreshStateSoon }),
    [r, refreshStateSoon],
  );

  // While the motor is doing something for the user nothing but a stop goes out: anything else would
  // cut into it, or, during a task-set write, wait for the write's end and then reach the motor unseen
  // (shared/motorActivity.ts). The controls say so before; this is for a press that came first.
  const send = useCallback(
    (actions: Action[]): void => {
      const doing = activityOf(live.current.motorKey);
      if (doing !== null && !actions.every(isStopAction)) {
        r.notify('warn', notSentTitle(actions), reasonOf(doing.kind));
        return;
      }
      void sendActions(actions, services);
    },
    [r, services],
  );

  const stop = useCallback((): void => {
    // A running block program would go on sending; it is stopped first, without waiting.
    programStop(false).catch(() => {});
    const { motorId: id, motorState: state, tab: shown } = live.current;
    if (id === null) return;
    // A task set only ends with a disable; a plain stop would let it carry on with its next task.
    const disable = shown === 'tasks' || (state !== null && TASK_SET_RUNNING_STATES.includes(state.flashState));
    // Logged once sent, as every action list is.
    sendMotor(disable ? { type: 'disable' } : { type: 'stop' })
      .then(
        () => logOperation(disable ? STOP_DISABLE_TEXT : STOP_TEXT),
        (e: unknown) => r.reportError(stopFailure(e)),
      )
      .finally(refreshStateSoon);
  }, [r, refreshStateSoon]);

  useEffect(() => {
    if (!connected) return;
    const onKey = (e: KeyboardEvent): void => {
      if (e.key === 'Escape') stop();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [connected, stop]);

  return { services, send, stop };
}

export interface FrameParts {
  r: Reporter;
  buffer: SampleBuffer;
  session: MotorSession;
  choice: Pick<MotorChoice, 'choice'>;
  actions: MotorActions;
  /** The first-run guide while shown, else null. */
  tutorial: ReactNode;
  guide: Pick<TutorialProgress, 'exampleRequests' | 'restart'>;
}

/** The frame context's value: the session's state and every service a tab page may use. */
export function useFrameServices({ r, buffer, session, choice, actions, tutorial, guide }: FrameParts): Frame {
  const { motor, motorKey, connected, motorState, stale, refreshState, expectDisconnect, drop, reported } = session;
  const { services, send, stop } = actions;
  const waits = useWaits(motorKey);

  // The interface switches write the motor: each is the motor's activity while it runs.
  const writing = useCallback(
    <T,>(kind: ActivityKind, body: () => Promise<T>, refused: T): Promise<T> =>
      withActivity(motorKey, kind, body).catch((reason: unknown) => {
        r.reportError(reason);
        return refused;
      }),
    [motorKey, r],
  );
  const apply = useCallback(
    (flags: InterfaceDto) => writing('interface', () => applyInterface(flags, services), false),
    [writing, services],
  );
  const save = useCallback(() => writing('settingsSave', () => saveInterface(services), undefined), [writing, services]);
  const measureOverUsb = useCallback(
    () => void writing('interface', () => sendMeasurementsOverUsb(motorState, services), undefined),
    [writing, motorState, services],
  );
  const disconnectFor = useCallback(
    (title: string, detail?: string): void => {
      drop();
      r.notify('info', title, detail, { sticky: true });
    },
    [drop, r],
  );

  const transport = motor?.transport ?? 'usb';
  const status = motor ? (
    <LiveStatusStrip
      buffer={buffer}
      state={motorState}
      stale={stale}
      transport={transport}
      waits={waits}
      onEnable={(on) => send([{ type: on ? 'enable' : 'disable' }])}
      onClearOffset={(deg) => send([{ type: 'presetPosition', deg }])}
      onUseUsb={measureOverUsb}
    />
  ) : null;

  return {
    motor,
    motorKey,
    connected,
    waits,
    transport,
    motorState,
    status,
    buffer,
    port: motor?.transport === 'usb' ? motor.port : serialPortOf(choice.choice),
    exampleRequests: guide.exampleRequests,
    tutorial,
    reportError: r.reportError,
    info: r.info,
    warn: r.warn,
    send,
    stop,
    refreshState,
    expectDisconnect,
    disconnect: drop,
    disconnectFor,
    applyInterface: apply,
    saveInterface: save,
    showTutorial: guide.restart,
    reported,
  };
}
