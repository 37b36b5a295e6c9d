// The firmware card in Chromium against the back end and the fake BlueZ, whose motor in update mode
// hosts the simulated bootloader: a whole update from the file choice to the success report, and a
// search that is cancelled. The card is mounted on the components page, inside a frame without a
// motor, as the maintenance tab places it.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness } from '../harness.mjs';
import { updatePackage } from '../lib/firmware-package.mjs';
import { BUILD } from '../lib/processes.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const DFU_SERVICE = '0000fe59-0000-1000-8000-00805f9b34fb';
const MOTOR_SERVICE = 'f140ea35-8936-4d35-a0ed-dfcd795baa8c';
const MOTOR = 'E1:23:45:67:89:AB';
const REASON = 'ファームウェアの更新中です。閉じると更新が中断されます（もう一度更新すると、続きから再開します）。';

/** Records every text the card's percentage line shows, from now on. */
function recordPercentages() {
  window.percentages = [];
  new MutationObserver(() => {
    const line = document.querySelector('.fw-percent');
    if (line && window.percentages.at(-1) !== line.textContent) window.percentages.push(line.textContent);
  }).observe(document.getElementById('root'), { subtree: true, childList: true, characterData: true });
}

async function chooseAndStart(h, file) {
  const { page } = h;
  h.answers.openFile = file;
  await page.evaluate(() => pelmoraComponents.mountFirmwareUpdatePanel());
  await page.getByRole('button', { name: '更新ファイルを選ぶ…' }).click();
  await page.getByText(`${path.basename(file)}（20 KB）`).waitFor();
  await page.getByRole('button', { name: '更新を始める…' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '始める' }).click();
}

test('the card writes a package into the motor found in update mode and reports success', async (t) => {
  const h = await startHarness(t, { browser, page: 'components', bluetooth: true });
  const { page } = h;
  const file = path.join(h.dir, 'ZT7_update.zip');
  writeFileSync(file, updatePackage(20_000));
  await page.evaluate(recordPercentages);
  await chooseAndStart(h, file);
  const [check] = h.commands('firmware_check');
  assert.deepEqual(check.value, { size: 20_000 });

  // The search shows at once; the motor in update mode switches on only now, so it is seen searched for.
  await page.getByText('モーターを更新モードにしてください。').waitFor();
  assert.deepEqual(await page.evaluate(() => pelmoraComponents.closeReasons()), [REASON]);
  await h.bluez.control({
    cmd: 'device',
    address: MOTOR,
    name: 'ZT-7 DFU',
    uuids: [DFU_SERVICE],
    rssi: -50,
    motor: false,
    // A connection's pace, so that the writing takes a while as over a radio.
    dfu: { package: file, intervalUs: 7500, packetsPerInterval: 4 },
  });

  await page.waitForFunction(() => pelmoraComponents.reports.length > 0, null, { timeout: 60_000 });
  const reports = await page.evaluate(() => pelmoraComponents.reports);
  assert.deepEqual(
    reports.map((r) => [r.kind, r.title]),
    [['info', 'ファームウェアを更新しました']],
  );
  const [update] = h.commands('firmware_update');
  assert.deepEqual([update.args, update.key, update.value], [{ path: file }, 'ok', null]);
  assert.deepEqual((await h.bluez.control({ cmd: 'dfu', address: MOTOR })).dfu.installed, 20_000);

  // While it wrote, the card showed "書き込み中 " with the percentage, rising.
  const shown = await page.evaluate(() => window.percentages);
  t.diagnostic(`progress lines shown: ${shown.join(' | ')}`);
  assert.ok(shown.length > 0, 'the progress line was never shown');
  const percents = shown.map((s) => {
    const m = /^書き込み中 (\d+)% /.exec(s);
    assert.ok(m, `unexpected progress line "${s}"`);
    return Number(m[1]);
  });
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
  const phases = h.backend.eventsNamed('zt://dfu').map((e) => e.phase);
  assert.deepEqual(phases.slice(0, 2), ['searching', 'connecting']);

  // Idle again: nothing holds the window any more.
  await page.getByRole('button', { name: '更新ファイルを選ぶ…' }).waitFor();
  assert.deepEqual(await page.evaluate(() => pelmoraComponents.closeReasons()), []);
  assert.deepEqual(h.errors(), []);
});

