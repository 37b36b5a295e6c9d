// How the page reads in Chromium at the window's default size and at 800×600, held to the same
// measures as the real window's layout test (lib/layout-checks.js): the frame in view, labels on
// one line, Japanese broken only where Japanese breaks, the maintenance cards filling the tab, one
// open task card fitting while only the card list scrolls, the charts' y axes labelled from the
// start and clear of their values at any magnitude, controls inside their boxes, the header's list
// cutting a long name with an ellipsis, toasts broken between phrases and clear of open questions.
// Pictures of every tab are kept in <build>/test-artifacts (chromium-*.png).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness } from '../harness.mjs';
import { updatePackage } from '../lib/firmware-package.mjs';
import { makeTestMotor } from '../lib/motor-profile.mjs';
import { BUILD } from '../lib/processes.mjs';
import { connectFromHeader, openTab, toast } from '../lib/user.mjs';

const CHECKS = readFileSync(new URL('../lib/layout-checks.js', import.meta.url), 'utf8');
const ARTIFACTS = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
const SIZES = [
  [1100, 780],
  [800, 600],
];
const TABS = ['manual', 'tasks', 'settings', 'maintenance'];

let browser;
before(async () => {
  browser = await launchChromium();
  mkdirSync(ARTIFACTS, { recursive: true });
});
after(() => browser?.close());

/** The measures put on the page (again after a load: they live in the document). */
const withChecks = (page) => page.evaluate(CHECKS);

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** Every scroll box of the tab page to its top or its bottom. */
const scrollTo = (page, id, end) =>
  page.evaluate(
    ([id, end]) => {
      const tab = document.getElementById(`page-${id}`);
      for (const el of pelmoraLayout.scrollers(tab)) el.scrollTop = end === 'top' ? 0 : el.scrollHeight;
    },
    [id, end],
  );

const measure = (page, id) => page.evaluate((id) => pelmoraLayout.measure(id, document.getElementById(`page-${id}`)), id);

/** What the window's layout test asserts of a report, for Chromium. */
function assertReadsRight(r, where) {
  assert.deepEqual(r.outside, [], `${where}: the frame in the window`);
  assert.deepEqual(r.windowScroll, [0, 0, 0], `${where}: the window itself never scrolls`);
  assert.deepEqual(r.wrapped, [], `${where}: labels on one line`);
  assert.deepEqual(r.lowCharts, [], `${where}: charts high enough for their titles`);
  assert.deepEqual(r.jaBreaks, [], `${where}: lines break where Japanese does not`);
  assert.deepEqual(r.beyondBox, [], `${where}: controls inside the boxes they are drawn in`);
  assert.deepEqual(r.cutLabels, [], `${where}: the header's list cuts a long label with an ellipsis`);
  assert.deepEqual(r.underToasts, [], `${where}: no toast over the controls of an open question`);
  assert.deepEqual(r.toolbarUnderToasts, [], `${where}: no toast over the status strip or the tab's toolbar`);
  assert.deepEqual(r.cutToasts, [], `${where}: every toast shows all it holds, inside the window`);
  assert.deepEqual(r.headerOverlaps, [], `${where}: the header's controls clear of one another`);
  if (r.nameCut) assert.ok(r.nameTitle, `${where}: the cut motor name shows whole on hover`);
  if (r.trialRows && r.trialRows.length > 1) assert.ok(!r.trialRows.includes(1), `${where}: a trial control alone on its row ${r.trialRows}`);
  if (r.emptyBeside) {
    assert.deepEqual(r.emptyBeside, [], `${where}: empty columns beside a card that runs off the page`);
    assert.equal(r.looks.length, 1, `${where}: the cards differ in look: ${r.looks.join(' | ')}`);
  }
  if (r.openCard !== undefined) {
    assert.equal(r.pageScrolls, false, `${where}: only the card list scrolls`);
    assert.ok(r.barWhole, `${where}: the first bar row whole under the status strip`);
    // The question stands over the graph: an open card still fits the list above it.
    if (!where.includes('top')) {
      assert.notEqual(r.openCard, null, `${where}: an open card`);
      assert.ok(r.openCard <= r.areaHeight, `${where}: the open card (${r.openCard} px) fits the card list (${r.areaHeight} px)`);
    }
  }
}

