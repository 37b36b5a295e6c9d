// The settings tab on the real page against the test motor: trying, reverting and saving a gain
// with the frames the motor receives; the interface switches under "通信の詳細" after an apply; a
// decimal the motor holds as a NaN; a speed trial run whose enable check gets no answer; and a speed
// trial cut short by 切断 or by a lost link.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness, waitUntil } from '../harness.mjs';
import { makeTestMotor } from '../lib/motor-profile.mjs';
import { BUILD } from '../lib/processes.mjs';
import { connectFromHeader, framesOf, indexOfFrame, logEntries, openTab, toast } from '../lib/user.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const UNCHANGED = '変更はありません（読み込んだ値のまま）';
const UNAPPLIED = '入力した値はまだモーターに反映していません（「試す」か試し運転で反映）';
const UNSAVED = 'モーターに反映済み・本体に未保存です（電源を切ると元に戻ります）';
const INVALID = '空欄か、使えない値の項目があります（0 以上の数。時間は整数の ms）';

const POSITION_P_6 = '1E 00 00 40 C0 00 00 C5 2F';
const POSITION_P_5 = '1E 00 00 40 A0 00 00 88 2A';
const ARRIVAL = '2B 00 00 01 3C 0E FA 35 00 00 00 C8 E8 EA';
const SAVE = '41 00 00 AA 5C';
const ENABLE = '51 00 00 3F D9';
const RUN_10_RPM = '62 00 00 3F 86 0A 92 EB FD';
const STOP = '6D 00 00 32 FA';
const STOP_MEASURING = 'E7 00 00 A4 85';

/** The test motor connected, the settings tab shown on the sub-tab, its form loaded. */
async function openSettings(t, subTab, { motors = 1, before: prepare } = {}) {
  const h = await startHarness(t, { browser, page: 'app', motors });
  const [motor] = h.motors;
  await makeTestMotor(motor);
  if (prepare) await prepare(motor);
  await connectFromHeader(h, motor);
  const page = await openTab(h.page, 'settings');
  await page.locator('.set-subtabs').getByRole('tab', { name: subTab, exact: true }).click();
  return { h, motor, page };
}

/** A number field of the form by its key. */
const field = (page, key) => page.locator(`.set-field[data-key="${key}"] input`);

/** Waits until the status line under the form reads the text. */
async function statusReads(page, text) {
  const line = page.locator('.set-status');
  await line.filter({ hasText: text }).waitFor();
  assert.equal(await line.textContent(), text);
}

test('位置決め: a gain is tried, reverted, and saved into the flash', async (t) => {
  const { h, motor, page } = await openSettings(t, '位置決め');
  await statusReads(page, UNCHANGED);
  await page.locator('.set-advanced > summary').click();
  const positionP = field(page, 'positionP');
  assert.equal(await positionP.inputValue(), '5');

  await positionP.fill('6');
  await statusReads(page, UNAPPLIED);

  // "試す" sends the whole record; the form then shows what the motor holds.
  let mark = motor.mark();
  await page.getByRole('button', { name: '試す', exact: true }).click();
  await statusReads(page, UNSAVED);
  const tried = framesOf(motor, mark, ['1E', '2B']);
  assert.ok(tried.includes(POSITION_P_6), JSON.stringify(tried));
  assert.ok(tried.includes(ARRIVAL), JSON.stringify(tried));
  assert.equal(await positionP.inputValue(), '6');

  // "元に戻す" puts the loaded value back on the motor.
  mark = motor.mark();
  await page.getByRole('button', { name: '元に戻す', exact: true }).click();
  await statusReads(page, UNCHANGED);
  assert.ok(framesOf(motor, mark, ['1E']).includes(POSITION_P_5));
  assert.equal(await positionP.inputValue(), '5');

  // "本体に保存" with an edit not yet tried: tried first, then saved.
  await positionP.fill('6');
  mark = motor.mark();
  await page.getByRole('button', { name: '本体に保存', exact: true }).click();
  const saved = await toast(h.page, 'info', '設定を本体に保存しました');
  assert.equal(await saved.locator('.toast-detail').textContent(), '電源を切っても今の値が使われます。');
  const triedAt = indexOfFrame(motor, mark, POSITION_P_6);
  const savedAt = indexOfFrame(motor, mark, SAVE);
  assert.ok(triedAt >= 0 && savedAt > triedAt, JSON.stringify(framesOf(motor, mark, ['1E', '41'])));
  await statusReads(page, UNCHANGED);
  assert.equal((await motor.control({ cmd: 'get', reg: 0x1e, flash: true })).hex, '40 C0 00 00');

  const log = await logEntries(h.page);
  assert.ok(log.includes('op 設定を試す: 位置 P 5 → 6'), JSON.stringify(log));
  assert.ok(log.includes('op 設定を元に戻す: 位置 P 6 → 5'), JSON.stringify(log));
  assert.deepEqual(h.errors(), []);
});

