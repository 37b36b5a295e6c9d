// What the application frame hands the settings and maintenance tab pages: whether a motor is
// connected and over what, the status strip, the motor state (for the operator's interface
// setting), and the frame's services. The pages read it with useTabFrame() instead of taking each
// piece as a property. The names are those of the frame's own context, of which this is a part;
// none of the services throws, each reports its own failures.

import { createContext, useContext, type ReactNode } from 'react';
import type { InterfaceDto, MotorState, Transport } from '../types';

export interface TabFrame {
  connected: boolean;
  /** The current motor's transport; "usb" while none is connected. */
  transport: Transport;
  /** The status strip while a motor is connected, else null. */
  status: ReactNode;
  /** The motor's last state read, or null while none is known (the settings tab reads its operator interface). */
  motorState: MotorState | null;

  /** A sticky error toast for a failed back-end call (a text or a {message, code} record). */
  reportError(err: unknown): void;
  /** An info toast that goes by itself. */
  info(title: string, detail?: string): void;
  /**
   * Announces that the tab's own command is about to end the Bluetooth link (a reboot): a loss of
   * the current motor's link within 20 s is then reported as that reboot, not as a fault.
   */
  expectDisconnect(): void;
  /** Closes the current motor, ignoring a failure, and forgets it. */
  disconnect(): void;
  /** The same, then a sticky info toast with the title and detail saying why. */
  disconnectFor(title: string, detail?: string): void;
  /** set_interface with the record; resolves with whether the motor took it, reported or not. */
  applyInterface(flags: InterfaceDto): Promise<boolean>;
  /** save_settings; resolves when done, reported or not. */
  saveInterface(): Promise<void>;
}

export const TabFrameContext = createContext<TabFrame | null>(null);

/** The frame's state and services; only inside a page that the frame mounts. */
export function useTabFrame(): TabFrame {
  const frame = useContext(TabFrameContext);
  if (!frame) throw new Error('useTabFrame: the component is not inside the application frame');
  return frame;
}
