// The application frame: the header with the motor choice, the tab bar with the log and stop
// buttons, the tab pages, the toasts and the log drawer. It owns the working state the user sees
// (ports, the current motor and its polled state, the log, the tutorial step), polls the back end,
// follows the current motor's events, and offers the tabs the services they share: error
// reporting, sending actions, stopping, and reading the state again.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactElement } from 'react';
import {
  bleScan,
  bleScanStop,
  connect,
  connectBle,
  connections as listConnections,
  currentMotorId,
  disconnect,
  listPorts,
  motor as sendMotor,
  onAckError,
  onDisconnected,
  onMeasure,
  onMotorLog,
  programStop,
  readState,
  resumeAfterReboot,
  switchMotor,
} from '../api';
import { HelpMenu } from './HelpMenu';
import { Icon, type IconName } from '../shared/Icon';
import { LogDrawer } from '../shared/reports/LogDrawer';
import { DEFAULT_MANUAL_INPUTS, ManualTab } from '../tabs/manual/ManualTab';
import { MotorPicker } from './MotorPicker';
import { StatusStrip } from './StatusStrip';
import { ToastStack } from '../shared/reports/ToastStack';
import { LAST_TUTORIAL_STEP, TUTORIAL_DONE_KEY, Tutorial } from './Tutorial';
import { OLD_FIRMWARE_DETAIL, isOldFirmware, oldFirmwareTitle } from '../shared/firmware';
import {
  BLE_PREFIX,
  CONN_PREFIX,
  followOptions,
  followPorts,
  motorGroups,
  motorWhere,
  optionValues,
  sortPorts,
  type ConnectTarget,
} from './motorChoice';
import { sendActions, sendMeasurementsOverUsb, type CommandServices } from '../shared/motorCommands';
import { logOperation, onOperation } from '../shared/operationLog';
import { failureText, isExpectedDisconnect, type AckErrorLike, type LogLevel } from '../shared/reports/reports';
import { SampleBuffer } from '../shared/charts/samples';
import type {
  Action,
  BleScanEntry,
  ConnectedMotor,
  ConnectionInfo,
  MotorState,
  PortInfo,
} from '../api/types';
import { useLatestSample } from '../shared/charts/useLatestSample';
import { useReports } from '../shared/reports/useReports';

export type TabId = 'manual' | 'tasks' | 'settings' | 'maintenance';

interface TabDefinition {
  id: TabId;
  label: string;
  icon: IconName;
}

/** The tab pages of this build, in the order of the tab bar. */
const TABS: readonly TabDefinition[] = [{ id: 'manual', label: '手動操作・グラフ', icon: 'graph' }];

export const CONNECTIONS_POLL_MS = 2000;
export const PORTS_POLL_MS = 2000;
export const STATE_POLL_MS = 1000;
/** How long after a change the state is read again, so that it shows the change. */
export const STATE_REFRESH_DELAY_MS = 150;
/** This many failed state reads in a row mark the status strip as out of date. */
export const STALE_AFTER_FAILURES = 3;

export const STOP_TEXT = '停止';
export const STOP_DISABLE_TEXT = '停止（動作不許可にして、残りのタスクを取り消す）';
/** flashState values of a task set that is running or paused: only a disable ends those. */
const TASK_SET_STATES: readonly number[] = [7, 8];

export const NO_BLE_MOTOR_TITLE = 'Bluetooth でモーターが見つかりませんでした';
export const NO_BLE_MOTOR_DETAIL =
  'もう一度「Bluetooth で探す」を押してください。電源を入れて 30 秒を過ぎると発信が 1 秒おきになり、見つかりにくくなります（電源を入れ直すと 30 秒間は見つかりやすくなります）。ほかの端末（スマホなど）と接続中のときは見つかりません。';

const LOG_LEVELS: readonly LogLevel[] = ['info', 'warn', 'error', 'op'];

function logLevel(level: string): LogLevel {
  return LOG_LEVELS.find((l) => l === level) ?? 'info';
}

function readTutorialDone(): boolean {
  try {
    return localStorage.getItem(TUTORIAL_DONE_KEY) === '1';
  } catch {
    return false;
  }
}

function storeTutorialDone(): void {
  try {
    localStorage.setItem(TUTORIAL_DONE_KEY, '1');
  } catch {
    // Without storage the tutorial shows again at the next start; nothing else depends on it.
  }
}

/** The previous list when the new one holds the same, so that polling re-renders only on change. */
function unlessSame<T>(previous: T, next: T): T {
  return JSON.stringify(previous) === JSON.stringify(next) ? previous : next;
}

