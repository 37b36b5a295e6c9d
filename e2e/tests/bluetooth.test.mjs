// The header's Bluetooth search and connect on the real page, against the back end and the fake
// BlueZ with simulated Bluetooth LE motors: where its buttons stay while a search runs, how a motor
// that does not answer is named; and what a Python script names as its serial port while the motor
// is connected over Bluetooth.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness } from '../harness.mjs';
import { BUILD } from '../lib/processes.mjs';
import { logEntries, openTab } from '../lib/user.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const SERVICE = 'f140ea35-8936-4d35-a0ed-dfcd795baa8c';
const NEAR = 'C1:00:00:00:00:01';
const FAR = 'C1:00:00:00:00:02';

async function addMotor(h, address, name, rssi) {
  await h.bluez.control({ cmd: 'device', address, name, uuids: [SERVICE], rssi });
}

test('a Bluetooth motor is found by the search, connected from the header while it runs, and lost', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', bluetooth: true });
  const { page } = h;
  await addMotor(h, NEAR, 'VarnelMotor_Near#F80', -40);
  await addMotor(h, FAR, 'VarnelMotor_Far', -75);
  const select = page.locator('.bar select');

  await page.getByRole('button', { name: 'Bluetooth で探す' }).click();
  // Found motors appear while the search goes on; the strongest one is chosen.
  await page.locator(`.bar select option[value="ble:${FAR}"]`).waitFor({ state: 'attached' });
  assert.equal(await select.inputValue(), `ble:${NEAR}`);
  const labels = await select.locator('optgroup[label="Bluetooth"] option').allTextContents();
  assert.match(labels[0], /^VarnelMotor_Near#F80（Bluetooth -\d+ dBm）$/);
  assert.match(labels[1], /^VarnelMotor_Far（Bluetooth -\d+ dBm）$/);
  const searching = page.locator('.bar button', { hasText: '探しています…' });
  assert.equal(await searching.textContent(), ' 探しています…（2 台）やめる');

  // Connecting ends the search in the back end; that end is no "nothing found".
  await page.locator('.bar').getByRole('button', { name: '接続', exact: true }).click();
  await page.locator('.bar').getByRole('button', { name: '切断', exact: true }).waitFor();
  const [connected] = h.commands('connect_ble');
  assert.deepEqual(connected.args, { id: NEAR });
  assert.equal(connected.key, 'ok');
  const device = page.locator('.device');
  assert.equal(await device.locator('.badge').textContent(), 'Bluetooth');
  assert.equal(await device.locator('.device-name').textContent(), connected.value.name);
  const [r, g, b] = connected.value.color.match(/[0-9a-f]{2}/gi).map((x) => parseInt(x, 16));
  assert.equal(await device.locator('.swatch').evaluate((e) => getComputedStyle(e).backgroundColor), `rgb(${r}, ${g}, ${b})`);
  await h.waitForCommand('ble_scan');
  await page.getByRole('button', { name: 'Bluetooth で探す' }).waitFor();
  assert.equal(await page.locator('.toast', { hasText: 'Bluetooth でモーターが見つかりませんでした' }).count(), 0);

  // The motor's measurements reach the page over Bluetooth.
  await page.waitForFunction(() => !document.querySelector('.values').textContent.includes('—'));
  const log = await logEntries(page);
  assert.ok(log.includes(`info 接続: ${connected.value.name} (Bluetooth ${NEAR}) FW ${connected.value.firmware}`), JSON.stringify(log));

  // The motor ends the link from its side.
  await h.bluez.control({ cmd: 'drop', address: NEAR });
  await page.locator('.toast-error', { hasText: 'モーターとの接続が切れました' }).waitFor();
  await page.locator('.device').getByText('未接続').waitFor();
  await h.waitForCommand('disconnect');
  assert.deepEqual(h.commands('disconnect')[0].args, { motor: `ble:${NEAR}` });
});

/** The header's chosen entry: the list's value and the label drawn over it. */
const chosen = async (page) => ({
  value: await page.locator('.bar select').inputValue(),
  label: await page.locator('.bar .pick-text').textContent(),
});

