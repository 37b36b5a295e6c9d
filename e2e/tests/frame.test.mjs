// The first user path on the real page: pick a simulated motor, connect it from the header, drive
// it from the manual tab, stop it, lose it; what the motor received and what the page showed. Also
// what 切断 leaves of a motion the user started by hand, and a number no motor can take; what the
// page shows once the motor is gone, and the first-run guide acting on the entry the header chose.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness, waitUntil } from '../harness.mjs';
import { BUILD } from '../lib/processes.mjs';
import { connectFromHeader, framesOf, logEntries } from '../lib/user.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const ENABLE = '51 00 00 3F D9';
const STOP = '6D 00 00 32 FA';
const DISABLE = '50 00 00 E3 83';
const STOP_MEASURING = 'E7 00 00 A4 85';

/** The register 0x47 text of a motor with this firmware, as hexadecimal. */
const infoWithFirmware = (firmware) => Buffer.from(`VarnelMotor,VM-1,HW:1.0,FW:${firmware}`, 'ascii').toString('hex');

/** Whether every chart of the manual tab shows its series' colour somewhere: its trace is drawn. */
const chartsDrawn = (page) =>
  page.evaluate(() => {
    const colours = ['#2563eb', '#2f8a58', '#ea580c'].map((c) => c.match(/[0-9a-f]{2}/g).map((x) => parseInt(x, 16)));
    const charts = [...document.querySelectorAll('#page-manual .charts .chart canvas')];
    return (
      charts.length === 3 &&
      charts.every((canvas, i) => {
        const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        const [r, g, b] = colours[i];
        for (let p = 0; p < data.length; p += 4) {
          if (Math.abs(data[p] - r) < 12 && Math.abs(data[p + 1] - g) < 12 && Math.abs(data[p + 2] - b) < 12) return true;
        }
        return false;
      })
    );
  });

async function disconnectFromHeader(h) {
  await h.page.locator('.bar').getByRole('button', { name: '切断', exact: true }).click();
  await h.page.locator('.device').getByText('未接続').waitFor();
}

test('a new user connects the simulated motor from the header and moves it from the origin', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;

  // The motor's port is offered as a motor, and chosen.
  const option = page.locator(`.bar select option[value="${motor.path}"]`);
  await option.waitFor({ state: 'attached' });
  assert.equal(await option.textContent(), `${motor.path} — VarnelMotor（USB）`);
  assert.equal(await page.locator('.device').textContent(), '未接続');

  const record = await connectFromHeader(h, motor);
  // The header shows the motor as the back end described it.
  const device = page.locator('.device');
  assert.equal(await device.locator('.badge').textContent(), 'USB');
  assert.equal(await device.locator('.device-name').textContent(), record.name);
  assert.equal(await device.locator('.muted').textContent(), `FW ${record.firmware}`);
  assert.equal(record.firmware, '2.85');
  const swatch = await device.locator('.swatch').evaluate((e) => getComputedStyle(e).backgroundColor);
  const [r, g, b] = record.color.match(/[0-9a-f]{2}/gi).map((x) => parseInt(x, 16));
  assert.equal(swatch, `rgb(${r}, ${g}, ${b})`);
  // The status strip appears once the state has been read.
  await page.locator('.status-strip .card').first().waitFor();

  const mark = motor.mark();
  await page.getByRole('button', { name: '原点から', exact: true }).click();
  await motor.waitForFrame('66', { since: mark });
  assert.deepEqual(framesOf(motor, mark, ['51', '58', '66']), [
    ENABLE,
    '58 00 00 40 06 0A 92 A6 26',
    '66 00 00 3F C9 0F DB 51 7F',
  ]);
  assert.deepEqual(h.commands('motor').map((c) => c.args), [
    { actions: [{ type: 'enable' }, { type: 'speedRpm', rpm: 20 }, { type: 'moveTo', deg: 90 }] },
  ]);
  // The move is logged once the motor command has been answered (after its enable check), which a
  // loaded machine delivers after the motor has heard the move.
  await h.waitForCommand('motor');
  const log = await logEntries(page);
  assert.ok(log.includes('op 原点から 90° の位置へ移動（20 rpm）'), JSON.stringify(log));
  assert.ok(log.includes(`info 接続: ${record.name} (${motor.path}) FW 2.85`), JSON.stringify(log));
  assert.deepEqual(h.errors(), []);
});

