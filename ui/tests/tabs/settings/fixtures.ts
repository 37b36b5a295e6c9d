// Records of the simulated test motor (name "VM-TEST#54C", firmware 2.84B), as the back end answers.

import type { MotorSettings } from '../../../src/api/types';

/** Its settings as "settings_read" answers them, with changes. */
export const motorSettings = (over: Partial<MotorSettings> = {}): MotorSettings => ({
  positionP: 5,
  positionI: 10,
  pidRangeDeg: 2,
  arrivalToleranceDeg: 0.5,
  arrivalTimeMs: 200,
  speedP: 14,
  curve: 10,
  acc: 10,
  dec: 10,
  maxTorque: 10,
  waitTimeoutMs: 0,
  ...over,
});
