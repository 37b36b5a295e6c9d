// The test motor of the settings and maintenance flows, put into a simulated motor through its
// control lines: a ZT-7U on firmware 2.84B with its settings at known values, so that every frame
// the page makes of them can be written out in full. Set before connecting: the connection reads
// the name, the details and the interface byte.

const ascii = (text) => Buffer.from(text, 'ascii').toString('hex');
const f32 = (value) => {
  const b = Buffer.alloc(4);
  b.writeFloatBE(value);
  return b.toString('hex');
};
const DEG = Math.PI / 180;

export const TEST_MOTOR = {
  name: 'VM-TEST#54C',
  info: 'VarnelMotor,1:ZT-7U,2:HW1,3:2.84B',
  /** What the motor-part query answers: the line "MOTOR_MODEL: ZT7". */
  model: 'ZT7',
};

/** Register number → value bytes as hexadecimal, as the control line "register" takes them. */
export const TEST_MOTOR_REGISTERS = {
  0x46: ascii(TEST_MOTOR.name),
  0x47: ascii(TEST_MOTOR.info),
  0x2e: '08', // USB (UART) only
  0x1e: f32(5), // position P
  0x1f: f32(10), // position I
  0x21: f32(2 * DEG), // where the integral acts
  0x2b: `01${f32(0.5 * DEG)}000000c8`, // arrival: on, 0.5°, 200 ms
  0x1b: f32(14), // speed P
  0x05: '0a', // speed curve: none
  0x07: f32(10), // acceleration
  0x08: f32(10), // deceleration
  0x0e: f32(10), // maximum torque
  0x2a: '00000000', // no limit on arrival waits
  0x32: '01', // reboot when Bluetooth drops
  0xdb: '000000000000', // radio: no key, no role
};

/**
 * Makes a simulated motor (e2e/lib/motor.mjs) the test motor: its registers and their saved copies,
 * and its answer to the motor-part query.
 */
export async function makeTestMotor(motor) {
  for (const [reg, hex] of Object.entries(TEST_MOTOR_REGISTERS)) {
    await motor.control({ cmd: 'register', reg: Number(reg), hex });
  }
  await motor.control({ cmd: 'modelLine', codes: [TEST_MOTOR.model] });
}