// The back end says once that its data folder cannot be written, while the motor connects and before the
// page knows the motor: the page shows it once the connect has answered, once, in the log and as a toast.
test('a data folder that cannot be written is told while connecting: shown once, in the log and as a toast', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1, unwritableData: true });
  const [motor] = h.motors;
  const { page } = h;
  const opened = await connectFromHeader(h, motor);
  assert.equal(opened.bleDisabledForUsb, true, 'the connect switched the motor\'s Bluetooth off for the time of it');
  const [told] = await h.backend.waitForEvents('zt://log', { where: (p) => p.level === 'warn' });
  // The back end tells it while the link is set up, before the connect answers (registration.cpp).
  const [title, detail] = told.text.split('\n');
  assert.match(title, /^データフォルダー「.*」に書き込めません/);
  const shown = page.locator('.toast-warn', { has: page.locator('strong', { hasText: title }) });
  await shown.waitFor();
  assert.equal(await shown.locator('.toast-detail').textContent(), detail);
  assert.match(await shown.getAttribute('class'), /sticky/);
  // Another connect tells it no more, and the page shows it no more.
  await disconnectFromHeader(h);
  await connectFromHeader(h, motor);
  assert.equal(h.backend.eventsNamed('zt://log').filter((e) => e.level === 'warn').length, 1);
  const entries = await logEntries(page);
  assert.deepEqual(entries.filter((e) => e.includes('データフォルダー')), [`warn ${title}`]);
  assert.equal(await page.locator('.toast-warn').count(), 0, 'the next connect cleared the toasts and said nothing new');
});

test('Esc stops the motor, and ends a running task set with a disable', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await connectFromHeader(h, motor);
  await page.locator('.status-strip .card').first().waitFor();

  let mark = motor.mark();
  await page.keyboard.press('Escape');
  await motor.waitForFrame(STOP, { since: mark });
  assert.deepEqual(framesOf(motor, mark, ['6D', '50']), [STOP]);
  assert.deepEqual(h.commands('program_stop').map((c) => c.args), [{ all: false }]);

  // The motor starts playing a task set; the strip shows it once the state has been read (every tab
  // page holds the strip: the one of the shown tab).
  await motor.control({ cmd: 'flashState', value: 7 });
  await page.locator('#page-manual .status-strip').getByText('タスクセット実行中').waitFor();
  mark = motor.mark();
  await page.keyboard.press('Escape');
  await motor.waitForFrame(DISABLE, { since: mark });
  assert.deepEqual(framesOf(motor, mark, ['6D', '50']), [DISABLE]);
  const log = await logEntries(page);
  assert.deepEqual(
    log.filter((e) => e.startsWith('op ')),
    ['op 停止', 'op 停止（動作不許可にして、残りのタスクを取り消す）'],
  );
});

test('unplugging the motor shows the sticky error and leaves the page unconnected', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await connectFromHeader(h, motor);

  await motor.hangup();
  const [lost] = await h.waitForDelivered('zt://disconnected');
  const toast = page.locator('.toast-error', { hasText: 'モーターとの接続が切れました' });
  await toast.waitFor();
  assert.equal(
    await toast.locator('.toast-detail').textContent(),
    'モーターの電源と、USB ケーブル（Bluetooth の場合は距離）を確認し、もう一度「接続」を押してください。',
  );
  assert.match(await toast.getAttribute('class'), /\bsticky\b/);
  await page.locator('.device').getByText('未接続').waitFor();
  assert.equal(await page.locator('.tabs-halt').isDisabled(), true);
  // The page closed the dead connection in the back end.
  await h.waitForCommand('disconnect');
  assert.deepEqual(h.commands('disconnect')[0].args, { motor: motor.path });
  const log = await logEntries(page);
  assert.ok(log.includes(`error モーターとの接続が切れました（${lost.reason}）`), JSON.stringify(log));
});

