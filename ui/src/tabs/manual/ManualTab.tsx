// The manual tab: the current values, turning, positioning, the origin and the LED of the current
// motor by hand, above three live charts. Every motor move is one list of actions handed to the
// frame's action sender, which logs it and reads the state again afterwards. The motor, the
// tutorial and the status strip come from the frame (useFrame); the page holds only its own fields.
// A field holding a number no motor can take is flagged, and the buttons that would send it wait
// until it holds one: the back end would only refuse it. While the motor is doing something else for
// the user (a trial, a play, a write, ...) nothing but the stop is offered, and the panel says why
// (shared/motorActivity.ts).

import { useState, type ReactElement } from 'react';
import { positionOffsetSave } from '../../api';
import { withActivity } from '../../shared/motorActivity';
import { useFrame } from '../../app/frame';
import { TimeSeriesChart } from '../../shared/charts/TimeSeriesChart';
import type { SampleBuffer } from '../../shared/charts/samples';
import { useHasSamples, useLatestSample } from '../../shared/charts/useLatestSample';
import { canSaveOrigin } from '../../shared/firmware';
import { NUMBER_TOO_LARGE_TEXT, NumberInput, fitsF32 } from '../../shared/NumberInput';
import { fixedText, signedText } from '../../shared/numberText';
import { Phrased } from '../../shared/phrases';
import { WaitNote } from '../../shared/WaitNote';

export interface ManualInputs {
  /** The numbers of the three fields. */
  runSpeed: number;
  angle: number;
  moveSpeed: number;
}

export const DEFAULT_MANUAL_INPUTS: ManualInputs = { runSpeed: 10, angle: 90, moveSpeed: 20 };

/**
 * A field's number; an empty or unreadable entry counts as 0. A number too large for the motor
 * (even beyond the double range) stays as it is, so that the field can say so.
 */
export function fieldNumber(text: string): number {
  const value = Number(text);
  return Number.isNaN(value) ? 0 : value;
}

/** Offsets this small are left-overs of rounding, not an origin the user set. */
const ORIGIN_THRESHOLD_DEG = 0.05;

export const ORIGIN_SAVED_TITLE = '原点を本体に保存しました';
export const ORIGIN_SAVED_DETAIL =
  '電源を入れ直しても今の原点が使われます（電源を切っている間に半回転以上回すとずれます）。';

