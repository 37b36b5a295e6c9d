// The maintenance tab on the real page against the test motor: its details, a reboot with the
// frames the motor receives, and a new LED colour that the motor takes into its name, which every
// place naming the motor then shows; and what the status strip shows while the motor restarts.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness } from '../harness.mjs';
import { makeTestMotor } from '../lib/motor-profile.mjs';
import { connectFromHeader, framesOf, indexOfFrame, logEntries, openTab, toast } from '../lib/user.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const READ_INTERFACE = '40 00 00 2E CB DE';
const REBOOT = 'F0 00 00 34 8C';
const MEASURE_ON = 'E6 00 00 78 DF';
const RED = '3A 00 00 FF 00 00 2D 28';
const SAVE = '41 00 00 AA 5C';

/** The test motor connected over USB, the maintenance tab shown with its details loaded. */
async function openMaintenance(t) {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  await makeTestMotor(motor);
  await connectFromHeader(h, motor);
  const page = await openTab(h.page, 'maintenance');
  await page.locator('.maint-details').waitFor();
  return { h, motor, page };
}

/** Where the page names the current motor: the header's box and list, and the version box. */
async function namesOfMotor(page) {
  const device = page.locator('.device');
  await page.locator('.help-btn').click();
  await page.getByRole('menuitem', { name: 'バージョン情報' }).click();
  const about = page.getByRole('dialog', { name: 'バージョン情報' });
  const version = await about.locator('dd').nth(1).textContent();
  await about.getByRole('button', { name: '閉じる' }).click();
  return {
    header: await device.locator('.device-name').textContent(),
    swatch: await device.locator('.swatch').evaluate((e) => getComputedStyle(e).backgroundColor),
    list: await page.locator('.bar select').evaluate((s) => s.options[s.selectedIndex].textContent),
    version,
  };
}

/** The details card as [term, text] pairs. */
const details = (page) =>
  page
    .locator('.maint-details dt')
    .evaluateAll((terms) => terms.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));

/** The frames since the mark are these, in this order (others may come between them). */
function inOrder(motor, since, expected) {
  const at = expected.map((rx) => indexOfFrame(motor, since, rx));
  const shown = JSON.stringify(motor.frames().slice(since).map((f) => f.rx));
  assert.ok(at.every((i) => i >= 0), `missing one of ${JSON.stringify(expected)} in ${shown}`);
  assert.ok(at.every((i, k) => k === 0 || i > at[k - 1]), `not in the order ${JSON.stringify(expected)}: ${shown}`);
}

test('本体の情報 lists the test motor, and a reboot asks, shows its busy text and reports the reboot', async (t) => {
  const { h, motor, page } = await openMaintenance(t);
  assert.deepEqual((await details(page)).slice(0, 5), [
    ['名前', 'VM-TEST#54C'],
    ['製品', 'ZT-7U'],
    ['モーター部', 'ZT-7U'],
    ['ファームウェア', '2.84B'],
    ['接続', 'USB'],
  ]);
  assert.equal(await page.getByLabel('LED の固有色').inputValue(), '#5544cc');
  assert.equal(await page.getByRole('button', { name: 'この色にする…' }).isDisabled(), true);

  await page.getByRole('button', { name: '再起動…' }).click();
  const question = page.getByRole('alertdialog');
  assert.equal(await question.locator('p').textContent(), 'モーターを再起動します。');
  const mark = motor.mark();
  await question.getByRole('button', { name: '再起動する' }).click();
  // The question closes at once, and the busy text stands while the motor reboots.
  await page.locator('.maint-busy', { hasText: '再起動中…' }).waitFor();
  assert.equal(await question.count(), 0);
  await toast(h.page, 'info', 'モーターを再起動しました');
  await motor.waitForFrame(MEASURE_ON, { since: mark });
  inOrder(motor, mark, [READ_INTERFACE, REBOOT, MEASURE_ON]);
  await page.locator('.maint-busy').waitFor({ state: 'detached' });
  // Over USB the details are read again.
  await h.waitForCommand('device_detail', { count: 2 });
  await page.locator('.maint-details').waitFor();
  assert.ok((await logEntries(h.page)).includes('info モーターを再起動しました'));
});