test('切断 leaves a motor turning that the user set turning by hand, as it always has', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await connectFromHeader(h, motor);
  await page.locator('.status-strip .card').first().waitFor();
  const rpm = async () => (await motor.control({ cmd: 'position' })).rpm;

  const mark = motor.mark();
  await page.getByRole('button', { name: '回転', exact: true }).click();
  await motor.waitForFrame('62', { since: mark });
  await waitUntil(async () => Math.abs((await rpm()) - 10) < 0.01, { what: 'the motor turning at 10 rpm' });

  const closing = motor.mark();
  await disconnectFromHeader(h);
  await motor.waitForFrame(STOP_MEASURING, { since: closing });
  await h.waitForCommand('disconnect');
  // Only the stop of the measurements: the motor goes on turning.
  assert.deepEqual(framesOf(motor, closing, ['6D', '50', '6C', '62', 'E7']), [STOP_MEASURING]);
  assert.ok(Math.abs((await rpm()) - 10) < 0.01, `the motor turns at ${await rpm()} rpm`);
  assert.deepEqual(h.errors(), []);
});

test('a number no motor can take is flagged on the manual tab and never sent', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await connectFromHeader(h, motor);
  await page.locator('.status-strip .card').first().waitFor();
  const section = (title) =>
    page.locator('#page-manual section').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
  const button = (title, name) => section(title).getByRole('button', { name, exact: true });
  const TOO_LARGE = '数値が大きすぎて、モーターに送れません。';

  // [section, field, what it holds back, what it leaves alone]
  const cases = [
    ['位置決め', '角度 [°]', ['原点から', '今の位置から'], ['回転', '回転']],
    ['位置決め', '速度 [rpm]', ['原点から', '今の位置から'], ['回転', '逆回転']],
    ['回転', '速度 [rpm]', ['回転', '逆回転'], ['位置決め', '原点から']],
  ];
  for (const [title, label, held, [otherTitle, other]] of cases) {
    const field = section(title).locator('label.field', { hasText: label }).locator('input');
    await field.fill('1e39');
    assert.equal(await field.getAttribute('aria-invalid'), 'true', `${title} ${label}`);
    await section(title).getByText(TOO_LARGE).waitFor();
    for (const name of held) assert.equal(await button(title, name).isDisabled(), true, `${label}: ${name}`);
    assert.equal(await button(otherTitle, other).isDisabled(), false, `${label}: ${other}`);
    // Enter in the field sends nothing either.
    await field.press('Enter');

    await field.fill('45');
    assert.equal(await field.getAttribute('aria-invalid'), 'false');
    assert.equal(await section(title).getByText(TOO_LARGE).count(), 0);
    for (const name of held) assert.equal(await button(title, name).isDisabled(), false, `${label}: ${name}`);
  }
  assert.deepEqual(h.commands('motor'), []);

  // A number the motor takes goes out as typed, and the motion is logged once it was sent.
  const mark = motor.mark();
  await button('位置決め', '原点から').click();
  const [sent] = await h.waitForCommand('motor');
  assert.deepEqual(sent.args.actions, [{ type: 'enable' }, { type: 'speedRpm', rpm: 45 }, { type: 'moveTo', deg: 45 }]);
  await motor.waitForFrame('66', { since: mark });
  const log = await logEntries(page);
  assert.deepEqual(log.filter((e) => e.startsWith('op ')), ['op 原点から 45° の位置へ移動（45 rpm）']);
  assert.deepEqual(h.errors(), []);
});

test('an automatic reboot is reported, the settings are written back and the state read again', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await connectFromHeader(h, motor);

  await motor.control({ cmd: 'ack', id: 0, code: 255, status: 70, info: 2147483648 });
  const toast = page.locator('.toast-warn', { hasText: 'モーターが内部のエラーで自動的に再起動しました' });
  await toast.waitFor();
  assert.equal(
    await toast.locator('.toast-detail').textContent(),
    '位置・実行中のタスクセット・保存していない設定は、起動したときの状態に戻っています。状態を確かめてから続けてください。続けて 3 回起きると安全モードになり、電源を入れ直すまで動かせません。',
  );
  const [resume] = await h.waitForCommand('resume_after_reboot');
  // Once the resume has settled, the state is read again.
  await h.traffic.waitFor((e) => e.cmd === 'read_state' && e.settled, {
    since: h.traffic.items.length,
    what: 'read_state after the resume',
  });
  const log = await logEntries(page);
  assert.ok(
    log.includes('warn モーターが内部のエラーで自動的に再起動しました（種類 0、info=0x80000000）'),
    JSON.stringify(log),
  );
  if (resume.key === 'err') {
    // A refusal of the resume is kept as a warning with its message.
    const message = typeof resume.value === 'string' ? resume.value : resume.value.message;
    assert.ok(log.includes(`warn ${message}`), JSON.stringify(log));
  }
});