export function App(): ReactElement {
  const [reports, r] = useReports();
  const [buffer] = useState(() => new SampleBuffer());

  // The motor choice.
  const [ports, setPorts] = useState<PortInfo[]>([]);
  const [choice, setChoice] = useState('');
  const [scanList, setScanList] = useState<BleScanEntry[]>([]);
  const [scanning, setScanning] = useState(false);
  // Set when the user stops the search or starts a connect: the search then ends without a motor
  // on purpose, and saying that none was found would be wrong.
  const scanQuiet = useRef(false);
  const [busy, setBusy] = useState(false);
  // A second press that lands before the re-render has disabled the button must not start twice.
  const busyRef = useRef(false);

  const [connections, setConnections] = useState<ConnectionInfo[]>([]);
  const [motor, setMotor] = useState<ConnectedMotor | null>(null);
  const [motorState, setMotorState] = useState<MotorState | null>(null);
  const [stateFailures, setStateFailures] = useState(0);
  const [tab, setTab] = useState<TabId>('manual');
  const [tutorialStep, setTutorialStep] = useState<number | null>(() => (readTutorialDone() ? null : 0));
  const [inputs, setInputs] = useState(DEFAULT_MANUAL_INPUTS);
  // When a screen last announced that its own command will end the Bluetooth link (0: none).
  const expectedDisconnectAt = useRef(0);

  const connected = motor !== null;
  const motorId = motor?.id ?? null;

  // What callbacks that outlive a render (events, timers, the Esc key) read when they run.
  const live = useRef({ motorId, motorState, tab });
  useEffect(() => {
    live.current = { motorId, motorState, tab };
  });

  // ---- The motor state ---------------------------------------------------------------------------

  const refreshState = useCallback((): void => {
    const id = live.current.motorId;
    if (id === null) return;
    // An answer that arrives after the motor changed belongs to the previous one.
    readState().then(
      (state) => {
        if (live.current.motorId !== id) return;
        setMotorState(state);
        setStateFailures(0);
      },
      () => {
        if (live.current.motorId === id) setStateFailures((n) => n + 1);
      },
    );
  }, []);

  const refreshStateSoon = useCallback((): void => {
    setTimeout(refreshState, STATE_REFRESH_DELAY_MS);
  }, [refreshState]);

  useEffect(() => {
    setMotorState(null);
    setStateFailures(0);
    if (motorId === null) return;
    refreshState();
    const timer = setInterval(refreshState, STATE_POLL_MS);
    return () => clearInterval(timer);
  }, [motorId, refreshState]);

  const services = useMemo<CommandServices>(
    () => ({ reportError: r.reportError, addLog: r.addLog, info: r.info, refreshStateSoon }),
    [r, refreshStateSoon],
  );

  const send = useCallback((actions: Action[]): void => void sendActions(actions, services), [services]);

  // ---- Connections and ports ---------------------------------------------------------------------

  const refreshConnections = useCallback((): void => {
    listConnections().then(
      (list) => setConnections((previous) => unlessSame(previous, list)),
      () => {
        // Polled again shortly; a missed answer changes nothing the user relies on.
      },
    );
  }, []);

  useEffect(() => {
    refreshConnections();
    const timer = setInterval(refreshConnections, CONNECTIONS_POLL_MS);
    return () => clearInterval(timer);
  }, [refreshConnections]);

  useEffect(() => {
    if (connected) return;
    const poll = (): void => {
      listPorts().then(
        (list) => {
          const sorted = sortPorts(list);
          setPorts((previous) => unlessSame(previous, sorted));
          setChoice((c) => followPorts(c, sorted));
        },
        (e: unknown) => r.addLog('error', failureText(e)),
      );
    };
    poll();
    const timer = setInterval(poll, PORTS_POLL_MS);
    return () => clearInterval(timer);
  }, [connected, r]);

  const groups = useMemo(
    () => motorGroups(ports, scanList, connections, motorId),
    [ports, scanList, connections, motorId],
  );
  const optionsKey = optionValues(groups).join('\n');
  useEffect(() => {
    if (connected) return;
    const values = optionsKey === '' ? [] : optionsKey.split('\n');
    setChoice((c) => followOptions(c, values));
  }, [connected, optionsKey]);

  /**
   * Forgets the current motor, but only while it is still the one that was closed: a connect that
   * finished while a slow (Bluetooth) disconnect was under way has made another motor current, and
   * forgetting that one would silently drop all of its events.
   */
  const forgetMotor = useCallback((id: string): void => {
    setMotor((m) => (m !== null && m.id === id ? null : m));
  }, []);

  // ---- Motor events ------------------------------------------------------------------------------

  const handleAck = useCallback(
    (ack: AckErrorLike): void => {
      if (!r.reportAckError(ack)) return;
      // The motor restarted by itself: put the connection's settings back, then look again.
      resumeAfterReboot()
        .catch((e: unknown) => r.addLog('warn', failureText(e)))
        .finally(refreshState);
    },
    [r, refreshState],
  );

  useEffect(() => {
    const unsubscribe = [
      onMeasure((samples) => buffer.push(samples)),
      onMotorLog((event) => r.addLog(logLevel(event.level), event.text)),
      onAckError(handleAck),
      onDisconnected((reason) => {
        // The event passed the filter, so it is the current motor's.
        const id = currentMotorId();
        const expected = isExpectedDisconnect(expectedDisconnectAt.current, Date.now());
        if (expected) expectedDisconnectAt.current = 0;
        r.reportDisconnected(reason, expected);
        if (id !== null) forgetMotor(id);
        // The back end still holds the dead connection until it is closed.
        disconnect()
          .catch(() => {})
          .finally(refreshConnections);
      }),
      onOperation((text) => r.addLog('op', text)),
    ];
    return () => unsubscribe.forEach((off) => off());
  }, [buffer, r, handleAck, forgetMotor, refreshConnections]);

  // ---- Connect, disconnect, search ---------------------------------------------------------------

  const begin = (): boolean => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    r.clearToasts();
    return true;
  };

  const end = (): void => {
    busyRef.current = false;
    setBusy(false);
  };

  /** Opens the entry of the motor list (a port, "ble:" + device id or "conn:" + connection id). */
  const connectTo = async (target: string): Promise<void> => {
    if (!begin()) return;
    buffer.clear();
    try {
      if (target.startsWith(CONN_PREFIX)) {
        const used = await switchMotor(target.slice(CONN_PREFIX.length));
        setMotor(used);
        r.addLog('info', `操作するモーター: ${used.name} (${motorWhere(used)})`);
        return;
      }
      scanQuiet.current = true;
      const opened = target.startsWith(BLE_PREFIX)
        ? await connectBle(target.slice(BLE_PREFIX.length))
        : await connect(target);
      setMotor(opened);
      refreshConnections();
      r.addLog('info', `接続: ${opened.name} (${motorWhere(opened)}) FW ${opened.firmware || '?'}`);
      for (const notice of opened.notices) handleAck(notice);
      if (opened.bleEnabledForBle) {
        r.addLog(
          'info',
          'グラフ表示のため、接続中だけ Bluetooth を ON にしています（本体には保存せず、切断で元に戻ります）',
        );
      }
      if (opened.bleDisabledForUsb) {
        r.addLog(
          'info',
          'グラフ表示のため、接続中だけ Bluetooth を OFF にしています（本体には保存せず、切断で元に戻ります）',
        );
      }
      if (isOldFirmware(opened.firmwareNumber)) r.warn(oldFirmwareTitle(opened.firmware), OLD_FIRMWARE_DETAIL);
    } catch (e) {
      r.reportError(e);
    } finally {
      end();
    }
  };

  const disconnectCurrent = async (id: string): Promise<void> => {
    if (!begin()) return;
    try {
      await disconnect();
      r.addLog('info', '切断しました');
    } catch (e) {
      r.reportError(e);
    } finally {
      // The command layer has forgotten the motor either way; the frame follows it, so that the
      // header never shows a motor whose events are no longer passed on.
      forgetMotor(id);
      refreshConnections();
      end();
    }
  };

  const onConnectButton = (): void => {
    if (motor) void disconnectCurrent(motor.id);
    else void connectTo(choice);
  };

  const onTutorialConnect = (target: ConnectTarget): void => {
    // The guide names one entry; that one is connected, whatever the list had chosen.
    setChoice(target.value);
    void connectTo(target.value);
  };

  const scan = async (): Promise<void> => {
    if (scanning) {
      scanQuiet.current = true;
      bleScanStop().catch(r.reportError);
      return;
    }
    setScanning(true);
    scanQuiet.current = false;
    setScanList([]);
    let chose = false;
    const take = (list: BleScanEntry[]): void => {
      setScanList(list);
      const first = list[0];
      if (!chose && first) {
        chose = true;
        setChoice(BLE_PREFIX + first.id);
      }
    };
    try {
      const found = await bleScan(take);
      take(found);
      if (found.length > 0) {
        r.addLog('info', `Bluetooth: ${found.map((e) => e.name).join('、')} が見つかりました`);
      } else if (!scanQuiet.current) {
        r.notify('warn', NO_BLE_MOTOR_TITLE, NO_BLE_MOTOR_DETAIL);
      }
    } catch (e) {
      r.reportError(e);
    } finally {
      setScanning(false);
    }
  };

  // ---- Stop ----------------------------------------------------------------------------------------

  const stop = useCallback((): void => {
    // A running block program would go on sending; it is stopped first, without waiting.
    programStop(false).catch(() => {});
    const { motorId: id, motorState: state, tab: shown } = live.current;
    if (id === null) return;
    // A task set only ends with a disable; a plain stop would let it carry on with its next task.
    const disable = shown === 'tasks' || (state !== null && TASK_SET_STATES.includes(state.flashState));
    logOperation(disable ? STOP_DISABLE_TEXT : STOP_TEXT);
    sendMotor(disable ? { type: 'disable' } : { type: 'stop' })
      .catch(r.reportError)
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

  // ---- Tutorial ----------------------------------------------------------------------------------

  useEffect(() => {
    if (connected) setTutorialStep((step) => (step === 0 ? 1 : step));
  }, [connected]);

  const finishTutorial = (): void => {
    setTutorialStep(null);
    storeTutorialDone();
  };

  // ---- Rendering ---------------------------------------------------------------------------------

  const transport = motor?.transport ?? 'usb';
  const statusStrip = motor ? (
    <LiveStatusStrip
      buffer={buffer}
      state={motorState}
      stale={stateFailures >= STALE_AFTER_FAILURES}
      transport={transport}
      onEnable={(on) => send([{ type: on ? 'enable' : 'disable' }])}
      onClearOffset={(deg) => send([{ type: 'presetPosition', deg }])}
      onUseUsb={() => void sendMeasurementsOverUsb(motorState, services)}
    />
  ) : null;

  const tutorial =
    tutorialStep === null ? null : (
      <Tutorial
        step={tutorialStep}
        connected={connected}
        busy={busy}
        ports={ports}
        choice={choice}
        onConnect={onTutorialConnect}
        onTurn={() => send([{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveBy', deg: 90 }])}
        onFree={() => send([{ type: 'free' }])}
        onNext={() => setTutorialStep((step) => (step === null ? null : Math.min(step + 1, LAST_TUTORIAL_STEP)))}
        onClose={finishTutorial}
      />
    );

  return (
    <div className="app">
      <header className="bar">
        <h1>
          <img src="./pelmora-logo.svg" alt="Pelmora" />
        </h1>
        <MotorPicker
          groups={groups}
          choice={choice}
          onChoice={setChoice}
          motor={motor}
          busy={busy}
          scanning={scanning}
          found={scanList.length}
          onScan={() => void scan()}
          onConnect={onConnectButton}
        />
        <DeviceBox motor={motor} />
        <HelpMenu device={motor} reportError={r.reportError} />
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
          disabled={!connected}
          onClick={stop}
        >
          <Icon name="halt" /> 停止 <kbd>Esc</kbd>
        </button>
      </div>

      <ToastStack toasts={reports.toasts} onClose={r.closeToast} />
      {reports.logOpen && <LogDrawer log={reports.log} onClose={r.closeLog} onClear={r.clearLog} />}

      <div
        className="tab-page"
        role="tabpanel"
        id="page-manual"
        aria-labelledby="tab-manual"
        hidden={tab !== 'manual'}
      >
        <ManualTab
          motor={motor}
          state={motorState}
          buffer={buffer}
          inputs={inputs}
          onInputs={setInputs}
          send={send}
          onStop={stop}
          reportError={r.reportError}
          info={r.info}
          tutorial={tutorial}
          statusStrip={statusStrip}
          onShowTutorial={() => setTutorialStep(0)}
        />
      </div>
    </div>
  );
}

function DeviceBox({ motor }: { motor: ConnectedMotor | null }): ReactElement {
  if (!motor) {
    return (
      <div className="device">
        <span className="muted">未接続</span>
      </div>
    );
  }
  return (
    <div className="device">
      <span className="swatch" style={{ background: motor.color ?? 'transparent' }} />
      <span className="device-name">{motor.name}</span>
      <span className="badge off">{motor.transport === 'ble' ? 'Bluetooth' : 'USB'}</span>
      <span className="muted">FW {motor.firmware || '?'}</span>
    </div>
  );
}

/**
 * The status strip with the newest measurement read from the sample window: the strip re-renders
 * as samples arrive, the frame and the tabs do not.
 */
function LiveStatusStrip({
  buffer,
  ...props
}: Omit<Parameters<typeof StatusStrip>[0], 'latest'> & { buffer: SampleBuffer }): ReactElement {
  const latest = useLatestSample(buffer);
  return <StatusStrip {...props} latest={latest} />;
}
