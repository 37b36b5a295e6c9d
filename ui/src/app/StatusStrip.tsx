// The row of small cards above each tab while a motor is connected: the enable switch, what the
// motor is doing, where its measurements go, its control mode and its origin offset, with one-click
// fixes for the three things a user most often needs to change from here.

import { useState, type ReactElement } from 'react';
import type { MotorState, Sample, Transport } from '../api/types';
import { IDLE_FLASH_STATE } from '../api/wire';
import type { SampleBuffer } from '../shared/charts/samples';
import { useHasSamples } from '../shared/charts/useLatestSample';
import { controlModeLabel, measurementRoute, motorStateLabel } from '../shared/messages';
import { signedText } from '../shared/numberText';

export interface StatusStripProps {
  /** The last motor state, or null before the first answer. */
  state: MotorState | null;
  /** The last three or more state reads in a row failed. */
  stale: boolean;
  /** Whether a measurement has arrived (the offset can be cleared only then). */
  hasSample: boolean;
  /** The newest measurement (position in degrees as displayed), read at the moment it is needed. */
  newest: () => Sample | null;
  transport: Transport;
  /**
   * Why the fixes that would write the motor wait now (the motor is doing something else for the
   * user), or null. Disabling it stays offered: that is a stop.
   */
  waits: string | null;
  /** Called with true to enable the motor, false to disable it. */
  onEnable: (on: boolean) => void;
  /** Called with the position in degrees that the current position is to take. */
  onClearOffset: (deg: number) => void;
  /** Called to have the motor send its measurements over USB instead of Bluetooth. */
  onUseUsb: () => void;
}

export const STATUS_DETAILS_KEY = 'pelmora.statusDetails';

/** Offsets this small are left-overs of rounding, not an origin the user set. */
const ORIGIN_THRESHOLD_DEG = 0.05;

function readDetailsShown(): boolean {
  try {
    return localStorage.getItem(STATUS_DETAILS_KEY) === '1';
  } catch {
    return false;
  }
}

function storeDetailsShown(shown: boolean): void {
  try {
    localStorage.setItem(STATUS_DETAILS_KEY, shown ? '1' : '0');
  } catch {
    // Without storage the choice lasts while the page is open.
  }
}

export function StatusStrip({
  state,
  stale,
  hasSample,
  newest,
  transport,
  waits,
  onEnable,
  onClearOffset,
  onUseUsb,
}: StatusStripProps): ReactElement {
  const [details, setDetails] = useState(readDetailsShown);

  if (!state) return <div className="status-strip muted">状態を読み込み中…</div>;

  const toggleDetails = (): void => {
    const next = !details;
    setDetails(next);
    storeDetailsShown(next);
  };

  const route = state.interface ? measurementRoute(state.interface) : null;
  const receiving = route === transport && state.measurementEnabled;
  const offset = state.offsetDeg;
  const originSet = offset !== null && Math.abs(offset) > ORIGIN_THRESHOLD_DEG;
  const busy = state.flashState !== IDLE_FLASH_STATE;

  return (
    <div className={`status-strip${stale ? ' stale' : ''}`}>
      {stale && <div className="stale-note">状態を読み取れません（最後に取得した値を表示中）</div>}

      <div
        className="card"
        title="動作許可: 力が入り、コマンドで動きます。動作不許可: 力が抜け、動きません。回転・移動のボタンやタスクの再生では自動で動作許可になります。"
      >
        <span className="card-label">モーター</span>
        <button
          type="button"
          role="switch"
          aria-checked={state.enabled}
          className={`switch${state.enabled ? ' on' : ''}`}
          disabled={!state.enabled && waits !== null}
          title={state.enabled ? undefined : (waits ?? undefined)}
          onClick={() => onEnable(!state.enabled)}
        >
          <span className="switch-track">
            <span className="switch-thumb" />
          </span>
          <span>{state.enabled ? '動作許可' : '動作不許可'}</span>
        </button>
      </div>

      <div className="card">
        <span className="card-label">動作</span>
        <span className={`badge ${busy ? 'warn' : 'off'}`}>{motorStateLabel(state.flashState)}</span>
        {state.queuePaused && (
          <span className="badge warn" title="コマンドキューが一時停止しています。新しい動作コマンドは実行されません。">
            キュー停止中
          </span>
        )}
      </div>

      {(details || !receiving) && (
        <div className="card">
          <span className="card-label">計測値（グラフ）</span>
          <MeasurementStatus route={route} transport={transport} receiving={receiving} waits={waits} onUseUsb={onUseUsb} />
        </div>
      )}

      {details && (
        <div className="card">
          <span className="card-label">制御モード</span>
          <span>{controlModeLabel(state.controlMode)}</span>
        </div>
      )}

      {(details || originSet) && (
        <div
          className="card"
          title="「今の位置を原点に」で原点をずらしています。表示される位置 = 実際の位置（電源を入れたときからの角度）+ オフセット。「原点から」の移動もこの原点が基準です。モーターの電源を切ると 0 に戻ります。"
        >
          <span className="card-label">原点オフセット量</span>
          {offset === null ? (
            <span className="muted">—</span>
          ) : (
            <>
              {originSet && <span className="badge warn">原点を設定中</span>}
              <span className="card-value">
                {signedText(offset, 2)}
                <small>°</small>
              </span>
              {originSet && (
                <button
                  type="button"
                  className="small"
                  title={waits ?? 'オフセットを 0 に戻し、実際の位置をそのまま表示します'}
                  disabled={!hasSample || waits !== null}
                  onClick={() => {
                    const now = newest();
                    if (now) onClearOffset(now.pos - offset);
                  }}
                >
                  解除
                </button>
              )}
            </>
          )}
        </div>
      )}

      <button type="button" className="small status-more" aria-expanded={details} onClick={toggleDetails}>
        {details ? '詳しく ▾' : '詳しく ▸'}
      </button>
    </div>
  );
}

function MeasurementStatus({
  route,
  transport,
  receiving,
  waits,
  onUseUsb,
}: {
  route: 'ble' | 'usb' | 'none' | null;
  transport: Transport;
  receiving: boolean;
  waits: string | null;
  onUseUsb: () => void;
}): ReactElement {
  if (receiving) {
    return <span className="badge ok">{transport === 'ble' ? 'Bluetooth' : 'USB'} で受信中</span>;
  }
  if (route === null) return <span className="muted">—</span>;
  if (route === transport) return <span className="badge off">計測停止中</span>;
  if (route === 'usb') {
    return (
      <span className="badge warn" title="Bluetooth が OFF の間、モーターは計測値を USB にだけ送ります。">
        USB に送信中（Bluetooth には届きません）
      </span>
    );
  }
  if (route === 'ble') {
    return (
      <>
        <span className="badge warn" title="Bluetooth が ON の間、モーターは計測値を Bluetooth にだけ送ります。">
          Bluetooth に送信中
        </span>
        <button type="button" className="small" disabled={waits !== null} title={waits ?? undefined} onClick={onUseUsb}>
          USB に切替
        </button>
      </>
    );
  }
  return <span className="badge off">送信先なし</span>;
}

/**
 * The status strip of the sample window: it re-renders when the first sample arrives or the window
 * empties, not on every sample, since it shows none of their values.
 */
export function LiveStatusStrip({
  buffer,
  ...props
}: Omit<StatusStripProps, 'hasSample' | 'newest'> & { buffer: SampleBuffer }): ReactElement {
  const hasSample = useHasSamples(buffer);
  return <StatusStrip {...props} hasSample={hasSample} newest={() => buffer.last()} />;
}