test('firmware: an old one is warned about, and saving the origin is offered from 2.82 on', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 3 });
  const [old, exact, below] = h.motors;
  const { page } = h;
  await old.control({ cmd: 'register', reg: 71, hex: infoWithFirmware('2.41') });
  await exact.control({ cmd: 'register', reg: 71, hex: infoWithFirmware('2.82') });
  await below.control({ cmd: 'register', reg: 71, hex: infoWithFirmware('2.81') });
  const saveOrigin = page.getByRole('button', { name: '原点を本体に保存' });

  await connectFromHeader(h, old);
  const warning = page.locator('.toast-warn', { hasText: 'ファームウェアが古いため' });
  await warning.waitFor();
  assert.equal(
    await warning.locator('strong').textContent(),
    'ファームウェアが古いため、一部の機能が動かない可能性があります（2.41）',
  );
  assert.equal(await warning.locator('.toast-detail').textContent(), '2.42 以降（2.77 推奨）に更新してください。');
  assert.match(await warning.getAttribute('class'), /\bsticky\b/);
  assert.equal(await saveOrigin.count(), 0);
  await disconnectFromHeader(h);

  const record = await connectFromHeader(h, exact);
  // The back end writes the version as 2.82, not as the float's long form.
  assert.equal(record.firmwareNumber, 2.82);
  assert.match(h.commands('connect').at(-1).envelope, /"firmwareNumber":2\.82,/);
  await saveOrigin.waitFor();
  await saveOrigin.click();
  const [saved] = await h.waitForCommand('position_offset_save');
  if (saved.key === 'ok') {
    await page.locator('.toast-info', { hasText: '原点を本体に保存しました' }).waitFor();
  } else {
    // Any refusal is reported like every other failure.
    const message = typeof saved.value === 'string' ? saved.value : saved.value.message;
    await page.locator('.toast-error', { hasText: message }).waitFor();
  }
  await disconnectFromHeader(h);
  assert.equal(await page.locator('.toast-warn', { hasText: 'ファームウェアが古いため' }).count(), 0);

  await connectFromHeader(h, below);
  await page.locator('.status-strip .card').first().waitFor();
  assert.equal(await saveOrigin.count(), 0);
});

test('refused commands: title and detail by command, repeats counted, every one logged', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await connectFromHeader(h, motor);
  const HINT =
    'ぶつかっていないか、負荷が大きすぎないか確かめてください。時間は設定ページの「位置決め」の「到着待ちの時間切れ」で変えられます。';

  await motor.control({ cmd: 'ack', id: 0, code: 0x76, status: 13, info: 0 });
  const waiting = page.locator('.toast', { hasText: '「移動（原点から・到着まで待つ）」を実行できませんでした' });
  await waiting.waitFor();
  assert.equal(
    await waiting.locator('strong').textContent(),
    '「移動（原点から・到着まで待つ）」を実行できませんでした — 「到着まで待つ」移動が、時間内に目標に着きませんでした',
  );
  assert.equal(
    await waiting.locator('.toast-detail').textContent(),
    `${HINT}実行中のタスクセットは止まり、残りのタスクは取り消されました。`,
  );
  assert.equal(await waiting.getAttribute('class'), 'toast toast-error sticky');
  assert.equal(await waiting.locator('.toast-timer').count(), 0);

  for (let i = 0; i < 3; i++) await motor.control({ cmd: 'ack', id: 0, code: 0x66, status: 13, info: 0 });
  const move = page.locator('.toast', { hasText: '「移動（原点から）」を実行できませんでした' });
  await move.locator('.badge', { hasText: '×3' }).waitFor();
  assert.equal(await move.count(), 1);
  assert.equal(await move.locator('.toast-detail').textContent(), HINT);

  const log = await logEntries(page);
  assert.equal(
    log.filter(
      (e) =>
        e ===
        'error 「移動（原点から・到着まで待つ）」を実行できませんでした — 「到着まで待つ」移動が、時間内に目標に着きませんでした (code=13, info=0)',
    ).length,
    1,
  );
  assert.equal(
    log.filter(
      (e) =>
        e ===
        'error 「移動（原点から）」を実行できませんでした — 「到着まで待つ」移動が、時間内に目標に着きませんでした (code=13, info=0)',
    ).length,
    3,
  );
});

