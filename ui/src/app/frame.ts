// What the application frame offers its tab pages: the current motor and what is known of it, and
// the services every tab shares (error reporting, toasts, sending actions, stopping, reading the
// state again, the interface switches, disconnecting). A tab page reads it with useFrame() instead
// of taking each piece as a property. Failures of the services are reported by the frame itself;
// none of them throws.

import { createContext, useContext, type ReactNode } from 'react';
import type { Action, ConnectedMotor, DeviceDetail, InterfaceDto, MotorState, Transport } from '../api/types';
import type { SampleBuffer } from '../shared/charts/samples';
import type { MotorKey } from '../shared/motorIdentity';

/** What a motor reports of itself after it was opened (its device details, read again). */
export type MotorReport = Pick<DeviceDetail, 'name' | 'color' | 'firmware'>;

/** What the frame hands each tab page besides the frame context. */
export interface TabPageProps {
  /** True while this tab is the one shown. */
  visible: boolean;
}

export interface Frame {
  /** The current motor, or null while none is connected. */
  motor: ConnectedMotor | null;
  /**
   * Which motor the current one is (shared/motorIdentity.ts), or null while none is connected: what
   * a tab keeps of a motor belongs to this key, not to the port.
   */
  motorKey: MotorKey | null;
  connected: boolean;
  /**
   * Why a control that would move or write the current motor waits now: the motor is doing something
   * else for the user (shared/motorActivity.ts), which the control would cut into. Null when nothing
   * holds it. Stops never wait.
   */
  waits: string | null;
  /** The current motor's transport; "usb" while none is connected. */
  transport: Transport;
  /** The motor's last state read (every second while connected), or null while none is known. */
  motorState: MotorState | null;
  /** The status strip while a motor is connected, else null: one element for every tab. */
  status: ReactNode;
  /** The current motor's measurements of the last 10 seconds, shared by every chart. */
  buffer: SampleBuffer;
  /**
   * The serial port a script for the motor would open: the current motor's port over USB, else the
   * serial port chosen in the header's motor list; "" when neither names one (a motor connected
   * over Bluetooth has an address, not a port).
   */
  port: string;
  /** Goes up by one each time the first-run guide asks the task editor to open its example. */
  exampleRequests: number;
  /** The first-run guide while it is shown, else null (the manual tab places it). */
  tutorial: ReactNode;

  /** A sticky error toast for a failed back-end call (a text or a {message, code} record). */
  reportError(err: unknown): void;
  /** An info toast that goes by itself. */
  info(title: string, detail?: string): void;
  /** A warning toast that stays until closed. */
  warn(title: string, detail?: string): void;
  /** Sends one list of actions to the motor: logged as an operation once sent, the state read again after. */
  send(actions: Action[]): void;
  /** The stop of the tab bar and the Esc key. */
  stop(): void;
  /** Reads the motor state now. */
  refreshState(): void;
  /** Announces that the tab's own command is about to end the link (a reboot over Bluetooth). */
  expectDisconnect(): void;
  /** Closes the current motor, ignoring a failure. */
  disconnect(): void;
  /** Closes the current motor, ignoring a failure, and says why in a sticky info toast. */
  disconnectFor(title: string, detail?: string): void;
  /**
   * Switches the motor's interfaces until it restarts; resolves with whether the motor took them,
   * a failure reported or not.
   */
  applyInterface(flags: InterfaceDto): Promise<boolean>;
  /** Saves the motor's settings in its flash; resolves when done, reported or not. */
  saveInterface(): Promise<void>;
  /** Shows the first-run guide again from its first step. */
  showTutorial(): void;
  /**
   * What the current motor reports of itself now (its device details): its name with the LED colour
   * it carries, and its firmware. A new colour renames the motor, and everything that names it
   * follows; a firmware the connect could not read shows from now on. With a connection id, that
   * motor's, which may have gone since (its restart ended a Bluetooth link).
   */
  reported(report: MotorReport, motorId?: string): void;
}

export const FrameContext = createContext<Frame | null>(null);

/** The frame's state and services; only inside a page that the frame mounts. */
export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error('useFrame: the component is not inside the application frame');
  return frame;
}
