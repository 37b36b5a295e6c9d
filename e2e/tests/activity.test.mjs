// What the motor is doing for the user holds it, whichever tab the user goes to: during a trial run
// of the settings tab, the task editor offers neither a play, nor a test, nor a write, and says why;
// once the user has stopped the trial, a play or a test is not cut by the trial's own timed stop, and a
// write once the trial is over goes through. During a task-set write the maintenance tab offers neither
// the factory state nor the motor-part change (both turn the motor), nor the settings tab its trial,
// and nothing of them goes out once the write fails; yet the task editor of another motor the user
// goes to meanwhile neither shows the write's text nor blocks anything on its account. And a firmware
// read that went unanswered at the connect does not leave the header at 「FW ?」: it takes the later
// reading, and the origin save follows it.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness, waitUntil } from '../harness.mjs';
import { BUILD } from '../lib/processes.mjs';
import { makeTestMotor, TEST_MOTOR } from '../lib/motor-profile.mjs';
import { connectFromHeader, framesOf, openTab, toast } from '../lib/user.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const RUN_10_RPM = '62 00 00 3F 86 0A 92 EB FD';
const STOP = '6D 00 00 32 FA';
const DISABLE = '50 00 00 E3 83';
const PLAY = '81';
const STATUS_READ = '40 00 00 9A';
/** The last register a state read asks for. */
const LAST_STATE_READ = '40 00 00 5B';
const DEVICE_INFO = 0x47;

const TRIAL_WAIT = '試し運転の最中です。終わるまで使えません（「停止」は使えます。試し運転は止まります）';
const WRITE_WAIT = 'タスクセットを書き込み中です。終わるまで使えません（「停止」は使えます。書き込みは途中でやめます）';

/** The test motor with slot 3 holding a set, connected; the speed trial ready to run. */
async function trialReady(t) {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  await makeTestMotor(motor);
  await motor.control({ cmd: 'taskset', slot: 3, name: 'old', frames: ['6D 00 01 BB EB'] });
  await connectFromHeader(h, motor);
  const tasks = await openTab(h.page, 'tasks');
  await tasks.getByRole('button', { name: 'お手本を入れてみる' }).click();
  await tasks.getByLabel('本体の番号').selectOption('3');
  const settings = await openTab(h.page, 'settings');
  await settings.locator('.set-subtabs').getByRole('tab', { name: '速度・加減速', exact: true }).click();
  const run = settings.getByRole('button', { name: '2.5 秒回して止める' });
  await run.and(h.page.locator(':enabled')).waitFor();
  // The run needs a measurement to start from.
  await h.waitForDelivered('zt://measure');
  return { h, motor, tasks, settings, run };
}

/** The trial started; resolves with the run frame once the motor has it. */
async function startTrial({ motor, run }) {
  const mark = motor.mark();
  await run.click();
  return { mark, runFrame: await motor.waitForFrame(RUN_10_RPM, { since: mark }) };
}

/** The frames since the mark, from the first that starts with `code` on; [] when none came. */
function fromFirst(motor, since, code) {
  const frames = motor.frames().slice(since);
  const at = frames.findIndex((f) => f.rx.startsWith(code));
  return at < 0 ? [] : frames.slice(at);
}

/** Waits until the motor's state was read once more well after the trial's own stop was due. */
const pastTheTrialsStop = (motor, since, runFrame) =>
  motor.waitForFrame((f) => f.rx.startsWith(STATUS_READ) && f.mono > runFrame.mono + 3.5, { since });

