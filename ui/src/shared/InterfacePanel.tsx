// The motor's interface switches one by one: edit, apply (lasts until the motor restarts), and save
// to the motor. Before applying it tells where the measurements will go and warns about settings
// that would cut this PC off from the motor.
//
// The edit exists only on top of a motor's own setting: while no motor is connected, or before its
// state has been read, the switches do nothing, and a disconnect throws any edit away, so a setting
// edited for one motor is never applied to the next. An applied edit stays shown until the apply has
// settled, which is once a state read that started after the motor took the record has come back:
// from then on `current` can only show the motor as it is since the apply, so the panel never flicks
// back to the old setting nor offers to save as if nothing had changed.

import { useRef, useState, type ReactElement } from 'react';
import type { InterfaceDto, Transport } from '../api/types';
import { ConfirmBar } from './ConfirmBar';
import { Phrased } from './phrases';
import { INTERFACE_FLAGS, measurementRoute, type InterfaceFlagKey, type MeasurementRoute } from './messages';

export interface InterfacePanelProps {
  /** The motor's operator interface setting from the last state while connected, else null. */
  current: InterfaceDto | null;
  /** True while no motor is connected. */
  preview: boolean;
  transport: Transport;
  /**
   * Applies the record with set_interface; reports its own failure and resolves in any case: after
   * a success once `current` comes from a state read that started after the motor took the record.
   */
  onApply: (flags: InterfaceDto) => Promise<unknown>;
  /** Saves with save_settings; reports its own failure and resolves in any case. */
  onSave: () => Promise<void>;
  /** Why applying and saving wait now (the motor is doing something else for the user), or null. */
  waits?: string | null;
}

const ALL_OFF: InterfaceDto = {
  ble: false,
  linkage: false,
  radio: false,
  uart: false,
  i2c: false,
  digitalIo: false,
  uart2: false,
  button: false,
};

const SWITCHES_HINT =
  'Bluetooth とモーター間無線の切り替えは「Bluetooth・モーター間無線」でできます。ここでは各通信を個別に ON / OFF します（ふだんは変える必要はありません）。';
const USB_OVERRIDE_TEXT =
  'USB で接続している間だけ、計測値を受け取るために Bluetooth を止めています。切断すると Bluetooth は ON に戻り、保存しても ON のまま保存されます。';
const BLE_OFF_TEXT =
  'Bluetooth が OFF の設定です。今の接続は続きますが、切断したあと（保存した場合は次の起動からも）Bluetooth では接続できなくなります。';
const SAVE_QUESTION =
  'モーターの今の設定（通信・速度・ゲインなど、すべて）を本体に保存します。電源を入れ直しても、この設定で起動します。';

type Busy = 'apply' | 'save' | null;
type Confirm = 'uartOff' | 'save' | null;

function differs(a: InterfaceDto, b: InterfaceDto, key: InterfaceFlagKey): boolean {
  return a[key] !== b[key];
}

/** The record as the back end will write it over this transport (it keeps the link in use up). */
function effective(flags: InterfaceDto, transport: Transport): InterfaceDto {
  if (transport === 'ble') return { ...flags, ble: true };
  if (flags.uart) return { ...flags, ble: false };
  return flags;
}

const ROUTE_NAMES: Record<Transport, string> = { ble: 'Bluetooth', usb: 'USB' };

function routeText(route: MeasurementRoute, transport: Transport): string {
  if (route === transport) return `この設定では、計測値は ${ROUTE_NAMES[transport]} に届きグラフに表示されます。`;
  if (route === 'ble') return 'この設定では、計測値は Bluetooth に送られるため、グラフには表示されません。';
  if (route === 'usb') return 'この設定では、計測値は USB に送られるため、グラフには表示されません。';
  return 'この設定では、計測値はどこにも送られません。';
}

