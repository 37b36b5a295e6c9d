// The tab "タスク編集": the user builds a task set as a list of step cards, tries it on the motor,
// writes it into one of the motor's 50 slots, plays, stops, reads back and erases slots, sets the
// motor's automatic start, opens and saves CSV files, saves a Python script and watches a graph.
// It reaches the back end only through the command wrapper module and the shell's file dialogs,
// and the frame only through the frame context (the motor, its state, the toasts, the example
// requests of the first-run guide). The frame keeps it mounted while another tab is shown, so
// nothing of the user's work goes when the tab is hidden.
//
// Its parts live apart, each with the state it owns: the set being edited and how it stands against
// the motor (useTaskSet), the running operations (useTaskOperation), the flows on the motor with the
// slot directory and the run followed on the cards (useTaskFlows), the files (useTaskFiles) and the
// automatic start (useAutomation); the bars, the confirmation panel and the card list are components
// of their own. What stays here is how they are put together.

import { useEffect, useId, useRef, useState, type ReactElement } from 'react';
import { useFrame, type Frame, type TabPageProps } from '../../app/frame';
import { TimeSeriesChart } from '../../shared/charts/TimeSeriesChart';
import { controls, explanation, isBlocking, pythonPortNote, readGraphShown, scriptPort, slotEntry, storeGraphShown } from './editorRules';
import { RunBar, SetBar } from './TaskBars';
import { TaskCardList } from './TaskCardList';
import { TaskConfirm, type ConfirmKind } from './TaskConfirm';
import { useAutomation } from './useAutomation';
import { useTaskFiles } from './useTaskFiles';
import { useTaskFlows } from './useTaskFlows';
import { useTaskOperation } from './useTaskOperation';
import { useTaskSet, useUnsavedGuard } from './useTaskSet';
import './tasks.css';

export { CSV_FILTER_NAME, PYTHON_FILTER_NAME } from './useTaskFiles';

/** The page of the tab "タスク編集". */
export function TaskEditorTab({ visible }: TabPageProps): ReactElement {
  const frame = useFrame();
  const { connected, motorState, status, port, transport, buffer, waits } = frame;
  const [confirm, setConfirm] = useState<ConfirmKind | null>(null);
  const [repeat, setRepeat] = useState(1);
  const [graph, setGraph] = useState(readGraphShown);
  const confirmTextId = useId();

  // What callbacks that outlive their render read when they run.
  const frameRef = useRef(frame);
  useEffect(() => {
    frameRef.current = frame;
  });
  const svc = (): Frame => frameRef.current;

  const set = useTaskSet(frame, frame);
  const { cards } = set;
  const { facts } = cards;
  const operation = useTaskOperation(frame.motorKey, {
    onStart: () => setConfirm(null),
    reportError: (e) => svc().reportError(e),
    onSettled: () => svc().refreshState(),
  });
  const automation = useAutomation();
  const files = useTaskFiles({
    cards,
    name: set.name,
    opened: set.fromFile,
    slot: set.slot,
    scriptPort: scriptPort(port),
    operation,
    frame: svc,
  });
  useUnsavedGuard(set, files.savedList);
  const flows = useTaskFlows({ shown: frame, frame: svc, set, operation, files });
  const { slots } = flows.slotList;

  const slotInfo = slotEntry(slots, set.slot);
  const inputs = {
    connected,
    busy: operation.busy,
    waits,
    slot: set.slot,
    slotInfo,
    cardCount: cards.state.cards.length,
    n: facts.n,
    errorCount: facts.errorCount,
    missingNumber: facts.missingNumber,
  };
  const ctl = controls(inputs);
  const unwritten = facts.n > 0 ? set.unwritten : null;
  const explain = explanation(inputs, unwritten, ctl);
  const hasCards = cards.state.cards.length > 0;

  const confirmed = (kind: ConfirmKind): void => {
    const action = {
      write: flows.write,
      read: flows.readBack,
      open: files.openFile,
      erase: flows.erase,
      python: files.savePython,
      auto: () => flows.setAutomation(automation, repeat),
    };
    void action[kind]();
  };

  return (
    <div className="te">
      {status}
      <SetBar
        ctl={ctl}
        slot={set.slot}
        slots={slots}
        onSlot={(slot) => {
          set.setSlot(slot);
          setConfirm(null);
        }}
        name={set.name}
        onName={set.rename}
        unwritten={unwritten}
        onOpen={() => (hasCards && set.dirty ? setConfirm('open') : void files.openFile())}
        onSaveCsv={() => void files.saveCsv()}
        onSavePython={() => setConfirm('python')}
      />
      <RunBar
        ctl={ctl}
        repeat={repeat}
        onRepeat={setRepeat}
        graph={graph}
        onGraph={() => {
          storeGraphShown(!graph);
          setGraph(!graph);
        }}
        onTest={() => void flows.test()}
        onWrite={() => setConfirm('write')}
        onPlay={() => void flows.play(repeat)}
        onStop={flows.stop}
        onReadBack={() => (set.dirty && hasCards ? setConfirm('read') : void flows.readBack())}
        onErase={() => setConfirm('erase')}
        onAutomation={() => {
          setConfirm('auto');
          automation.read();
        }}
      />

      {explain.length > 0 && (
        <p className="te-explain">
          {explain.map((piece) => (
            <span key={piece}>{piece}</span>
          ))}
        </p>
      )}
      {isBlocking(operation.busy) && <p className="te-busy">{operation.busy}</p>}
      {confirm !== null && (
        <TaskConfirm
          kind={confirm}
          textId={confirmTextId}
          slot={set.slot}
          slotInfo={slotInfo}
          name={set.name}
          n={facts.n}
          repeat={repeat}
          unwritten={unwritten}
          waits={ctl.base}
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
        runMode={flows.run.runMode}
        activeStep={flows.run.activeStep}
        fixWaits={ctl.fix}
        visible={visible}
        onEnableDigitalInput={() => void flows.enableInputs()}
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