test('a new LED colour is saved with a reboot, and the motor takes it into its name', async (t) => {
  const { h, motor, page } = await openMaintenance(t);
  const input = page.getByLabel('LED の固有色');
  const choose = page.getByRole('button', { name: 'この色にする…' });
  assert.equal(await choose.isDisabled(), true);

  await input.fill('#ff0000');
  assert.equal(await page.locator('.maint-colour .muted').textContent(), '#FF0000');
  await choose.click();
  const question = page.getByRole('alertdialog');
  assert.match(await question.locator('p').textContent(), /^LED の色を #FF0000 に変えて、本体に保存して再起動します。/);
  const mark = motor.mark();
  await question.getByRole('button', { name: '変更して再起動' }).click();
  await page.locator('.maint-busy', { hasText: 'LED の色を変更中（保存して再起動）…' }).waitFor();

  const done = await toast(h.page, 'info', 'LED の固有色を変更しました');
  assert.equal(await done.locator('.toast-detail').textContent(), '設定を保存してモーターを再起動しました。');
  // The colour goes first, then the save and the reboot.
  inOrder(motor, mark, [RED, SAVE, REBOOT, MEASURE_ON]);
  assert.equal(framesOf(motor, mark, ['3A']).length, 1);
  assert.equal(motor.frames().slice(mark).filter((f) => !f.rx.startsWith('40'))[0].rx, RED);

  // The details are read again: the name carries the new colour, and nothing is left to change.
  await h.waitForCommand('device_detail', { count: 2 });
  await page.locator('.maint-details dd').filter({ hasText: /^VM-TEST#F00$/ }).waitFor();
  assert.deepEqual((await details(page))[0], ['名前', 'VM-TEST#F00']);
  assert.equal(await page.locator('.maint-colour .muted').textContent(), '#FF0000');
  assert.equal(await input.inputValue(), '#ff0000');
  assert.equal(await choose.isDisabled(), true);
  const [reloaded] = h.commands('device_detail').slice(-1);
  assert.equal(reloaded.value.color, '#FF0000');
  // The motor is back under its new name: the header, its list and the version box say so too.
  assert.deepEqual(await namesOfMotor(h.page), {
    header: 'VM-TEST#F00',
    swatch: 'rgb(255, 0, 0)',
    list: 'VM-TEST#F00',
    version: 'VM-TEST#F00（ファームウェア 2.84B）',
  });
});

test('while the motor restarts over USB the status strip shows no state the connection does not have', async (t) => {
  // A motor whose flash has Bluetooth on: over USB the connection switches it off, the restart
  // switches it on again until the connection's setting is written back. The motor answers slowly,
  // so the state is read while it restarts.
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  await makeTestMotor(motor);
  await motor.control({ cmd: 'register', reg: 0x2e, hex: '09' });
  await connectFromHeader(h, motor);
  const page = await openTab(h.page, 'maintenance');
  await page.locator('.maint-details').waitFor();
  const strip = page.locator('.status-strip');
  await strip.locator('.card').first().waitFor();
  assert.equal(await motor.register(0x2e), '08');
  // Every text the strip shows from now on, as the user would have seen it.
  await h.page.evaluate(() => {
    window.stripTexts = [];
    const note = () => {
      const text = document.querySelector('#page-maintenance .status-strip')?.textContent ?? '';
      if (window.stripTexts.at(-1) !== text) window.stripTexts.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await motor.control({ cmd: 'set', replyDelayMs: 300 });

  await page.getByRole('button', { name: '再起動…' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '再起動する' }).click();
  await toast(h.page, 'info', 'モーターを再起動しました');
  await page.locator('.maint-busy').waitFor({ state: 'detached' });
  // The state is read once more after the restart, and shows the connection as it is again.
  await h.page.waitForFunction(() => window.stripTexts.at(-1).includes('動作'));
  const seen = await h.page.evaluate(() => window.stripTexts);
  assert.ok(!seen.some((text) => text.includes('Bluetooth に送信中')), JSON.stringify(seen));
  assert.equal(await strip.getByText('Bluetooth に送信中').count(), 0);
  assert.equal(await motor.register(0x2e), '08');
});

test('the colour confirmation announces the colour the motor will store and the name it will carry', async (t) => {
  const { h, page } = await openMaintenance(t);
  const input = page.getByLabel('LED の固有色');
  const choose = page.getByRole('button', { name: 'この色にする…' });
  // The motor keeps a colour as three hexadecimal digits (#3C7), each byte to its nearest 0x11.
  await input.fill('#33d17a');
  assert.equal(await page.locator('.maint-colour .muted').textContent(), '#33CC77');
  await choose.click();
  const question = page.getByRole('alertdialog');
  assert.match(await question.locator('p').textContent(), /^LED の色を #33CC77 に変えて、本体に保存して再起動します。名前の末尾は「#3C7」になります/);
  await question.getByRole('button', { name: '変更して再起動' }).click();
  await toast(h.page, 'info', 'LED の固有色を変更しました');
  await page.locator('.maint-details dd').filter({ hasText: /^VM-TEST#3C7$/ }).waitFor();
  const [reloaded] = h.commands('device_detail').slice(-1);
  assert.equal(reloaded.value.color, '#33CC77');
  assert.equal(await page.locator('.maint-colour .muted').textContent(), '#33CC77');
  // A colour the motor would store as the one it has changes nothing.
  await input.fill('#35cf79');
  assert.equal(await choose.isDisabled(), true);
});
