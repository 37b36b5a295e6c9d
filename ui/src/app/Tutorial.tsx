// The first-run guide above the manual tab's charts: connect a motor, turn it by 90°, turn it by
// hand, and build movements in the task editor. The frame keeps the step and decides when the guide
// is shown; this component only draws the current step and calls back.

import { useEffect, useState, type ReactElement } from 'react';
import type { ConnectionInfo, PortInfo } from '../api/types';
import { Icon } from '../shared/Icon';
import { Phrased } from '../shared/phrases';
import { BLE_PREFIX, tutorialTarget, type ConnectTarget } from './motorChoice';

export const TUTORIAL_DONE_KEY = 'pelmora.tutorialDone';

/** What a step that needs a motor says once the motor has gone. */
export const MOTOR_LOST_TEXT = 'モーターが接続されていません。もう一度接続してください。';

export const TUTORIAL_TITLES = ['つないでみよう', '回してみよう', '手で回してみよう', '動きを組み立てよう'] as const;
export const LAST_TUTORIAL_STEP = TUTORIAL_TITLES.length - 1;

/** After this long without anything to connect, the guide lists what to check. */
export const CHECKLIST_DELAY_MS = 6000;

const CHECKLIST = [
  'モーターの電源は入っていますか（本体の LED が光ります）',
  'USB ケーブルは通信用ですか（充電専用のケーブルでは見つかりません）',
  'ほかのアプリ（Ostra 版の Pelmora など）がモーターに接続していませんか',
  'Bluetooth で使う場合は、上の「Bluetooth で探す」を押してください',
];

export interface TutorialProps {
  /** 0 to 3. */
  step: number;
  connected: boolean;
  /** A connect or disconnect is under way. */
  busy: boolean;
  /** Why a Bluetooth motor cannot be connected now (a firmware update searches), or null. */
  bleConnectWaits: string | null;
  /** The listed serial ports, sorted as the motor list shows them. */
  ports: readonly PortInfo[];
  /** The entry chosen in the motor list. */
  choice: string;
  /** The back end's open connections, which the motor list offers too. */
  connections: readonly ConnectionInfo[];
  /** Connects the entry the guide names. */
  onConnect: (target: ConnectTarget) => void;
  onTurn: () => void;
  onFree: () => void;
  /** Why the steps' own buttons wait (a task set is being written), or undefined when they do not. */
  waits?: string | undefined;
  /** Opens the example task set; without it the last step offers only to finish. */
  onOpenTasks?: (() => void) | undefined;
  onNext: () => void;
  onClose: () => void;
}

export function Tutorial(props: TutorialProps): ReactElement {
  const { step, onClose } = props;
  return (
    <section className="tut" aria-label="チュートリアル">
      <div className="tut-head">
        <div className="tut-dots" role="img" aria-label={`ステップ ${step + 1} / ${TUTORIAL_TITLES.length}`}>
          {TUTORIAL_TITLES.map((title, i) => (
            <span key={title} className={`tut-dot${i === step ? ' on' : i < step ? ' done' : ''}`} />
          ))}
        </div>
        <strong className="tut-title">
          {step + 1}. {TUTORIAL_TITLES[step]}
        </strong>
        <button type="button" className="tut-skip" onClick={onClose}>
          スキップ
        </button>
      </div>
      <TutorialStep {...props} />
    </section>
  );
}

function TutorialStep(props: TutorialProps): ReactElement {
  const { step, connected, busy, waits, onTurn, onFree, onOpenTasks, onNext, onClose } = props;
  // The steps that work on the motor: once it has gone they say so, and offer to connect it again
  // in place of their own button; while that connect runs, the button says so and the note goes.
  const onMotor = (main: ReactElement): ReactElement => (
    <>
      {!connected && !busy && (
        <p className="tut-lost">
          <Phrased text={MOTOR_LOST_TEXT} />
        </p>
      )}
      <div className="tut-actions">
        {connected ? main : <ConnectButton {...props} />}
        <button type="button" onClick={onNext}>
          次へ
        </button>
      </div>
    </>
  );
  switch (step) {
    case 0:
      return <ConnectStep {...props} />;
    case 1:
      return (
        <div className="tut-body">
          <p>
            <Phrased text="ボタンを押すと 90° 回ります。下のグラフの「位置」を見てください。" />
          </p>
          <p className="tut-note">
            <Phrased text="モーターは机に置き、手を離してください。止めるときは Esc キーか、上の「停止」を押します。" />
          </p>
          {onMotor(
            <button type="button" className="tut-main" disabled={waits !== undefined} title={waits} onClick={onTurn}>
              <Icon name="rotateCw" size={18} /> 90° 回す
            </button>,
          )}
        </div>
      );
    case 2:
      return (
        <div className="tut-body">
          <p>
            <Phrased text="力を抜いて、モーターを手で回してみましょう。グラフが動きます。" />
          </p>
          {onMotor(
            <button type="button" className="tut-main" disabled={waits !== undefined} title={waits} onClick={onFree}>
              <Icon name="stopHand" size={18} /> 力を抜く
            </button>,
          )}
        </div>
      );
    default:
      return (
        <div className="tut-body">
          <p>
            <Phrased text="「回す → 待つ → 止める」のような動きは、タスク編集で順番に並べて作ります。" />
          </p>
          <div className="tut-actions">
            {onOpenTasks && (
              <button type="button" className="tut-main" onClick={onOpenTasks}>
                <Icon name="memo" size={18} /> お手本を開く
              </button>
            )}
            <button type="button" onClick={onClose}>
              終わる
            </button>
          </div>
        </div>
      );
  }
}

/** The main button that connects the entry the guide names, when there is one to connect. */
function ConnectButton({ busy, bleConnectWaits, ports, choice, connections, onConnect }: TutorialProps): ReactElement | null {
  const target = tutorialTarget(choice, ports, connections);
  if (!target) return null;
  const waits = target.value.startsWith(BLE_PREFIX) ? bleConnectWaits : null;
  return (
    <button
      type="button"
      className="tut-main tut-connect"
      title={waits ?? target.label}
      disabled={busy || waits !== null}
      onClick={() => onConnect(target)}
    >
      <Icon name="connect" size={18} />{' '}
      {busy ? (
        '接続中…'
      ) : (
        <>
          <span className="tut-connect-name">{target.label}</span> のモーターに接続
        </>
      )}
    </button>
  );
}

function ConnectStep(props: TutorialProps): ReactElement {
  const { ports, choice, connections } = props;
  const target = tutorialTarget(choice, ports, connections);
  const targetKey = target ? target.value : null;
  const [checklist, setChecklist] = useState(false);

  useEffect(() => {
    if (targetKey !== null) {
      setChecklist(false);
      return;
    }
    const timer = setTimeout(() => setChecklist(true), CHECKLIST_DELAY_MS);
    return () => clearTimeout(timer);
  }, [targetKey]);

  return (
    <div className="tut-body">
      <p>
        <Phrased text="モーターを USB で PC につなぎ、電源を入れてください。" />
      </p>
      {target ? (
        <div className="tut-actions">
          <ConnectButton {...props} />
        </div>
      ) : (
        <>
          <p className="tut-wait">モーターを探しています…</p>
          {checklist && (
            <ul className="tut-check">
              {CHECKLIST.map((item) => (
                <li key={item}>
                  <Phrased text={item} />
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}
