// The tab "タスク編集": the user builds a task set as a list of step cards, tries it on the motor,
// writes it into one of the motor's 50 slots, plays, stops, reads back and erases slots, sets the
// motor's automatic start, opens and saves CSV files, saves a Python script and watches a graph.
// It reaches the back end only through the command wrapper module and the shell's file dialogs,
// and the frame only through the frame context (the motor, its state, the toasts, the example
// requests of the first-run guide). The frame keeps it mounted while another tab is shown, so
// nothing of the user's work goes when the tab is hidden.

import { useCallback, useEffect, useId, useRef, useState, type ReactElement, type ReactNode } from 'react';
import {
  automationRead,
  automationSet,
  enableDigitalInput,
  motor,
  onStep,
  tasksetErase,
  tasksetExportCsv,
  tasksetExportPython,
  tasksetImportCsv,
  tasksetList,
  tasksetPlay,
  tasksetRead,
  tasksetTest,
  tasksetWrite,
} from '../../api';
import { openFileDialog, saveFileDialog } from '../../api/platform';
import type { AutomationStart, AutomationState, TaskSetInfo, Transport } from '../../api/types';
import { RUN_END_CMD } from '../../api/wire';
import { useFrame, type Frame } from '../../app/frame';
import type { TabPageProps } from '../../app/tabTable';
import { setCloseReason } from '../../shared/closeGuard';
import { ConfirmBar } from '../../shared/ConfirmBar';
import { Icon } from '../../shared/Icon';
import { NumberInput } from '../../shared/NumberInput';
import { TimeSeriesChart } from '../../shared/charts/TimeSeriesChart';
import { logOperation } from '../../shared/operationLog';
import { sampleSteps } from './catalogue';
import type { CardList } from './cardList';
import {
  AUTOMATION_CHOICES,
  CLOSE_REASON_KEY,
  CLOSE_REASON_TEXT,
  DIGITAL_INPUT_TOAST,
  SLOT_COUNT,
  STOP_LOG_TEXT,
  TEST_END_DELAY_MS,
  automationStartText,
  automationToast,
  baseName,
  controls,
  csvSavedToast,
  erasedToast,
  eraseLogText,
  explanation,
  holdsUnsavedEdits,
  isBlocking,
  nameCounter,
  openedToast,
  parseRepeat,
  playIsOver,
  playLogText,
  pythonSavedToast,
  pythonTodoCount,
  readBackToast,
  readGraphShown,
  skippedToast,
  slotEntry,
  slotKnownEmpty,
  slotOptionLabel,
  storeGraphShown,
  testLogText,
  writeLogText,
  writtenToast,
  type RunMode,
  type ToastText,
} from './editorRules';
import { repeatText } from './summary';
import { TaskCardList } from './TaskCardList';
import { useTaskCards } from './useTaskCards';
import { RadioList } from './widgets';
import './tasks.css';

export const CSV_FILTER_NAME = 'Pelmora タスク（CSV）';
export const PYTHON_FILTER_NAME = 'Python';
/** The port a script names when no motor is connected and no port is chosen. */
const FALLBACK_PORT = 'COM3';
/** How long after a stop the motor state is read again, so that it shows the stop. */
const STATE_REFRESH_DELAY_MS = 150;

type ConfirmKind = 'write' | 'read' | 'erase' | 'open' | 'python' | 'auto';

interface Busy {
  text: string;
  /** Whose text it is: an operation only clears the busy text it set itself. */
  owner: object;
}