test('通信の詳細: an applied switch stays where the user put it, then the panel follows the motor', async (t) => {
  const { h, motor, page } = await openSettings(t, '通信の詳細');
  const row = (label) => page.locator('.intf-row', { has: h.page.locator('.intf-label', { hasText: label }) });
  const i2c = row('I2C').locator('input');
  const button = row('本体ボタン').locator('input');
  const save = page.getByRole('button', { name: 'モーター本体に保存' });
  await i2c.waitFor();
  assert.equal(await i2c.isChecked(), false);
  assert.equal(await save.isDisabled(), false);

  await i2c.check();
  assert.equal(await save.isDisabled(), true);
  // Every frame from now on: the switch and whether saving is offered.
  await h.page.evaluate(() => {
    const box = [...document.querySelectorAll('#page-settings .intf-row')]
      .find((r) => r.querySelector('.intf-label').textContent === 'I2C')
      .querySelector('input');
    const saveButton = [...document.querySelectorAll('#page-settings .intf button')].find(
      (b) => b.textContent === 'モーター本体に保存',
    );
    window.seen = [];
    const look = () => {
      const now = `${box.checked ? 'on' : 'off'} ${saveButton.disabled ? 'no save' : 'save'}`;
      if (window.seen.at(-1) !== now) window.seen.push(now);
      window.looking = requestAnimationFrame(look);
    };
    look();
  });
  const mark = motor.mark();
  await page.getByRole('button', { name: '適用', exact: true }).click();
  const [applied] = await h.waitForCommand('set_interface');
  assert.equal(applied.key, 'ok');
  assert.equal(applied.args.interface.i2c, true);
  await motor.waitForFrame('2E 00 00 18', { since: mark });
  // Saving is offered again once a state read shows the applied switches.
  await save.and(h.page.locator(':enabled')).waitFor();
  const seen = await h.page.evaluate(() => {
    cancelAnimationFrame(window.looking);
    return window.seen;
  });
  assert.deepEqual(seen, ['on no save', 'on save']);
  assert.equal(await row('I2C').locator('.badge').count(), 0);

  // The motor's setting changes by other means: the panel shows it after the next state read.
  await motor.control({ cmd: 'register', reg: 0x2e, hex: '88' });
  await h.page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('#page-settings .intf-row')];
    const box = (label) => rows.find((r) => r.querySelector('.intf-label').textContent === label).querySelector('input');
    return !box('I2C').checked && box('本体ボタン').checked;
  });
  assert.equal(await button.isChecked(), true);
  assert.equal(h.commands('set_interface').length, 1);
  assert.deepEqual(h.errors(), []);
});

test('a decimal the motor holds as a NaN shows as an empty, invalid field that the initial values fill', async (t) => {
  const { motor, page } = await openSettings(t, '速度・加減速', {
    before: (m) => m.control({ cmd: 'register', reg: 0x07, hex: '7FC00000' }),
  });
  const acc = field(page, 'acc');
  await statusReads(page, INVALID);
  assert.equal(await acc.inputValue(), '');
  assert.equal(await acc.getAttribute('aria-invalid'), 'true');
  assert.equal(await page.getByRole('button', { name: '試す', exact: true }).isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: '本体に保存', exact: true }).isDisabled(), true);

  const mark = motor.mark();
  await page.getByRole('button', { name: '初期値を入れる', exact: true }).click();
  await statusReads(page, UNAPPLIED);
  assert.equal(await acc.inputValue(), '10');
  assert.equal(await acc.getAttribute('aria-invalid'), 'false');
  // Filling in sends nothing.
  assert.deepEqual(framesOf(motor, mark, ['07']), []);
});