test('once the link to a Bluetooth motor has ended, however it ended, the header still names that motor', async (t) => {
  // A USB motor is listed first: a header that lost its choice would fall on it.
  const h = await startHarness(t, { browser, page: 'app', bluetooth: true, motors: 1 });
  const { page } = h;
  const [usb] = h.motors;
  await addMotor(h, NEAR, 'VarnelMotor_Near#F80', -40);
  await page.locator(`.bar select option[value="${usb.path}"]`).waitFor({ state: 'attached' });
  await page.getByRole('button', { name: 'Bluetooth で探す' }).click();
  await page.locator(`.bar select option[value="ble:${NEAR}"]`).waitFor({ state: 'attached' });
  await page.locator('.bar button', { hasText: 'やめる' }).click();
  await page.getByRole('button', { name: 'Bluetooth で探す' }).waitFor();
  const before = await chosen(page);
  assert.equal(before.value, `ble:${NEAR}`);
  const bar = page.locator('.bar');

  const maintenance = async (open, confirm) => {
    const tab = await openTab(page, 'maintenance');
    await tab.locator('.maint-details').waitFor();
    await open(tab);
    await tab.getByRole('alertdialog').getByRole('button', { name: confirm }).click();
  };
  const ends = [
    ['切断', () => bar.getByRole('button', { name: '切断', exact: true }).click()],
    ['the motor ending the link', () => h.bluez.control({ cmd: 'drop', address: NEAR })],
    ['再起動', () => maintenance((tab) => tab.getByRole('button', { name: '再起動…' }).click(), '再起動する')],
    [
      'a new LED colour',
      () =>
        maintenance(async (tab) => {
          await tab.getByLabel('LED の固有色').fill('#ff0000');
          await tab.getByRole('button', { name: 'この色にする…' }).click();
        }, '変更して再起動'),
    ],
  ];
  for (const [how, end] of ends) {
    await bar.getByRole('button', { name: '接続', exact: true }).click();
    await bar.getByRole('button', { name: '切断', exact: true }).waitFor();
    const polled = { connections: h.commands('connections').length, ports: h.commands('list_ports').length };
    await end();
    await page.locator('.device').getByText('未接続').waitFor();
    // The lists are polled again after the link has gone, twice each: whatever they change is shown.
    await h.waitForCommand('connections', { count: polled.connections + 2 });
    await h.waitForCommand('list_ports', { count: polled.ports + 2 });
    await openTab(page, 'manual');
    const now = await chosen(page);
    if (how === 'a new LED colour') {
      // The motor carries its new colour in its name from its restart on, as it now advertises it.
      assert.equal(now.value, before.value, `after ${how}`);
      const [details] = h.commands('device_detail').slice(-1);
      const renamed = details.value.name.replace(/#[^#]*$/, '#F00');
      assert.match(now.label, new RegExp(`^${renamed}（Bluetooth -\\d+ dBm）$`), `after ${how}`);
      const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
      mkdirSync(artifacts, { recursive: true });
      for (const [width, height] of [[1100, 780], [800, 600]]) {
        await page.setViewportSize({ width, height });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await page.screenshot({ path: path.join(artifacts, `chromium-header-after-bluetooth-colour-${width}x${height}.png`) });
      }
    } else {
      assert.deepEqual(now, before, `after ${how}`);
    }
    if (how === '切断') {
      const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
      mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, 'chromium-header-after-bluetooth-disconnect.png') });
    }
  }
  assert.deepEqual(
    h.commands('connect_ble').map((c) => [c.args.id, c.key]),
    ends.map(() => [NEAR, 'ok']),
  );
  assert.equal(h.commands('connect').length, 0, 'the USB motor is never connected');
});

