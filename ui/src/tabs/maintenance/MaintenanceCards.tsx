// The maintenance tab's cards, each drawing what it is handed: the device details, the reboot, the
// LED's own colour, the reset and the factory state, and the motor-part model for repairs. A card's
// confirmation stands in the card; its action is the tab's (useMaintenanceActions).

import type { ReactElement, ReactNode } from 'react';
import type { DeviceDetail } from '../../api/types';
import { ConfirmBar } from '../../shared/ConfirmBar';
import { Icon } from '../../shared/Icon';
import { Phrased } from '../../shared/phrases';
import { colourNameEnd, modelName, sameColour, storedColour } from './maintenanceModel';
import type { Confirmation } from './useMaintenanceActions';

export const MODEL_BLE_WARNING =
  'Bluetooth で接続中はできません（再起動で接続が切れ、機種によっては Bluetooth が OFF になります）。USB で接続してください。';

/** What every action card needs: the open confirmation, and why its actions wait, if they do. */
export interface ActionCardProps {
  confirm: Confirmation | null;
  setConfirm(which: Confirmation | null): void;
  /** Why the card's actions are not offered now (an action runs, or the motor does something else). */
  waits: string | null;
  overBle: boolean;
}

interface ConfirmProps {
  card: ActionCardProps;
  which: Confirmation;
  label: string;
  style: 'primary' | 'danger';
  action: () => Promise<void>;
  children: ReactNode;
}

/** The card's confirmation while it is the open one. */
function Confirm({ card, which, label, style, action, children }: ConfirmProps): ReactElement | null {
  if (card.confirm !== which) return null;
  return (
    <ConfirmBar
      className="maint-confirm"
      action={label}
      actionStyle={style}
      actionDisabled={card.waits !== null}
      actionTitle={card.waits ?? undefined}
      onAction={() => void action()}
      onCancel={() => card.setConfirm(null)}
    >
      <p>{children}</p>
    </ConfirmBar>
  );
}

export const SAME_COLOUR_TEXT = 'モーターの今の色と同じです（ほかの色を選んでください）';

/** A card's button that opens its confirmation; `why` says why it is not offered, when the card decides so. */
function Ask({
  card,
  which,
  disabled,
  why,
  children,
}: {
  card: ActionCardProps;
  which: Confirmation;
  disabled?: boolean;
  why?: string | undefined;
  children: ReactNode;
}): ReactElement {
  return (
    <button
      type="button"
      disabled={card.waits !== null || disabled === true}
      title={card.waits ?? why}
      onClick={() => card.setConfirm(which)}
    >
      {children}
    </button>
  );
}

