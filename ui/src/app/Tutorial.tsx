// The first-run guide above the manual tab's charts: connect a motor, turn it by 90°, turn it by
// hand, and build movements in the task editor. The frame keeps the step and decides when the guide
// is shown; this component only draws the current step and calls back.

import { useEffect, useState, type ReactElement } from 'react';
import type { PortInfo } from '../api/types';
import { Icon } from '../shared/Icon';
import { Phrased } from '../shared/phrases';
import { tutorialTarget, type ConnectTarget } from './motorChoice';

export const TUTORIAL_DONE_KEY = 'pelmora.tutorialDone';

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
  /** The listed serial ports, sorted as the motor list shows them. */
  ports: readonly PortInfo[];
  /** The entry chosen in the motor list. */
  choice: string;
  /** Connects the entry the guide names. */
  onConnect: (target: ConnectTarget) => void;
  onTurn: () => void;
  onFree: () => void;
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
  const { step, connected, onTurn, onFree, onOpenTasks, onNext, onClose } = props;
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
          <div className="tut-actions">
            <button type="button" className="tut-main" disabled={!connected} onClick={onTurn}>
              <Icon name="rotateCw" size={18} /> 90° 回す
            </button>
            <button type="button" onClick={onNext}>
              次へ
            </button>
          </div>
        </div>
      );
    case 2:
      return (
        <div className="tut-body">
          <p>
            <Phrased text="力を抜いて、モーターを手で回してみましょう。グラフが動きます。" />
          </p>
          <div className="tut-actions">
            <button type="button" className="tut-main" disabled={!connected} onClick={onFree}>
              <Icon name="stopHand" size={18} /> 力を抜く
            </button>
            <button type="button" onClick={onNext}>
              次へ
            </button>
          </div>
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

function ConnectStep({ busy, ports, choice, onConnect }: TutorialProps): ReactElement {
  const target = tutorialTarget(choice, ports);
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
          <button type="button" className="tut-main" disabled={busy} onClick={() => onConnect(target)}>
            <Icon name="connect" size={18} /> {busy ? '接続中…' : `${target.label} のモーターに接続`}
          </button>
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
