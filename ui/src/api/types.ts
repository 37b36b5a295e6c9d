// Records that cross between the page and the back end, in their JSON form (camelCase keys).

/** The failure of a labelled motor operation; `code` is the motor's status number, or null. */
export interface CommandError {
  message: string;
  code: number | null;
}

/** What a command rejects with: a plain text or a CommandError record, never anything else. */
export type BackendError = string | CommandError;

// ---- Ports, connections and the motor ----------------------------------------------------------

export interface PortInfo {
  name: string;
  isUsb: boolean;
  description: string;
  likelyMotor: boolean;
}

export interface BleScanEntry {
  /** The Bluetooth address as six upper-case hexadecimal pairs joined by ":". */
  id: string;
  name: string;
  rssi: number | null;
}

export type Transport = 'usb' | 'ble';

/** An error report that the motor sent on its own while the connection was being set up. */
export interface Notice {
  id: number;
  cmd: number;
  code: number;
  info: number;
}

export interface ConnectedMotor {
  /** The connection id: the port name, or "ble:" followed by the Bluetooth device id. */
  id: string;
  port: string;
  name: string;
  firmware: string;
  firmwareNumber: number;
  color: string | null;
  transport: Transport;
  bleDisabledForUsb: boolean;
  bleEnabledForBle: boolean;
  notices: Notice[];
}

export interface ConnectionInfo {
  id: string;
  name: string;
  transport: Transport;
  selected: boolean;
}

export interface InterfaceDto {
  ble: boolean;
  linkage: boolean;
  radio: boolean;
  uart: boolean;
  i2c: boolean;
  digitalIo: boolean;
  uart2: boolean;
  button: boolean;
}

export interface MotorState {
  enabled: boolean;
  queuePaused: boolean;
  measurementEnabled: boolean;
  controlMode: number;
  flashState: number;
  offsetDeg: number | null;
  interface: InterfaceDto | null;
  operatorInterface: InterfaceDto | null;
  radioUsable: boolean;
}

export type LedState = 'off' | 'solid' | 'flash' | 'dim';

/** One direct motor action of the command "motor". */
export type Action =
  | { type: 'enable' }
  | { type: 'disable' }
  | { type: 'stop' }
  | { type: 'free' }
  | { type: 'runRpm'; rpm: number }
  | { type: 'speedRpm'; rpm: number }
  | { type: 'moveTo'; deg: number }
  | { type: 'moveBy'; deg: number }
  | { type: 'presetPosition'; deg: number }
  | { type: 'led'; state: LedState; rgb?: [number, number, number] | null };

// ---- Task sets ---------------------------------------------------------------------------------

export interface Led {
  state: number;
  r: number;
  g: number;
  b: number;
}

export type StopKind = 'stop' | 'free' | 'hold' | 'disable';

export type Step =
  | { type: 'memo'; text: string }
  | { type: 'speed'; rpm: number }
  | { type: 'run'; forward: boolean; led: Led | null }
  | { type: 'move'; relative: boolean; deg: number; wait: boolean; led: Led | null }
  | { type: 'stop'; kind: StopKind; led: Led | null }
  | { type: 'led'; led: Led }
  | { type: 'acc'; value: number }
  | { type: 'dec'; value: number }
  | { type: 'maxTorque'; nm: number }
  | { type: 'presetPosition'; deg: number }
  | { type: 'wait'; ms: number }
  | { type: 'waitInput'; pin: number; edge: number; timeoutMs: number; subPin: number; subEdge: number }
  | { type: 'output'; pin0: number; state0: number; pin1: number; state1: number; pulseMs: number }
  | { type: 'radioTx'; event: number; timeoutMs: number; withResp: boolean }
  | { type: 'radioRx'; event: number; timeoutMs: number }
  | { type: 'playMotion'; index: number; repeat: number; option: number }
  | { type: 'raw'; bytes: number[] };

export interface TaskSetInfo {
  index: number;
  size: number;
  name: string;
  readable: boolean;
}

export type AutomationStart = 'off' | 'powerOn' | 'playButton';

export interface Automation {
  index: number;
  repeat: number;
  start: AutomationStart;
}

/** The result of automation_read: start is null when the motor's start registers were unreadable. */
export interface AutomationState {
  index: number;
  repeat: number;
  start: AutomationStart | null;
}

export interface CsvImport {
  steps: Step[];
  settingsRows: string[];
  /** [line number counted from 1, line text] of every line that was skipped. */
  skipped: [number, string][];
}

// ---- Settings and maintenance ------------------------------------------------------------------

export interface MotorSettings {
  positionP: number | null;
  positionI: number | null;
  pidRangeDeg: number | null;
  arrivalToleranceDeg: number | null;
  arrivalTimeMs: number;
  speedP: number | null;
  curve: number;
  acc: number | null;
  dec: number | null;
  maxTorque: number | null;
  /** Absent (null) on firmware older than 2.839. */
  waitTimeoutMs: number | null;
}

export type RadioUse = 'bluetooth' | 'motorRadio' | 'off';
export type RadioRole = 'send' | 'receive' | 'other';

export interface RadioDto {
  radioUse: RadioUse;
  key: string;
  role: RadioRole;
}

export interface SafetyDto {
  resetOnBleDisconnect: boolean;
}

export interface ModelOption {
  label: string;
  code: string;
}

export interface DeviceDetail {
  name: string;
  info: string;
  product: string;
  firmware: string;
  color: string | null;
  motorModel: string | null;
  models: ModelOption[];
}

export type Rgb = [number, number, number];

// ---- Firmware update ---------------------------------------------------------------------------

export interface FirmwareCheck {
  size: number;
}

export type FirmwareProgress =
  | { phase: 'searching' }
  | { phase: 'connecting' }
  | { phase: 'sending'; sent: number; total: number }
  | { phase: 'reconnecting'; attempt: number }
  | { phase: 'validating' };

/** How an update that got past its file ended ("zt://dfu-end"), as its answer told the page that asked. */
export type FirmwareEnd = { ok: true } | { ok: false; cancelled: boolean; error: string };

// ---- Block programs ----------------------------------------------------------------------------

/** One statement of a block program; this build's screens neither build nor read them. */
export interface ProgramStatement {
  type: string;
  [field: string]: unknown;
}

/** "zt://program": a statement begun ("block"), or the run's end ("done", "stopped", "error"). */
export interface ProgramEvent {
  state: string;
  block: string | null;
  message: string | null;
}

// ---- Events ------------------------------------------------------------------------------------

/** One measurement: t seconds since the program started, pos degrees, vel rpm, trq as reported. */
export interface Sample {
  t: number;
  pos: number;
  vel: number;
  trq: number;
}

export interface MeasureEvent {
  motor: string;
  samples: Sample[];
}

export interface StepEvent {
  motor: string;
  id: number;
  cmd: number;
  info: number;
}

export interface AckError {
  motor: string;
  id: number;
  cmd: number;
  code: number;
  info: number;
}

export interface LogEvent {
  motor: string;
  level: string;
  text: string;
  /**
   * Why the back end told it, for a line the page says more of: "pageLost", the motor stopped because
   * the page's process ended (app/app.cpp).
   */
  cause?: string;
  /** With cause "pageLost": whether the stop went out. */
  stopped?: boolean;
}

export interface DisconnectedEvent {
  motor: string;
  reason: string;
}
