// The tab "タスク編集": the user builds a task set as a list of step cards, tries it on the motor,
// writes it into one of the motor's 50 slots, plays, stops, reads back and erases slots, sets the
// motor's automatic start, opens and saves CSV files, saves a Python script and watches a graph.
// It reaches the back end only through the command wrapper module and the shell's file dialogs,
// and the frame only through the frame context (the motor, its state, the toasts, the example
// requests of the first-run guide). The frame keeps it mounted while another tab is shown, so
// nothing of the user's work goes when the tab is hidden.
//
// The list is written to (or read from) one motor: the unwritten-changes mark, the explanation of
// what 再生 plays and the automatic start's note compare it with the motor connected now, so that
// after a switch to another motor the list shows as not written to this one. The close guard asks
// about changes saved nowhere, whichever motor holds the list.
//
// Its concerns live in hooks of their own: the running operation (useTaskOperation), the slot
// directory (useSlotList), following a run on the cards (useRunFollow), the files (useTaskFiles)
// and the automatic start (useAutomation); the confirmation panel and the file menu are components
// of their own. What stays here are the motor flows and the bars that start them.

import { useEffect, useId, useRef, useState, type ReactElement } from 'react';
import {
  automationSet,
  currentMotorId,
  enableDigitalInput,
  motor,
  tasksetErase,
  tasksetPlay,
  tasksetRead,
  tasksetTest,
  tasksetWrite,
} from '../../api';
import { useFrame, type Frame } from '../../app/frame';
import type { TabPageProps } from '../../app/tabTable';
import { setCloseReason } from '../../shared/closeGuard';
import { Icon } from '../../shared/Icon';
import { NumberInput } from '../../shared/NumberInput';
import { TimeSeriesChart } from '../../shared/charts/TimeSeriesChart';
import { logOperation } from '../../shared/operationLog';
import type { MotorKey } from '../../shared/motorIdentity';
import { keepUnsavedSet, markRunning, takeUnsavedSet } from '../../shared/pageSession';
import { stopFailure } from '../../shared/reports/reports';
import { taskSetWriteBegins } from '../../shared/taskSetWrites';
import { sampleSteps } from './catalogue';
import {
  CLOSE_REASON_KEY,
  CLOSE_REASON_TEXT,
  DIGITAL_INPUT_TOAST,
  SLOT_COUNT,
  STOP_LOG_TEXT,
  UNSAVED_SET_BACK_DETAIL,
  UNSAVED_SET_LOST_DETAIL,
  UNSAVED_SET_LOST_TITLE,
  automationToast,
  controls,
  erasedToast,
  eraseLogText,
  explanation,
  holdsUnsavedEdits,
  isBlocking,
  nameCounter,
  parseRepeat,
  playLogText,
  pythonPortNote,
  readBackToast,
  readGraphShown,
  scriptPort,
  slotEntry,
  slotOptionLabel,
  storeGraphShown,
  testLogText,
  unsavedSetBackTitle,
  writeLogText,
  writtenToast,
  type ToastText,
} from './editorRules';
import { FileMenu } from './FileMenu';
import { TaskCardList } from './TaskCardList';
import { TaskConfirm, type ConfirmKind } from './TaskConfirm';
import { useAutomation } from './useAutomation';
import { useRunFollow } from './useRunFollow';
import { useSlotList } from './useSlotList';
import { useTaskCards } from './useTaskCards';
import { useTaskFiles } from './useTaskFiles';
import { useTaskOperation } from './useTaskOperation';
import './tasks.css';

export { CSV_FILTER_NAME, PYTHON_FILTER_NAME } from './useTaskFiles';
/** How long after a stop the motor state is read again, so that it shows the stop. */
const STATE_REFRESH_DELAY_MS = 150;

