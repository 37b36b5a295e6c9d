// The maintenance tab page: the motor's device details and the maintenance actions (reboot, the
// LED's own colour, resetting all settings, the factory state, and for repairs the motor-part
// model), each behind a confirmation inside its card, one confirmation and one action at a time.
// The frame keeps the page mounted while other tabs are shown, so the details load as soon as a
// motor is connected. The firmware card stands under the cards, outside their disabled group: an
// update runs with or without a connected motor.
//
// Its parts live apart, each with the state it owns: the details and the choices they seed
// (useDeviceDetails), the confirmation and the action in progress (useMaintenanceActions), and the
// cards that draw them (MaintenanceCards).

import { useEffect, type ReactElement } from 'react';
import { useFrame } from '../../app/frame';
import { WaitNote } from '../../shared/WaitNote';
import { FirmwareUpdatePanel } from './FirmwareUpdatePanel';
import { ColourCard, DetailsCard, ModelCard, RebootCard, ResetCard, type ActionCardProps } from './MaintenanceCards';
import { useDeviceDetails } from './useDeviceDetails';
import { useMaintenanceActions } from './useMaintenanceActions';
import './maintenance.css';

export { MODEL_BLE_WARNING } from './MaintenanceCards';

export const NOT_CONNECTED_NOTE = 'モーターを接続すると使えます。';

/** The page of the tab "メンテナンス"; it needs nothing of the tab table's properties. */
export function MaintenanceTab(): ReactElement {
  const frame = useFrame();
  const { connected, status, transport, waits } = frame;
  const device = useDeviceDetails(frame);
  const actions = useMaintenanceActions(frame, device);
  const { busy, setConfirm } = actions;

  // A disconnection closes any open confirmation.
  useEffect(() => {
    setConfirm(null);
  }, [connected, setConfirm]);

  const card: ActionCardProps = {
    confirm: actions.confirm,
    setConfirm,
    // The tab's own action shows its busy text under the cards; another activity says what it is.
    waits: busy ?? waits,
    overBle: transport === 'ble',
  };

  return (
    <div className="maint-tab">
      {status}
      {!connected && <p className="hint maint-note">{NOT_CONNECTED_NOTE}</p>}
      {/* The tab's own action says what it does under the cards; another one says it here. */}
      <WaitNote waits={busy === null ? waits : null} className="maint-note" />
      <fieldset className="maint-group" disabled={!connected}>
        <div className="maint-cards">
          <DetailsCard details={device.details} connected={connected} overBle={card.overBle} />
          <RebootCard card={card} reboot={actions.reboot} />
          <ColourCard
            card={card}
            colour={device.colour}
            setColour={device.setColour}
            motorColour={device.details?.color ?? null}
            running={busy !== null}
            changeColour={actions.changeColour}
          />
          <ResetCard card={card} reset={actions.reset} factoryReset={actions.factoryReset} />
          <ModelCard
            card={card}
            details={device.details}
            connected={connected}
            modelChoice={device.modelChoice}
            setModelChoice={device.setModelChoice}
            changeModel={actions.changeModel}
          />
        </div>
        {busy !== null && <p className="maint-busy">{busy}</p>}
      </fieldset>
      <div className="mt-firmware">
        <FirmwareUpdatePanel />
      </div>
    </div>
  );
}
