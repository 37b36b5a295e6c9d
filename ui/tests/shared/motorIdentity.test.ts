// Which motor a connection is: by its place and name, through the renames the page followed.
import { beforeEach, describe, expect, it, vi } from 'vitest';

let identity: typeof import('../../src/shared/motorIdentity');

beforeEach(async () => {
  vi.resetModules();
  identity = await import('../../src/shared/motorIdentity');
});

describe('the key of a motor', () => {
  it('tells apart two motors on the same port, and the same motor on two ports', () => {
    const { motorKey } = identity;
    expect(motorKey('/dev/ttyACM0', 'Alpha#F00')).toBe(motorKey('/dev/ttyACM0', 'Alpha#F00'));
    expect(motorKey('/dev/ttyACM0', 'Charlie#00F')).not.toBe(motorKey('/dev/ttyACM0', 'Alpha#F00'));
    expect(motorKey('ble:C1:00:00:00:00:01', 'Alpha#F00')).not.toBe(motorKey('/dev/ttyACM0', 'Alpha#F00'));
  });

  it('stays the same through a rename, also when the motor is connected again under its new name', () => {
    const { motorKey, motorRenamed } = identity;
    const before = motorKey('/dev/ttyACM0', 'Alpha#F00');
    motorRenamed('/dev/ttyACM0', 'Alpha#F00', 'Alpha#0F0');
    expect(motorKey('/dev/ttyACM0', 'Alpha#0F0')).toBe(before);
    motorRenamed('/dev/ttyACM0', 'Alpha#0F0', 'Alpha#00F');
    expect(motorKey('/dev/ttyACM0', 'Alpha#00F')).toBe(before);
    // Back to its first colour: still the same motor.
    motorRenamed('/dev/ttyACM0', 'Alpha#00F', 'Alpha#F00');
    expect(motorKey('/dev/ttyACM0', 'Alpha#F00')).toBe(before);
    // Another port's motor of that name is another motor.
    expect(motorKey('/dev/ttyACM1', 'Alpha#0F0')).not.toBe(before);
  });
});