test('a speed trial run whose enable check gets no answer reports it and still stops the motor after 2.5 s', async (t) => {
  const { h, motor, page } = await openSettings(t, '速度・加減速');
  await statusReads(page, UNCHANGED);
  const run = page.getByRole('button', { name: '2.5 秒回して止める' });
  await run.and(h.page.locator(':enabled')).waitFor();
  // The run needs a measurement to start from.
  await h.waitForDelivered('zt://measure');

  await motor.control({ cmd: 'unanswered', reg: 0x9a, on: true });
  const mark = motor.mark();
  // On the machine's monotonic clock, like the motor's `mono`; taken before the click, so no earlier
  // than the page's start of the run.
  const asked = Number(process.hrtime.bigint()) / 1e9;
  await run.click();
  const [refused] = await h.waitForCommand('motor', { count: 1 });
  assert.equal(refused.key, 'err');
  assert.deepEqual(refused.args, { actions: [{ type: 'enable' }, { type: 'runRpm', rpm: 10 }] });
  const stop = await motor.waitForFrame(STOP, { since: mark });
  assert.deepEqual(framesOf(motor, mark, ['51', '62', '6D']), [ENABLE, RUN_10_RPM, STOP]);
  // The stop waits out the run's time, counted from when it was asked for (not from the enable's
  // arrival, which a loaded machine delays).
  assert.ok(stop.mono - asked >= 2.5, `stop ${(stop.mono - asked).toFixed(2)} s after the click`);

  const message = typeof refused.value === 'string' ? refused.value : refused.value.message;
  await toast(h.page, 'error', message.split('\n')[0]);
  assert.deepEqual(h.commands('motor').map((c) => c.args.actions.map((a) => a.type)), [['enable', 'runRpm'], ['stop']]);
});

/** The simulated motor's speed now, in rpm. */
const rpmOf = async (motor) => (await motor.control({ cmd: 'position' })).rpm;

/** Starts a speed trial of 10 rpm on the test motor; resolves once the motor turns at that speed. */
async function startSpeedTrial(t) {
  const { h, motor, page } = await openSettings(t, '速度・加減速');
  await statusReads(page, UNCHANGED);
  const run = page.getByRole('button', { name: '2.5 秒回して止める' });
  await run.and(h.page.locator(':enabled')).waitFor();
  // The run needs a measurement to start from.
  await h.waitForDelivered('zt://measure');
  const mark = motor.mark();
  await run.click();
  await motor.waitForFrame(RUN_10_RPM, { since: mark });
  await waitUntil(async () => Math.abs((await rpmOf(motor)) - 10) < 0.01, { what: 'the motor turning at 10 rpm' });
  await page.getByText('計測中…').waitFor();
  return { h, motor, page, mark };
}

test('切断 during a speed trial stops the motor before the connection closes, and the trial ends quietly', async (t) => {
  const { h, motor, page, mark } = await startSpeedTrial(t);

  await h.page.locator('.bar').getByRole('button', { name: '切断', exact: true }).click();
  await motor.waitForFrame(STOP_MEASURING, { since: mark });
  await page.getByText('計測中…').waitFor({ state: 'detached' });

  // The stop went out while the motor was still connected, before the connection was closed.
  assert.deepEqual(framesOf(motor, mark, ['62', '6D', 'E7']), [RUN_10_RPM, STOP, STOP_MEASURING]);
  assert.equal(await rpmOf(motor), 0);
  assert.deepEqual(h.commands('motor').map((c) => [c.args.actions.map((a) => a.type), c.key]), [
    [['enable', 'runRpm'], 'ok'],
    [['stop'], 'ok'],
  ]);
  // Nothing failed: no error toast for a stop the trial could no longer send.
  assert.equal(await h.page.locator('.toast-error').count(), 0);
  const log = await logEntries(h.page);
  assert.deepEqual(log.filter((e) => e.startsWith('op ')), ['op 試し運転: 回転 10 rpm', 'op 停止']);
  assert.deepEqual(h.errors(), []);
});