test('measurements at 50 Hz reach the values and all three charts', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: [['--measure-ms', '20']] });
  const [motor] = h.motors;
  const { page } = h;
  await connectFromHeader(h, motor);
  const connectedAt = Date.now();

  // Each chart draws its series in its own colour once samples arrive.
  const drawn = await page.waitForFunction(() => {
    const colours = ['#2563eb', '#2f8a58', '#ea580c'].map((c) => c.match(/[0-9a-f]{2}/g).map((x) => parseInt(x, 16)));
    const charts = [...document.querySelectorAll('.charts .chart canvas')];
    if (charts.length !== 3) return false;
    return charts.every((canvas, i) => {
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      const [r, g, b] = colours[i];
      for (let p = 0; p < data.length; p += 4) {
        if (Math.abs(data[p] - r) < 12 && Math.abs(data[p + 1] - g) < 12 && Math.abs(data[p + 2] - b) < 12) return true;
      }
      return false;
    });
  });
  assert.ok(await drawn.jsonValue());
  const firstDrawnMs = Date.now() - connectedAt;

  // The values panel shows the newest sample the page was handed.
  await page.waitForFunction(() => !document.querySelector('.values').textContent.includes('—'));
  const batches = h.delivered.filter((e) => e.name === 'zt://measure');
  const samples = batches.flatMap((e) => e.payload.samples);
  const span = samples.at(-1).t - samples[0].t;
  t.diagnostic(
    `50 Hz stream: first drawn in all three charts ${firstDrawnMs} ms after the connect answered; ` +
      `${samples.length} samples in ${batches.length} events over ${span.toFixed(2)} s`,
  );
  assert.deepEqual(h.errors(), []);
});

test('the interface panel asks before switching USB off, then applies once; saving waits for apply', async (t) => {
  const h = await startHarness(t, { browser, page: 'components', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await page.evaluate((port) => pelmoraComponents.api.connect(port), motor.path);
  await motor.waitForFrame('2E 00 00 08');
  await page.evaluate(() => pelmoraComponents.mountInterfacePanel('usb'));
  const usb = page.getByRole('checkbox', { name: 'USB（UART）' });
  await usb.waitFor();
  assert.equal(await usb.isChecked(), true);
  const save = page.getByRole('button', { name: 'モーター本体に保存' });
  assert.equal(await save.isDisabled(), false);

  const mark = motor.mark();
  await usb.uncheck();
  // An edit that was not applied is never saved.
  assert.equal(await save.isDisabled(), true);
  assert.equal(await save.getAttribute('title'), '先に「適用」してください');
  await page.getByRole('button', { name: '適用', exact: true }).click();
  const question = page.getByRole('alertdialog');
  assert.equal(
    await question.locator('p').textContent(),
    'USB（UART）を OFF にすると、USB からは操作も再接続もできなくなります。',
  );
  assert.deepEqual(h.commands('set_interface'), []);

  await question.getByRole('button', { name: 'OFF にして適用' }).click();
  const [applied] = await h.waitForCommand('set_interface');
  assert.equal(applied.args.interface.uart, false);
  await motor.waitForFrame('2E', { since: mark });
  // The state is read again after the change; by then a second apply would have been sent.
  await h.traffic.waitFor((e) => e.cmd === 'read_state' && e.settled, {
    since: h.traffic.items.indexOf(applied) + 1,
    what: 'the state read after applying',
  });
  assert.equal(h.commands('set_interface').length, 1);
  assert.equal(framesOf(motor, mark, ['2E']).length, 1);
  assert.equal(await question.count(), 0);
  assert.deepEqual(
    await page.evaluate(() => pelmoraComponents.reports.filter((r) => r.kind !== 'log' || r.level !== 'info')),
    [],
  );
});

test('after 切断 the values say they are the last ones seen, the guide asks for a motor, and the charts keep their traces', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: [['--measure-ms', '20']] });
  const [motor] = h.motors;
  const { page } = h;
  const guide = page.getByRole('region', { name: 'チュートリアル' });
  const values = page.locator('#page-manual .panel section').first();
  await guide.getByText('1. つないでみよう').waitFor();
  await connectFromHeader(h, motor);
  await guide.getByText('2. 回してみよう').waitFor();
  await page.waitForFunction(() => !document.querySelector('.values').textContent.includes('—'));
  await page.waitForFunction(() => document.querySelectorAll('#page-manual .chart canvas').length === 3);
  await waitUntil(() => chartsDrawn(page), { what: 'the traces drawn' });
  assert.equal(await values.locator('.values-note').count(), 0);
  const seen = await values.locator('.values').textContent();

  await disconnectFromHeader(h);
  // The last values stay, said to be the last ones: no motor is behind them now.
  assert.equal(await values.locator('.values-note').textContent(), '未接続（最後に受け取った値を表示中）');
  assert.match(await values.locator('.values').getAttribute('class'), /\blast\b/);
  assert.equal(await values.locator('.values').textContent(), seen);
  // The guide stays on its step and says that the motor has to be connected again, with the button
  // for it in place of the step's own.
  await guide.getByText('2. 回してみよう').waitFor();
  assert.equal(await guide.locator('.tut-lost').textContent(), 'モーターが接続されていません。もう一度接続してください。');
  assert.equal(await guide.getByRole('button', { name: '90° 回す' }).count(), 0);
  const again = guide.getByRole('button', { name: `${motor.path} のモーターに接続` });
  assert.ok(await chartsDrawn(page), 'the charts keep their traces');

  await again.click();
  await page.locator('.bar').getByRole('button', { name: '切断', exact: true }).waitFor();
  assert.equal(await guide.locator('.tut-lost').count(), 0);
  assert.equal(await guide.getByRole('button', { name: '90° 回す' }).isDisabled(), false);
  await page.waitForFunction(() => !document.querySelector('.values-note'));
  assert.equal(await values.locator('.values').getAttribute('class'), 'values');
  assert.deepEqual(h.errors(), []);
});