for (const [what, button, firstFrame] of [
  ['play', '3. 再生', PLAY],
  ['test', '1. テスト実行', '58'],
]) {
  test(`a ${what} is not offered during a trial, and once the user stopped the trial the trial's stop does not cut it`, async (t) => {
    const ready = await trialReady(t);
    const { h, motor, tasks, settings, run } = ready;
    const start = tasks.getByRole('button', { name: button, exact: true });

    // 0.6 s into a trial the user goes to the task editor and presses the button (the user's pace).
    let { mark, runFrame } = await startTrial(ready);
    await h.page.waitForTimeout(600);
    await openTab(h.page, 'tasks');
    const offered = { disabled: await start.isDisabled(), title: await start.getAttribute('title') };
    await start.click({ force: true });
    await pastTheTrialsStop(motor, mark, runFrame);
    // Whatever the press started, no stop of the trial's came after it.
    const started = fromFirst(motor, mark, firstFrame);
    assert.deepEqual(started.filter((f) => f.rx === STOP).map((f) => f.rx), [], `the trial's stop after the ${what}`);
    assert.deepEqual(started, [], `nothing sent for the ${what} pressed during the trial`);
    assert.deepEqual(offered, { disabled: true, title: TRIAL_WAIT });
    assert.equal(await tasks.locator('.te-bar').getByRole('button', { name: '停止', exact: true }).isDisabled(), false);
    assert.deepEqual(await settings.locator('.trial-measures tbody th').allTextContents(), ['今回']);

    // Another trial, which the user stops (Esc on the task editor disables the motor); the run pressed
    // at once is not cut by the stop the trial would have sent.
    await openTab(h.page, 'settings');
    await run.and(h.page.locator(':enabled')).waitFor();
    ({ mark, runFrame } = await startTrial(ready));
    await h.page.waitForTimeout(600);
    await openTab(h.page, 'tasks');
    await h.page.keyboard.press('Escape');
    await start.and(h.page.locator(':enabled')).waitFor();
    await start.click();
    await motor.waitForFrame((f) => f.rx.startsWith(firstFrame), { since: mark });
    await pastTheTrialsStop(motor, mark, runFrame);
    assert.deepEqual(fromFirst(motor, mark, firstFrame).filter((f) => f.rx === STOP).map((f) => f.rx), []);
    assert.deepEqual(
      h.commands('motor').map((c) => c.args.actions.map((a) => a.type)),
      [['enable', 'runRpm'], ['stop'], ['enable', 'runRpm'], ['disable']],
      'the second trial sent its motion and nothing after the user took the motor over',
    );
    assert.deepEqual(await settings.locator('.trial-measures tbody th').allTextContents(), ['今回（中断）', '前回']);
    assert.deepEqual(h.errors(), []);
  });
}

test('a write is not offered during a trial, says why, and goes through once the trial is over', async (t) => {
  const ready = await trialReady(t);
  const { h, motor, tasks, settings } = ready;
  await startTrial(ready);
  await openTab(h.page, 'tasks');
  const write = tasks.getByRole('button', { name: '2. モーターに書き込む' });
  assert.equal(await write.isDisabled(), true);
  assert.equal(await write.getAttribute('title'), TRIAL_WAIT);
  await write.click({ force: true });
  assert.equal(await tasks.getByRole('alertdialog').count(), 0);
  // The trial runs its whole time and stops the motor itself.
  await settings.getByText('計測中…').waitFor({ state: 'detached' });
  assert.deepEqual(await settings.locator('.trial-measures tbody th').allTextContents(), ['今回']);

  await write.click();
  await tasks.getByRole('alertdialog').getByRole('button', { name: '書き込む', exact: true }).click();
  await toast(h.page, 'info', '3 番に書き込みました');
  assert.deepEqual(h.commands('taskset_write').map((c) => [c.args.index, c.key]), [[3, 'ok']]);
  await tasks.getByLabel('本体の番号').locator('option[value="3"]').filter({ hasText: '3: （名前なし）' }).waitFor({ state: 'attached' });
  assert.deepEqual(h.errors(), []);
});

