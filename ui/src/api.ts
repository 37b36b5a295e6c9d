// The command wrapper module: the screens' only way to the back end. One thin function per command
// builds the argument record with the keys the back end reads; results and rejections pass through
// unchanged (a rejection is a text or a {message, code} record, and the caller hands it to the
// frame's error reporting). The module also remembers which motor the page works with and passes on
// only that motor's events.

import { invoke, listen } from './platform';
import { withRefresh } from './refresh';
import type {
  AckError,
  Action,
  Automation,
  AutomationState,
  BleScanEntry,
  ConnectedMotor,
  ConnectionInfo,
  CsvImport,
  DeviceDetail,
  DisconnectedEvent,
  FirmwareCheck,
  FirmwareProgress,
  InterfaceDto,
  LogEvent,
  MeasureEvent,
  MotorSettings,
  MotorState,
  PortInfo,
  ProgramStatement,
  RadioDto,
  Rgb,
  SafetyDto,
  Sample,
  Step,
  StepEvent,
  TaskSetInfo,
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

/** Runs a command while listening to its progress event; the listener goes when the command settles. */
function withProgress<T, P>(event: string, onProgress: (payload: P) => void, start: () => Promise<T>): Promise<T> {
  // Listening first: the back end may send the first progress event before the command's answer.
  const unlisten = listen<P>(event, onProgress);
  return start().finally(unlisten);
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

// ---- The selected motor ------------------------------------------------------------------------

/** Sends the actions to the current motor, in order, in one command. */
export function motor(...actions: Action[]): Promise<null> {
  return invoke('motor', { actions });
}

export function readState(): Promise<MotorState> {
  return invoke('read_state');
}

export function setInterface(flags: InterfaceDto): Promise<null> {
  return invoke('set_interface', { interface: flags });
}

export function saveSettings(): Promise<null> {
  return invoke('save_settings');
}

// ---- Task sets ---------------------------------------------------------------------------------

export function tasksetList(): Promise<TaskSetInfo[]> {
  return invoke('taskset_list');
}

export function tasksetRead(index: number): Promise<Step[]> {
  return invoke('taskset_read', { index });
}

/** Resolves with the stored size in bytes. */
export function tasksetWrite(index: number, name: string, steps: Step[]): Promise<number> {
  return invoke('taskset_write', { index, name, steps });
}

export function tasksetErase(index: number): Promise<null> {
  return invoke('taskset_erase', { index });
}

/** repeat 0 plays the set endlessly. */
export function tasksetPlay(index: number, repeat: number): Promise<null> {
  return invoke('taskset_play', { index, repeat });
}

export function tasksetTest(steps: Step[]): Promise<null> {
  return invoke('taskset_test', { steps });
}

/** Saves and reboots the motor, so the panels reload once it settles. */
export function enableDigitalInput(): Promise<null> {
  return withRefresh(invoke('enable_digital_input'));
}

export function tasksetImportCsv(path: string): Promise<CsvImport> {
  return invoke('taskset_import_csv', { path });
}

export function tasksetExportCsv(path: string, steps: Step[], settingsRows: string[]): Promise<null> {
  return invoke('taskset_export_csv', { path, steps, settingsRows });
}

/** record: the slot the script records into, or null for a script that runs the steps. */
export function tasksetExportPython(
  path: string,
  steps: Step[],
  name: string,
  port: string,
  record: number | null,
): Promise<null> {
  return invoke('taskset_export_python', { path, steps, name, port, record });
}

export function automationRead(): Promise<AutomationState> {
  return invoke('automation_read');
}

/** Saves and reboots the motor, so the panels reload once it settles. */
export function automationSet(automation: Automation): Promise<null> {
  return withRefresh(invoke('automation_set', { automation }));
}

// ---- Settings and maintenance ------------------------------------------------------------------

export function settingsRead(): Promise<MotorSettings> {
  return invoke('settings_read');
}

/** Resolves with the settings as read back from the motor after the writes. */
export function settingsApply(settings: MotorSettings): Promise<MotorSettings> {
  return invoke('settings_apply', { settings });
}

export function settingsSave(): Promise<null> {
  return invoke('settings_save');
}

export function positionOffsetSave(): Promise<null> {
  return invoke('position_offset_save');
}

export function radioRead(): Promise<RadioDto> {
  return invoke('radio_read');
}

/** Saves and reboots the motor, so the panels reload once it settles. */
export function radioSet(radio: RadioDto): Promise<null> {
  return withRefresh(invoke('radio_set', { radio }));
}

export function safetyRead(): Promise<SafetyDto> {
  return invoke('safety_read');
}

/** Resolves with the value that was written. */
export function safetySet(safety: SafetyDto): Promise<SafetyDto> {
  return invoke('safety_set', { safety });
}

/** Writes the connection's settings back after the motor rebooted by itself; panels reload. */
export function resumeAfterReboot(): Promise<null> {
  return withRefresh(invoke('resume_after_reboot'));
}

export function deviceDetail(): Promise<DeviceDetail> {
  return invoke('device_detail');
}

/** Reboots the motor; panels reload once it settles. */
export function motorReboot(): Promise<null> {
  return withRefresh(invoke('motor_reboot'));
}

/** Stores the motor's own LED colour and reboots it; panels reload once it settles. */
export function ownColorSet(rgb: Rgb): Promise<null> {
  return withRefresh(invoke('own_color_set', { rgb }));
}

/** Resets the settings (factory: also restores the factory state); panels reload once it settles. */
export function settingsReset(factory: boolean): Promise<boolean | null> {
  return withRefresh(invoke('settings_reset', { factory }));
}

export function motorModelSet(model: string): Promise<null> {
  return invoke('motor_model_set', { model });
}

// ---- Firmware update ---------------------------------------------------------------------------

/** Checks an update package; resolves with the firmware image's length in bytes. */
export function firmwareCheck(path: string): Promise<FirmwareCheck> {
  return invoke('firmware_check', { path });
}

/** Updates a motor in update mode from the package; onProgress receives every "zt://dfu" payload. */
export function firmwareUpdate(path: string, onProgress: (progress: FirmwareProgress) => void): Promise<null> {
  return withProgress('zt://dfu', onProgress, () => invoke<null>('firmware_update', { path }));
}

export function firmwareUpdateCancel(): Promise<null> {
  return invoke('firmware_update_cancel');
}

// ---- Block programs ----------------------------------------------------------------------------

/** Stops a running block program; with all, also stops every connected motor. */
export function programStop(all = false): Promise<null> {
  return invoke('program_stop', { all });
}

export function programRun(program: ProgramStatement[]): Promise<null> {
  return invoke('program_run', { program });
}

export function programFileRead(path: string): Promise<string> {
  return invoke('program_file_read', { path });
}

export function programFileWrite(path: string, text: string): Promise<null> {
  return invoke('program_file_write', { path, text });
}