test('while a Bluetooth motor connects, the header names it, whatever the last list of the search says', async (t) => {
  // Another motor is open already, by a program: the list offers it first.
  const h = await startHarness(t, { browser, page: 'app', bluetooth: true, motors: 1 });
  const { page } = h;
  const [other] = h.motors;
  await h.backend.call('connect', { port: other.path, select: false });
  await page.locator(`.bar select option[value="conn:${other.path}"]`).waitFor({ state: 'attached' });
  await addMotor(h, NEAR, 'VarnelMotor_Near#F80', -40);
  await h.bluez.control({ cmd: 'update', address: NEAR, connectDelayMs: 4000 });
  await page.getByRole('button', { name: 'Bluetooth で探す' }).click();
  await page.locator(`.bar select option[value="ble:${NEAR}"]`).waitFor({ state: 'attached' });
  const before = await chosen(page);
  assert.equal(before.value, `ble:${NEAR}`);

  // The motor falls silent and the adapter forgets it before the search's last sweep (as BlueZ
  // forgets a device it has not heard for a while): the list that the connect's end of the search
  // gives holds no motor. The connect finds it again once it advertises again.
  await h.bluez.control({ cmd: 'update', address: NEAR, advertising: false });
  await h.bluez.control({ cmd: 'forget', address: NEAR });
  const connect = page.locator('.bar button.primary');
  await connect.click();
  const [search] = await h.waitForCommand('ble_scan');
  assert.deepEqual(search.value, []);
  await h.bluez.control({ cmd: 'update', address: NEAR, advertising: true });
  await page.waitForFunction(() => !document.querySelector('.bar .pick-search .spinner'));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(h.commands('connect_ble')[0]?.settled, false, 'the connect still runs');
  assert.equal(await connect.textContent(), ' Bluetooth で接続中…');
  assert.equal(await connect.getAttribute('title'), 'Bluetooth の接続には 10 秒ほどかかることがあります');
  assert.deepEqual(await chosen(page), before);

  await page.locator('.bar').getByRole('button', { name: '切断', exact: true }).waitFor();
  const [opened] = await h.waitForCommand('connect_ble');
  assert.deepEqual([opened.args.id, opened.key], [NEAR, 'ok']);
  assert.equal(await page.locator('.device .device-name').textContent(), opened.value.name);
  assert.equal(h.commands('use_motor').length, 0);
});

test('stopping the Bluetooth search keeps what it found and warns about nothing', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', bluetooth: true });
  const { page } = h;
  await addMotor(h, NEAR, 'VarnelMotor_Near#F80', -40);

  await page.getByRole('button', { name: 'Bluetooth で探す' }).click();
  await page.locator(`.bar select option[value="ble:${NEAR}"]`).waitFor({ state: 'attached' });
  await page.locator('.bar button', { hasText: 'やめる' }).click();
  const [search] = await h.waitForCommand('ble_scan');
  assert.equal(h.commands('ble_scan_stop').length, 1);
  assert.deepEqual(search.value.map((e) => e.id), [NEAR]);
  await page.getByRole('button', { name: 'Bluetooth で探す' }).waitFor();
  assert.equal(await page.locator('.bar select').inputValue(), `ble:${NEAR}`);
  assert.equal(await page.locator('.toast').count(), 0);
  const log = await logEntries(page);
  assert.deepEqual(log, ['info Bluetooth: VarnelMotor_Near#F80 が見つかりました']);
});

test('the header keeps its buttons where they are while a search starts, runs and ends by itself', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', bluetooth: true });
  const { page } = h;
  await addMotor(h, NEAR, 'VarnelMotor_Near#F80', -40);
  await addMotor(h, FAR, 'VarnelMotor_Far', -75);
  const search = page.locator('.bar button').nth(0);
  const connect = page.locator('.bar').getByRole('button', { name: /^(接続|切断)$/ });
  // 接続 stays where it is; the search button, whose words grow while it searches, takes its room
  // from the list on its left, so it still lies under the mouse where it was pressed.
  const places = async () => {
    const s = await search.boundingBox();
    const c = await connect.boundingBox();
    return { searchRight: s.x + s.width, connect: [c.x, c.y], searchLeft: s.x };
  };
  await page.getByRole('button', { name: 'Bluetooth で探す' }).waitFor();
  const idle = await places();
  const unmoved = (now, when) => {
    assert.deepEqual({ ...now, searchLeft: undefined }, { ...idle, searchLeft: undefined }, when);
    assert.ok(now.searchLeft <= idle.searchLeft, `${when}: the search button covers its place (${now.searchLeft})`);
  };

  await page.getByRole('button', { name: 'Bluetooth で探す' }).click();
  await page.locator(`.bar select option[value="ble:${FAR}"]`).waitFor({ state: 'attached' });
  await page.locator('.bar button', { hasText: '（2 台）' }).waitFor();
  unmoved(await places(), 'while searching');
  // The search ends by itself after its time: the buttons stay under the mouse.
  await page.getByRole('button', { name: 'Bluetooth で探す' }).waitFor({ timeout: 120_000 });
  assert.deepEqual(await places(), idle, 'once the search has ended');
  await connect.click();
  await page.locator('.bar').getByRole('button', { name: '切断', exact: true }).waitFor();
  assert.deepEqual(h.commands('connect_ble').map((c) => c.args), [{ id: NEAR }]);
});

