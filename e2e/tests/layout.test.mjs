// How the page reads in Chromium at the window's default size and at 800×600, held to the same
// measures as the real window's layout test (lib/layout-checks.js): the frame in view, labels on
// one line, Japanese broken only where Japanese breaks, the maintenance cards filling the tab, one
// open task card fitting while only the card list scrolls, the charts' y axes labelled from the
// start and clear of their values at any magnitude. Pictures of every tab are kept in
// <build>/test-artifacts (chromium-*.png).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness } from '../harness.mjs';
import { makeTestMotor } from '../lib/motor-profile.mjs';
import { BUILD } from '../lib/processes.mjs';
import { connectFromHeader, openTab } from '../lib/user.mjs';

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

/** Every chart labels its y axis, and the label keeps clear of the tick values and of the edge. */
function assertLabelled(found, count, where) {
  assert.equal(found.length, count, `${where}: charts shown`);
  for (const [i, a] of found.entries()) {
    assert.ok(a.label, `${where}: chart ${i + 1} shows its y label ${JSON.stringify(a)}`);
    assert.ok(!a.cut, `${where}: chart ${i + 1}'s values are cut at its edge ${JSON.stringify(a)}`);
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

  // At 99,999 rpm the speed reads "100,000" and the position millions of degrees.
  await motor.control({ cmd: 'motion', frozen: false });
  const manual = await openTab(h.page, 'manual');
  await manual.locator('.field', { hasText: '速度 [rpm]' }).first().locator('input').fill('99999');
  await manual.getByRole('button', { name: '回転', exact: true }).click();
  await h.page.waitForFunction(() => {
    const values = document.querySelector('.values')?.textContent ?? '';
    return /速度99,?999/.test(values.replace(/\s/g, ''));
  });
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
    for (const sub of ['Bluetooth・モーター間無線', '速度・加減速', '通信の詳細']) {
      const tab = settings.locator('.set-subtabs').getByRole('tab', { name: sub, exact: true });
      await tab.click();
      await settings.locator('.set-subtabs [aria-selected="true"]', { hasText: sub }).waitFor();
      await frames(h.page);
      assert.deepEqual(await breaks('settings'), [], `${sub} at ${width}x${height}`);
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