/** The page of the tab "手動操作・グラフ"; it needs nothing of the tab table's properties. */
export function ManualTab(): ReactElement {
  const { motor, motorKey, motorState, buffer, send, stop, reportError, info, tutorial, status, showTutorial, waits } =
    useFrame();
  // The fields keep what was typed across tab changes: the frame keeps the page mounted.
  const [inputs, setInputs] = useState(DEFAULT_MANUAL_INPUTS);
  const connected = motor !== null;
  // Why a control that would move or write the motor waits, while the motor does something else.
  const busy = waits !== null;
  const title = (own: string | undefined): string | undefined => waits ?? own;
  const hasSample = useHasSamples(buffer);
  const [saving, setSaving] = useState(false);

  const { runSpeed, angle, moveSpeed } = inputs;
  const tooLarge = (key: keyof ManualInputs): boolean => !fitsF32(inputs[key]);
  const runHeld = tooLarge('runSpeed');
  const moveHeld = tooLarge('angle') || tooLarge('moveSpeed');
  const offset = motorState?.offsetDeg ?? null;

  const saveOrigin = async (): Promise<void> => {
    if (saving) return;
    setSaving(true);
    try {
      await withActivity(motorKey, 'originSave', () => positionOffsetSave());
      info(ORIGIN_SAVED_TITLE, ORIGIN_SAVED_DETAIL);
    } catch (e) {
      reportError(e);
    } finally {
      setSaving(false);
    }
  };

  const field = (key: keyof ManualInputs, label: string, min?: number): ReactElement => (
    <>
      <label className="field">
        <span>{label}</span>
        <NumberInput
          step={1}
          min={min}
          value={inputs[key]}
          read={fieldNumber}
          className={tooLarge(key) ? 'bad' : undefined}
          aria-invalid={tooLarge(key)}
          onValue={(value) => setInputs({ ...inputs, [key]: value })}
        />
      </label>
      {tooLarge(key) && <p className="field-error">{NUMBER_TOO_LARGE_TEXT}</p>}
    </>
  );

  return (
    <div className="body">
      <div className="panel">
        <section>
          <h2>現在値</h2>
          <CurrentValues buffer={buffer} connected={connected} />
        </section>

        <fieldset className="manual-controls" disabled={!connected}>
          <WaitNote waits={waits} />
          <section>
            <h2>回転</h2>
            {field('runSpeed', '速度 [rpm]')}
            <div className="row">
              <button
                type="button"
                className="primary"
                disabled={runHeld || busy}
                title={title(undefined)}
                onClick={() => send([{ type: 'enable' }, { type: 'runRpm', rpm: runSpeed }])}
              >
                回転
              </button>
              <button
                type="button"
                disabled={runHeld || busy}
                title={title(undefined)}
                // -0 would read as a negative zero in the log; a stopped field stays 0.
                onClick={() => send([{ type: 'enable' }, { type: 'runRpm', rpm: -runSpeed || 0 }])}
              >
                逆回転
              </button>
            </div>
            <div className="row">
              <button
                type="button"
                className="danger"
                title="上の「停止」と同じです（Esc キーでも止まります）"
                onClick={stop}
              >
                停止 <kbd>Esc</kbd>
              </button>
              <button
                type="button"
                disabled={busy}
                title={title('力を抜き、手で回せる状態にします（フリー）')}
                onClick={() => send([{ type: 'free' }])}
              >
                力を抜く
              </button>
            </div>
          </section>

          <section>
            <h2>位置決め</h2>
            <p className="hint">
              <Phrased text="「原点から」はこの角度の位置へ、「今の位置から」はこの角度だけ回ります。" />
            </p>
            {field('angle', '角度 [°]')}
            {field('moveSpeed', '速度 [rpm]', 0)}
            <div className="row">
              <button
                type="button"
                disabled={moveHeld || busy}
                title={title(undefined)}
                onClick={() =>
                  send([{ type: 'enable' }, { type: 'speedRpm', rpm: moveSpeed }, { type: 'moveTo', deg: angle }])
                }
              >
                原点から
              </button>
              <button
                type="button"
                disabled={moveHeld || busy}
                title={title(undefined)}
                onClick={() =>
                  send([{ type: 'enable' }, { type: 'speedRpm', rpm: moveSpeed }, { type: 'moveBy', deg: angle }])
                }
              >
                今の位置から
              </button>
            </div>
            <div className="row">
              <button
                type="button"
                disabled={busy}
                title={title('今の位置を 0°（原点）にします。「原点から」の移動はここが基準になります')}
                onClick={() => send([{ type: 'presetPosition', deg: 0 }])}
              >
                今の位置を原点に
              </button>
            </div>
            {motor && canSaveOrigin(motor.firmwareNumber) && (
              <div className="row">
                <button
                  type="button"
                  disabled={saving || busy}
                  title={title(
                    '今の原点を本体に保存し、電源を入れ直しても同じ位置を原点にします。電源を切っている間に手で半回転以上回すと、原点がずれます。ほかの設定も今の値で本体に保存されます',
                  )}
                  onClick={() => void saveOrigin()}
                >
                  {saving ? '保存中…' : '原点を本体に保存'}
                </button>
              </div>
            )}
            {offset !== null && (
              <p className="hint origin-offset">
                <span title="表示される位置 = 実際の位置（電源を入れたときからの角度）+ オフセット">
                  原点オフセット量:{signedText(offset, 2)}°
                </span>
                {Math.abs(offset) > ORIGIN_THRESHOLD_DEG && (
                  <button
                    type="button"
                    className="small"
                    title={title(
                      'オフセットを 0 に戻し、実際の位置（電源を入れたときからの角度）をそのまま表示します。モーターは動きません',
                    )}
                    disabled={!hasSample || busy}
                    onClick={() => {
                      // The newest sample at the moment of the click, not the one last drawn.
                      const now = buffer.last();
                      if (now) send([{ type: 'presetPosition', deg: now.pos - offset }]);
                    }}
                  >
                    解除
                  </button>
                )}
              </p>
            )}
          </section>

          <section>
            <h2>LED</h2>
            <div className="row">
              <button type="button" disabled={busy} title={title(undefined)} onClick={() => send([{ type: 'led', state: 'solid' }])}>
                点灯
              </button>
              <button type="button" disabled={busy} title={title(undefined)} onClick={() => send([{ type: 'led', state: 'flash' }])}>
                点滅
              </button>
              <button type="button" disabled={busy} title={title(undefined)} onClick={() => send([{ type: 'led', state: 'off' }])}>
                消灯
              </button>
            </div>
          </section>

          <p className="hint">
            <Phrased text="ゲイン・加減速・通信・モーター間無線の設定は「設定」タブにあります。" />
          </p>
        </fieldset>
      </div>

      <div className="charts">
        {tutorial}
        {connected
          ? status
          : !tutorial && (
              <div className="guide">
                <Phrased text="モーターを USB でつなぎ、上で「接続」を押してください（Bluetooth なら「Bluetooth で探す」から）。" />{' '}
                <button type="button" className="small" onClick={showTutorial}>
                  チュートリアルを見る
                </button>
              </div>
            )}
        <TimeSeriesChart buffer={buffer} field="pos" label="位置 [°]" color="var(--c1)" />
        <TimeSeriesChart buffer={buffer} field="vel" label="速度 [rpm]" color="var(--c2)" />
        <TimeSeriesChart buffer={buffer} field="trq" label="トルク [N·m]" color="var(--c3)" />
      </div>
    </div>
  );
}

export const LAST_VALUES_NOTE = '未接続（最後に受け取った値を表示中）';

/**
 * The newest measurement: the only part of the tab that re-renders as samples arrive. Without a
 * motor the last values stay until the next connect, marked as the last ones received: nothing
 * measures them now.
 */
function CurrentValues({ buffer, connected }: { buffer: SampleBuffer; connected: boolean }): ReactElement {
  const latest = useLatestSample(buffer);
  const last = !connected && latest !== null;
  return (
    <>
      <div className={last ? 'values last' : 'values'}>
        <span>位置</span>
        <Value value={latest?.pos} digits={2} unit="°" />
        <span>速度</span>
        <Value value={latest?.vel} digits={2} unit="rpm" />
        <span>トルク</span>
        <Value value={latest?.trq} digits={3} unit="N·m" />
      </div>
      {last && <p className="hint values-note">{LAST_VALUES_NOTE}</p>}
    </>
  );
}

function Value({ value, digits, unit }: { value: number | undefined; digits: number; unit: string }): ReactElement {
  return (
    <span className="value">
      {value === undefined ? '—' : fixedText(value, digits)} <small>{unit}</small>
    </span>
  );
}
