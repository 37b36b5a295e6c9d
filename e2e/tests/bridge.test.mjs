// The page's own bridge (ui/src/api/platform.ts) and command wrappers (ui/src/api/), unchanged, in
// Chromium: commands reach the real back end, its answers and events come back as it wrote them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness } from '../harness.mjs';

// One Chromium for the file; each flow gets a fresh context of it.
let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

// A measurement frame as the motor sends it: position π rad (180°), speed 2π rad/s (60 rpm) and a
// torque that marks which motor it came from.
const measureFrame = (torqueHex) => `0E B4 40 49 0F DB 40 C9 0F DB ${torqueHex}`;
const TORQUE_QUARTER = '3E 80 00 00'; // 0.25
const TORQUE_THREE_QUARTERS = '3F 40 00 00'; // 0.75

test('a command crosses to the back end and its result arrives as the back end wrote it', async (t) => {
  const h = await startHarness(t, { browser, page: 'bridge', motors: 1 });
  const [motor] = h.motors;

  const ports = await h.page.evaluate(() => pelmoraTest.api.listPorts());
  assert.deepEqual(
    ports.filter((p) => p.name === motor.path),
    [{ name: motor.path, isUsb: true, description: 'Simulated motor', likelyMotor: true }],
  );

  const connected = await h.page.evaluate((port) => pelmoraTest.outcome(pelmoraTest.api.connect(port)), motor.path);
  assert.ok('resolved' in connected, `connect resolved: ${JSON.stringify(connected)}`);
  const record = connected.resolved;
  assert.equal(record.id, motor.path);
  assert.equal(record.port, motor.path);
  assert.equal(record.transport, 'usb');
  // The page received the back end's own text: same members, same order, same number forms.
  const [call] = h.commands('connect');
  assert.deepEqual(call.args, { port: motor.path });
  assert.equal(call.envelope, JSON.stringify({ ok: record }));
  assert.deepEqual(Object.keys(record), [
    'id', 'port', 'name', 'firmware', 'firmwareNumber', 'color', 'transport', 'bleDisabledForUsb',
    'bleEnabledForBle', 'notices',
  ]);
  // The command really reached the motor, and the page now works with it.
  await motor.waitForFrame('2E 00 00 08');
  assert.equal(await h.page.evaluate(() => pelmoraTest.api.currentMotorId()), motor.path);
  const connections = await h.page.evaluate(() => pelmoraTest.api.connections());
  assert.equal(connections.length, 1);
});

test('measurements reach the page, and the motor-scoped subscription keeps only the current motor', async (t) => {
  const h = await startHarness(t, {
    browser,
    page: 'bridge',
    motors: [['--measure-ms', '5'], ['--measure-ms', '5']],
  });
  const [first, second] = h.motors;
  await h.page.evaluate(() => {
    window.allMeasures = pelmoraTest.collect((cb) => pelmoraTest.platform.listen('zt://measure', cb));
    window.currentMeasures = pelmoraTest.collect(pelmoraTest.api.onMeasure);
  });
  await h.page.evaluate((port) => pelmoraTest.api.connect(port), first.path);
  await h.page.evaluate((port) => pelmoraTest.api.connect(port), second.path);
  assert.equal(await h.page.evaluate(() => pelmoraTest.api.currentMotorId()), second.path);

  await first.control({ cmd: 'frame', hex: measureFrame(TORQUE_QUARTER) });
  await second.control({ cmd: 'frame', hex: measureFrame(TORQUE_THREE_QUARTERS) });

  // Once the plain listener has both marked samples, the scoped one has had its chance at both.
  const marked = (s) => s.pos === 180 && s.vel === 60 && (s.trq === 0.25 || s.trq === 0.75);
  const all = await h.page
    .waitForFunction(
      (motors) => {
        const hits = window.allMeasures.got.flatMap((e) =>
          e.samples.filter((s) => s.pos === 180 && s.vel === 60).map((s) => ({ motor: e.motor, trq: s.trq })),
        );
        return motors.every((m) => hits.some((x) => x.motor === m)) && hits;
      },
      [first.path, second.path],
    )
    .then((handle) => handle.jsonValue());
  assert.deepEqual(
    all.filter((x) => x.trq === 0.25 || x.trq === 0.75).map((x) => `${x.trq} from ${x.motor}`).sort(),
    [`0.25 from ${first.path}`, `0.75 from ${second.path}`],
    'each motor\'s sample arrives once, with its own motor id',
  );

  const current = await h.page.evaluate(() => window.currentMeasures.got);
  const samples = current.flat();
  assert.ok(samples.length > 0);
  assert.deepEqual(
    samples.filter(marked).map((s) => s.trq),
    [0.75],
    'the current motor\'s marked sample arrives, the other motor\'s does not',
  );
  assert.deepEqual(Object.keys(samples[0]), ['t', 'pos', 'vel', 'trq']);
  // Every payload the page was handed is one the back end sent, in the back end's order.
  const sent = h.backend.eventsNamed('zt://measure');
  const handed = h.delivered.filter((e) => e.name === 'zt://measure');
  assert.deepEqual(handed.map((e) => e.payload), sent.slice(0, handed.length));
  assert.ok(handed.every((e) => e.outcome === null), 'the page took every event');
});

test('both kinds of rejection reach the caller exactly as the back end gave them', async (t) => {
  const h = await startHarness(t, { browser, page: 'bridge' });
  const missing = `${h.dir}/no-motor-here`;

  // A plain text: a port that cannot be opened.
  const text = await h.page.evaluate((port) => pelmoraTest.outcome(pelmoraTest.api.connect(port)), missing);
  const textDirect = await h.backend.call('connect', { port: missing }).catch((e) => e.backendError);
  assert.equal(typeof textDirect, 'string');
  assert.deepEqual(text, { rejected: textDirect });
  assert.ok(text.rejected.includes(missing), text.rejected);
  assert.equal(await h.page.evaluate(() => pelmoraTest.api.currentMotorId()), null);

  // A {message, code} record: saving with no motor.
  const record = await h.page.evaluate(() => pelmoraTest.outcome(pelmoraTest.api.saveSettings()));
  const recordDirect = await h.backend.call('save_settings').catch((e) => e.backendError);
  assert.equal(typeof recordDirect, 'object');
  assert.deepEqual(record, { rejected: recordDirect });
  assert.deepEqual(Object.keys(record.rejected), ['message', 'code']);
  assert.equal(typeof record.rejected.message, 'string');
  assert.ok(record.rejected.message.length > 0);
  assert.equal(record.rejected.code, null);

  // An unknown command is answered by the back end too, not lost on the way.
  const unknown = await h.page.evaluate(() => pelmoraTest.outcome(pelmoraTest.platform.invoke('no_such_command')));
  assert.deepEqual(unknown, { rejected: 'unknown command: no_such_command' });
});
