// The header's controls for picking and opening a motor: the motor list, the Bluetooth search and
// the connect button, which disconnects while a motor is connected. The frame holds their state
// and runs the commands; this component only draws them.
//
// The list and the search button share a width of their own, whatever the list holds and whatever
// the button says (a search in progress takes more words): the list gives the search button its
// room, so the connect button never moves under the mouse when a search starts, finds motors or
// ends. The list's chosen label is drawn over the list by the page, cut with an ellipsis when it
// is long (neither engine cuts a list's own text so), and shown whole on hover.

import type { ReactElement } from 'react';
import type { ConnectedMotor } from '../api/types';
import { bleConnectWaitsText, scanWaitsText, type FirmwareStep } from '../shared/firmware';
import { Icon } from '../shared/Icon';
import { BLE_PREFIX, NO_MOTOR_FOUND, type MotorGroup } from './motorChoice';

export interface MotorPickerProps {
  groups: readonly MotorGroup[];
  choice: string;
  /** The chosen entry's label (useMotorChoice). */
  chosenLabel: string;
  onChoice: (value: string) => void;
  /** The current motor, or null. */
  motor: ConnectedMotor | null;
  busy: boolean;
  scanning: boolean;
  /**
   * What a running firmware update does now, or null: while it searches for the motor in update mode,
   * neither the header's search nor a Bluetooth connect may end that search (shared/firmware.ts).
   */
  firmware: FirmwareStep | null;
  /** How many motors the running search has found. */
  found: number;
  onScan: () => void;
  onConnect: () => void;
}

export function MotorPicker({
  groups,
  choice,
  chosenLabel,
  onChoice,
  motor,
  busy,
  scanning,
  firmware,
  found,
  onScan,
  onConnect,
}: MotorPickerProps): ReactElement {
  const connected = motor !== null;
  const bleChoice = choice.startsWith(BLE_PREFIX);
  // A connect of a Bluetooth motor while the update searches would end its search.
  const connectWaits = !connected && bleChoice ? bleConnectWaitsText(firmware) : null;

  let list: ReactElement | ReactElement[];
  let shown: string;
  if (motor) {
    list = <option value="">{motor.name}</option>;
    shown = motor.name;
  } else if (busy && !groups.some((g) => g.options.some((o) => o.value === choice))) {
    // A connect opens an entry the list no longer offers: it stands alone in the (disabled) list.
    list = <option value={choice}>{chosenLabel}</option>;
    shown = chosenLabel;
  } else if (groups.length === 0) {
    list = <option value="">{NO_MOTOR_FOUND}</option>;
    shown = NO_MOTOR_FOUND;
  } else {
    shown = chosenLabel;
    list = groups.map((g) => (
      <optgroup key={g.label} label={g.label}>
        {g.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </optgroup>
    ));
  }

  let connectLabel: ReactElement;
  if (busy) {
    const text = connected ? '切断中…' : bleChoice ? 'Bluetooth で接続中…' : '接続中…';
    connectLabel = (
      <>
        <span className="spinner" /> {text}
      </>
    );
  } else {
    connectLabel = <>{connected ? '切断' : '接続'}</>;
  }

  return (
    <>
      <div className="pick-group">
        <div className="pick">
          <select
            aria-label="モーター"
            title={shown}
            value={connected ? '' : choice}
            disabled={connected || busy}
            onChange={(e) => onChoice(e.target.value)}
          >
            {list}
          </select>
          <span className="pick-label" aria-hidden="true">
            <span className="pick-text">{shown}</span>
          </span>
        </div>
        <button
          type="button"
          className="pick-search"
          disabled={connected || busy || (firmware !== null && !scanning)}
          title={
            scanning
              ? '見つかったモーターから順に一覧に出ます。全部そろったら押して探すのをやめるか、そのまま「接続」を押してください'
              : firmware !== null
                ? scanWaitsText(firmware)
                : 'Bluetooth で近くの VarnelMotor を探します（モーター間無線とは別です）'
          }
          onClick={onScan}
        >
          {scanning ? (
            <>
              <span className="spinner" /> 探しています…{found > 0 && `（${found} 台）`}
              <span className="btn-sub">やめる</span>
            </>
          ) : (
            <>
              <Icon name="bluetooth" /> Bluetooth で探す
            </>
          )}
        </button>
      </div>
      <button
        type="button"
        className="primary"
        disabled={busy || (!connected && choice === '') || connectWaits !== null}
        title={
          busy && !connected && bleChoice
            ? 'Bluetooth の接続には 10 秒ほどかかることがあります'
            : (connectWaits ?? undefined)
        }
        onClick={onConnect}
      >
        {connectLabel}
      </button>
    </>
  );
}