/** The tabs made as tall as they get, as the window's layout test makes them. */
async function prepare(h) {
  const tasks = await openTab(h.page, 'tasks');
  await tasks.getByRole('button', { name: 'お手本を入れてみる', exact: true }).click();
  await tasks.locator('.tc-card').nth(4).waitFor();
  const last = await tasks.locator('.tc-card[data-step]').evaluateAll((cards) => Math.max(...cards.map((c) => Number(c.dataset.step))));
  const tile = tasks.locator('.tc-tile', { hasText: /^位置$/ });
  for (let i = 0; i < 6; i++) await tile.click();
  await tasks.locator(`.tc-card[data-step="${last + 6}"]`).waitFor();
  await tasks.getByRole('button', { name: 'グラフ', exact: true }).click();
  await tasks.locator('.te-graph .chart').nth(2).waitFor();

  const settings = await openTab(h.page, 'settings');
  await settings.locator('.set-subtabs').getByRole('tab', { name: '位置決め', exact: true }).click();
  await settings.locator('.set-advanced').evaluate((d) => {
    d.open = true;
  });
  await settings.locator('.trial').waitFor();

  const maintenance = await openTab(h.page, 'maintenance');
  await maintenance.getByText('VM-TEST#54C').first().waitFor();
  await maintenance.locator('.maint-model').evaluate((d) => {
    d.open = true;
  });
}

test('every tab reads right at 1100×780 and at 800×600', async (t) => {
  const h = await startHarness(t, { browser, motors: 1 });
  const [motor] = h.motors;
  await makeTestMotor(motor);
  await connectFromHeader(h, motor);
  await prepare(h);
  await withChecks(h.page);
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    for (const id of TABS) {
      const page = await openTab(h.page, id);
      for (const end of ['top', 'bottom']) {
        await scrollTo(h.page, id, end);
        await frames(h.page);
        const where = `${id} at ${width}x${height} scrolled to its ${end}`;
        const report = await measure(h.page, id);
        await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-${id}-${width}x${height}-${end}.png`) });
        assertReadsRight(report, where);
      }
      if (id === 'tasks') {
        // With the automatic start's panel open, the cards still have their room.
        await page.getByRole('button', { name: 'PC なしで自動実行…', exact: true }).click();
        await page.locator('.te-confirm').waitFor();
        await frames(h.page);
        const report = await measure(h.page, id);
        await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-tasks-${width}x${height}-automation.png`) });
        assertReadsRight(report, `tasks at ${width}x${height} with the automatic start's panel`);
        await page.locator('.te-confirm').getByRole('button', { name: 'やめる', exact: true }).click();
        await page.locator('.te-confirm').waitFor({ state: 'detached' });
      }
    }
  }
});

/** The y axes of the shown charts of a tab, read from their pixels. */
const axes = (page, id) => page.evaluate((id) => pelmoraLayout.chartAxes(document.getElementById(`page-${id}`)), id);

/**
 * Every chart labels its y axis and at least three values on it, and the label keeps clear of the
 * tick values and of the edge.
 */
function assertLabelled(found, count, where) {
  assert.equal(found.length, count, `${where}: charts shown`);
  for (const [i, a] of found.entries()) {
    assert.ok(a.label, `${where}: chart ${i + 1} shows its y label ${JSON.stringify(a)}`);
    assert.ok(!a.cut, `${where}: chart ${i + 1}'s values are cut at its edge ${JSON.stringify(a)}`);
    assert.ok(a.ticks >= 3, `${where}: chart ${i + 1} labels ${a.ticks} values ${JSON.stringify(a)}`);
  }
}