export function DetailsCard({ details, connected, overBle }: { details: DeviceDetail | null; connected: boolean; overBle: boolean }): ReactElement {
  const part = details?.motorModel ?? null;
  return (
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
            {part !== null ? (
              <Phrased text={modelName(part, details.models)} />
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
  );
}

export function RebootCard({ card, reboot }: { card: ActionCardProps; reboot: () => Promise<void> }): ReactElement {
  return (
    <section className="maint-card">
      <h3>再起動</h3>
      <p className="maint-desc">
        <Phrased text="保存されている設定のまま、モーターを起動し直します。動きがおかしいときに試してください。" />
      </p>
      {card.confirm === 'reboot' ? (
        <Confirm card={card} which="reboot" label="再起動する" style="primary" action={reboot}>
          <Phrased text="モーターを再起動します。" />
          {card.overBle && <Phrased text="Bluetooth の接続は切れるので、もう一度接続してください。" />}
        </Confirm>
      ) : (
        <Ask card={card} which="reboot">
          <Icon name="rotateCw" /> 再起動…
        </Ask>
      )}
    </section>
  );
}

export interface ColourCardProps {
  card: ActionCardProps;
  colour: string;
  setColour(colour: string): void;
  /** The colour the motor has now, when known. */
  motorColour: string | null;
  /** An action of the tab runs: the colour stays as it is meanwhile. */
  running: boolean;
  changeColour: () => Promise<void>;
}

export function ColourCard({ card, colour, setColour, motorColour, running, changeColour }: ColourCardProps): ReactElement {
  // The motor stores a colour to its nearest of 4096: one it would store as the one it has is no change.
  const unchanged = motorColour !== null && sameColour(storedColour(colour), motorColour);
  return (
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
          disabled={running}
          onChange={(e) => setColour(e.currentTarget.value.toLowerCase())}
        />
        <span className="muted">{storedColour(colour)}</span>
        {card.confirm !== 'color' && (
          <Ask card={card} which="color" disabled={unchanged} why={unchanged ? SAME_COLOUR_TEXT : undefined}>
            この色にする…
          </Ask>
        )}
      </div>
      <Confirm card={card} which="color" label="変更して再起動" style="primary" action={changeColour}>
        LED の色を {storedColour(colour)}{' '}
        <Phrased
          text={`に変えて、本体に保存して再起動します。名前の末尾は「${colourNameEnd(colour)}」になります（Bluetooth で見える名前も変わります）。`}
        />
        {card.overBle && <Phrased text=" Bluetooth の接続は切れるので、もう一度接続してください。" />}
      </Confirm>
    </section>
  );
}

export function ResetCard({ card, reset, factoryReset }: { card: ActionCardProps; reset: () => Promise<void>; factoryReset: () => Promise<void> }): ReactElement {
  const bleFragment = card.overBle ? <BleWarning /> : null;
  return (
    <section className="maint-card danger">
      <h3>リセット</h3>
      <p className="maint-desc">
        <Phrased text="回らない・動きがおかしいなど、設定を変えても直らないときに使います。タスクセットとモーションは消えません。" />
      </p>
      <div className="row">
        <Ask card={card} which="reset">
          全設定のリセット…
        </Ask>
        <Ask card={card} which="factory">
          工場出荷状態に戻す…
        </Ask>
      </div>
      <Confirm card={card} which="reset" label="全設定をリセットする" style="danger" action={reset}>
        <Phrased text="ゲイン・加減速・最大トルク・通信設定・モーター間無線・PC なしでの自動実行 などの" />
        <b><Phrased text="全設定を初期値に戻して" /></b>
        <Phrased text="保存し、再起動します。" />
        <b><Phrased text="機種によっては Bluetooth が OFF" /></b>
        <Phrased text="になります（設定タブで ON にできます）。元に戻せません。" />
        {bleFragment}
      </Confirm>
      <Confirm card={card} which="factory" label="工場出荷状態に戻す" style="danger" action={factoryReset}>
        <Phrased text="全設定を初期値に戻したうえで、モーターの自動調整を行います。" />
        <b><Phrased text="モーターが 1 回転します。" /></b>
        <Phrased text="手や物が当たらないよう、負荷を外してください。終わったらもう一度接続します。元に戻せません。" />
        {bleFragment}
      </Confirm>
    </section>
  );
}

export interface ModelCardProps {
  card: ActionCardProps;
  details: DeviceDetail | null;
  connected: boolean;
  modelChoice: string;
  setModelChoice(code: string): void;
  changeModel: () => Promise<void>;
}

export function ModelCard({ card, details, connected, modelChoice, setModelChoice, changeModel }: ModelCardProps): ReactElement {
  const models = details?.models ?? [];
  const current = details?.motorModel ?? null;
  const shown = (code: string): string => modelName(code, models);
  const blocked = connected && card.overBle;
  const choosable = details !== null && modelChoice !== '' && modelChoice !== current && !blocked;
  return (
    <details className="maint-card danger maint-model">
      <summary>
        <b>修理・部品交換用: モーター部の変更</b>
      </summary>
      <p className="maint-desc">
        <Phrased text="モーター部を別の型番に交換したときだけ使います。型番を間違えると正しく回りません。" />
      </p>
      {blocked && (
        <p className="maint-warn">
          <Phrased text={MODEL_BLE_WARNING} />
        </p>
      )}
      {current !== null && (
        <p>
          いまのモーター部: <b>{shown(current)}</b>
        </p>
      )}
      <div className="row">
        <select
          aria-label="モーター部の型番"
          value={modelChoice}
          disabled={blocked}
          onChange={(e) => setModelChoice(e.currentTarget.value)}
        >
          <option value="">型番を選ぶ</option>
          {models.map((m) => (
            <option key={m.code} value={m.code}>
              {m.label}
              {m.code === current ? '（いまの型番）' : ''}
            </option>
          ))}
        </select>
        <Ask card={card} which="model" disabled={!choosable}>
          変更…
        </Ask>
      </div>
      <Confirm card={card} which="model" label="変更して調整する" style="danger" action={changeModel}>
        モーター部を <b>{shown(modelChoice)}</b> <Phrased text="に変更し、自動調整を行います。" />
        <b><Phrased text="モーターが 1 回転します。" /></b>
        <Phrased text="負荷を外してください。終わったらもう一度接続します。" />
      </Confirm>
    </details>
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