/** The page of the tab "タスク編集". */
export function TaskEditorTab({ visible }: TabPageProps): ReactElement {
  const frame = useFrame();
  const { connected, motorKey, motorState, status, exampleRequests, port, transport, buffer } = frame;
  const [slot, setSlot] = useState(0);
  const [name, setName] = useState('');
  // Changed since it was last written, read back (or never saved, once opened from a file).
  const [dirty, setDirty] = useState(false);
  // The motor the list was last written to or read back from, unchanged since.
  const [cleanOn, setCleanOn] = useState<MotorKey | null>(null);
  // Not what the connected motor holds: changed since, or written to another motor.
  const unwritten = dirty || (connected && cleanOn !== motorKey);
  const [confirm, setConfirm] = useState<ConfirmKind | null>(null);
  const [repeat, setRepeat] = useState(1);
  const [graph, setGraph] = useState(readGraphShown);

  // What callbacks that outlive their render read when they run.
  const frameRef = useRef(frame);
  const live = useRef({ name });
  useEffect(() => {
    frameRef.current = frame;
    live.current = { name };
  });
  const svc = (): Frame => frameRef.current;
  const info = (t: ToastText): void => svc().info(t.title, t.detail);
  const confirmTextId = useId();

  const cards = useTaskCards(motorState, () => setDirty(true));
  const { facts } = cards;
  const operation = useTaskOperation({
    onStart: () => setConfirm(null),
    reportError: (e) => svc().reportError(e),
    onSettled: () => svc().refreshState(),
  });
  const { operate } = operation;
  const { slots, loadSlots, reloadSlotsQuietly } = useSlotList(motorKey, (e) => svc().reportError(e));
  const run = useRunFollow({ motor: motorKey, motorState, n: facts.n, endsWithWait: facts.endsWithWait });
  // A play or a test is kept on record while it is followed, for a page that comes after this one.
  const playedSlot = useRef(slot);
  useEffect(() => {
    if (run.runMode === null) return;
    return markRunning(run.runMode === 'play' ? { kind: 'play', slot: playedSlot.current } : { kind: 'test' });
  }, [run.runMode]);
  const automation = useAutomation();
  const files = useTaskFiles({
    cards,
    name,
    opened: (base) => {
      setName(base);
      setDirty(true);
    },
    slot,
    scriptPort: scriptPort(port),
    operation,
    frame: svc,
  });

  // ---- The example set ----------------------------------------------------------------------------

  const handledSample = useRef(0);
  const { load } = cards;
  useEffect(() => {
    if (exampleRequests <= handledSample.current) return;
    handledSample.current = exampleRequests;
    load(sampleSteps());
  }, [exampleRequests, load]);

  // ---- The set a page before this one left unsaved ------------------------------------------------

  // The window shows the page again when the page's process ends; the set the user was editing then,
  // kept outside that process, comes back with its name and its unsaved mark. Taken before the set of
  // this page is kept (the effect below), which would otherwise forget it.
  useEffect(() => {
    const kept = takeUnsavedSet();
    if (kept === null) return;
    if (kept === 'lost') {
      svc().warn(UNSAVED_SET_LOST_TITLE, UNSAVED_SET_LOST_DETAIL);
      return;
    }
    load(kept.steps);
    setName(kept.name);
    setSlot(kept.slot);
    setDirty(true);
    svc().info(unsavedSetBackTitle(kept.name), UNSAVED_SET_BACK_DETAIL);
    // Once, when the tab first mounts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // ---- The close guard ----------------------------------------------------------------------------

  const unsaved = holdsUnsavedEdits(dirty, facts.n, cards.state.cards, files.savedList);
  useEffect(() => {
    setCloseReason(CLOSE_REASON_KEY, unsaved ? CLOSE_REASON_TEXT : null);
  }, [unsaved]);
  useEffect(() => () => setCloseReason(CLOSE_REASON_KEY, null), []);
  // What the close guard guards is kept for the page that may come after this one.
  const cardList = cards.state.cards;
  useEffect(() => {
    keepUnsavedSet(unsaved ? { name, slot, steps: cardList.map((c) => c.step) } : null);
  }, [unsaved, name, slot, cardList]);

  // ---- Flows on the motor -------------------------------------------------------------------------

  const slotInfo = slotEntry(slots, slot);
  const slotName = slotInfo?.name ?? '';

  const write = (): Promise<void> =>
    operate('モーターに書き込み中…', async () => {
      const sent = cards.current();
      const sentName = name;
      const target = slot;
      const steps = sent.map((c) => c.step);
      const count = steps.filter((s) => s.type !== 'memo').length;
      const writtenTo = svc().motorKey;
      const link = currentMotorId();
      logOperation(writeLogText(target, count));
      let size: number;
      const written = markRunning({ kind: 'write', slot: target });
      // The other screens offer no motion until the write has ended (shared/taskSetWrites.ts).
      const ended = link === null ? () => {} : taskSetWriteBegins(link);
      try {
        size = await tasksetWrite(target, sentName, steps);
      } catch (e) {
        // A failed write leaves no part of a set in the slot, and one that a stop or a disconnect ended
        // has emptied a used slot: the list shows what the motor holds now.
        reloadSlotsQuietly();
        throw e;
      } finally {
        ended();
        written();
      }
      // Edits made while the write ran are not in the motor: only the list that was sent is saved.
      if (cards.current() === sent && live.current.name === sentName) {
        setDirty(false);
        setCleanOn(writtenTo);
      }
      info(writtenToast(target, count, size));
      loadSlots();
    });

  const readBack = (): Promise<void> =>
    operate('本体から読み込み中…', async () => {
      const target = slot;
      const storedName = slotName;
      const readFrom = svc().motorKey;
      const steps = await tasksetRead(target);
      cards.load(steps);
      files.forgetSettingsRows();
      setName(storedName);
      setDirty(false);
      setCleanOn(readFrom);
      info(readBackToast(target, steps.length));
    });

  const erase = (): Promise<void> =>
    operate('消去中…', async () => {
      const target = slot;
      logOperation(eraseLogText(target));
      await tasksetErase(target);
      info(erasedToast(target));
      loadSlots();
    });

  const play = (): Promise<void> =>
    operate('', async () => {
      run.playPressed();
      playedSlot.current = slot;
      logOperation(playLogText(slot, slotName, repeat));
      await tasksetPlay(slot, repeat);
      run.playing();
    });

  const test = (): Promise<void> =>
    operate('', async () => {
      const steps = cards.current().map((c) => c.step);
      run.testing();
      logOperation(testLogText(steps.filter((s) => s.type !== 'memo').length));
      await tasksetTest(steps);
    });

  const stop = (): void => {
    logOperation(STOP_LOG_TEXT);
    motor({ type: 'disable' }).catch((e: unknown) => svc().reportError(stopFailure(e)));
    run.stopped();
    operation.later(STATE_REFRESH_DELAY_MS, () => svc().refreshState());
  };

  const openAutomation = (): void => {
    setConfirm('auto');
    automation.read();
  };

  const setAutomation = (): Promise<void> =>
    operate('自動実行を設定しています（保存して再起動）…', async () => {
      const start = automation.choice;
      const target = slot;
      const count = repeat;
      if (transport === 'ble') svc().expectDisconnect();
      await automationSet({ start, index: target, repeat: count });
      info(automationToast(start, target, count));
    });

  const enableInputs = (): Promise<void> =>
    operate('デジタル入力を有効にしています（保存して再起動）…', async () => {
      if (transport === 'ble') svc().expectDisconnect();
      await enableDigitalInput();
      info(DIGITAL_INPUT_TOAST);
    });

  const confirmed = (kind: ConfirmKind): void => {
    const action = { write, read: readBack, open: files.openFile, erase, python: files.savePython, auto: setAutomation };
    void action[kind]();
  };

  // ---- Rendering ----------------------------------------------------------------------------------

  const inputs = {
    connected,
    busy: operation.busy,
    slot,
    slotInfo,
    cardCount: cards.state.cards.length,
    n: facts.n,
    errorCount: facts.errorCount,
    missingNumber: facts.missingNumber,
  };
  const ctl = controls(inputs);
  const explain = explanation(inputs, unwritten, ctl);
  const blocking = isBlocking(inputs.busy);
  const counter = nameCounter(name);
  const hasCards = cards.state.cards.length > 0;

  return (
    <div className="te">
      {status}
      <div className="te-bar">
        <label className="te-slot" title="モーター本体には 0〜49 番の 50 個まで、タスクの並び（タスクセット）を入れておけます">
          本体の番号
          <select
            value={slot}
            disabled={ctl.slotSelector.disabled}
            onChange={(e) => {
              setSlot(Number(e.currentTarget.value));
              setConfirm(null);
            }}
          >
            {Array.from({ length: SLOT_COUNT }, (_, i) => (
              <option key={i} value={i}>
                {slotOptionLabel(i, slots)}
              </option>
            ))}
          </select>
        </label>
        <label className="te-name">
          名前
          <input
            type="text"
            value={name}
            placeholder="（未入力なら Untitled）"
            onChange={(e) => {
              setName(e.currentTarget.value);
              setDirty(true);
            }}
          />
        </label>
        <span
          className={`te-count${counter?.over ? ' over' : ''}`}
          title="本体には 15 バイト（半角 15 文字・全角 5 文字）まで保存されます"
        >
          {counter?.text}
        </span>
        {unwritten && facts.n > 0 && <span className="te-dirty">● 未書き込みの変更があります</span>}
        <FileMenu
          open={ctl.open}
          saveCsv={ctl.saveCsv}
          savePython={ctl.savePython}
          onOpen={() => (hasCards && dirty ? setConfirm('open') : void files.openFile())}
          onSaveCsv={() => void files.saveCsv()}
          onSavePython={() => setConfirm('python')}
        />
      </div>

      <div className="te-bar">
        <button type="button" disabled={ctl.test.disabled} title={ctl.test.title} onClick={() => void test()}>
          <Icon name="play" size={14} />
          1. テスト実行
        </button>
        <button
          type="button"
          className="primary"
          disabled={ctl.write.disabled}
          title={ctl.write.title}
          onClick={() => setConfirm('write')}
        >
          <Icon name="record" size={14} />
          2. モーターに書き込む
        </button>
        <button type="button" disabled={ctl.play.disabled} title={ctl.play.title} onClick={() => void play()}>
          <Icon name="play" size={14} />
          3. 再生
        </button>
        <label className="te-repeat" title="0 にすると止めるまで繰り返します">
          回数
          <NumberInput min={0} step={1} value={repeat} read={parseRepeat} onValue={setRepeat} />
          {repeat === 0 && <span>（無限）</span>}
        </label>
        <button type="button" className="danger" disabled={ctl.stop.disabled} title={ctl.stop.title} onClick={stop}>
          <Icon name="halt" size={14} />
          停止
        </button>
        <span className="te-gap" />
        <button
          type="button"
          disabled={ctl.readBack.disabled}
          title={ctl.readBack.title}
          onClick={() => (dirty && hasCards ? setConfirm('read') : void readBack())}
        >
          <Icon name="readBack" size={14} />
          本体から読み込む
        </button>
        <button type="button" disabled={ctl.erase.disabled} title={ctl.erase.title} onClick={() => setConfirm('erase')}>
          <Icon name="erase" size={14} />
          消去
        </button>
        <button
          type="button"
          disabled={ctl.automation.disabled}
          title={ctl.automation.title}
          onClick={openAutomation}
        >
          <Icon name="automation" size={14} />
          PC なしで自動実行…
        </button>
        <button
          type="button"
          aria-pressed={graph}
          className={graph ? 'on' : undefined}
          title="テスト実行・再生の動きを見るグラフ（位置・速度・トルク）を、一覧の下に出します"
          onClick={() => {
            storeGraphShown(!graph);
            setGraph(!graph);
          }}
        >
          <Icon name="graph" size={14} />
          グラフ
        </button>
      </div>

      {explain.length > 0 && (
        <p className="te-explain">
          {explain.map((piece) => (
            <span key={piece}>{piece}</span>
          ))}
        </p>
      )}
      {operation.busy !== null && operation.busy !== '' && <p className="te-busy">{operation.busy}</p>}
      {confirm !== null && (
        <TaskConfirm
          kind={confirm}
          textId={confirmTextId}
          slot={slot}
          slotInfo={slotInfo}
          name={name}
          n={facts.n}
          repeat={repeat}
          unwritten={unwritten && facts.n > 0}
          transport={transport}
          portNote={pythonPortNote(transport, port)}
          pythonRecord={files.pythonRecord}
          onPythonRecord={files.setPythonRecord}
          automation={automation}
          onAction={confirmed}
          onCancel={() => setConfirm(null)}
        />
      )}

      <TaskCardList
        cards={cards}
        radioUsable={motorState?.radioUsable ?? null}
        runMode={run.runMode}
        activeStep={run.activeStep}
        connected={connected}
        busy={blocking}
        visible={visible}
        onEnableDigitalInput={() => void enableInputs()}
      />

      {graph && visible && (
        <div className="te-graph">
          {connected ? (
            <>
              <TimeSeriesChart buffer={buffer} field="pos" label="位置 [°]" color="var(--c1)" />
              <TimeSeriesChart buffer={buffer} field="vel" label="速度 [rpm]" color="var(--c2)" />
              <TimeSeriesChart buffer={buffer} field="trq" label="トルク [N·m]" color="var(--c3)" />
            </>
          ) : (
            <p className="muted">モーターを接続すると、位置・速度・トルクのグラフが出ます。</p>
          )}
        </div>
      )}
    </div>
  );
}