test('the charts show their y labels before the first sample, and keep them clear of the values at 99,999 rpm', async (t) => {
  const h = await startHarness(t, { browser, motors: 1 });
  const [motor] = h.motors;
  await makeTestMotor(motor);
  await withChecks(h.page);
  await h.page.locator('.charts .chart canvas').nth(2).waitFor();
  await frames(h.page);
  assertLabelled(await axes(h.page, 'manual'), 3, 'the manual tab before connecting');

  const settings = await openTab(h.page, 'settings');
  await settings.locator('.set-subtabs').getByRole('tab', { name: '位置決め', exact: true }).click();
  await settings.locator('.trial-chart canvas').waitFor();
  await frames(h.page);
  assertLabelled(await axes(h.page, 'settings'), 1, 'the trial chart before its first run');
  await h.page.screenshot({ path: path.join(ARTIFACTS, 'chromium-charts-empty-trial.png') });

  // A motor that sends no measurements: the task editor's graph stays empty.
  await motor.control({ cmd: 'motion', frozen: true });
  await connectFromHeader(h, motor);
  const tasks = await openTab(h.page, 'tasks');
  await tasks.getByRole('button', { name: 'グラフ', exact: true }).click();
  await tasks.locator('.te-graph .chart canvas').nth(2).waitFor();
  await frames(h.page);
  assertLabelled(await axes(h.page, 'tasks'), 3, "the task editor's graph before the first sample");
  await h.page.screenshot({ path: path.join(ARTIFACTS, 'chromium-charts-empty-tasks.png') });

  // At rest at 90° after a move from the origin.
  await motor.control({ cmd: 'motion', frozen: false });
  const manual = await openTab(h.page, 'manual');
  await manual.getByRole('button', { name: '原点から', exact: true }).click();
  await h.page.waitForFunction(() => /位置90\.00/.test(document.querySelector('.values')?.textContent.replace(/\s/g, '') ?? ''));
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    await frames(h.page);
    assertLabelled(await axes(h.page, 'manual'), 3, `the manual tab at rest at 90°, ${width}x${height}`);
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-charts-90deg-${width}x${height}.png`) });
  }
  await h.page.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });

  // At 99,999 rpm the speed reads "100,000" and the position millions of degrees.
  await manual.locator('.field', { hasText: '速度 [rpm]' }).first().locator('input').fill('99999');
  await manual.getByRole('button', { name: '回転', exact: true }).click();
  await h.page.waitForFunction(() => {
    const values = document.querySelector('.values')?.textContent ?? '';
    return /速度99,?999/.test(values.replace(/\s/g, ''));
  });
  // The current values are grouped as the charts' ticks are.
  await h.page.waitForFunction(() => Math.abs(parseFloat(document.querySelector('.values .value').textContent.replace(/,/g, ''))) >= 1e6);
  const grouped = await h.page.evaluate(() => {
    const number = document.querySelector('.values .value').firstChild.textContent.trim();
    const value = parseFloat(number.replace(/,/g, ''));
    return { number, as: new Intl.NumberFormat(navigator.language, { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(value) };
  });
  assert.equal(grouped.number, grouped.as, 'the position grouped as the ticks');
  assert.match(grouped.number, /^-?\d{1,3}(,\d{3})+\.\d{2}$/);
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    await frames(h.page);
    const found = await axes(h.page, 'manual');
    assertLabelled(found, 3, `the manual tab at 99,999 rpm, ${width}x${height}`);
    for (const [i, a] of found.entries()) assert.ok(a.gap >= 2, `chart ${i + 1}: the y label runs into the values ${JSON.stringify(a)}`);
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-charts-99999rpm-${width}x${height}.png`) });
  }
  await h.page.keyboard.press('Escape');
});

