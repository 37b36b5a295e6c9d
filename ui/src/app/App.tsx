// The application frame: the header with the motor choice, the tab bar with the log and stop
// buttons, the toasts, the log drawer and the tab pages of the tab table. Its working state lives in
// hooks of their own (the motor choice, the motor session, the current motor's events, the
// tutorial); what the tab pages share of it reaches them through the frame context (frame.ts).

import { useEffect, useState, type ReactElement } from 'react';
import { SampleBuffer } from '../shared/charts/samples';
import { bleConnectWaitsText, useFirmwareStep } from '../shared/firmware';
import { Icon } from '../shared/Icon';
import { LogDrawer } from '../shared/reports/LogDrawer';
import { ToastStack } from '../shared/reports/ToastStack';
import { useReports } from '../shared/reports/useReports';
import { useWaits } from '../shared/motorActivity';
import { DeviceBox } from './DeviceBox';
import { FrameContext } from './frame';
import { HelpMenu } from './HelpMenu';
import { BLE_PREFIX, type ConnectTarget } from './motorChoice';
import { MotorPicker } from './MotorPicker';
import { loadLaterTabs, TABS, type TabId } from './tabTable';
import { Tutorial } from './Tutorial';
import { useFrameServices, useMotorActions } from './useFrameServices';
import { useMotorChoice } from './useMotorChoice';
import { useMotorEvents } from './useMotorEvents';
import { useMotorSession } from './useMotorSession';
import { usePageReturn } from './usePageReturn';
import { useTutorial } from './useTutorial';

/** The guide's last step opens the task editor's example, once there is a task editor. */
const HAS_TASKS_TAB = TABS.some((t) => t.id === 'tasks');

export function App(): ReactElement {
  const [reports, r] = useReports();
  const [buffer] = useState(() => new SampleBuffer());
  const [tab, setTab] = useState<TabId>('manual');

  const session = useMotorSession(r, buffer);
  const choice = useMotorChoice(r, session);
  useMotorEvents(r, buffer, session);
  usePageReturn(r, session);
  const guide = useTutorial(session.connected);
  const firmware = useFirmwareStep();
  const waits = useWaits(session.motorKey);
  const actions = useMotorActions(r, session, tab);

  /**
   * Opens the entry of the motor list; a connect ends a running Bluetooth search on purpose, but never
   * the firmware update's (a Bluetooth connect waits while it searches, MotorPicker and Tutorial say so).
   */
  const open = (target: string): void => {
    if (target.startsWith(BLE_PREFIX) && bleConnectWaitsText(firmware) !== null) return;
    void session.open(target, choice.silenceSearch, choice.bleName(target));
  };

  const onConnectButton = (): void => {
    if (session.connected) void session.close();
    else open(choice.choice);
  };

  const onTutorialConnect = (target: ConnectTarget): void => {
    // The guide names one entry; that one is connected, whatever the list had chosen.
    choice.setChoice(target.value);
    open(target.value);
  };

  const tutorial =
    guide.step === null ? null : (
      <Tutorial
        step={guide.step}
        connected={session.connected}
        busy={session.busy}
        bleConnectWaits={bleConnectWaitsText(firmware)}
        ports={choice.ports}
        choice={choice.choice}
        connections={session.connections}
        onConnect={onTutorialConnect}
        onTurn={() => actions.send([{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg: 90 }])}
        onFree={() => actions.send([{ type: 'free' }])}
        waits={waits ?? undefined}
        onOpenTasks={
          HAS_TASKS_TAB
            ? () => {
                guide.openExample();
                setTab('tasks');
              }
            : undefined
        }
        onNext={guide.next}
        onClose={guide.finish}
      />
    );
  const frame = useFrameServices({ r, buffer, session, choice, actions, tutorial, guide });

  // The other tabs' code is loaded once the frame is drawn (in the task after the next frame), so that
  // the first frame a user can work with waits for none of it; their pages mount when it is there.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frameRequest = requestAnimationFrame(() => {
      timer = setTimeout(() => void loadLaterTabs().catch((e: unknown) => console.error('tabs', e)), 0);
    });
    return () => {
      cancelAnimationFrame(frameRequest);
      clearTimeout(timer);
    };
  }, []);

  return (
    <FrameContext.Provider value={frame}>
      <div className="app">
        <header className="bar">
          <h1>
            <img src="./pelmora-logo.svg" alt="Pelmora" />
          </h1>
          <MotorPicker
            groups={choice.groups}
            choice={choice.choice}
            chosenLabel={choice.chosenLabel}
            onChoice={choice.setChoice}
            motor={session.motor}
            busy={session.busy}
            scanning={choice.scanning}
            firmware={firmware}
            found={choice.found}
            onScan={() => void choice.scan()}
            onConnect={onConnectButton}
          />
          <DeviceBox motor={session.motor} />
          <HelpMenu device={session.motor} reportError={r.reportError} />
        </header>

        <div className="tabs">
          <div className="tab-list" role="tablist">
            {TABS.map((t) => (
              <button
                key={t.id}
                type="button"
                role="tab"
                id={`tab-${t.id}`}
                aria-selected={tab === t.id}
                aria-controls={`page-${t.id}`}
                className={`tab${tab === t.id ? ' on' : ''}`}
                onClick={() => setTab(t.id)}
              >
                <Icon name={t.icon} /> {t.label}
              </button>
            ))}
          </div>
          <button type="button" className="tabs-log" title="これまでのメッセージ・エラーを見る" onClick={r.openLog}>
            <Icon name="memo" /> ログ
            {reports.unseen > 0 && <span className="tabs-log-count">{reports.unseen}</span>}
          </button>
          <button
            type="button"
            className="danger tabs-halt"
            title="モーターを止めます（Esc キーでも止まります）"
            disabled={!session.connected}
            onClick={frame.stop}
          >
            <Icon name="halt" /> 停止 <kbd>Esc</kbd>
          </button>
        </div>

        <ToastStack toasts={reports.toasts} onClose={r.closeToast} />
        {reports.logOpen && <LogDrawer log={reports.log} onClose={r.closeLog} onClear={r.clearLog} />}

        {TABS.map(({ id, Page }) => (
          <div
            key={id}
            className="tab-page"
            role="tabpanel"
            id={`page-${id}`}
            aria-labelledby={`tab-${id}`}
            hidden={tab !== id}
          >
            <Page visible={tab === id} />
          </div>
        ))}
      </div>
    </FrameContext.Provider>
  );
}
