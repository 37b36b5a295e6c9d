// The task editor's flows on the motor: write, read back, erase, play, test, stop, the automatic start
// and the digital inputs, each run as the tab's operation for the motor it starts on (useTaskOperation)
// and as that motor's activity (shared/motorActivity.ts), so that no tab offers what would cut into
// it. A play or a test stays the motor's activity while the tab follows it on the cards (useRunFollow):
// until the motor state shows the set is over, the test's last step has reported (its last wait has
// passed), or a stop ends it.

import { useEffect, useRef } from 'react';
import {
  automationSet,
  enableDigitalInput,
  motor,
  tasksetErase,
  tasksetPlay,
  tasksetRead,
  tasksetTest,
  tasksetWrite,
} from '../../api';
import type { Frame } from '../../app/frame';
import { beginActivity, reasonOf, activityOf, withActivity, type Activity } from '../../shared/motorActivity';
import { STOP_DISABLE_TEXT, logOperation } from '../../shared/operationLog';
import { stopFailure } from '../../shared/reports/reports';
import {
  DIGITAL_INPUT_TOAST,
  automationToast,
  eraseLogText,
  erasedToast,
  playLogText,
  readBackToast,
  slotEntry,
  TEST_END_DELAY_MS,
  testLogText,
  writeLogText,
  writtenToast,
  type ToastText,
} from './editorRules';
import type { AutomationChoice } from './useAutomation';
import { useRunFollow, type RunFollow } from './useRunFollow';
import { useSlotList, type SlotList } from './useSlotList';
import type { TaskFiles } from './useTaskFiles';
import type { TaskOperation } from './useTaskOperation';
import type { TaskSet } from './useTaskSet';

/** How long after a stop the motor state is read again, so that it shows the stop. */
const STATE_REFRESH_DELAY_MS = 150;

export interface TaskFlows {
  slotList: SlotList;
  run: RunFollow;
  write(): Promise<void>;
  readBack(): Promise<void>;
  erase(): Promise<void>;
  play(repeat: number): Promise<void>;
  test(): Promise<void>;
  stop(): void;
  setAutomation(automation: AutomationChoice, repeat: number): Promise<void>;
  enableInputs(): Promise<void>;
}

export interface FlowInputs {
  /** The frame of this render. */
  shown: Pick<Frame, 'motorKey' | 'motorState' | 'transport'>;
  /** The frame as it is when a flow resumes. */
  frame(): Frame;
  set: TaskSet;
  operation: TaskOperation;
  files: Pick<TaskFiles, 'forgetSettingsRows'>;
}