test('the other sub-tabs of the settings and the confirmations read right at both sizes', async (t) => {
  const h = await startHarness(t, { browser, motors: 1 });
  const [motor] = h.motors;
  await makeTestMotor(motor);
  await connectFromHeader(h, motor);
  await withChecks(h.page);
  const breaks = (id) => h.page.evaluate((id) => pelmoraLayout.jaBreaks(document.getElementById(`page-${id}`)), id);
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    const settings = await openTab(h.page, 'settings');
    for (const [sub, file] of [
      ['Bluetooth・モーター間無線', 'radio'],
      ['速度・加減速', 'speed'],
      ['通信の詳細', 'interface'],
    ]) {
      const tab = settings.locator('.set-subtabs').getByRole('tab', { name: sub, exact: true });
      await tab.click();
      await settings.locator('.set-subtabs [aria-selected="true"]', { hasText: sub }).waitFor();
      await frames(h.page);
      assert.deepEqual(await breaks('settings'), [], `${sub} at ${width}x${height}`);
      const beyond = await h.page.evaluate(() => pelmoraLayout.beyondBox(document.getElementById('page-settings')));
      await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-settings-${file}-${width}x${height}.png`) });
      assert.deepEqual(beyond, [], `${sub} at ${width}x${height}: controls inside their boxes`);
    }
    const maintenance = await openTab(h.page, 'maintenance');
    for (const [open, confirm] of [
      ['全設定のリセット…', '全設定をリセットする'],
      ['工場出荷状態に戻す…', '工場出荷状態に戻す'],
      ['再起動…', '再起動する'],
    ]) {
      await maintenance.getByRole('button', { name: open, exact: true }).click();
      await maintenance.getByRole('button', { name: confirm, exact: true }).waitFor();
      await frames(h.page);
      assert.deepEqual(await breaks('maintenance'), [], `the confirmation of ${open} at ${width}x${height}`);
      await maintenance.locator('.te-confirm').getByRole('button', { name: 'やめる', exact: true }).click();
    }
    // The firmware update's confirmation, with a package chosen.
    const card = maintenance.locator('.fw-card');
    if ((await card.getByRole('button', { name: '更新を始める…' }).count()) === 0) {
      const file = path.join(h.dir, 'ZT7_update.zip');
      writeFileSync(file, updatePackage(20_000));
      h.answers.openFile = file;
      await card.getByRole('button', { name: '更新ファイルを選ぶ…' }).click();
    }
    await card.getByRole('button', { name: '更新を始める…' }).click();
    await card.locator('.te-confirm').waitFor();
    await frames(h.page);
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-firmware-confirm-${width}x${height}.png`) });
    assert.deepEqual(await breaks('maintenance'), [], `the firmware update's confirmation at ${width}x${height}`);
    await card.locator('.te-confirm').getByRole('button', { name: 'やめる', exact: true }).click();
    const tasks = await openTab(h.page, 'tasks');
    const example = tasks.getByRole('button', { name: 'お手本を入れてみる', exact: true });
    if ((await example.count()) > 0) await example.click();
    await tasks.locator('.tc-card').first().waitFor();
    await tasks.getByRole('button', { name: /モーターに書き込む/ }).click();
    await tasks.locator('.te-confirm').waitFor();
    await frames(h.page);
    assert.deepEqual(await breaks('tasks'), [], `the task editor's write confirmation at ${width}x${height}`);
    await tasks.locator('.te-confirm').getByRole('button', { name: 'やめる', exact: true }).click();
  }
});