/** The page of the tab "タスク編集". */
export function TaskEditorTab({ visible }: TabPageProps): ReactElement {
  const frame = useFrame();
  const { connected, motorState, status, exampleRequests, port, transport, buffer } = frame;
  const [slots, setSlots] = useState<TaskSetInfo[] | null>(null);
  const [slot, setSlot] = useState(0);
  const [name, setName] = useState('');
  const [dirty, setDirty] = useState(false);
  const [busy, setBusyState] = useState<Busy | null>(null);
  const [confirm, setConfirm] = useState<ConfirmKind | null>(null);
  const [repeat, setRepeat] = useState(1);
  const [runMode, setRunMode] = useState<RunMode | null>(null);
  const [activeStep, setActiveStep] = useState<number | null>(null);
  const [settingsRows, setSettingsRows] = useState<string[]>([]);
  const [pythonRecord, setPythonRecord] = useState(false);
  const [autoStart, setAutoStart] = useState<AutomationStart>('playButton');
  const [autoReading, setAutoReading] = useState<AutomationState | null>(null);
  const [graph, setGraph] = useState(readGraphShown);
  const [savedList, setSavedList] = useState<CardList | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);

  const cards = useTaskCards(motorState, () => setDirty(true));
  const { facts } = cards;

  // What callbacks that outlive their render read when they run.
  const frameRef = useRef(frame);
  const live = useRef({ name });
  useEffect(() => {
    frameRef.current = frame;
    live.current = { name };
  });
  const busyRef = useRef<Busy | null>(null);
  const playStartedAt = useRef(0);
  // Bumped at every connection change: a slot list asked for before it belongs to another motor.
  const slotGeneration = useRef(0);
  const autoReads = useRef(0);
  const handledSample = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const menuBox = useRef<HTMLDivElement>(null);
  const confirmTextId = useId();

  const svc = (): Frame => frameRef.current;
  const info = (t: ToastText): void => svc().info(t.title, t.detail);

  const setBusy = (next: Busy | null): void => {
    busyRef.current = next;
    setBusyState(next);
  };

  /**
   * Runs one operation: shows its busy text, closes any confirmation, reports a failure, and in
   * every case reads the motor state again. Play and test run with the empty text and block
   * nothing; anything else refuses to start while another such operation runs.
   */
  const operate = async (text: string, body: () => Promise<void>): Promise<void> => {
    if (isBlocking(busyRef.current?.text ?? null)) return;
    const mine: Busy = { text, owner: {} };
    setBusy(mine);
    setConfirm(null);
    try {
      await body();
    } catch (e) {
      svc().reportError(e);
    } finally {
      // A test that ends while a write runs must leave the write's text, and its blocking, alone.
      if (busyRef.current === mine) setBusy(null);
      svc().refreshState();
    }
  };

  const later = (ms: number, fn: () => void): void => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      fn();
    }, ms);
    timers.current.add(timer);
  };

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  // ---- The slot list and the connection ---------------------------------------------------------

  const loadSlots = useCallback((): void => {
    const generation = slotGeneration.current;
    tasksetList().then(
      (list) => {
        if (slotGeneration.current === generation) setSlots(list);
      },
      (e: unknown) => {
        if (slotGeneration.current === generation) frameRef.current.reportError(e);
      },
    );
  }, []);

  useEffect(() => {
    slotGeneration.current++;
    if (connected) {
      loadSlots();
    } else {
      setSlots(null);
      setRunMode(null);
      setActiveStep(null);
    }
  }, [connected, loadSlots]);

  // ---- Following a run ----------------------------------------------------------------------------

  useEffect(
    () =>
      onStep((event) => {
        if (event.cmd === RUN_END_CMD) {
          if (event.info > 0) setActiveStep(null);
          return;
        }
        if (event.id > 0) setActiveStep(event.id);
      }),
    [],
  );

  useEffect(() => {
    if (runMode === 'play' && motorState !== null && playIsOver(motorState.flashState, Date.now(), playStartedAt.current)) {
      setRunMode(null);
      setActiveStep(null);
    }
  }, [motorState, runMode]);

  // A test ends a moment after its last step reports; one that ends in a wait stays followed until
  // it is stopped, since the motor only reports the start of the wait.
  useEffect(() => {
    if (runMode !== 'test' || activeStep === null || activeStep < facts.n || facts.endsWithWait) return;
    const timer = setTimeout(() => setRunMode(null), TEST_END_DELAY_MS);
    return () => clearTimeout(timer);
  }, [runMode, activeStep, facts.n, facts.endsWithWait]);

  // ---- The example set ----------------------------------------------------------------------------

  const { load } = cards;
  useEffect(() => {
    if (exampleRequests <= handledSample.current) return;
    handledSample.current = exampleRequests;
    load(sampleSteps());
  }, [exampleRequests, load]);

  // ---- The close guard ----------------------------------------------------------------------------

  const unsaved = holdsUnsavedEdits(dirty, facts.n, cards.state.cards, savedList);
  useEffect(() => {
    setCloseReason(CLOSE_REASON_KEY, unsaved ? CLOSE_REASON_TEXT : null);
  }, [unsaved]);
  useEffect(() => () => setCloseReason(CLOSE_REASON_KEY, null), []);

  // ---- The file menu ------------------------------------------------------------------------------

  useEffect(() => {
    const onPointerDown = (e: PointerEvent): void => {
      if (!menuBox.current?.contains(e.target as Node | null)) setMenuOpen(false);
    };
    window.addEventListener('pointerdown', onPointerDown);
    return () => window.removeEventListener('pointerdown', onPointerDown);
  }, []);

  // ---- Flows --------------------------------------------------------------------------------------

  const currentSteps = () => cards.current().map((c) => c.step);
  const slotInfo = slotEntry(slots, slot);
  const slotName = slotInfo?.name ?? '';

  const write = (): Promise<void> =>
    operate('モーターに書き込み中…', async () => {
      const sent = cards.current();
      const sentName = name;
      const target = slot;
      const steps = sent.map((c) => c.step);
      const count = steps.filter((s) => s.type !== 'memo').length;
      logOperation(writeLogText(target, count));
      const size = await tasksetWrite(target, sentName, steps);
      // Edits made while the write ran are not in the motor: only the list that was sent is saved.
      if (cards.current() === sent && live.current.name === sentName) setDirty(false);
      info(writtenToast(target, count, size));
      loadSlots();
    });

  const readBack = (): Promise<void> =>
    operate('本体から読み込み中…', async () => {
      const target = slot;
      const storedName = slotName;
      const steps = await tasksetRead(target);
      cards.load(steps);
      setSettingsRows([]);
      setName(storedName);
      setDirty(false);
      info(readBackToast(target, steps.length));
    });

  /** A shell dialog's path, or null when it was closed without one (or failed, which is reported). */
  const chosenPath = async (dialog: Promise<string | null>): Promise<string | null> => {
    try {
      return await dialog;
    } catch (e) {
      svc().reportError(e);
      return null;
    }
  };

  const openFile = async (): Promise<void> => {
    const path = await chosenPath(
      openFileDialog({ title: 'タスクセットを開く', filterName: CSV_FILTER_NAME, extensions: ['csv'] }),
    );
    if (path === null || path === '') return;
    await operate('ファイルを読み込み中…', async () => {
      const opened = await tasksetImportCsv(path);
      const base = baseName(path);
      cards.load(opened.steps);
      setName(base);
      setSettingsRows(opened.settingsRows);
      setDirty(true);
      info(openedToast(base, opened.steps, opened.settingsRows));
      if (opened.skipped.length > 0) {
        const warning = skippedToast(opened.skipped);
        svc().warn(warning.title, warning.detail);
      }
    });
  };

  const saveCsv = async (): Promise<void> => {
    const path = await chosenPath(
      saveFileDialog({
        title: 'CSV で保存',
        filterName: CSV_FILTER_NAME,
        extensions: ['csv'],
        defaultName: `${name || 'タスク'}.csv`,
      }),
    );
    if (path === null || path === '') return;
    await operate('保存中…', async () => {
      const sent = cards.current();
      await tasksetExportCsv(
        path,
        sent.map((c) => c.step),
        settingsRows,
      );
      // The file holds the list that was sent, not one changed while the file was written.
      setSavedList(sent);
      info(csvSavedToast(baseName(path)));
    });
  };

  const savePython = async (): Promise<void> => {
    const path = await chosenPath(
      saveFileDialog({
        title: 'Python で保存',
        filterName: PYTHON_FILTER_NAME,
        extensions: ['py'],
        defaultName: `${name || 'task'}.py`,
      }),
    );
    if (path === null || path === '') return;
    await operate('保存中…', async () => {
      const steps = currentSteps();
      await tasksetExportPython(path, steps, name, port || FALLBACK_PORT, pythonRecord ? slot : null);
      const saved = pythonSavedToast(baseName(path), pythonTodoCount(steps));
      if (saved.sticky) svc().warn(saved.title, saved.detail);
      else svc().info(saved.title, saved.detail);
    });
  };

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
      setActiveStep(null);
      playStartedAt.current = Date.now();
      logOperation(playLogText(slot, slotName, repeat));
      await tasksetPlay(slot, repeat);
      setRunMode('play');
    });

  const test = (): Promise<void> =>
    operate('', async () => {
      const steps = currentSteps();
      setActiveStep(null);
      setRunMode('test');
      logOperation(testLogText(steps.filter((s) => s.type !== 'memo').length));
      await tasksetTest(steps);
    });

  const stop = (): void => {
    logOperation(STOP_LOG_TEXT);
    motor({ type: 'disable' }).catch((e: unknown) => svc().reportError(e));
    setRunMode(null);
    setActiveStep(null);
    later(STATE_REFRESH_DELAY_MS, () => svc().refreshState());
  };

  const openAutomation = (): void => {
    setConfirm('auto');
    setAutoReading(null);
    const ticket = ++autoReads.current;
    automationRead().then(
      (reading) => {
        if (autoReads.current === ticket) setAutoReading(reading);
      },
      () => {
        // The panel then shows no current setting; nothing else depends on it.
      },
    );
  };

  const setAutomation = (): Promise<void> =>
    operate('自動実行を設定しています（保存して再起動）…', async () => {
      const start = autoStart;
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

  // ---- Rendering ----------------------------------------------------------------------------------

  const inputs = {
    connected,
    busy: busy?.text ?? null,
    slot,
    slotInfo,
    cardCount: cards.state.cards.length,
    n: facts.n,
    errorCount: facts.errorCount,
    missingNumber: facts.missingNumber,
  };
  const ctl = controls(inputs);
  const explain = explanation(inputs, dirty, ctl);
  const blocking = isBlocking(inputs.busy);
  const counter = nameCounter(name);
  const hasCards = cards.state.cards.length > 0;

  const chooseFromMenu = (action: () => void): void => {
    setMenuOpen(false);
    action();
  };

  const confirmPanel = (): ReactElement | null => {
    if (confirm === null) return null;
    let text: ReactNode;
    let primary: string;
    let onPrimary: () => void;
    let primaryDisabled = false;
    switch (confirm) {
      case 'write':
        text = (
          <p id={confirmTextId}>
            {`${slot} 番「${name || 'Untitled'}」に ${facts.n} 個のタスクを書き込みます。`}
            {slotInfo !== null && slotInfo.size > 0 && <strong>{` 今入っている「${slotInfo.name}」は消えます。`}</strong>}
            書き込み中はモーターが動作不許可になります。
          </p>
        );
        primary = '書き込む';
        onPrimary = () => void write();
        break;
      case 'read':
        text = <p id={confirmTextId}>{`編集中の内容（未書き込み）は、${slot} 番の内容で置き換わります。`}</p>;
        primary = '読み込む';
        onPrimary = () => void readBack();
        break;
      case 'open':
        text = <p id={confirmTextId}>編集中の内容（未書き込み）は、開いたファイルの内容で置き換わります。</p>;
        primary = '開く';
        onPrimary = () => void openFile();
        break;
      case 'erase':
        text = <p id={confirmTextId}>{`本体の ${slot} 番「${slotName}」を消去します。元に戻せません。`}</p>;
        primary = '消去する';
        onPrimary = () => void erase();
        break;
      case 'python':
        text = (
          <>
            <p id={confirmTextId}>Python コードの内容:</p>
            <RadioList
              value={pythonRecord ? 'record' : 'run'}
              options={[
                { value: 'run', label: ' タスクをそのまま実行する' },
                { value: 'record', label: ` 本体の ${slot} 番に記録する` },
              ]}
              onChange={(v) => setPythonRecord(v === 'record')}
            />
          </>
        );
        primary = '保存先を選ぶ…';
        onPrimary = () => void savePython();
        break;
      case 'auto':
        text = (
          <AutomationPanel
            textId={confirmTextId}
            slot={slot}
            slotInfo={slotInfo}
            repeat={repeat}
            choice={autoStart}
            onChoice={setAutoStart}
            unwritten={dirty && facts.n > 0}
            transport={transport}
            reading={autoReading}
          />
        );
        primary = '設定して再起動';
        primaryDisabled = autoStart !== 'off' && slotKnownEmpty(slotInfo);
        onPrimary = () => void setAutomation();
        break;
    }
    return (
      <ConfirmBar
        labelledBy={confirmTextId}
        action={primary}
        actionDisabled={primaryDisabled}
        onAction={onPrimary}
        onCancel={() => setConfirm(null)}
      >
        {text}
      </ConfirmBar>
    );
  };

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
        {dirty && facts.n > 0 && <span className="te-dirty">● 未書き込みの変更があります</span>}
        <div className="te-menu" ref={menuBox}>
          <button type="button" aria-expanded={menuOpen} onClick={() => setMenuOpen((open) => !open)}>
            <Icon name="open" size={14} />
            ファイル ▾
          </button>
          {menuOpen && (
            <div className="te-menu-pop">
              <button
                type="button"
                disabled={ctl.open.disabled}
                title={ctl.open.title}
                onClick={() => chooseFromMenu(() => (hasCards && dirty ? setConfirm('open') : void openFile()))}
              >
                <Icon name="open" size={14} />
                開く…
              </button>
              <button
                type="button"
                disabled={ctl.saveCsv.disabled}
                title={ctl.saveCsv.title}
                onClick={() => chooseFromMenu(() => void saveCsv())}
              >
                <Icon name="save" size={14} />
                CSV で保存…
              </button>
              <button
                type="button"
                disabled={ctl.savePython.disabled}
                title={ctl.savePython.title}
                onClick={() => chooseFromMenu(() => setConfirm('python'))}
              >
                <Icon name="python" size={14} />
                Python で保存…
              </button>
            </div>
          )}
        </div>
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
      {busy !== null && busy.text !== '' && <p className="te-busy">{busy.text}</p>}
      {confirmPanel()}

      <TaskCardList
        cards={cards}
        radioUsable={motorState?.radioUsable ?? null}
        runMode={runMode}
        activeStep={activeStep}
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

interface AutomationPanelProps {
  textId: string;
  slot: number;
  slotInfo: TaskSetInfo | null;
  repeat: number;
  choice: AutomationStart;
  onChoice: (choice: AutomationStart) => void;
  /** The list holds changes that are not in the motor. */
  unwritten: boolean;
  transport: Transport;
  /** What the motor holds now, once read. */
  reading: AutomationState | null;
}

function AutomationPanel({
  textId,
  slot,
  slotInfo,
  repeat,
  choice,
  onChoice,
  unwritten,
  transport,
  reading,
}: AutomationPanelProps): ReactElement {
  const on = choice !== 'off';
  return (
    <>
      <p id={textId}>
        <strong>PC なしで自動実行</strong>
        {`: 本体の ${slot} 番「${slotInfo?.name || '（空き）'}」を${repeat === 0 ? '繰り返し' : ` ${repeat} 回`}実行します。`}
      </p>
      <RadioList value={choice} options={AUTOMATION_CHOICES} onChange={onChoice} />
      {on && slotKnownEmpty(slotInfo) && (
        <p>
          <strong>{`${slot} 番は空です。先に書き込んでください。`}</strong>
        </p>
      )}
      {choice === 'powerOn' && (
        <p>
          <strong>再起動の約 1 秒後に、モーターが動き出します。</strong>
        </p>
      )}
      {on && unwritten && (
        <p>
          <small>未書き込みの変更は反映されません（本体に書き込んである内容が実行されます）。</small>
        </p>
      )}
      <p>
        <small>
          設定を本体に保存して、モーターを再起動します。
          {transport === 'ble' && 'Bluetooth の接続は再起動で切れるので、終わったらもう一度接続してください。'}
        </small>
      </p>
      {reading !== null && (
        <p>
          <small>
            {`いま本体に入っている設定: ${reading.index} 番・${repeatText(reading.repeat)}`}
            {reading.start === null
              ? '（開始のしかたはファームウェアから読み出せません）'
              : `・${automationStartText(reading.start)}`}
          </small>
        </p>
      )}
    </>
  );
}
