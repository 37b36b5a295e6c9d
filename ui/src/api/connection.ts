// Finding, opening, choosing and closing motors, and the current motor: the module remembers which
// motor the page works with (from the connect and use results) and passes on only that motor's
// events. Every other command module works on whatever motor the back end has selected.

import { invoke, listen } from './platform';
import { withProgress } from './progress';
import type {
  AckError,
  BleScanEntry,
  ConnectedMotor,
  ConnectionInfo,
  DisconnectedEvent,
  LogEvent,
  MeasureEvent,
  PortInfo,
  Sample,
  StepEvent,
} from './types';

// ---- The current motor -------------------------------------------------------------------------

let current: string | null = null;

/** The connection id of the motor the page works with, or null when none. */
export function currentMotorId(): string | null {
  return current;
}

async function remembering(command: Promise<ConnectedMotor>): Promise<ConnectedMotor> {
  const motor = await command;
  current = motor.id;
  return motor;
}

// ---- Motor-scoped events -----------------------------------------------------------------------

function isForCurrentMotor(payload: unknown): boolean {
  return (
    payload !== null &&
    typeof payload === 'object' &&
    'motor' in payload &&
    current !== null &&
    payload.motor === current
  );
}

/**
 * Listens to a motor-scoped event and calls handler only for payloads of the current motor, judged
 * when each event arrives: once another motor has become the current one, the old one's events
 * are dropped. Returns the function that ends the subscription.
 */
export function onMotorEvent<P extends { motor: string }>(name: string, handler: (payload: P) => void): () => void {
  return listen<unknown>(name, (payload) => {
    if (isForCurrentMotor(payload)) handler(payload as P);
  });
}

/** Measurement batches of the current motor ("zt://measure"): the handler receives the samples. */
export function onMeasure(handler: (samples: Sample[]) => void): () => void {
  return onMotorEvent<MeasureEvent>('zt://measure', (p) => handler(p.samples));
}

/** Log lines of the current motor ("zt://log"): the whole payload. */
export function onMotorLog(handler: (event: LogEvent) => void): () => void {
  return onMotorEvent<LogEvent>('zt://log', handler);
}

/** Loss of the current motor's link ("zt://disconnected"): the reason text. */
export function onDisconnected(handler: (reason: string) => void): () => void {
  return onMotorEvent<DisconnectedEvent>('zt://disconnected', (p) => handler(p.reason));
}

/** Commands the current motor refused ("zt://ack-error"): the whole payload. */
export function onAckError(handler: (event: AckError) => void): () => void {
  return onMotorEvent<AckError>('zt://ack-error', handler);
}

/** Step acknowledgements of the current motor ("zt://step"): the whole payload. */
export function onStep(handler: (event: StepEvent) => void): () => void {
  return onMotorEvent<StepEvent>('zt://step', handler);
}

// ---- Connections -------------------------------------------------------------------------------

export function listPorts(): Promise<PortInfo[]> {
  return invoke('list_ports');
}

export function openHelp(): Promise<null> {
  return invoke('open_help');
}

/** Opens the motor on a serial port; it becomes the current motor. */
export function connect(port: string): Promise<ConnectedMotor> {
  return remembering(invoke('connect', { port }));
}

/** Opens the motor with this Bluetooth device id (without "ble:"); it becomes the current motor. */
export function connectBle(id: string): Promise<ConnectedMotor> {
  return remembering(invoke('connect_ble', { id }));
}

/**
 * Makes an already open connection the current motor (command "use_motor"). Not named useMotor:
 * a "use" prefix marks a React hook, and this is called from event handlers.
 */
export function switchMotor(id: string): Promise<ConnectedMotor> {
  return remembering(invoke('use_motor', { id }));
}

/**
 * Closes the current motor's connection. When it settles, succeeded or not, the current motor is
 * forgotten, but only if it is still the one this call closed: a connect that finished while a slow
 * disconnect was under way has made another motor current, and that one must keep its events.
 */
export function disconnect(): Promise<null> {
  const closing = current;
  return invoke<null>('disconnect', { motor: closing }).finally(() => {
    if (current === closing) current = null;
  });
}

export function connections(): Promise<ConnectionInfo[]> {
  return invoke('connections');
}

/**
 * Selects an open connection in the back end without describing it. The screens use switchMotor;
 * this one keeps the current motor in step all the same, so that events follow the selection.
 */
export async function selectMotor(id: string): Promise<null> {
  const result = await invoke<null>('select_motor', { id });
  current = id;
  return result;
}

/**
 * Searches for motors over Bluetooth LE for up to 20 s; onDevices receives the whole list found so
 * far each time a new motor shows up. Resolves with the final list.
 */
export function bleScan(onDevices: (devices: BleScanEntry[]) => void): Promise<BleScanEntry[]> {
  return withProgress('zt://ble-scan', onDevices, () => invoke<BleScanEntry[]>('ble_scan'));
}

export function bleScanStop(): Promise<null> {
  return invoke('ble_scan_stop');
}