test('the guide connects the entry chosen in the header, an open connection too', async (t) => {
  // A port without a motor, listed first once the motor's own port is open.
  const empty = path.join(os.tmpdir(), `pelmora-no-motor-${process.pid}`);
  const h = await startHarness(t, { browser, page: 'app', motors: 1, ports: [empty] });
  const [motor] = h.motors;
  const { page } = h;
  // A program has opened the motor without selecting it.
  const opened = await h.backend.call('connect', { port: motor.path, select: false });
  const guide = page.getByRole('region', { name: 'チュートリアル' });
  const entry = `conn:${motor.path}`;
  await page.locator(`.bar select option[value="${entry}"]`).waitFor({ state: 'attached' });
  assert.equal(
    await page.locator(`.bar select option[value="${entry}"]`).textContent(),
    `${opened.name}（${motor.path}・接続中）`,
  );
  await page.locator('.bar select').selectOption(entry);

  const button = guide.getByRole('button', { name: `${opened.name} のモーターに接続` });
  await button.click();
  await page.locator('.bar').getByRole('button', { name: '切断', exact: true }).waitFor();
  assert.deepEqual(h.commands('use_motor').map((c) => c.args), [{ id: motor.path }]);
  assert.deepEqual(h.commands('connect'), []);
  assert.equal(await page.locator('.device .device-name').textContent(), opened.name);
  await guide.getByText('2. 回してみよう').waitFor();
  assert.deepEqual(h.errors(), []);
});