test('during a task-set write neither the factory state nor the motor-part change nor a trial is offered, and none goes out after the write fails', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await makeTestMotor(motor);
  await connectFromHeader(h, motor);
  // The settings tab on the trial's sub-tab; the maintenance tab with another motor part chosen.
  const settings = await openTab(page, 'settings');
  await settings.locator('.set-subtabs').getByRole('tab', { name: '速度・加減速', exact: true }).click();
  await settings.getByRole('button', { name: '2.5 秒回して止める' }).and(page.locator(':enabled')).waitFor();
  const maintenance = await openTab(page, 'maintenance');
  await maintenance.locator('.maint-details').waitFor();
  await maintenance.locator('.maint-model > summary').click();
  const models = await maintenance.getByLabel('モーター部の型番').locator('option').evaluateAll((os) => os.map((o) => o.value));
  const other = models.find((code) => code !== '' && code !== TEST_MOTOR.model);
  await maintenance.getByLabel('モーター部の型番').selectOption(other);
  await maintenance.getByRole('button', { name: '変更…' }).and(page.locator(':enabled')).waitFor();

  // A write whose end the motor carries out but never answers: it fails after its wait.
  await motor.control({ cmd: 'taskset', hold: { code: 0xa2, on: true } });
  const tasks = await openTab(page, 'tasks');
  await tasks.getByRole('button', { name: 'お手本を入れてみる' }).click();
  await tasks.getByRole('button', { name: '2. モーターに書き込む' }).click();
  const mark = motor.mark();
  await tasks.getByRole('alertdialog').getByRole('button', { name: '書き込む', exact: true }).click();
  await motor.waitForFrame('A2', { since: mark });

  // Within the write's wait, at once: what each button offers, and a press of each that lands anyway
  // (its confirmation too, should one open).
  const during = await page.evaluate(async () => {
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const find = (page, text) =>
      [...document.querySelectorAll(`#page-${page} button`)].find((b) => b.textContent.trim() === text);
    const state = (page, text) => {
      const b = find(page, text);
      return { disabled: b.disabled, title: b.title };
    };
    const seen = {
      factory: state('maintenance', '工場出荷状態に戻す…'),
      model: state('maintenance', '変更…'),
      trial: state('settings', '2.5 秒回して止める'),
    };
    for (const [text, confirm] of [
      ['工場出荷状態に戻す…', '工場出荷状態に戻す'],
      ['変更…', '変更して調整する'],
    ]) {
      find('maintenance', text).click();
      await frames();
      const bar = document.querySelector('#page-maintenance [role="alertdialog"]');
      const go = bar && [...bar.querySelectorAll('button')].find((x) => x.textContent.trim() === confirm);
      go?.click();
      await frames();
    }
    return seen;
  });
  const [failed] = await h.waitForCommand('taskset_write');
  assert.equal(failed.key, 'err');
  // Well after the write's end (two more state reads), or as soon as a reset or a model change came.
  const ended = motor.mark();
  await waitUntil(
    () =>
      framesOf(motor, mark, ['4F', 'FB', 'FC']).length > 0 ||
      motor.frames().slice(ended).filter((f) => f.rx.startsWith(STATUS_READ)).length >= 2,
    { what: 'two state reads after the write, or a reset' },
  );
  assert.deepEqual(framesOf(motor, mark, ['4F', 'FB', 'FC']), [], 'a reset or a model change after the write');
  assert.deepEqual(h.commands('settings_reset'), []);
  assert.deepEqual(h.commands('motor_model_set'), []);
  // Offered again once the write is over (the tab is hidden: found by its text).
  await maintenance.locator('button:enabled', { hasText: '工場出荷状態に戻す…' }).waitFor({ state: 'attached' });
  assert.deepEqual(during, {
    factory: { disabled: true, title: WRITE_WAIT },
    model: { disabled: true, title: WRITE_WAIT },
    trial: { disabled: true, title: WRITE_WAIT },
  });
});

test("a write held on one motor blocks nothing in the task editor of the motor taken next, nor shows its text there", async (t) => {
  // Alpha's write lasts the back end's wait for the answer Alpha holds: Bravo's editor is read within
  // that wait. A machine too slow to take Bravo over in time gives the write's end first; that try
  // shows nothing, and the flow tries again on fresh motors.
  const editor = (page) =>
    page.evaluate(() => {
      const button = [...document.querySelectorAll('#page-tasks button')].find(
        (b) => b.textContent.trim() === '2. モーターに書き込む',
      );
      return {
        busy: [...document.querySelectorAll('#page-tasks .te-busy')].map((p) => p.textContent),
        write: { disabled: button.disabled, title: button.title },
      };
    });
  const tryOnce = async () => {
    const h = await startHarness(t, { browser, page: 'app', motors: 2 });
    const [alpha, bravo] = h.motors;
    const { page } = h;
    for (const m of [alpha, bravo]) await makeTestMotor(m);
    // Bravo is open already, by a program: taking it over is quick.
    await h.backend.call('connect', { port: bravo.path, select: false });
    await connectFromHeader(h, alpha);

    // A write whose end Alpha carries out but does not answer.
    await alpha.control({ cmd: 'taskset', hold: { code: 0xa2, on: true } });
    const tasks = await openTab(page, 'tasks');
    await tasks.getByRole('button', { name: 'お手本を入れてみる' }).click();
    await tasks.getByRole('button', { name: '2. モーターに書き込む' }).click();
    const mark = alpha.mark();
    await tasks.getByRole('alertdialog').getByRole('button', { name: '書き込む', exact: true }).click();
    await alpha.waitForFrame('A2', { since: mark });
    const onAlpha = await editor(page);

    // 切断, and Bravo taken over while Alpha's write still waits for its answer.
    const bar = page.locator('.bar');
    await bar.getByRole('button', { name: '切断', exact: true }).click();
    await page.locator('.device').getByText('未接続').waitFor();
    await bar.locator('select').selectOption(`conn:${bravo.path}`);
    await bar.getByRole('button', { name: '接続', exact: true }).click();
    await bar.getByRole('button', { name: '切断', exact: true }).waitFor();
    const onBravo = await editor(page);
    const inTime = !h.commands('taskset_write')[0].settled;
    return { h, bravo, onAlpha, onBravo, inTime };
  };

  let tried;
  for (let attempt = 1; attempt <= 4; attempt++) {
    tried = await tryOnce();
    if (tried.inTime) break;
    await tried.h.close();
  }
  const { h, bravo, onAlpha, onBravo, inTime } = tried;
  assert.ok(inTime, "Bravo's editor was never read while Alpha's write ran, in four tries");
  assert.deepEqual(onAlpha, { busy: ['モーターに書き込み中…'], write: { disabled: true, title: 'モーターに書き込み中…' } });
  assert.deepEqual(onBravo, { busy: [], write: { disabled: false, title: '本体の 0 番に書き込みます' } });
  const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
  mkdirSync(artifacts, { recursive: true });
  await h.page.screenshot({ path: path.join(artifacts, 'chromium-tasks-other-motor-during-write.png') });

  // Alpha's write ends on its own; Bravo's editor is as it was.
  const [failed] = await h.waitForCommand('taskset_write');
  assert.equal(failed.key, 'err');
  assert.deepEqual(await editor(h.page), onBravo);
  assert.deepEqual(h.commands('use_motor').map((c) => c.args), [{ id: bravo.path }]);
});