test('a cancelled search is reported as information and nothing is written', async (t) => {
  const h = await startHarness(t, { browser, page: 'components', bluetooth: true });
  const { page } = h;
  const file = path.join(h.dir, 'ZT7_update.zip');
  writeFileSync(file, updatePackage(20_000));
  await chooseAndStart(h, file);
  await h.backend.waitForEvents('zt://dfu');
  // "Stopping" shows only until the transfer has ended, which a loaded machine may not give the test
  // time to look at: the page notes whether it was ever drawn.
  await page.evaluate(() => {
    window.stoppingShown = false;
    new MutationObserver(() => {
      window.stoppingShown ||= document.body.textContent.includes('やめています…');
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.getByRole('button', { name: 'やめる' }).click();
  await page.waitForFunction(() => window.stoppingShown);
  await page.waitForFunction(() => pelmoraComponents.reports.length > 0, null, { timeout: 30_000 });
  const reports = await page.evaluate(() => pelmoraComponents.reports);
  assert.deepEqual(
    reports.map((r) => [r.kind, r.title]),
    [['info', 'ファームウェアの更新をやめました']],
  );
  const [update] = h.commands('firmware_update');
  // The cancel is told by its field, not by its text.
  assert.deepEqual([update.key, update.value], ['err', { message: 'ファームウェアの更新をやめました', code: null, cancelled: true }]);
  await page.getByRole('button', { name: '更新ファイルを選ぶ…' }).waitFor();
  assert.deepEqual(h.errors(), []);
});

test("the header's Bluetooth search is not offered while the update searches for the motor in update mode", async (t) => {
  const h = await startHarness(t, { browser, page: 'app', bluetooth: true });
  const { page } = h;
  const file = path.join(h.dir, 'ZT7_update.zip');
  writeFileSync(file, updatePackage(20_000));
  const search = page.locator('.bar .pick-search');
  await page.getByRole('button', { name: 'Bluetooth で探す' }).waitFor();
  assert.equal(await search.isDisabled(), false);

  h.answers.openFile = file;
  const card = page.locator('.fw-card');
  await page.locator('#tab-maintenance').click();
  await card.getByRole('button', { name: '更新ファイルを選ぶ…' }).click();
  await card.getByText(`${path.basename(file)}（20 KB）`).waitFor();
  await card.getByRole('button', { name: '更新を始める…' }).click();
  await card.getByRole('alertdialog').getByRole('button', { name: '始める' }).click();
  await h.backend.waitForEvents('zt://dfu');
  await card.getByText('モーターを更新モードにしてください。').waitFor();
  // Both searches share one stop: the header's would end the update's as "not found".
  assert.equal(await search.isDisabled(), true);
  assert.match(await search.getAttribute('title'), /ファームウェアの更新中/);

  await card.getByRole('button', { name: 'やめる' }).click();
  await card.getByRole('button', { name: '更新ファイルを選ぶ…' }).waitFor();
  const [update] = h.commands('firmware_update');
  // The cancel is told by its field, not by its text.
  assert.deepEqual([update.key, update.value], ['err', { message: 'ファームウェアの更新をやめました', code: null, cancelled: true }]);
  assert.equal(await search.isDisabled(), false);
  assert.equal(h.commands('ble_scan').length, 0);
  assert.deepEqual(h.errors(), []);
});

// A Bluetooth motor chosen in the header while the update searches: 接続 would end the update's search
// (the back end ends every search before it connects) and the update would end as "not found". It waits,
// disabled, saying why; once the motor in update mode is found it connects and leaves the update alone.
test('接続 of a Bluetooth motor waits while the update searches, says why, and connects once it has found its motor', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', bluetooth: true });
  const { page } = h;
  const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
  mkdirSync(artifacts, { recursive: true });
  const file = path.join(h.dir, 'ZT7_update.zip');
  writeFileSync(file, updatePackage(20_000));
  const NEAR = 'C1:00:00:00:00:01';
  await h.bluez.control({ cmd: 'device', address: NEAR, name: 'VarnelMotor_Near#F80', uuids: [MOTOR_SERVICE], rssi: -40 });
  const bar = page.locator('.bar');
  const connect = bar.getByRole('button', { name: '接続', exact: true });
  const search = page.locator('.bar .pick-search');
  await page.getByRole('button', { name: 'Bluetooth で探す' }).click();
  await page.locator(`.bar select option[value="ble:${NEAR}"]`).waitFor({ state: 'attached' });
  await search.click(); // やめる
  await page.getByRole('button', { name: 'Bluetooth で探す' }).waitFor();
  assert.equal(await page.locator('.bar select').inputValue(), `ble:${NEAR}`);

  h.answers.openFile = file;
  const card = page.locator('.fw-card');
  await page.locator('#tab-maintenance').click();
  await card.getByRole('button', { name: '更新ファイルを選ぶ…' }).click();
  await card.getByText(`${path.basename(file)}（20 KB）`).waitFor();
  await card.getByRole('button', { name: '更新を始める…' }).click();
  await card.getByRole('alertdialog').getByRole('button', { name: '始める' }).click();
  await h.backend.waitForEvents('zt://dfu', { where: (p) => p.phase === 'searching' });
  await card.getByText('モーターを更新モードにしてください。').waitFor();

  assert.equal(await connect.isDisabled(), true, '接続 would end the update\'s search');
  assert.equal(await connect.getAttribute('title'), 'ファームウェアの更新中は Bluetooth で接続できません（更新モードのモーターを探しているため）');
  assert.equal(await search.getAttribute('title'), 'ファームウェアの更新中は Bluetooth で探せません（更新モードのモーターを探しているため）');
  for (const [width, height] of [[1100, 780], [800, 600]]) {
    await page.setViewportSize({ width, height });
    await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
    await page.screenshot({ path: path.join(artifacts, `chromium-update-search-connect-waits-${width}x${height}.png`) });
  }
  await page.setViewportSize({ width: 1100, height: 780 });
  // A click on it does nothing: the update keeps searching.
  await connect.click({ force: true });
  assert.equal(h.commands('connect_ble').length, 0);

  // The motor enters update mode: the update finds it, and the connect is offered again.
  await h.bluez.control({
    cmd: 'device',
    address: MOTOR,
    name: 'ZT-7 DFU',
    uuids: [DFU_SERVICE],
    rssi: -50,
    motor: false,
    dfu: { package: file, intervalUs: 7500, packetsPerInterval: 1 },
  });
  await h.backend.waitForEvents('zt://dfu', { where: (p) => p.phase === 'sending' });
  await page.waitForFunction(() => !document.querySelector('.bar button.primary').disabled);
  assert.equal(await search.getAttribute('title'), 'ファームウェアの更新中は Bluetooth で探せません（モーターに書き込んでいるため）');
  await connect.click();
  await bar.getByRole('button', { name: '切断', exact: true }).waitFor();
  assert.equal(h.commands('connect_ble')[0].key, 'ok');
  const [update] = await h.waitForCommand('firmware_update', { timeout: 120_000 });
  assert.deepEqual([update.key, update.value], ['ok', null], 'the update ran to its end beside the connect');
  assert.deepEqual((await h.bluez.control({ cmd: 'dfu', address: MOTOR })).dfu.installed, 20_000);
  assert.deepEqual(h.errors(), []);
});