export function useTaskFlows({ shown, frame, set, operation, files }: FlowInputs): TaskFlows {
  const { motorKey, motorState, transport } = shown;
  // Each flow is the operation of the motor it starts on.
  const operate = (text: string, body: () => Promise<void>): Promise<void> =>
    operation.operate(text, body, frame().motorKey);
  const { cards, slot } = set;
  const info = (t: ToastText): void => frame().info(t.title, t.detail);
  const slotList = useSlotList(motorKey, (e) => frame().reportError(e));
  const { slots, loadSlots, reloadSlotsQuietly } = slotList;
  const run = useRunFollow({ motor: motorKey, motorState, n: cards.facts.n, endsWithWait: cards.facts.endsWithWait });

  // The play or test followed on the cards is its motor's activity until the tab stops following it.
  const running = useRef<Activity | null>(null);
  useEffect(() => {
    if (run.runMode !== null) return;
    running.current?.end();
    running.current = null;
  }, [run.runMode]);
  useEffect(() => () => running.current?.end(), []);

  // A test whose last step is a timed wait stays marked on its cards until a stop, but the motor is
  // done once that wait has passed: its activity ends then, so that no tab waits for a stop.
  const testedWait = useRef<{ step: number; ms: number } | null>(null);
  const { runMode, activeStep } = run;
  useEffect(() => {
    const wait = testedWait.current;
    const activity = running.current;
    if (runMode !== 'test' || wait === null || activity === null || activeStep !== wait.step) return;
    const timer = setTimeout(() => activity.end(), wait.ms + TEST_END_DELAY_MS);
    return () => clearTimeout(timer);
  }, [runMode, activeStep]);

  /** Begins a play or a test as the motor's activity; throws why not when the motor is busy. */
  const beginRun = (kind: 'play' | 'test', record: Parameters<typeof beginActivity>[2]): Activity | null => {
    const key = frame().motorKey;
    if (key === null) return null;
    const activity = beginActivity(key, kind, record);
    if (activity === null) throw reasonOf(activityOf(key)?.kind ?? kind);
    running.current = activity;
    return activity;
  };

  const write = (): Promise<void> =>
    operate('モーターに書き込み中…', async () => {
      const sent = cards.current();
      const sentName = set.name;
      const target = slot;
      const steps = sent.map((c) => c.step);
      const count = steps.filter((s) => s.type !== 'memo').length;
      const writtenTo = frame().motorKey;
      const size = await withActivity(
        writtenTo,
        'write',
        async () => {
          logOperation(writeLogText(target, count));
          try {
            return await tasksetWrite(target, sentName, steps);
          } catch (e) {
            // A failed write leaves no part of a set in the slot, and one that a stop or a disconnect
            // ended has emptied a used slot: the list shows what the motor holds now.
            reloadSlotsQuietly();
            throw e;
          }
        },
        { kind: 'write', slot: target },
      );
      // Edits made while the write ran are not in the motor: only the list that was sent is saved.
      if (cards.current() === sent && set.currentName() === sentName) set.heldBy(writtenTo);
      info(writtenToast(target, count, size));
      loadSlots();
    });

  const readBack = (): Promise<void> =>
    operate('本体から読み込み中…', async () => {
      const target = slot;
      const storedName = slotEntry(slots, target)?.name ?? '';
      const readFrom = frame().motorKey;
      const steps = await withActivity(readFrom, 'readBack', () => tasksetRead(target));
      cards.load(steps);
      files.forgetSettingsRows();
      set.rename(storedName);
      set.heldBy(readFrom);
      info(readBackToast(target, steps.length));
    });

  const erase = (): Promise<void> =>
    operate('消去中…', async () => {
      const target = slot;
      await withActivity(frame().motorKey, 'erase', async () => {
        logOperation(eraseLogText(target));
        await tasksetErase(target);
      });
      info(erasedToast(target));
      loadSlots();
    });

  const play = (repeat: number): Promise<void> =>
    operate('', async () => {
      const target = slot;
      const activity = beginRun('play', { kind: 'play', slot: target });
      run.playPressed();
      logOperation(playLogText(target, slotEntry(slots, target)?.name ?? '', repeat));
      try {
        await tasksetPlay(target, repeat);
      } catch (e) {
        activity?.end();
        run.playRefused();
        throw e;
      }
      run.playing();
    });

  const test = (): Promise<void> =>
    operate('', async () => {
      const steps = cards.current().map((c) => c.step);
      const numbered = steps.filter((s) => s.type !== 'memo');
      const last = numbered.at(-1);
      testedWait.current = last?.type === 'wait' ? { step: numbered.length, ms: last.ms } : null;
      const activity = beginRun('test', { kind: 'test' });
      run.testing();
      logOperation(testLogText(numbered.length));
      try {
        await tasksetTest(steps);
      } catch (e) {
        // Nothing runs on the motor: it is free again, though the cards stay as they were.
        activity?.end();
        throw e;
      }
    });

  const stop = (): void => {
    logOperation(STOP_DISABLE_TEXT);
    motor({ type: 'disable' }).catch((e: unknown) => frame().reportError(stopFailure(e)));
    run.stopped();
    operation.later(STATE_REFRESH_DELAY_MS, () => frame().refreshState());
  };

  const setAutomation = (automation: AutomationChoice, repeat: number): Promise<void> =>
    operate('自動実行を設定しています（保存して再起動）…', async () => {
      const start = automation.choice;
      const target = slot;
      await withActivity(frame().motorKey, 'automation', async () => {
        if (transport === 'ble') frame().expectDisconnect();
        await automationSet({ start, index: target, repeat });
      });
      info(automationToast(start, target, repeat));
    });

  const enableInputs = (): Promise<void> =>
    operate('デジタル入力を有効にしています（保存して再起動）…', async () => {
      await withActivity(frame().motorKey, 'digitalInput', async () => {
        if (transport === 'ble') frame().expectDisconnect();
        await enableDigitalInput();
      });
      info(DIGITAL_INPUT_TOAST);
    });

  return { slotList, run, write, readBack, erase, play, test, stop, setAutomation, enableInputs };
}
