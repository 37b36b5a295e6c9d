import { describe, expect, it } from 'vitest';
import type { BleScanEntry, ConnectionInfo, PortInfo } from '../../src/api/types';
import {
  followOptions,
  followPorts,
  motorGroups,
  optionValues,
  serialPortOf,
  sortPorts,
  tutorialTarget,
} from '../../src/app/motorChoice';

const port = (name: string, kind: 'motor' | 'usb' | 'other', description = ''): PortInfo => ({
  name,
  isUsb: kind !== 'other',
  likelyMotor: kind === 'motor',
  description,
});

const ble = (id: string, name: string, rssi: number | null): BleScanEntry => ({ id, name, rssi });

describe('the motor list', () => {
  it('puts motors first, then USB ports, then the rest, keeping the order within each rank', () => {
    const ports = [
      port('/dev/ttyS0', 'other'),
      port('/dev/ttyUSB0', 'usb'),
      port('/dev/ttyACM1', 'motor'),
      port('/dev/ttyS1', 'other'),
      port('/dev/ttyACM0', 'motor'),
    ];
    expect(sortPorts(ports).map((p) => p.name)).toEqual([
      '/dev/ttyACM1',
      '/dev/ttyACM0',
      '/dev/ttyUSB0',
      '/dev/ttyS0',
      '/dev/ttyS1',
    ]);
  });

  it('groups and labels open connections, ports and search results, leaving out what is open', () => {
    const connections: ConnectionInfo[] = [
      { id: '/dev/ttyACM0', name: 'VarnelMotor_A', transport: 'usb', selected: true },
      { id: '/dev/ttyACM1', name: 'VarnelMotor_B', transport: 'usb', selected: false },
      { id: 'ble:CC:CC', name: 'VarnelMotor_C', transport: 'ble', selected: false },
    ];
    const ports = [
      port('/dev/ttyACM0', 'motor'),
      port('/dev/ttyACM1', 'motor'),
      port('/dev/ttyACM2', 'motor'),
      port('/dev/ttyUSB0', 'usb', 'FT232R USB UART'),
      port('/dev/ttyUSB1', 'usb'),
      port('/dev/ttyS0', 'other'),
    ];
    const scan = [
      ble('CC:CC', 'VarnelMotor_C', -40), // open by id
      ble('DD:DD', 'VarnelMotor_B', -45), // open by name (over USB)
      ble('EE:EE', 'VarnelMotor_E', -70),
      ble('FF:FF', 'VarnelMotor', null),
    ];
    const groups = motorGroups(ports, scan, connections, '/dev/ttyACM0');
    expect(groups).toEqual([
      {
        label: '接続中（プログラムでつないだモーター）',
        options: [
          { value: 'conn:/dev/ttyACM1', label: 'VarnelMotor_B（/dev/ttyACM1・接続中）' },
          { value: 'conn:ble:CC:CC', label: 'VarnelMotor_C（Bluetooth・接続中）' },
        ],
      },
      {
        label: 'USB',
        options: [
          { value: '/dev/ttyACM2', label: '/dev/ttyACM2 — VarnelMotor（USB）' },
          { value: '/dev/ttyUSB0', label: '/dev/ttyUSB0（USB FT232R USB UART）' },
          { value: '/dev/ttyUSB1', label: '/dev/ttyUSB1（USB）' },
          { value: '/dev/ttyS0', label: '/dev/ttyS0' },
        ],
      },
      {
        label: 'Bluetooth',
        options: [
          { value: 'ble:EE:EE', label: 'VarnelMotor_E（Bluetooth -70 dBm）' },
          { value: 'ble:FF:FF', label: 'VarnelMotor（Bluetooth）' },
        ],
      },
    ]);
    expect(optionValues(groups)[0]).toBe('conn:/dev/ttyACM1');
    expect(motorGroups([], [], [], null)).toEqual([]);
  });

  it.each([
    ['a choice still offered stays', '/dev/ttyACM1', ['/dev/ttyACM0', '/dev/ttyACM1'], '/dev/ttyACM1'],
    ['a choice gone becomes the first option', 'ble:AA', ['/dev/ttyACM0', 'ble:BB'], '/dev/ttyACM0'],
    ['with nothing offered the choice is empty', '/dev/ttyACM0', [], ''],
  ])('when the options change, %s', (_name, choice, values, expected) => {
    expect(followOptions(choice, values)).toBe(expected);
  });

  it.each([
    ['a Bluetooth choice stays', 'ble:AA', [], 'ble:AA'],
    ['an open-connection choice stays', 'conn:/dev/ttyACM3', [port('/dev/ttyACM0', 'motor')], 'conn:/dev/ttyACM3'],
    ['a listed port stays', '/dev/ttyACM1', [port('/dev/ttyACM0', 'motor'), port('/dev/ttyACM1', 'usb')], '/dev/ttyACM1'],
    ['an unplugged port gives way to the first port', '/dev/ttyACM1', [port('/dev/ttyACM0', 'motor')], '/dev/ttyACM0'],
    ['no choice takes the first port', '', [port('/dev/ttyACM0', 'motor')], '/dev/ttyACM0'],
    ['without ports the choice is empty', '/dev/ttyACM1', [], ''],
  ])('after a port listing, %s', (_name, choice, ports, expected) => {
    expect(followPorts(choice, ports)).toBe(expected);
  });
});

describe('the tutorial target', () => {
  const ports = [port('/dev/ttyACM0', 'motor'), port('/dev/ttyACM1', 'motor')];
  const open = [{ id: '/dev/ttyACM9', name: 'VarnelMotor#54C', transport: 'usb' as const, selected: false }];
  it.each([
    ['a Bluetooth choice', 'ble:AA:BB', ports, { value: 'ble:AA:BB', label: '選んだ Bluetooth' }],
    ['a chosen port', '/dev/ttyACM1', ports, { value: '/dev/ttyACM1', label: '/dev/ttyACM1' }],
    ['an open connection: itself, by name', 'conn:/dev/ttyACM9', ports, { value: 'conn:/dev/ttyACM9', label: 'VarnelMotor#54C' }],
    ['an open connection without ports', 'conn:/dev/ttyACM9', [], { value: 'conn:/dev/ttyACM9', label: 'VarnelMotor#54C' }],
    ['an open connection that has closed: nothing', 'conn:/dev/ttyACM8', ports, null],
    ['no choice: the first port', '', ports, { value: '/dev/ttyACM0', label: '/dev/ttyACM0' }],
    ['nothing to connect', '', [], null],
  ])('for %s', (_name, choice, list, expected) => {
    expect(tutorialTarget(choice, list, open)).toEqual(expected);
  });
});

describe('the serial port an entry names', () => {
  it.each([
    ['/dev/ttyACM0', '/dev/ttyACM0'],
    ['conn:/dev/ttyUSB1', '/dev/ttyUSB1'],
    ['ble:C1:00:00:00:00:01', ''],
    ['conn:ble:C1:00:00:00:00:01', ''],
    ['', ''],
  ])('%j names %j', (choice, port) => {
    expect(serialPortOf(choice)).toBe(port);
  });
});