test('a speed trial whose motor is lost ends without a message of its own and sends nothing more', async (t) => {
  const { h, motor, page } = await startSpeedTrial(t);

  await motor.hangup();
  await toast(h.page, 'error', 'モーターとの接続が切れました');
  await page.getByText('計測中…').waitFor({ state: 'detached' });
  await h.waitForCommand('disconnect');

  // The lost link is the one message; the trial's stop, which can no longer reach the motor, is not tried.
  const errors = await h.page.locator('.toast-error strong').allTextContents();
  assert.deepEqual(errors, ['モーターとの接続が切れました']);
  assert.deepEqual(h.commands('motor').map((c) => c.args.actions.map((a) => a.type)), [['enable', 'runRpm']]);
  assert.deepEqual(h.errors(), []);
});

test("a trial's runs belong to the motor they were measured on: one cut short by 切断 says so, another motor starts afresh", async (t) => {
  const { h, page } = await openSettings(t, '位置決め', { motors: 2 });
  const [, other] = h.motors;
  await makeTestMotor(other);
  const plus = page.getByRole('button', { name: '＋90° 動かす' });
  const rows = () => page.locator('.trial-measures tbody th').allTextContents();
  const running = page.getByText('計測中…');
  await plus.and(h.page.locator(':enabled')).waitFor();
  await h.waitForDelivered('zt://measure');

  // A whole run, then one that 切断 cuts short while it records.
  await plus.click();
  await running.waitFor();
  await running.waitFor({ state: 'detached' });
  assert.deepEqual(await rows(), ['今回']);
  await plus.click();
  await running.waitFor();
  await page.locator('.trial-measures tbody th', { hasText: '前回' }).waitFor();
  await page.locator('.trial-measures tbody th', { hasText: '今回' }).waitFor();
  await h.page.locator('.bar').getByRole('button', { name: '切断', exact: true }).click();
  await running.waitFor({ state: 'detached' });
  await h.page.locator('.device').getByText('未接続').waitFor();
  assert.deepEqual(await rows(), ['今回（中断）', '前回']);
  assert.equal(await page.locator('.trial-cut').textContent(), '（中断）');
  const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
  mkdirSync(artifacts, { recursive: true });
  await h.page.screenshot({ path: path.join(artifacts, 'chromium-trial-cut-short.png') });

  // The other motor: nothing of the first one's runs, and its own first run has no 前回.
  await connectFromHeader(h, other);
  await plus.and(h.page.locator(':enabled')).waitFor();
  assert.deepEqual(await rows(), []);
  await h.waitForDelivered('zt://measure', { where: (p) => p.motor === other.path });
  await plus.click();
  await running.waitFor();
  await running.waitFor({ state: 'detached' });
  assert.deepEqual(await rows(), ['今回']);
  await h.page.screenshot({ path: path.join(artifacts, 'chromium-trial-after-switch.png') });
  assert.deepEqual(h.errors(), []);
});

/** The rows of the trial's measures table, as the user reads them. */
const trialRows = (page) => page.locator('.trial-measures tbody th').allTextContents();