test('the header cuts a long port name with an ellipsis and shows it whole on hover, at both sizes', async (t) => {
  const long = '/dev/serial/by-id/usb-Varnel_Motor_VM7_0123456789ABCDEF0123-if00';
  const h = await startHarness(t, { browser, ports: [long] });
  await withChecks(h.page);
  const select = h.page.locator('.bar select');
  await h.page.locator(`.bar select option[value="${long}"]`).waitFor({ state: 'attached' });
  await select.selectOption(long);
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    await frames(h.page);
    const cut = await h.page.evaluate(() => pelmoraLayout.cutLabels(document.querySelector('.bar')));
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-header-long-port-${width}x${height}.png`) });
    assert.deepEqual(cut, [], `${width}x${height}`);
    assert.equal(await select.getAttribute('title'), `${long} — VarnelMotor（USB）`);
  }
  // No motor is there: the failure names the port whole, inside its toast and the window.
  await h.page.locator('.bar').getByRole('button', { name: '接続', exact: true }).click();
  await toast(h.page, 'error', long);
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    await frames(h.page);
    const cutToasts = await h.page.evaluate(() => pelmoraLayout.cutToasts());
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-toast-long-port-${width}x${height}.png`) });
    assert.deepEqual(cutToasts, [], `the failure's toast at ${width}x${height}`);
  }
});

test('a long motor name leaves the header\'s controls clear of one another, at both sizes', async (t) => {
  const h = await startHarness(t, { browser, motors: 1 });
  const [motor] = h.motors;
  await makeTestMotor(motor);
  await motor.control({ cmd: 'register', reg: 0x46, hex: Buffer.from('VarnelMotor-Workshop-LeftAxis#54C').toString('hex') });
  await connectFromHeader(h, motor);
  await withChecks(h.page);
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    await frames(h.page);
    const report = await measure(h.page, 'manual');
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-header-long-name-${width}x${height}.png`) });
    assert.deepEqual(report.headerOverlaps, [], `${width}x${height}: the header's controls clear of one another`);
    assert.deepEqual(report.outside, [], `${width}x${height}: the frame in the window`);
    assert.ok(report.nameTitle, `${width}x${height}: the cut motor name shows whole on hover`);
  }
});

test('toasts break between phrases and keep clear of an open question, at both sizes', async (t) => {
  const h = await startHarness(t, { browser, motors: 2 });
  const [motor, silent] = h.motors;
  await makeTestMotor(motor);
  // The motor refuses moves as a move interrupted before it arrived; the other one never answers.
  await motor.control({ cmd: 'ackStatus', code: 0x66, status: 19 });
  await silent.control({ cmd: 'set', silent: true });
  await connectFromHeader(h, motor);
  await withChecks(h.page);
  const manual = await openTab(h.page, 'manual');
  await manual.getByRole('button', { name: '原点から', exact: true }).click();
  await toast(h.page, 'error', '着く前に中断されました');
  // More notices stand with it: the motor refuses two other commands.
  for (const code of [0x62, 0x58]) await motor.control({ cmd: 'ack', id: 0, code, status: 13, info: 0 });
  await h.page.locator('.toast-error').nth(2).waitFor();
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    await openTab(h.page, 'manual');
    await frames(h.page);
    const where = `a refused move at ${width}x${height}`;
    const report = await measure(h.page, 'manual');
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-toast-refused-move-${width}x${height}.png`) });
    assert.deepEqual(report.jaBreaks, [], `${where}: lines break where Japanese does not`);
    assert.deepEqual(report.cutToasts, [], `${where}: every toast shows all it holds`);
    assert.deepEqual(report.toolbarUnderToasts, [], `${where}: no toast over the status strip`);

    const tasks = await openTab(h.page, 'tasks');
    await tasks.getByRole('button', { name: 'PC なしで自動実行…', exact: true }).click();
    await tasks.locator('.te-confirm').waitFor();
    await frames(h.page);
    const asked = await measure(h.page, 'tasks');
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-toast-question-${width}x${height}.png`) });
    assert.deepEqual(asked.underToasts, [], `${where}: no toast over the question's controls`);
    assert.deepEqual(asked.toolbarUnderToasts, [], `${where}: no toast over the task toolbar or 名前`);
    assert.deepEqual(asked.cutToasts, [], `${where}: the toasts above the question show all they hold`);
    assert.deepEqual(asked.jaBreaks, [], `${where} over the question: lines break where Japanese does not`);
    await tasks.locator('.te-confirm').getByRole('button', { name: 'やめる', exact: true }).click();
  }

  await openTab(h.page, 'manual');
  await h.page.locator('.bar').getByRole('button', { name: '切断', exact: true }).click();
  await h.page.locator('.bar select').selectOption(silent.path);
  await h.page.locator('.bar').getByRole('button', { name: '接続', exact: true }).click();
  await toast(h.page, 'error', 'VarnelMotor でないか');
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    await frames(h.page);
    const report = await measure(h.page, 'manual');
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-toast-failed-connect-${width}x${height}.png`) });
    assert.deepEqual(report.jaBreaks, [], `a failed connect at ${width}x${height}: lines break where Japanese does not`);
  }
});

test("a Bluetooth motor's box in the header keeps its text clear of the help button, at both sizes", async (t) => {
  const h = await startHarness(t, { browser, bluetooth: true });
  await h.bluez.control({
    cmd: 'device',
    address: 'C1:00:00:00:00:01',
    name: 'VarnelMotor#54C',
    uuids: ['f140ea35-8936-4d35-a0ed-dfcd795baa8c'],
    rssi: -40,
  });
  const bar = h.page.locator('.bar');
  await h.page.getByRole('button', { name: 'Bluetooth で探す' }).click();
  await h.page.locator('.bar select option[value="ble:C1:00:00:00:00:01"]').waitFor({ state: 'attached' });
  await bar.getByRole('button', { name: '接続', exact: true }).click();
  await bar.getByRole('button', { name: '切断', exact: true }).waitFor();
  assert.equal(await h.page.locator('.device .badge').textContent(), 'Bluetooth');
  await withChecks(h.page);
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    await frames(h.page);
    const report = await measure(h.page, 'manual');
    await h.page.screenshot({ path: path.join(ARTIFACTS, `chromium-header-bluetooth-${width}x${height}.png`) });
    assert.deepEqual(report.headerOverlaps, [], `${width}x${height}: the header's texts and controls clear of one another`);
    assert.deepEqual(report.outside, [], `${width}x${height}: the frame in the window`);
  }
});