test('a Bluetooth motor that does not answer is named in the failure as the list names it', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', bluetooth: true });
  const { page } = h;
  await addMotor(h, NEAR, 'VarnelMotor_Near#F80', -40);
  await h.bluez.control({ cmd: 'set', address: NEAR, silent: true });
  await page.getByRole('button', { name: 'Bluetooth で探す' }).click();
  await page.locator(`.bar select option[value="ble:${NEAR}"]`).waitFor({ state: 'attached' });
  await page.locator('.bar').getByRole('button', { name: '接続', exact: true }).click();

  const failure = page.locator('.toast-error');
  await failure.waitFor();
  const [attempt] = await h.waitForCommand('connect_ble');
  assert.ok(attempt.value.startsWith(`${NEAR}: `), `the back end names the address: ${attempt.value}`);
  const title = await failure.locator('strong').textContent();
  assert.equal(title, 'VarnelMotor_Near#F80: 応答がありません。VarnelMotor でないか、ビジー状態です。');
  assert.ok(!(await failure.textContent()).includes(NEAR));
  const log = await logEntries(page);
  assert.ok(log.includes(`error ${title}`), JSON.stringify(log));
});

test('a Python script saved while the motor is connected over Bluetooth names a serial port, not the address', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', bluetooth: true });
  const { page } = h;
  await addMotor(h, NEAR, 'VarnelMotor_Near#F80', -40);
  await page.getByRole('button', { name: 'Bluetooth で探す' }).click();
  await page.locator(`.bar select option[value="ble:${NEAR}"]`).waitFor({ state: 'attached' });
  await page.locator('.bar').getByRole('button', { name: '接続', exact: true }).click();
  await page.locator('.bar').getByRole('button', { name: '切断', exact: true }).waitFor();
  assert.equal(await page.locator('.device .badge').textContent(), 'Bluetooth');

  const tasks = await openTab(page, 'tasks');
  await tasks.getByRole('button', { name: 'お手本を入れてみる' }).click();
  await tasks.getByLabel('名前').fill('demo');
  await tasks.getByRole('button', { name: 'ファイル ▾' }).click();
  await tasks.getByRole('button', { name: 'Python で保存…' }).click();
  // The confirmation says what the script will name, before the file is chosen.
  const question = tasks.getByRole('alertdialog');
  // The usual first USB motor port of Linux stands in for the motor's own.
  assert.match(await question.textContent(), /Bluetooth で接続中ですが、.*PORT には仮に「\/dev\/ttyACM0」を書く/);
  const file = path.join(h.dir, 'demo.py');
  h.answers.saveFile = file;
  await question.getByRole('button', { name: '保存先を選ぶ…' }).click();
  await page.locator('.toast-info', { hasText: '「demo.py」に保存しました' }).waitFor();

  const [saved] = h.commands('taskset_export_python');
  assert.equal(saved.args.port, '/dev/ttyACM0');
  const port = readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line.startsWith('PORT = '));
  assert.equal(port.length, 1);
  assert.match(port[0], /^PORT = "\/dev\/ttyACM0"  # /);
  assert.ok(!port[0].includes(NEAR), port[0]);
  // The rest of the script is what the back end writes for these steps and that port.
  const expected = path.join(h.dir, 'expected.py');
  await h.backend.call('taskset_export_python', { ...saved.args, path: expected });
  assert.equal(readFileSync(file, 'utf8'), readFileSync(expected, 'utf8'));
  assert.deepEqual(h.errors(), []);
});