test('Esc during a speed trial ends the run where the motor stopped: it reads 今回（中断）, and the trial sends no stop of its own', async (t) => {
  const { h, motor, page, mark } = await startSpeedTrial(t);
  // A second of the run is recorded: its measures row is there.
  await page.locator('.trial-measures tbody th', { hasText: '今回' }).waitFor();

  await h.page.keyboard.press('Escape');
  await motor.waitForFrame(STOP, { since: mark });
  await page.getByText('計測中…').waitFor({ state: 'detached' });
  assert.deepEqual(await trialRows(page), ['今回（中断）']);
  // Only the user's stop went out: the run ended with it instead of being kept for its full time.
  // A later run (the other motion the user then gives) shows that nothing of the first is still to come.
  await page.getByRole('button', { name: '2.5 秒回して止める' }).and(h.page.locator(':enabled')).waitFor();
  assert.deepEqual(h.commands('motor').map((c) => c.args.actions.map((a) => a.type)), [['enable', 'runRpm'], ['stop']]);
  // The run's own stop would have come 2.5 s after its motion: the motor's state, read every second,
  // is read once more well after that.
  const run = motor.frames().slice(mark).find((f) => f.rx === RUN_10_RPM);
  await motor.waitForFrame((f) => f.rx.startsWith('40 00 00 9A') && f.mono > run.mono + 3, { since: mark });
  assert.deepEqual(framesOf(motor, mark, ['62', '6D']), [RUN_10_RPM, STOP]);
  assert.deepEqual(h.commands('motor').map((c) => c.args.actions.map((a) => a.type)), [['enable', 'runRpm'], ['stop']]);
  assert.deepEqual(await trialRows(page), ['今回（中断）']);
  assert.equal(await h.page.locator('.toast-error').count(), 0);
  const log = await logEntries(h.page);
  assert.deepEqual(log.filter((e) => e.startsWith('op ')), ['op 試し運転: 回転 10 rpm', 'op 停止']);
  const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
  mkdirSync(artifacts, { recursive: true });
  // The measures of a run cut short read right at both sizes: no word or value broken over two lines.
  await h.page.evaluate(readFileSync(new URL('../lib/layout-checks.js', import.meta.url), 'utf8'));
  for (const [width, height] of [[1100, 780], [800, 600]]) {
    await h.page.setViewportSize({ width, height });
    await h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await h.page.screenshot({ path: path.join(artifacts, `chromium-trial-stopped-by-esc-${width}x${height}.png`) });
    const breaks = await h.page.evaluate(() => pelmoraLayout.jaBreaks(document.querySelector('#page-settings .trial')));
    assert.deepEqual(breaks, [], `${width}x${height}: the trial's texts break between phrases`);
  }
  assert.deepEqual(h.errors(), []);
});

test("another motor on the same port shows none of the last motor's runs; the same motor back shows its own", async (t) => {
  const { h, motor, page } = await openSettings(t, '位置決め');
  const plus = page.getByRole('button', { name: '＋90° 動かす' });
  const running = page.getByText('計測中…');
  await plus.and(h.page.locator(':enabled')).waitFor();
  await h.waitForDelivered('zt://measure');
  await plus.click();
  await running.waitFor();
  await running.waitFor({ state: 'detached' });
  assert.deepEqual(await trialRows(page), ['今回']);

  // The same motor again, on the same port: its run is still its own.
  const disconnect = async () => {
    await h.page.locator('.bar').getByRole('button', { name: '切断', exact: true }).click();
    await h.page.locator('.device').getByText('未接続').waitFor();
  };
  await disconnect();
  await connectFromHeader(h, motor);
  await plus.and(h.page.locator(':enabled')).waitFor();
  assert.deepEqual(await trialRows(page), ['今回']);

  // Another motor on the same cable: the port is the same, the motor is not.
  await disconnect();
  await motor.control({ cmd: 'register', reg: 0x46, hex: Buffer.from('Charlie#00F', 'ascii').toString('hex') });
  await connectFromHeader(h, motor);
  await h.page.locator('.device-name', { hasText: 'Charlie#00F' }).waitFor();
  await plus.and(h.page.locator(':enabled')).waitFor();
  assert.deepEqual(await trialRows(page), [], "nothing of the other motor's runs");
  const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
  mkdirSync(artifacts, { recursive: true });
  await h.page.screenshot({ path: path.join(artifacts, 'chromium-trial-other-motor-same-port.png') });
  // Its own first run has no 前回.
  await h.waitForDelivered('zt://measure', { where: (p) => p.motor === motor.path });
  await plus.click();
  await running.waitFor();
  await running.waitFor({ state: 'detached' });
  assert.deepEqual(await trialRows(page), ['今回']);
  for (const [width, height] of [[1100, 780], [800, 600]]) {
    await h.page.setViewportSize({ width, height });
    await h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await h.page.screenshot({ path: path.join(artifacts, `chromium-trial-other-motor-first-run-${width}x${height}.png`) });
  }
  assert.deepEqual(h.errors(), []);
});