test('a toast stack too tall for its room scrolls with the wheel over a toast', async (t) => {
  const h = await startHarness(t, { browser, motors: 1 });
  const [motor] = h.motors;
  await connectFromHeader(h, motor);
  await h.page.setViewportSize({ width: 800, height: 600 });
  await openTab(h.page, 'tasks');
  // Four refusals of the motor, each a sticky error with its hint.
  for (const code of [0x62, 0x58, 0x66, 0x68]) await motor.control({ cmd: 'ack', id: 0, code, status: 13, info: 0 });
  await h.page.locator('.toast-error').nth(3).waitFor();
  await frames(h.page);
  const stack = h.page.locator('.toasts');
  const scroll = () => stack.evaluate((s) => ({ top: s.scrollTop, height: s.scrollHeight, shown: s.clientHeight }));
  const start = await scroll();
  assert.ok(start.height > start.shown + 20, `the stack scrolls: ${JSON.stringify(start)}`);
  assert.ok(start.top > 0, 'the newest toast, at the end, is shown');
  await h.page.screenshot({ path: path.join(ARTIFACTS, 'chromium-toasts-scrolling-800x600.png') });

  // The wheel over the second toast moves the stack towards the oldest.
  const box = await h.page.locator('.toast').nth(1).boundingBox();
  const second = await h.page.locator('.toast').nth(1).evaluate((el) => el.getBoundingClientRect().top);
  await h.page.mouse.move(box.x + box.width / 2, Math.max(box.y + 10, (await stack.boundingBox()).y + 10));
  await h.page.mouse.wheel(0, -400);
  await h.page.waitForFunction(() => document.querySelector('.toasts').scrollTop === 0);
  assert.ok((await h.page.locator('.toast').nth(1).evaluate((el) => el.getBoundingClientRect().top)) > second);

  // Headless Chromium draws no scroll bars: the window's test (tests/window/test_stops_and_toasts.py)
  // drags the stack's bar.
});