test('a firmware read left unanswered at the connect: the header takes the later reading, and the origin save is offered', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await makeTestMotor(motor);
  // The connect's one read of the device information gets no answer; later reads do.
  await motor.control({ cmd: 'lostReads', reg: DEVICE_INFO, count: 1 });
  const opened = await connectFromHeader(h, motor);
  assert.equal(opened.firmware, '', 'the connect could not read the firmware');
  const device = page.locator('.device');
  // The details read it a moment later; the header says so from then on.
  await device.getByText('FW 2.84B').waitFor();
  const maintenance = await openTab(page, 'maintenance');
  await maintenance.locator('.maint-details dd').getByText('2.84B', { exact: true }).waitFor();
  const manual = await openTab(page, 'manual');
  const save = manual.getByRole('button', { name: '原点を本体に保存' });
  await save.waitFor();
  await save.click();
  await toast(page, 'info', '原点を本体に保存しました');
  assert.equal(await device.textContent(), `${TEST_MOTOR.name}USBFW 2.84B`);
  assert.deepEqual(h.errors(), []);
});

const PLAY_WAIT = 'タスクセットを再生中です。終わるまで使えません（「停止」は使えます。タスクセットは止まります）';
/** A set that waits 10 s and then stops: a play that is still on while the flow looks. */
const TEN_SECOND_WAIT = ['92 00 01 00 00 27 10 91 71', '6D 00 02 20 D9'];

test('a play pressed right after Esc stopped the one before is held as the motor plays it, not ended by a state read of the stop', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await makeTestMotor(motor);
  await motor.control({ cmd: 'taskset', slot: 3, name: 'wait', frames: TEN_SECOND_WAIT });
  await connectFromHeader(h, motor);
  const tasks = await openTab(page, 'tasks');
  await tasks.getByLabel('本体の番号').selectOption('3');
  const play = tasks.getByRole('button', { name: '3. 再生' });
  const write = tasks.getByRole('button', { name: '2. モーターに書き込む' });
  await tasks.getByRole('button', { name: 'お手本を入れてみる' }).click();
  await play.and(page.locator(':enabled')).waitFor();

  // The first play runs, and is followed well past its first moments (a state read 1.6 s on).
  const first = motor.mark();
  await play.click();
  const played = await motor.waitForFrame(PLAY, { since: first });
  await h.waitForCommand('taskset_play');
  await motor.waitForFrame((f) => f.rx.startsWith(STATUS_READ) && f.mono > played.mono + 1.6, { since: first });
  assert.equal(await write.getAttribute('title'), PLAY_WAIT);

  // The motor answers slowly from now on: the state read after the stop is made before the next play
  // reaches the motor (its last register read too), and answered after the user pressed it.
  await motor.control({ cmd: 'set', replyDelayMs: 400 });
  const mark = motor.mark();
  await page.keyboard.press('Escape');
  const after = async (match, since) => {
    const frame = await motor.waitForFrame(match, { since });
    return motor.frames().indexOf(frame) + 1;
  };
  await after(LAST_STATE_READ, await after(STATUS_READ, await after(DISABLE, mark)));
  await play.click();
  await motor.waitForFrame(PLAY, { since: mark });
  await h.waitForCommand('taskset_play', { count: 2 });
  await motor.control({ cmd: 'set', replyDelayMs: 0 });
  // Past the state read after the second play's answer (the next one starts once it is in): the motor
  // plays the set, and the page holds it as its activity.
  const answered = motor.mark();
  await motor.waitForFrames(STATUS_READ, { since: answered, count: 2 });
  assert.equal((await motor.control({ cmd: 'position' })).plays, true, 'the motor plays the second set');
  assert.deepEqual(
    { disabled: await write.isDisabled(), title: await write.getAttribute('title') },
    { disabled: true, title: PLAY_WAIT },
  );
  assert.deepEqual(h.errors(), []);
});
