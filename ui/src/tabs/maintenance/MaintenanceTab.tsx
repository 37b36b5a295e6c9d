// The maintenance tab page: the motor's device details and the maintenance actions (reboot, the
// LED's own colour, resetting all settings, the factory state, and for repairs the motor-part
// model), each behind a confirmation inside its card, one confirmation and one action at a time.
// The frame keeps the page mounted while other tabs are shown, so the details load as soon as a
// motor is connected. The firmware card stands under the cards, outside their disabled group: an
// update runs with or without a connected motor.

import { useCallback, useEffect, useRef, useState, type ReactElement, type ReactNode } from 'react';
import { deviceDetail, motorModelSet, motorReboot, ownColorSet, settingsReset } from '../../api';
import { ConfirmBar } from '../../shared/ConfirmBar';
import { Icon } from '../../shared/Icon';
import type { DeviceDetail } from '../../api/types';
import { useFrame } from '../../app/frame';
import { Phrased } from '../../shared/phrases';
import { FirmwareUpdatePanel } from './FirmwareUpdatePanel';
import {
  BLE_NOT_FOUND_NOTE,
  COLOUR_SET_DETAIL,
  COLOUR_SET_TITLE,
  FACTORY_TITLE,
  REBOOTED_TITLE,
  RESET_TITLE,
  SELF_TUNING_DETAIL,
  colourBytes,
  colourNameEnd,
  nameWithColour,
  listedModel,
  modelChangedTitle,
  modelName,
  resetDetail,
  sameColour,
  storedColour,
} from './maintenanceModel';
import './maintenance.css';

type Confirmation = 'reboot' | 'color' | 'reset' | 'factory' | 'model';

export const NOT_CONNECTED_NOTE = 'モーターを接続すると使えます。';
const INITIAL_COLOUR = '#ffffff';
export const MODEL_BLE_WARNING =
  'Bluetooth で接続中はできません（再起動で接続が切れ、機種によっては Bluetooth が OFF になります）。USB で接続してください。';

