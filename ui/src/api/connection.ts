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

// ---- Motors being opened -----------------------------------------------------------------------

// The back end tells of a motor from the moment it has it, before the connect answers: a warning met
// while the link was set up (the data folder that cannot keep the motor's interface byte is told once,
// then never again), the first measurements. Until the answer the page does not know the motor as its
// current one, and would drop them. So they are kept, in the order they came, while the motor is
// being opened, and handed on when the open has answered: all of them when the motor became the
// current one, only the log lines when the open failed, since what the back end said of the motor
// holds all the same (its interface byte may have been switched and not recorded), while its
// measurements, reports and end would act on the page's current motor. When some were kept they are
// handed on in the task after the answer, once its caller has taken it (the motor shown, its own log
// line written), and every event of the motor waits behind them until then; when none were, the
// motor's events go on at once.
const BLE_ID_PREFIX = 'ble:'; // a Bluetooth motor's connection id: this, then its device id
const LOG_EVENT = 'zt://log'; // the only events kept when the open fails

interface Kept {
  motor: string;
  name: string;
  deliver: () => void;
}

/** Connection id of each motor being opened (or whose kept events are still to be handed on): opens under way. */
const opening = new Map<string, number>();
let kept: Kept[] = [];

function motorOf(payload: unknown): string | null {
  return payload !== null && typeof payload === 'object' && 'motor' in payload && typeof payload.motor === 'string'
    ? payload.motor
    : null;
}

function settleOpen(id: string, becameCurrent: boolean): void {
  const left = (opening.get(id) ?? 1) - 1;
  if (left > 0) opening.set(id, left);
  else opening.delete(id);
  const due = kept.filter((k) => k.motor === id);
  kept = kept.filter((k) => k.motor !== id);
  for (const k of due) if (becameCurrent || k.name === LOG_EVENT) k.deliver();
}

/** Opens a motor whose connection id will be `id`; it becomes the current motor when the open succeeds. */
async function opened(id: string, command: Promise<ConnectedMotor>): Promise<ConnectedMotor> {
  opening.set(id, (opening.get(id) ?? 0) + 1);
  let becameCurrent = false;
  try {
    const motor = await command;
    current = motor.id;
    becameCurrent = motor.id === id;
    return motor;
  } finally {
    if (kept.some((k) => k.motor === id)) setTimeout(() => settleOpen(id, becameCurrent && current === id), 0);
    else settleOpen(id, becameCurrent);
  }
}

// ---- Motor-scoped events -----------------------------------------------------------------------

/**
 * Listens to a motor-scoped event and calls handler only for payloads of the current motor, judged
 * when each event arrives: once another motor has become the current one, the old one's events
 * are dropped. Those of a motor being opened wait for the open's answer (above). Returns the
 * function that ends the subscription.
 */
export function onMotorEvent<P extends { motor: string }>(name: string, handler: (payload: P) => void): () => void {
  let subscribed = true;
  const off = listen<unknown>(name, (payload) => {
    const motor = motorOf(payload);
    if (motor === null) return;
    if (opening.has(motor)) kept.push({ motor, name, deliver: () => subscribed && handler(payload as P) });
    else if (motor === current) handler(payload as P);
  });
  return () => {
    subscribed = false;
    off();
  };
}

/** Measurement batches of the current motor ("zt://measure"): the handler receives the samples. */
export function onMeasure(handler: (samples: Sample[]) => void): () => void {
  return onMotorEvent<MeasureEvent>('zt://measure', (p) => handler(p.samples));
}

/** Log lines of the current motor ("zt://log"): the whole payload. */
export function onMotorLog(handler: (event: LogEvent) => void): () => void {
  return onMotorEvent<LogEvent>(LOG_EVENT, handler);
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
  return opened(port, invoke('connect', { port }));
}

/** Opens the motor with this Bluetooth device id (without "ble:"); it becomes the current motor. */
export function connectBle(id: string): Promise<ConnectedMotor> {
  return opened(BLE_ID_PREFIX + id, invoke('connect_ble', { id }));
}

/**
 * Makes an already open connection the current motor (command "use_motor"). Not named useMotor:
 * a "use" prefix marks a React hook, and this is called from event handlers.
 */
export function switchMotor(id: string): Promise<ConnectedMotor> {
  return opened(id, invoke('use_motor', { id }));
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
