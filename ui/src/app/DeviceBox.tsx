// The header's box for the current motor: its colour, name, transport and firmware, or "未接続".

import type { ReactElement } from 'react';
import type { ConnectedMotor } from '../api/types';

export function DeviceBox({ motor }: { motor: ConnectedMotor | null }): ReactElement {
  if (!motor) {
    return (
      <div className="device">
        <span className="muted">未接続</span>
      </div>
    );
  }
  return (
    <div className="device">
      <span className="swatch" style={{ background: motor.color ?? 'transparent' }} />
      <span className="device-name" title={motor.name}>
        {motor.name}
      </span>
      <span className="badge off">{motor.transport === 'ble' ? 'Bluetooth' : 'USB'}</span>
      <span className="muted">FW {motor.firmware || '?'}</span>
    </div>
  );
}