/** The page of the tab "メンテナンス"; it needs nothing of the tab table's properties. */
export function MaintenanceTab(): ReactElement {
  const { motor, connected, transport, status, reportError, info, expectDisconnect, disconnectFor, nameRead } = useFrame();
  const overBle = transport === 'ble';
  const [details, setDetails] = useState<DeviceDetail | null>(null);
  const [colour, setColour] = useState(INITIAL_COLOUR);
  const [modelChoice, setModelChoice] = useState('');
  const [confirm, setConfirm] = useState<Confirmation | null>(null);
  const [busy, setBusyState] = useState<string | null>(null);
  // Guards against a second action that starts before the re-render has disabled its button.
  const busyRef = useRef<string | null>(null);
  // Counts connections and disconnections: details read for a motor that has gone are dropped.
  const session = useRef(0);

  // Only a new connection loads the details (not a new error reporter or frame service).
  const report = useRef(reportError);
  const named = useRef(nameRead);
  useEffect(() => {
    report.current = reportError;
    named.current = nameRead;
  });

  const loadDetails = useCallback(async (): Promise<void> => {
    const started = session.current;
    const read = await deviceDetail();
    if (session.current !== started) return;
    setDetails(read);
    // After a colour change the motor comes back under a new name; the frame names it so too.
    named.current(read.name, read.color);
    if (read.color) setColour(read.color.toLowerCase());
    const listed = listedModel(read);
    if (listed !== null) setModelChoice(listed);
  }, []);

  useEffect(() => {
    session.current++;
    setConfirm(null);
    setDetails(null);
    if (connected) loadDetails().catch((e: unknown) => report.current(e));
  }, [connected, loadDetails]);

  /** Runs one action: busy text, confirmation closed, error reported, busy text cleared. */
  const run = async (text: string, action: () => Promise<void>): Promise<void> => {
    if (busyRef.current !== null) return;
    busyRef.current = text;
    setBusyState(text);
    setConfirm(null);
    try {
      await action();
    } catch (e) {
      reportError(e);
    } finally {
      busyRef.current = null;
      setBusyState(null);
    }
  };

  // The reboot that ends these commands ends a Bluetooth link too: the frame is told first, so it
  // reports the loss as the reboot's and not as a fault.
  const announceReboot = (): void => {
    if (overBle) expectDisconnect();
  };

  const reboot = (): Promise<void> =>
    run('再起動中…', async () => {
      announceReboot();
      await motorReboot();
      info(REBOOTED_TITLE);
      if (!overBle) await loadDetails();
    });

  const changeColour = (): Promise<void> =>
    run('LED の色を変更中（保存して再起動）…', async () => {
      const motorId = motor?.id;
      const before = details?.name;
      announceReboot();
      await ownColorSet(colourBytes(colour));
      info(COLOUR_SET_TITLE, COLOUR_SET_DETAIL);
      if (!overBle) await loadDetails();
      // Over Bluetooth the restart ends the link before the name could be read again: the motor
      // carries the new colour in its name from now on, and the header names it so until a search
      // says what the motor advertises.
      else if (motorId !== undefined && before !== undefined) {
        named.current(nameWithColour(before, colour), storedColour(colour), motorId);
      }
    });

  const reset = (): Promise<void> =>
    run('全設定をリセット中…', async () => {
      announceReboot();
      const bleOn = await settingsReset(false);
      info(RESET_TITLE, resetDetail(overBle, bleOn));
      if (!overBle) await loadDetails();
    });

  const factoryReset = (): Promise<void> =>
    run('工場出荷状態に戻しています…', async () => {
      announceReboot();
      await settingsReset(true);
      disconnectFor(FACTORY_TITLE, overBle ? SELF_TUNING_DETAIL + BLE_NOT_FOUND_NOTE : SELF_TUNING_DETAIL);
    });

  const models = details?.models ?? [];
  const currentPart = details?.motorModel ?? null;
  const shownModel = (code: string): string => modelName(code, models);

  const changeModel = (): Promise<void> => {
    const chosen = modelChoice;
    return run('モーター部を変更しています…', async () => {
      await motorModelSet(chosen);
      disconnectFor(modelChangedTitle(shownModel(chosen)), SELF_TUNING_DETAIL);
    });
  };

  const idle = busy === null;
  // The motor stores a colour to its nearest of 4096: one it would store as the one it has is no change.
  const colourUnchanged = details?.color != null && sameColour(storedColour(colour), details.color);
  const modelBlocked = connected && overBle;
  const canChangeModel =
    details !== null && modelChoice !== '' && modelChoice !== currentPart && idle && !modelBlocked;
  const bleFragment = overBle ? <BleWarning /> : null;

  const confirmation = (
    which: Confirmation,
    text: ReactNode,
    label: string,
    style: 'primary' | 'danger',
    action: () => Promise<void>,
  ): ReactNode =>
    confirm === which && (
      <ConfirmBar
        className="maint-confirm"
        action={label}
        actionStyle={style}
        actionDisabled={!idle}
        onAction={() => void action()}
        onCancel={() => setConfirm(null)}
      >
        <p>{text}</p>
      </ConfirmBar>
    );

  return (
    <div className="maint-tab">
      {status}
      {!connected && <p className="hint maint-note">{NOT_CONNECTED_NOTE}</p>}
      <fieldset className="maint-group" disabled={!connected}>
        <div className="maint-cards">
          <section className="maint-card">
            <h3>本体の情報</h3>
            {details ? (
              <dl className="maint-details">
                <dt>名前</dt>
                <dd>
                  <span className="maint-dot" style={{ background: details.color ?? 'transparent' }} />
                  {details.name}
                </dd>
                <dt>製品</dt>
                <dd>
                  <Phrased text={details.product || '—'} />
                </dd>
                <dt>モーター部</dt>
                <dd>
                  {currentPart !== null ? (
                    <Phrased text={shownModel(currentPart)} />
                  ) : (
                    <span className="muted">{overBle ? 'USB で接続すると表示されます' : '読み取れませんでした'}</span>
                  )}
                </dd>
                <dt>ファームウェア</dt>
                <dd>{details.firmware || '—'}</dd>
                <dt>接続</dt>
                <dd>{overBle ? 'Bluetooth' : 'USB'}</dd>
                <dt>詳細</dt>
                <dd className="muted">
                  <Phrased text={details.info} />
                </dd>
              </dl>
            ) : (
              <p className="muted">{connected ? '読み込み中…' : '未接続です'}</p>
            )}
          </section>

          <section className="maint-card">
            <h3>再起動</h3>
            <p className="maint-desc">
              <Phrased text="保存されている設定のまま、モーターを起動し直します。動きがおかしいときに試してください。" />
            </p>
            {confirm === 'reboot' ? (
              confirmation(
                'reboot',
                <>
                  <Phrased text="モーターを再起動します。" />
                  {overBle && <Phrased text="Bluetooth の接続は切れるので、もう一度接続してください。" />}
                </>,
                '再起動する',
                'primary',
                reboot,
              )
            ) : (
              <button type="button" disabled={!idle} onClick={() => setConfirm('reboot')}>
                <Icon name="rotateCw" /> 再起動…
              </button>
            )}
          </section>

          <section className="maint-card">
            <h3>LED の固有色</h3>
            <p className="maint-desc">
              <Phrased text="電源を入れたときや接続中に光る、モーターごとの色です。見分けたいモーターに別の色を付けられます。" />
            </p>
            <div className="row maint-colour">
              <input
                type="color"
                aria-label="LED の固有色"
                value={colour}
                disabled={!idle}
                onChange={(e) => setColour(e.currentTarget.value.toLowerCase())}
              />
              <span className="muted">{storedColour(colour)}</span>
              {confirm !== 'color' && (
                <button type="button" disabled={!idle || colourUnchanged} onClick={() => setConfirm('color')}>
                  この色にする…
                </button>
              )}
            </div>
            {confirmation(
              'color',
              <>
                LED の色を {storedColour(colour)}{' '}
                <Phrased
                  text={`に変えて、本体に保存して再起動します。名前の末尾は「${colourNameEnd(colour)}」になります（Bluetooth で見える名前も変わります）。`}
                />
                {overBle && <Phrased text=" Bluetooth の接続は切れるので、もう一度接続してください。" />}
              </>,
              '変更して再起動',
              'primary',
              changeColour,
            )}
          </section>

          <section className="maint-card danger">
            <h3>リセット</h3>
            <p className="maint-desc">
              <Phrased text="回らない・動きがおかしいなど、設定を変えても直らないときに使います。タスクセットとモーションは消えません。" />
            </p>
            <div className="row">
              <button type="button" disabled={!idle} onClick={() => setConfirm('reset')}>
                全設定のリセット…
              </button>
              <button type="button" disabled={!idle} onClick={() => setConfirm('factory')}>
                工場出荷状態に戻す…
              </button>
            </div>
            {confirmation(
              'reset',
              <>
                <Phrased text="ゲイン・加減速・最大トルク・通信設定・モーター間無線・PC なしでの自動実行 などの" />
                <b><Phrased text="全設定を初期値に戻して" /></b>
                <Phrased text="保存し、再起動します。" />
                <b><Phrased text="機種によっては Bluetooth が OFF" /></b>
                <Phrased text="になります（設定タブで ON にできます）。元に戻せません。" />
                {bleFragment}
              </>,
              '全設定をリセットする',
              'danger',
              reset,
            )}
            {confirmation(
              'factory',
              <>
                <Phrased text="全設定を初期値に戻したうえで、モーターの自動調整を行います。" />
                <b><Phrased text="モーターが 1 回転します。" /></b>
                <Phrased text="手や物が当たらないよう、負荷を外してください。終わったらもう一度接続します。元に戻せません。" />
                {bleFragment}
              </>,
              '工場出荷状態に戻す',
              'danger',
              factoryReset,
            )}
          </section>

          <details className="maint-card danger maint-model">
            <summary>
              <b>修理・部品交換用: モーター部の変更</b>
            </summary>
            <p className="maint-desc">
              <Phrased text="モーター部を別の型番に交換したときだけ使います。型番を間違えると正しく回りません。" />
            </p>
            {modelBlocked && (
              <p className="maint-warn">
                <Phrased text={MODEL_BLE_WARNING} />
              </p>
            )}
            {currentPart !== null && (
              <p>
                いまのモーター部: <b>{shownModel(currentPart)}</b>
              </p>
            )}
            <div className="row">
              <select
                aria-label="モーター部の型番"
                value={modelChoice}
                disabled={modelBlocked}
                onChange={(e) => setModelChoice(e.currentTarget.value)}
              >
                <option value="">型番を選ぶ</option>
                {models.map((m) => (
                  <option key={m.code} value={m.code}>
                    {m.label}
                    {m.code === currentPart ? '（いまの型番）' : ''}
                  </option>
                ))}
              </select>
              <button type="button" disabled={!canChangeModel} onClick={() => setConfirm('model')}>
                変更…
              </button>
            </div>
            {confirmation(
              'model',
              <>
                モーター部を <b>{shownModel(modelChoice)}</b> <Phrased text="に変更し、自動調整を行います。" />
                <b><Phrased text="モーターが 1 回転します。" /></b>
                <Phrased text="負荷を外してください。終わったらもう一度接続します。" />
              </>,
              '変更して調整する',
              'danger',
              changeModel,
            )}
          </details>
        </div>
        {busy !== null && <p className="maint-busy">{busy}</p>}
      </fieldset>
      <div className="mt-firmware">
        <FirmwareUpdatePanel />
      </div>
    </div>
  );
}

/** Added to the reset and factory confirmations over Bluetooth. */
function BleWarning(): ReactElement {
  return (
    <>
      <br />
      <b><Phrased text="Bluetooth で接続中です。" /></b>
      <Phrased text="再起動で接続が切れます。機種によっては Bluetooth が OFF になり、" />
      <b><Phrased text="Bluetooth ではつながらなくなります" /></b>
      <Phrased text="（そのときは USB で接続して、設定タブで ON にしてください）。" />
    </>
  );
}
