// What the motor's radio chip is used for: Bluetooth, the motor-to-motor radio (with its key and
// role) or neither. Setting it saves the motor's settings and reboots the motor, which over
// Bluetooth ends the link, so the frame is told beforehand.

import { useCallback, useRef, useState, type ReactElement } from 'react';
import { radioRead, radioSet } from '../../api';
import { Icon } from '../../shared/Icon';
import { withActivity } from '../../shared/motorActivity';
import type { MotorKey } from '../../shared/motorIdentity';
import { Phrased } from '../../shared/phrases';
import type { RadioDto, RadioRole, RadioUse, Transport } from '../../api/types';
import {
  RADIO_OPTIONS,
  radioBlocking,
  radioChanged,
  radioEditCopy,
  radioKeyValid,
  radioSetTitle,
} from './radioModel';
import { useMotorLoad } from './useMotorLoad';

export interface RadioPanelProps {
  connected: boolean;
  transport: Transport;
  onError: (err: unknown) => void;
  onInfo: (title: string, detail?: string) => void;
  onExpectDisconnect: () => void;
  /** Which motor is connected, or null: setting the radio is its activity while it runs. */
  motorKey: MotorKey | null;
  /** Why setting the radio waits now (the motor is doing something else for the user), or null. */
  waits: string | null;
}

export const RADIO_SET_DETAIL = '設定を本体に保存して、モーターを再起動しました。';

const ROLES: readonly { value: Exclude<RadioRole, 'other'>; label: string }[] = [
  { value: 'send', label: '送信するモーター' },
  { value: 'receive', label: '受信するモーター' },
];

export function RadioPanel({
  connected,
  transport,
  onError,
  onInfo,
  onExpectDisconnect,
  motorKey,
  waits,
}: RadioPanelProps): ReactElement {
  const [loaded, setLoaded] = useState<RadioDto | null>(null);
  const [edit, setEdit] = useState<RadioDto | null>(null);
  const [running, setRunning] = useState(false);
  // Guards against a second click that lands before the re-render has disabled the button.
  const runningRef = useRef(false);

  const take = useCallback((value: RadioDto | null): void => {
    setLoaded(value);
    setEdit(value && radioEditCopy(value));
  }, []);
  const reload = useMotorLoad(connected, radioRead, take, onError);

  const changed = loaded !== null && edit !== null && radioChanged(loaded, edit);
  const blocking = edit === null ? null : radioBlocking(transport, edit);

  const choose = (use: RadioUse): void => setEdit((e) => e && { ...e, radioUse: use });

  const apply = async (): Promise<void> => {
    if (runningRef.current || edit === null || !changed || blocking !== null) return;
    runningRef.current = true;
    setRunning(true);
    try {
      await withActivity(motorKey, 'radio', async () => {
        // The reboot ends a Bluetooth link: the frame reports that as expected, not as a fault.
        if (transport === 'ble') onExpectDisconnect();
        await radioSet(edit);
      });
      onInfo(radioSetTitle(edit.radioUse), RADIO_SET_DETAIL);
      if (transport === 'usb') await reload();
    } catch (e) {
      onError(e);
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  const revert = (): void => {
    if (loaded) setEdit(radioEditCopy(loaded));
  };

  const loading = connected && loaded === null;

  return (
    <section className="set-card radio-panel">
      <p className="hint">
        モーターの無線チップは、<b>Bluetooth</b> と <b>モーター間無線</b>（モーター同士の専用無線）の
        どちらか一方だけに使えます。
      </p>
      {loading ? (
        <p className="muted">読み込み中…</p>
      ) : (
        <>
          <ul className="set-options">
            {RADIO_OPTIONS.map((option) => (
              <li key={option.value}>
                <label className="set-option">
                  <input
                    type="radio"
                    name="radio-use"
                    checked={connected && edit?.radioUse === option.value}
                    disabled={!connected || running}
                    onChange={() => choose(option.value)}
                  />
                  <Icon name={option.icon} size={22} />
                  <span className="set-option-label">{option.label}</span>
                  {loaded?.radioUse === option.value && <span className="badge ok">今の設定</span>}
                </label>
                <p className="set-desc">
                  <Phrased text={option.description} />
                </p>
              </li>
            ))}
          </ul>
          {connected && blocking !== null && <p className="set-warn">
              <Phrased text={blocking} />
            </p>}
          {connected && edit?.radioUse === 'motorRadio' && (
            <div className="set-detail">
              <label className="set-key">
                <span>キー</span>
                <input
                  type="text"
                  maxLength={4}
                  value={edit.key}
                  className={radioKeyValid(edit.key) ? undefined : 'bad'}
                  aria-invalid={!radioKeyValid(edit.key)}
                  disabled={running}
                  onChange={(e) => {
                    const key = e.currentTarget.value;
                    setEdit((c) => c && { ...c, key });
                  }}
                />
                <span className="hint">半角 4 文字。同じキーのモーター同士だけが通信します</span>
              </label>
              <div className="segmented">
                {ROLES.map((role) => (
                  <button
                    key={role.value}
                    type="button"
                    className={edit.role === role.value ? 'on' : undefined}
                    aria-pressed={edit.role === role.value}
                    disabled={running}
                    onClick={() => setEdit((c) => c && { ...c, role: role.value })}
                  >
                    {role.label}
                  </button>
                ))}
              </div>
              {loaded?.radioUse === 'motorRadio' && loaded.role === 'other' && (
                <p className="hint">今は送信・受信以外のモード（親 / 子など）になっています。</p>
              )}
            </div>
          )}
        </>
      )}
      <div className="row">
        <button
          type="button"
          className="primary"
          disabled={!changed || blocking !== null || running || waits !== null}
          title={waits ?? undefined}
          onClick={() => void apply()}
        >
          {running ? '設定中…' : '設定して再起動'}
        </button>
        <button type="button" disabled={!changed || running} onClick={revert}>
          元に戻す
        </button>
      </div>
    </section>
  );
}
