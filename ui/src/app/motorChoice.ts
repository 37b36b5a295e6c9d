// The motor list of the header: which entries it offers (open connections, serial ports, motors
// found over Bluetooth), how they are labelled and grouped, and how the chosen entry follows the
// list as ports come and go. Plain functions over the polled data, so the rules can be checked
// without rendering anything.

import type { BleScanEntry, ConnectedMotor, ConnectionInfo, PortInfo } from '../api/types';

/** Prefix of a list entry that names a Bluetooth device found by a search. */
export const BLE_PREFIX = 'ble:';
/** Prefix of a list entry that names a connection that is already open. */
export const CONN_PREFIX = 'conn:';

export const NO_MOTOR_FOUND = 'モーターが見つかりません';

export interface MotorOption {
  /** What the choice holds: a port name, "ble:" + device id, or "conn:" + connection id. */
  value: string;
  label: string;
}

export interface MotorGroup {
  label: string;
  options: MotorOption[];
}

function portRank(port: PortInfo): number {
  if (port.likelyMotor) return 0;
  if (port.isUsb) return 1;
  return 2;
}

/** Motors first, then other USB ports, then the rest; equal ranks keep the back end's order. */
export function sortPorts(ports: readonly PortInfo[]): PortInfo[] {
  // Array.prototype.sort is stable, which keeps the back end's order within a rank.
  return [...ports].sort((a, b) => portRank(a) - portRank(b));
}

function portLabel(port: PortInfo): string {
  if (port.likelyMotor) return `${port.name} — VarnelMotor（USB）`;
  if (port.isUsb) return `${port.name}（USB${port.description ? ` ${port.description}` : ''}）`;
  return port.name;
}

function connectionLabel(c: ConnectionInfo): string {
  return `${c.name}（${c.transport === 'ble' ? 'Bluetooth' : c.id}・接続中）`;
}

function scanLabel(entry: BleScanEntry): string {
  return `${entry.name}（Bluetooth${entry.rssi !== null ? ` ${entry.rssi} dBm` : ''}）`;
}

/**
 * The groups of the motor list, in the order shown: open connections other than the current motor,
 * ports that are not already open, and Bluetooth search results that are neither open by id nor by
 * name (a motor connected over Bluetooth keeps advertising under the same name). Empty groups are
 * left out.
 */
export function motorGroups(
  ports: readonly PortInfo[],
  scan: readonly BleScanEntry[],
  connections: readonly ConnectionInfo[],
  currentId: string | null,
): MotorGroup[] {
  const openIds = new Set(connections.map((c) => c.id));
  const openNames = new Set(connections.map((c) => c.name));
  const groups: MotorGroup[] = [
    {
      label: '接続中（プログラムでつないだモーター）',
      options: connections
        .filter((c) => c.id !== currentId)
        .map((c) => ({ value: CONN_PREFIX + c.id, label: connectionLabel(c) })),
    },
    {
      label: 'USB',
      options: ports.filter((p) => !openIds.has(p.name)).map((p) => ({ value: p.name, label: portLabel(p) })),
    },
    {
      label: 'Bluetooth',
      options: scan
        .filter((e) => !openIds.has(BLE_PREFIX + e.id) && !openNames.has(e.name))
        .map((e) => ({ value: BLE_PREFIX + e.id, label: scanLabel(e) })),
    },
  ];
  return groups.filter((g) => g.options.length > 0);
}

export function optionValues(groups: readonly MotorGroup[]): string[] {
  return groups.flatMap((g) => g.options.map((o) => o.value));
}

/** The choice once the option list has changed: kept while still offered, else the first option. */
export function followOptions(choice: string, values: readonly string[]): string {
  if (values.includes(choice)) return choice;
  return values[0] ?? '';
}

/**
 * The choice after a port listing: a Bluetooth or open-connection choice stays (the listing says
 * nothing about those), a port choice stays while the port is listed, else the first port.
 */
export function followPorts(choice: string, ports: readonly PortInfo[]): string {
  if (choice.startsWith(BLE_PREFIX) || choice.startsWith(CONN_PREFIX)) return choice;
  if (ports.some((p) => p.name === choice)) return choice;
  return ports[0]?.name ?? '';
}

export interface ConnectTarget {
  /** The entry to connect, as the motor list writes it. */
  value: string;
  /** How the tutorial names it. */
  label: string;
}

/**
 * What the tutorial's connect button names and connects: the entry chosen in the header (a
 * Bluetooth motor, an open connection by its name, a port), or else the first listed port; none
 * when there is nothing to connect. An open connection that has just closed names nothing: the
 * header's choice moves on to what the list offers then.
 */
export function tutorialTarget(
  choice: string,
  ports: readonly PortInfo[],
  connections: readonly ConnectionInfo[],
): ConnectTarget | null {
  if (choice.startsWith(BLE_PREFIX)) return { value: choice, label: '選んだ Bluetooth' };
  if (choice.startsWith(CONN_PREFIX)) {
    const open = connections.find((c) => CONN_PREFIX + c.id === choice);
    return open ? { value: choice, label: open.name } : null;
  }
  const port = ports.find((p) => p.name === choice) ?? ports[0];
  return port ? { value: port.name, label: port.name } : null;
}

/**
 * The serial port an entry of the motor list names: the port itself, or the port of an open USB
 * connection; "" for a Bluetooth entry, an open Bluetooth connection or no entry at all.
 */
export function serialPortOf(choice: string): string {
  const id = choice.startsWith(CONN_PREFIX) ? choice.slice(CONN_PREFIX.length) : choice;
  return id.startsWith(BLE_PREFIX) ? '' : id;
}

/**
 * A failure to open a Bluetooth motor with the motor named as the list named it: the back end names
 * the device by its address, which the user never saw. Other failures stay as they are.
 */
export function failureNamedAs(err: unknown, address: string, name: string): unknown {
  return typeof err === 'string' && address !== '' ? err.split(address).join(name) : err;
}

/** Where a motor is attached, as the log names it: the port, with "Bluetooth " before a device id. */
export function motorWhere(motor: Pick<ConnectedMotor, 'transport' | 'port'>): string {
  return motor.transport === 'ble' ? `Bluetooth ${motor.port}` : motor.port;
}