test('the torque chart labels every tick of its scale with a value of its own, at 10 rpm and then 10.3 rpm', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await connectFromHeader(h, motor);
  // The texts each chart's canvas draws, the latest drawing's only: the y axis's values are those
  // drawn right-aligned left of the plot.
  await page.evaluate(() => {
    const drawn = new Map();
    window.__drawnTexts = drawn;
    const proto = CanvasRenderingContext2D.prototype;
    const clearRect = proto.clearRect;
    proto.clearRect = function (x, y, w, h) {
      if (x === 0 && y === 0 && w >= this.canvas.width && h >= this.canvas.height) drawn.set(this.canvas, []);
      return clearRect.call(this, x, y, w, h);
    };
    const fillText = proto.fillText;
    proto.fillText = function (text, ...rest) {
      if (!drawn.has(this.canvas)) drawn.set(this.canvas, []);
      drawn.get(this.canvas).push({ text: String(text), align: this.textAlign });
      return fillText.call(this, text, ...rest);
    };
  });
  const speed = page.locator('#page-manual .panel .field input').first();
  const turn = async (rpm) => {
    await speed.fill(String(rpm));
    const mark = motor.mark();
    await page.getByRole('button', { name: '回転', exact: true }).click();
    await motor.waitForFrame('62', { since: mark });
    await waitUntil(async () => Math.abs((await motor.control({ cmd: 'position' })).rpm - rpm) < 0.01, {
      what: `the motor turning at ${rpm} rpm`,
    });
  };
  // The chart's ten seconds hold nothing but 10 rpm, then 10.3 rpm comes in.
  await turn(10);
  const [steady] = await h.waitForDelivered('zt://measure', { where: (p) => p.samples.some((s) => Math.abs(s.vel - 10) < 0.01) });
  const from = steady.samples.find((s) => Math.abs(s.vel - 10) < 0.01).t;
  await h.waitForDelivered('zt://measure', { where: (p) => p.samples.some((s) => s.t > from + 10.5) });
  await turn(10.3);
  await h.waitForDelivered('zt://measure', { where: (p) => p.samples.some((s) => Math.abs(s.vel - 10.3) < 0.01) });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const values = await page.evaluate(() => {
    const canvas = document.querySelectorAll('#page-manual .charts .chart canvas')[2];
    return window.__drawnTexts.get(canvas).filter((d) => d.align === 'right').map((d) => d.text);
  });
  t.diagnostic(`torque axis values: ${values.join(' / ')}`);
  // Pictures while it turns, the torque chart in sight (scrolled to at 800x600).
  const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
  mkdirSync(artifacts, { recursive: true });
  for (const [width, height] of [[1100, 780], [800, 600]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const manual = document.getElementById('page-manual');
      for (const el of [manual, ...manual.querySelectorAll('*')]) {
        if (el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY !== 'visible') el.scrollTop = el.scrollHeight;
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    });
    await page.screenshot({ path: path.join(artifacts, `chromium-torque-labels-${width}x${height}.png`) });
  }
  await page.keyboard.press('Escape');
  assert.ok(values.length >= 3, JSON.stringify(values));
  assert.equal(new Set(values).size, values.length, `every tick labelled with a value of its own: ${values.join(' / ')}`);
});

test("the user's own stop right after 回転 keeps the turn from going out, and that is no error", async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await connectFromHeader(h, motor);
  await page.locator('.status-strip .card').first().waitFor();

  // The motor holds off what the port writes, so the turn's first frame stays on the wire and its run
  // waits for its turn when Esc comes. The hold is let go once the page has given the stop; a machine
  // slow enough that the back end begins the stop only after the run went out makes that try show
  // nothing (the run before the stop is no fault), and the user tries again.
  let turn;
  let stop;
  for (let attempt = 1; attempt <= 5; attempt++) {
    await motor.control({ cmd: 'set', holdWrites: true });
    const mark = motor.mark();
    const before = h.commands('motor').length;
    await page.getByRole('button', { name: '回転', exact: true }).click();
    await page.keyboard.press('Escape');
    await h.waitForCommand('motor', { count: before + 2, settled: false });
    await motor.control({ cmd: 'set', holdWrites: false });
    [turn, stop] = (await h.waitForCommand('motor', { count: before + 2 })).slice(before);
    assert.deepEqual([turn.args.actions.map((a) => a.type), stop.args.actions.map((a) => a.type)], [['enable', 'runRpm'], ['stop']]);
    assert.equal(stop.key, 'ok');
    await motor.waitForFrame(STOP, { since: mark });
    // Whichever way the turn went, the stop is the last thing the motor heard of the two.
    assert.equal(framesOf(motor, mark, ['62', '6D']).at(-1), STOP);
    t.diagnostic(`try ${attempt}, the turn: ${turn.key} ${JSON.stringify(turn.value)}`);
    const ran = framesOf(motor, mark, ['62']).length > 0;
    assert.equal(turn.key, ran ? 'ok' : 'err', 'the turn is answered as its run went out or was kept back');
    if (!ran) break;
  }
  assert.equal(turn.key, 'err', 'the stop kept the turn back in one of five tries');
  // The page reads the state again after the stop: by then every report of the two has been made.
  await h.waitForCommand('read_state', { count: h.commands('read_state').length + 1 });
  assert.equal(await page.locator('.toast-error').count(), 0, 'no red error for the stop the user asked for');
  const log = await logEntries(page);
  assert.ok(log.includes('op 停止'), JSON.stringify(log));
  assert.ok(log.some((e) => e.startsWith('info ') && e.includes(turn.value.message ?? turn.value)), JSON.stringify(log));
  assert.deepEqual(h.errors(), []);
});