export function InterfacePanel({ current, preview, transport, onApply, onSave, waits = null }: InterfacePanelProps): ReactElement {
  // The user's edit; null while there is none, and the panel then shows the motor's own setting.
  const [draft, setDraft] = useState<InterfaceDto | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  // Guards against a second click that lands before the re-render has disabled the button.
  const running = useRef(false);

  // A disconnect ends the edit: it belonged to that motor.
  const [wasPreview, setWasPreview] = useState(preview);
  if (wasPreview !== preview) {
    setWasPreview(preview);
    if (preview) {
      setDraft(null);
      setConfirm(null);
    }
  }

  const edited = preview ? null : (draft ?? current);
  const shown = preview ? ALL_OFF : edited;

  if (!shown) return <p className="muted">接続すると表示されます。</p>;

  const changed = current === null || INTERFACE_FLAGS.some((f) => differs(shown, current, f.key));
  const ruleOk = shown.ble || shown.uart || shown.i2c;
  const route = measurementRoute(effective(shown, transport));
  const override = !preview && (transport === 'ble' ? !shown.ble : shown.ble && shown.uart);
  const canEdit = !preview && busy === null;
  const canApply = !preview && changed && ruleOk && busy === null && waits == null;
  const canSave = !preview && !changed && busy === null && waits == null;

  const toggle = (key: InterfaceFlagKey): void => {
    if (!canEdit || !edited) return;
    setDraft({ ...edited, [key]: !edited[key] });
    // An open question was about the record before this change.
    setConfirm(null);
  };

  const revert = (): void => {
    setDraft(null);
    setConfirm(null);
  };

  const apply = async (confirmed: boolean): Promise<void> => {
    if (running.current || !canApply) return;
    if (!shown.uart && !confirmed) {
      setConfirm('uartOff');
      return;
    }
    running.current = true;
    setConfirm(null);
    setBusy('apply');
    try {
      await onApply(shown);
      // Applied or refused, `current` is now what the motor holds.
      setDraft(null);
    } finally {
      running.current = false;
      setBusy(null);
    }
  };

  const save = async (): Promise<void> => {
    // Only what has been applied is saved: an edit not yet applied would be lost on the motor.
    if (running.current || !canSave) return;
    running.current = true;
    setConfirm(null);
    setBusy('save');
    try {
      await onSave();
    } finally {
      running.current = false;
      setBusy(null);
    }
  };

  return (
    <div className="intf">
      <p className="hint">
        <Phrased text={SWITCHES_HINT} />
      </p>
      <ul className="intf-list">
        {INTERFACE_FLAGS.map((flag) => (
          <li key={flag.key} className="intf-row">
            <label>
              <input
                type="checkbox"
                checked={shown[flag.key]}
                disabled={!canEdit}
                onChange={() => toggle(flag.key)}
              />
              <span className="intf-label">{flag.label}</span>
              {current && differs(shown, current, flag.key) && <span className="badge warn">変更</span>}
            </label>
            <div className="intf-desc">
              <Phrased text={flag.description} />
            </div>
          </li>
        ))}
      </ul>

      {!preview && (
        <p className={`intf-route ${route === transport ? 'ok' : 'warn'}`}>
          <Phrased text={routeText(route, transport)} />
        </p>
      )}
      {!preview && !ruleOk && (
        <p className="intf-route error">Bluetooth・USB(UART)・I2C のうち少なくとも 1 つは ON にしてください。</p>
      )}
      {!preview && transport === 'usb' && !shown.uart && ruleOk && (
        <p className="intf-note warn">USB(UART) が OFF です。適用すると、この PC から操作できなくなります。</p>
      )}
      {override && transport === 'usb' && (
        <p className="intf-note">
          <Phrased text={USB_OVERRIDE_TEXT} />
        </p>
      )}
      {override && transport === 'ble' && ruleOk && (
        <p className="intf-note warn">
          <Phrased text={BLE_OFF_TEXT} />
        </p>
      )}

      <div className="row intf-actions">
        <button
          type="button"
          className="primary"
          disabled={!canApply}
          title={waits ?? undefined}
          onClick={() => void apply(false)}
        >
          {busy === 'apply' ? '適用中…' : '適用'}
        </button>
        <button type="button" disabled={!changed || preview} onClick={revert}>
          元に戻す
        </button>
      </div>
      <p className="hint">「適用」した設定は、電源を切ると元に戻ります。</p>
      <button
        type="button"
        disabled={!canSave}
        title={waits ?? (changed ? '先に「適用」してください' : undefined)}
        onClick={() => setConfirm('save')}
      >
        {busy === 'save' ? '保存中…（約 3 秒）' : 'モーター本体に保存'}
      </button>

      {confirm === 'uartOff' && (
        <ConfirmBar action="OFF にして適用" actionDisabled={!canApply} actionTitle={waits ?? undefined} onAction={() => void apply(true)} onCancel={() => setConfirm(null)}>
          <p>USB（UART）を OFF にすると、USB からは操作も再接続もできなくなります。</p>
        </ConfirmBar>
      )}
      {confirm === 'save' && (
        <ConfirmBar action="保存する" actionDisabled={!canSave} actionTitle={waits ?? undefined} onAction={() => void save()} onCancel={() => setConfirm(null)}>
          <p>
            <Phrased text={SAVE_QUESTION} />
          </p>
        </ConfirmBar>
      )}
    </div>
  );
}
