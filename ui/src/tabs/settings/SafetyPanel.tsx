// What the motor does when its Bluetooth link is lost: reboot (which stops it) or carry on. Saving
// writes the motor's flash without a reboot.

import { useCallback, useRef, useState, type ReactElement } from 'react';
import { safetyRead, safetySet } from '../../api';
import { Icon } from '../../shared/Icon';
import { withActivity } from '../../shared/motorActivity';
import type { MotorKey } from '../../shared/motorIdentity';
import { Phrased } from '../../shared/phrases';
import type { SafetyDto } from '../../api/types';
import { useMotorLoad } from './useMotorLoad';

export interface SafetyPanelProps {
  connected: boolean;
  onError: (err: unknown) => void;
  onInfo: (title: string, detail?: string) => void;
  /** Which motor is connected, or null: saving the choice is its activity while it runs. */
  motorKey: MotorKey | null;
  /** Why saving waits now (the motor is doing something else for the user), or null. */
  waits: string | null;
}

const SAFETY_OPTIONS: readonly { value: boolean; label: string; description: string }[] = [
  {
    value: true,
    label: '再起動してモーターを止める（初期値）',
    description: '回転やタスクセットの再生も止まります。保存していない設定は元に戻ります。',
  },
  {
    value: false,
    label: 'そのまま動作を続ける',
    description: '再起動しません。回転中なら回り続けるので、止める手段（USB・ボタン・電源）を用意してください。',
  },
];

export const KEEP_RUNNING_WARNING = '接続が切れてもモーターは止まりません。動かしたまま離れないでください。';
export const SAFETY_SAVED_DETAIL = '設定を本体に保存しました（再起動はしていません）。';

export function safetySavedTitle(resetOnBleDisconnect: boolean): string {
  return resetOnBleDisconnect
    ? 'Bluetooth が切れたら再起動するようにしました'
    : 'Bluetooth が切れても動作を続けるようにしました';
}

export function SafetyPanel({ connected, onError, onInfo, motorKey, waits }: SafetyPanelProps): ReactElement {
  const [loaded, setLoaded] = useState<boolean | null>(null);
  const [choice, setChoice] = useState<boolean | null>(null);
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);

  const take = useCallback((value: SafetyDto | null): void => {
    setLoaded(value?.resetOnBleDisconnect ?? null);
    setChoice(value?.resetOnBleDisconnect ?? null);
  }, []);
  useMotorLoad(connected, safetyRead, take, onError);

  const changed = connected && loaded !== null && choice !== null && choice !== loaded;

  const save = async (): Promise<void> => {
    if (runningRef.current || !changed || choice === null) return;
    runningRef.current = true;
    setRunning(true);
    try {
      const written = await withActivity(motorKey, 'safety', () => safetySet({ resetOnBleDisconnect: choice }));
      setLoaded(written.resetOnBleDisconnect);
      setChoice(written.resetOnBleDisconnect);
      onInfo(safetySavedTitle(written.resetOnBleDisconnect), SAFETY_SAVED_DETAIL);
    } catch (e) {
      onError(e);
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  return (
    <section className="set-card safety-panel">
      <h3>
        <Icon name="bluetooth" /> Bluetooth が切れたとき
      </h3>
      {connected && loaded === null ? (
        <p className="muted">読み込み中…</p>
      ) : (
        <ul className="set-options">
          {SAFETY_OPTIONS.map((option) => (
            <li key={String(option.value)}>
              <label className="set-option">
                <input
                  type="radio"
                  name="safety"
                  checked={connected && choice === option.value}
                  disabled={!connected || running}
                  onChange={() => setChoice(option.value)}
                />
                <span className="set-option-label">{option.label}</span>
                {loaded === option.value && <span className="badge ok">今の設定</span>}
              </label>
              <p className="set-desc">
                <Phrased text={option.description} />
              </p>
            </li>
          ))}
        </ul>
      )}
      {changed && choice === false && <p className="set-warn">
          <Phrased text={KEEP_RUNNING_WARNING} />
        </p>}
      <div className="row">
        <button
          type="button"
          className="primary"
          disabled={!changed || running || waits !== null}
          title={waits ?? undefined}
          onClick={() => void save()}
        >
          {running ? '保存中…' : '本体に保存'}
        </button>
        <button type="button" disabled={!changed || running} onClick={() => setChoice(loaded)}>
          元に戻す
        </button>
      </div>
    </section>
  );
}
