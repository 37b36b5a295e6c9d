// The back end's records as the page's tests build them: the motor's interface switches and its
// state, each from one base that a test changes only where it matters.

import type { InterfaceDto, MotorState } from '../../src/api/types';

/** The motor's eight interface switches: every one off but those switched on in `on`. */
export const interfaceOf = (on: Partial<InterfaceDto> = {}): InterfaceDto => ({
  ble: false,
  linkage: false,
  radio: false,
  uart: false,
  i2c: false,
  digitalIo: false,
  uart2: false,
  button: false,
  ...on,
});

/** A connected motor at rest: enabled, measuring, holding its position, no task set running. */
export const motorStateOf = (over: Partial<MotorState> = {}): MotorState => ({
  enabled: true,
  queuePaused: false,
  measurementEnabled: true,
  controlMode: 2,
  flashState: 0,
  offsetDeg: 0,
  interface: interfaceOf(),
  operatorInterface: interfaceOf(),
  radioUsable: true,
  ...over,
});
