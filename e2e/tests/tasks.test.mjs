// The task editor on the real page: a set built from the example is written into a slot of the
// simulated motor, read back and played; a played set moves the motor, and the graph shows it; CSV
// files are opened and saved through the shell's dialogs;
// the first-run guide opens the example; and the faults the tab must not have: an undo by key from
// another tab, edits made while a write runs that the write would mark as saved, a file just opened
// counted as saved nowhere, a toast over an open question, a question the keyboard does not reach.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness } from '../harness.mjs';
import { BUILD } from '../lib/processes.mjs';
import { connectFromHeader, framesOf, logEntries, openTab } from '../lib/user.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const STOP = '6D 00 00 32 FA';
const DISABLE = '50 00 00 E3 83';
const INFO_TEXT = 'VarnelMotor,1:ZT-7U,2:HW1,3:2.84B';
const CLOSE_REASON = 'タスク編集に、モーターにもファイルにも保存していない変更があります。';
const CSV_HEADER = 'No., モーター, タスク名, 引数1, 引数2, 引数3, 引数4, 引数5, 引数6, 引数7';
const BOM = Buffer.from([0xef, 0xbb, 0xbf]);
const EXAMPLE_SUMMARIES = ['お手本: 2 秒回して、止める', '10 rpm', '正転 ／ LED 点灯', '2 秒', '止めて無効にする（動作不許可）'];
/** What writing the example as "demo" into slot 3, which holds a set, sends, in order. */
const WRITE_FRAMES = [
  'A6 00 00 00 03 C7 E3',
  'A3 00 00 00 03 93 C5',
  DISABLE,
  `A5 00 00 64 65 6D 6F ${'00 '.repeat(11)}3D E3`,
  'A0 00 00 00 03 5F D8',
  '58 00 01 3F 86 0A 92 B2 C9',
  '6B 00 02 F9 0F',
  '60 00 02 5F 26',
  'E0 00 02 01 00 FF 00 6B D7',
  '92 00 03 00 00 07 D0 26 82',
  '6A 00 04 13 30',
  'A2 00 00 6F BA',
  'A6 00 00 00 03 C7 E3',
];
const WRITTEN = '3 番に書き込みました（4 タスク・42 バイト）';

/** The motor of the flows: its information text, USB only, and slot 3 holding a set named "old". */
async function prepareMotor(motor) {
  await motor.control({ cmd: 'register', reg: 0x47, hex: Buffer.from(INFO_TEXT, 'ascii').toString('hex') });
  await motor.control({ cmd: 'register', reg: 0x2e, hex: '08' });
  await motor.control({ cmd: 'taskset', slot: 3, name: 'old', frames: ['6D 00 01 BB EB'] });
}

/** The task editor with the motor connected and its slot list loaded. */
async function tasksWithMotor(h, motor) {
  await connectFromHeader(h, motor);
  const tasks = await openTab(h.page, 'tasks');
  await slotOption(tasks, 3).filter({ hasText: '3: old' }).waitFor({ state: 'attached' });
  return tasks;
}

const slotOption = (tasks, slot) => tasks.getByLabel('本体の番号').locator(`option[value="${slot}"]`);
const summaries = (tasks) => tasks.locator('.tc-card .tc-summary').allTextContents();
const dirtyMark = (tasks) => tasks.locator('.te-dirty');

/**
 * The user asks to close the window while the page would ask first: resolves with the question's
 * text, answered "戻る" so that the window stays.
 */
async function closeQuestion(h) {
  h.answers.message = '戻る';
  const asked = h.commands('shell.message').length;
  assert.equal(await h.requestClose(), true);
  const [question] = (await h.waitForCommand('shell.message', { count: asked + 1 })).slice(asked);
  assert.deepEqual(question.args.buttons, ['閉じる', '戻る']);
  return question.args.message;
}

/** The example as "demo" in slot 3, up to the write's confirmation. */
async function exampleReadyToWrite(tasks) {
  await tasks.getByRole('button', { name: 'お手本を入れてみる' }).click();
  await tasks.getByLabel('名前').fill('demo');
  await tasks.getByLabel('本体の番号').selectOption('3');
  await tasks.getByRole('button', { name: '2. モーターに書き込む' }).click();
  return tasks.getByRole('alertdialog');
}

test('the example is written into slot 3, read back and played twice, its cards following the run', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await prepareMotor(motor);
  const tasks = await tasksWithMotor(h, motor);

  // Write: the confirmation names the set that goes, the motor receives the whole write in order.
  const question = await exampleReadyToWrite(tasks);
  assert.equal(
    await question.locator('p').textContent(),
    '3 番「demo」に 4 個のタスクを書き込みます。 今入っている「old」は消えます。書き込み中はモーターが動作不許可になります。',
  );
  await dirtyMark(tasks).waitFor();
  let mark = motor.mark();
  await question.getByRole('button', { name: '書き込む', exact: true }).click();
  // The slot list is read again after the write: every frame before it belongs to the write.
  const list = await motor.waitForFrame('A7', { since: mark });
  const beforeList = motor.frames().slice(mark, motor.frames().indexOf(list));
  assert.deepEqual(
    beforeList.map((f) => f.rx).filter((rx) => !rx.startsWith('40 ')),
    WRITE_FRAMES,
  );
  await page.locator('.toast-info', { hasText: WRITTEN }).waitFor();
  await slotOption(tasks, 3).filter({ hasText: /^3: demo$/ }).waitFor({ state: 'attached' });
  assert.equal(await dirtyMark(tasks).count(), 0);
  assert.deepEqual(h.commands('taskset_write').map((c) => c.args.index), [3]);

  // Read back into an emptied list: no question, the four stored steps and the slot's name.
  while ((await tasks.locator('.tc-card').count()) > 0) {
    await tasks.locator('.tc-card').first().getByTitle('削除（Delete）。Ctrl+Z で元に戻せます').click();
  }
  await tasks.getByRole('button', { name: '本体から読み込む' }).click();
  await page.locator('.toast-info', { hasText: '3 番を読み込みました（4 タスク）' }).waitFor();
  assert.deepEqual(await summaries(tasks), ['10 rpm', '正転 ／ LED 点灯', '2 秒', '止めて無効にする（動作不許可）']);
  assert.equal(await tasks.getByLabel('名前').inputValue(), 'demo');
  assert.equal(await tasks.getByRole('alertdialog').count(), 0);

  // Play twice, watching which card is marked active at every change of the marks.
  await page.evaluate(() => {
    const seen = [];
    const snapshot = () =>
      [...document.querySelectorAll('#page-tasks [data-active="true"]')].map((e) => Number(e.dataset.step));
    new MutationObserver(() => seen.push(snapshot())).observe(document.getElementById('page-tasks'), {
      attributes: true,
      attributeFilter: ['data-active'],
      subtree: true,
    });
    window.__activeMarks = seen;
  });
  await tasks.getByLabel('回数').fill('2');
  const stepsBefore = h.delivered.items.length;
  mark = motor.mark();
  await tasks.getByRole('button', { name: '3. 再生' }).click();
  const play = await motor.waitForFrame('81', { since: mark });
  assert.equal(play.rx, '81 00 00 00 03 00 00 00 02 F4 B7');
  // The motor reports the end of both passes; the marks then go.
  await h.waitForDelivered('zt://step', { where: (e) => e.cmd === 129 && e.info > 0 });
  await page.waitForFunction(() => document.querySelectorAll('#page-tasks [data-active]').length === 0);
  const marks = await page.evaluate(() => window.__activeMarks);
  assert.ok(marks.every((m) => m.length <= 1), `one card at a time: ${JSON.stringify(marks)}`);
  const shown = marks.map((m) => m[0] ?? null).filter((s, i, all) => s !== null && s !== all[i - 1]);
  const reported = h.delivered.items
    .slice(stepsBefore)
    .filter((e) => e.name === 'zt://step' && e.payload.cmd !== 129 && e.payload.id > 0)
    .map((e) => e.payload.id);
  t.diagnostic(`cards marked active in turn: ${JSON.stringify(shown)}; steps reported: ${JSON.stringify(reported)}`);
  // The wait step holds the motor for 2 s in each pass: its card is seen marked.
  assert.ok(shown.includes(3), `the wait's card was marked: ${JSON.stringify(marks)}`);
  // Every mark follows a report of that step, in the order the motor reported them.
  let at = 0;
  for (const step of shown) {
    at = reported.indexOf(step, at);
    assert.ok(at >= 0, `marks ${JSON.stringify(shown)} follow the reports ${JSON.stringify(reported)}`);
  }

  const log = await logEntries(page);
  assert.ok(log.includes('op タスクセットを 3 番に書き込む（4 タスク）'), JSON.stringify(log));
  assert.ok(log.includes(`info ${WRITTEN}`), JSON.stringify(log));
  assert.ok(log.includes('op タスクセット 3 番「demo」を再生（2 回）'), JSON.stringify(log));
  assert.deepEqual(h.errors(), []);
});

test('0.05 typed key by key into 最大トルク is written to the motor as that f32', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await prepareMotor(motor);
  const tasks = await tasksWithMotor(h, motor);

  await tasks.getByRole('navigation', { name: 'タスクを追加' }).getByRole('button', { name: '最大トルク' }).click();
  const field = tasks.locator('.tc-card').getByRole('spinbutton');
  await field.click();
  await field.press('Control+A');
  await field.press('Backspace');
  // Real keystrokes: the field passes through "0", "0." and "0.0" on the way.
  await field.pressSequentially('0.05', { delay: 30 });
  assert.deepEqual(await summaries(tasks), ['0.05 N·m']);
  assert.equal(await field.inputValue(), '0.05');

  await tasks.getByLabel('本体の番号').selectOption('3');
  await tasks.getByRole('button', { name: '2. モーターに書き込む' }).click();
  const mark = motor.mark();
  await tasks.getByRole('alertdialog').getByRole('button', { name: '書き込む', exact: true }).click();
  await page.locator('.toast-info', { hasText: '3 番に書き込みました' }).waitFor();
  assert.deepEqual(h.commands('taskset_write').map((c) => c.args.steps), [[{ type: 'maxTorque', nm: 0.05 }]]);
  // 0.05 as an IEEE-754 single, big-endian: 3D 4C CC CD.
  assert.deepEqual(framesOf(motor, mark, ['0E']), ['0E 00 01 3D 4C CC CD 2E 97']);
});

test('a CSV file is opened with a line it cannot read, and saved as the file format wants it', async (t) => {
  const h = await startHarness(t, { browser, page: 'app' });
  const { page } = h;
  const inPath = path.join(h.dir, 'in.csv');
  const outPath = path.join(h.dir, 'out.csv');
  const lines = ['無線,1,2,,,', '1,0,スピード設定,10', 'x,0,加速度,5', '2,0,回転,TRUE'];
  writeFileSync(inPath, Buffer.concat([BOM, Buffer.from(`${CSV_HEADER}\r\n${lines.map((l) => `${l}\r\n`).join('')}`)]));
  h.answers.openFile = inPath;
  const tasks = await openTab(page, 'tasks');

  await tasks.getByRole('button', { name: 'ファイル ▾' }).click();
  await tasks.getByRole('button', { name: '開く…' }).click();
  await page.locator('.toast-info', { hasText: '「in」を開きました（2 タスク）' }).waitFor();
  const warning = page.locator('.toast-warn', { hasText: '1 行を読み込めませんでした' });
  await warning.waitFor();
  assert.match(await warning.getAttribute('class'), /\bsticky\b/);
  assert.equal(await warning.locator('.toast-detail').textContent(), '4 行目: x,0,加速度,5');
  assert.equal(await tasks.getByLabel('名前').inputValue(), 'in');
  assert.deepEqual(await summaries(tasks), ['10 rpm', '正転']);
  const [dialog] = h.commands('shell.open_file');
  assert.equal(dialog.args.filterName, 'Pelmora タスク（CSV）');
  assert.deepEqual(dialog.args.extensions, ['csv']);

  h.answers.saveFile = outPath;
  await tasks.getByRole('button', { name: 'ファイル ▾' }).click();
  await tasks.getByRole('button', { name: 'CSV で保存…' }).click();
  await page.locator('.toast-info', { hasText: '「out.csv」に保存しました' }).waitFor();
  const [offered] = h.commands('shell.save_file');
  assert.equal(offered.args.defaultName, 'in.csv');
  assert.equal(offered.args.filterName, 'Pelmora タスク（CSV）');
  assert.deepEqual(offered.args.extensions, ['csv']);
  const expected = ['無線,1,2', '1,0,スピード設定,10', '2,0,回転,True,False,1,255,255,255'];
  assert.deepEqual(
    readFileSync(outPath),
    Buffer.concat([BOM, Buffer.from(`${CSV_HEADER}\r\n${expected.map((l) => `${l}\r\n`).join('')}`)]),
  );
  // Saved to a file, not to the motor: the mark stays, the close guard lets the window go.
  assert.deepEqual(await dirtyMark(tasks).allTextContents(), ['● 未書き込みの変更があります']);
  const asked = h.commands('shell.message').length;
  assert.equal(await h.requestClose(), true);
  await h.closed;
  assert.equal(h.commands('shell.message').length, asked);
  assert.equal(h.commands('shell.close').length, 1);
});

test('a CSV file just opened is in its file: closing asks nothing, and the list is marked as not in the motor', async (t) => {
  const h = await startHarness(t, { browser, page: 'app' });
  const { page } = h;
  const inPath = path.join(h.dir, 'in.csv');
  writeFileSync(inPath, Buffer.concat([BOM, Buffer.from(`${CSV_HEADER}\r\n1,0,スピード設定,10\r\n2,0,回転,TRUE\r\n`)]));
  h.answers.openFile = inPath;
  const tasks = await openTab(page, 'tasks');
  await tasks.getByRole('button', { name: 'ファイル ▾' }).click();
  await tasks.getByRole('button', { name: '開く…' }).click();
  const opened = page.locator('.toast-info', { hasText: '「in」を開きました（2 タスク）' });
  await opened.waitFor();
  assert.equal(await opened.locator('.toast-detail').textContent(), 'モーターにはまだ書き込んでいません。');
  assert.deepEqual(await dirtyMark(tasks).allTextContents(), ['● 未書き込みの変更があります']);

  h.answers.message = '戻る';
  assert.equal(await h.requestClose(), true);
  const [answer] = await h.traffic.waitFor((e) => e.cmd === 'shell.close' || e.cmd === 'shell.message', {
    what: 'the window closed or a question asked',
  });
  assert.equal(answer.cmd, 'shell.close', `asked: ${JSON.stringify(answer.args)}`);
  await h.closed;
});

test('an error toast keeps clear of the open 自動実行 question: its buttons stay where a click reaches them', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await prepareMotor(motor);
  const tasks = await tasksWithMotor(h, motor);
  await tasks.getByLabel('本体の番号').selectOption('3');
  await tasks.getByRole('button', { name: 'PC なしで自動実行…' }).click();
  const question = tasks.getByRole('alertdialog');
  await question.waitFor();
  // The motor refuses two commands: two error toasts stand in the corner.
  await motor.control({ cmd: 'ack', id: 0, code: 0x76, status: 13, info: 0 });
  await motor.control({ cmd: 'ack', id: 0, code: 0x66, status: 13, info: 0 });
  await page.locator('.toast-error').nth(1).waitFor();

  for (const [width, height] of [[1100, 780], [800, 600]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const covered = await page.evaluate(() =>
      [...document.querySelectorAll('#page-tasks .te-confirm button, #page-tasks .te-confirm input')].flatMap((c) => {
        const r = c.getBoundingClientRect();
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return c === hit || c.contains(hit) || c.closest('label')?.contains(hit) ? [] : [`${c.textContent || c.value} under ${hit?.className}`];
      }),
    );
    assert.deepEqual(covered, [], `at ${width}x${height}`);
    assert.equal(await page.locator('.toast-error').count(), 2, 'the toasts still shown');
  }
  await question.getByRole('button', { name: '設定して再起動' }).click({ timeout: 5000 });
  const [set] = await h.waitForCommand('automation_set');
  assert.equal(set.args.automation.index, 3);
});

test('a question takes the keyboard focus when it opens and gives it back to its button when it closes', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await prepareMotor(motor);
  const tasks = await tasksWithMotor(h, motor);
  await tasks.getByRole('button', { name: 'お手本を入れてみる' }).click();
  const focused = () => page.evaluate(() => document.activeElement?.textContent.trim() ?? null);

  for (const opener of ['PC なしで自動実行…', '2. モーターに書き込む']) {
    const button = tasks.getByRole('button', { name: opener });
    await button.focus();
    await page.keyboard.press('Enter');
    const question = tasks.getByRole('alertdialog');
    await question.waitFor();
    assert.ok(await question.evaluate((q) => q.contains(document.activeElement)), `${opener}: the focus on ${await focused()}`);
    // The user leaves the question from the keyboard.
    for (let i = 0; i < 10 && (await focused()) !== 'やめる'; i++) await page.keyboard.press('Tab');
    assert.equal(await focused(), 'やめる');
    await page.keyboard.press('Enter');
    await question.waitFor({ state: 'detached' });
    assert.ok(await button.evaluate((b) => b === document.activeElement), `${opener}: the focus back on ${await focused()}`);
  }
});

test('the first-run guide opens the example in the task editor, where Esc disables the motor', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await prepareMotor(motor);
  const guide = page.getByRole('region', { name: 'チュートリアル' });
  await guide.getByText('1. つないでみよう').waitFor();
  await connectFromHeader(h, motor);
  await guide.getByText('2. 回してみよう').waitFor();
  await guide.getByRole('button', { name: '次へ' }).click();
  await guide.getByText('3. 手で回してみよう').waitFor();
  await guide.getByRole('button', { name: '次へ' }).click();
  await guide.getByText('4. 動きを組み立てよう').waitFor();

  await guide.getByRole('button', { name: 'お手本を開く' }).click();
  const tasks = page.locator('#page-tasks');
  await tasks.waitFor();
  assert.equal(await page.getByRole('tab', { name: 'タスク編集' }).getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('#page-manual').isHidden(), true);
  assert.deepEqual(await summaries(tasks), EXAMPLE_SUMMARIES);
  assert.equal(await guide.count(), 0);

  const mark = motor.mark();
  await page.keyboard.press('Escape');
  const halt = await motor.waitForFrame((f) => f.rx === STOP || f.rx === DISABLE, { since: mark });
  assert.equal(halt.rx, DISABLE, 'a disable, not a stop');
  // The state is read again after the stop: by then a stop frame would have come too.
  await h.traffic.waitFor((e) => e.cmd === 'read_state' && e.settled, {
    since: h.traffic.items.indexOf(h.commands('motor').at(-1)) + 1,
    what: 'the state read after the stop',
  });
  assert.deepEqual(framesOf(motor, mark, ['6D', '50']), [DISABLE]);
  assert.deepEqual(h.commands('motor').at(-1).args, { actions: [{ type: 'disable' }] });
  const log = await logEntries(page);
  assert.equal(log.filter((e) => e.startsWith('op ')).at(-1), 'op 停止（動作不許可にして、残りのタスクを取り消す）');
});

test('Ctrl+Z on another tab leaves the task list alone; on the task editor it undoes', async (t) => {
  const h = await startHarness(t, { browser, page: 'app' });
  const { page } = h;
  const tasks = await openTab(page, 'tasks');
  await tasks.getByRole('button', { name: 'お手本を入れてみる' }).click();
  await tasks.locator('.tc-card').nth(2).getByTitle('削除（Delete）。Ctrl+Z で元に戻せます').click();
  const edited = ['お手本: 2 秒回して、止める', '10 rpm', '2 秒', '止めて無効にする（動作不許可）'];
  assert.deepEqual(await summaries(tasks), edited);

  // The settings tab where the frame has one, else the manual tab: any tab but the task editor.
  const other = (await page.locator('#tab-settings').count()) > 0 ? 'settings' : 'manual';
  await page.locator(`#tab-${other}`).click();
  await page.locator(`#page-${other}`).waitFor();
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');

  await openTab(page, 'tasks');
  assert.deepEqual(await summaries(tasks), edited);
  // The same key on the task editor undoes the removal: the keys did reach the page.
  await page.keyboard.press('Control+z');
  await tasks.locator('.tc-card').nth(4).waitFor();
  assert.deepEqual(await summaries(tasks), EXAMPLE_SUMMARIES);
});

test('a card edited while a write runs keeps the unwritten mark and the close guard', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await prepareMotor(motor);
  const tasks = await tasksWithMotor(h, motor);

  // The motor will carry out the end of the recording but answer it only when the flow says so.
  await motor.control({ cmd: 'taskset', hold: { code: 0xa2, on: true } });
  const question = await exampleReadyToWrite(tasks);
  const speed = tasks.locator('.tc-card[data-step="1"]');
  await speed.locator('.tc-head').click();
  const rpm = speed.getByRole('spinbutton');
  await rpm.waitFor();
  const mark = motor.mark();
  await question.getByRole('button', { name: '書き込む', exact: true }).click();
  await motor.waitForFrame('A2', { since: mark });

  // The back end waits up to 2 s for the held answer: the edit is made well within that.
  await rpm.fill('20');
  await speed.locator('.tc-summary', { hasText: '20 rpm' }).waitFor();
  const [writing] = h.commands('taskset_write');
  assert.equal(writing.settled, false, 'the edit was made while the write ran');
  await motor.control({ cmd: 'taskset', hold: { code: 0xa2, on: false } });

  const [written] = await h.waitForCommand('taskset_write');
  assert.equal(written.key, 'ok', JSON.stringify(written.value));
  assert.equal(written.value, 42);
  assert.equal(written.args.steps.find((s) => s.type === 'speed').rpm, 10, 'the list as it was when written');
  await page.locator('.toast-info', { hasText: WRITTEN }).waitFor();
  await slotOption(tasks, 3).filter({ hasText: /^3: demo$/ }).waitFor({ state: 'attached' });
  assert.deepEqual(await dirtyMark(tasks).allTextContents(), ['● 未書き込みの変更があります']);
  assert.equal(await closeQuestion(h), `${CLOSE_REASON}\n\nこのまま閉じますか？`);
});

test('a card added at the end of a long list is scrolled into view whole, its open editor too', async (t) => {
  const h = await startHarness(t, { browser, page: 'app' });
  const { page } = h;
  const file = path.join(h.dir, 'long.csv');
  const steps = Array.from({ length: 200 }, (_, i) => ({ type: 'wait', ms: 100 + i }));
  await h.backend.call('taskset_export_csv', { path: file, steps, settingsRows: [] });
  h.answers.openFile = file;
  const tasks = await openTab(page, 'tasks');
  await tasks.getByRole('button', { name: 'ファイル ▾' }).click();
  await tasks.getByRole('button', { name: '開く…' }).click();
  // Only the cards in sight are drawn: the whole list is there once the toast counts it.
  await page.locator('.toast', { hasText: '「long」を開きました（200 タスク）' }).waitFor();
  await tasks.locator('.tc-card[data-step="1"]').waitFor();
  assert.equal(await tasks.locator('.tc-card[data-step="200"]').count(), 0, 'the end of the list is out of sight');

  await tasks.getByRole('navigation', { name: 'タスクを追加' }).getByRole('button', { name: '位置', exact: true }).click();
  const added = tasks.locator('.tc-card[data-step="201"]');
  await added.getByRole('spinbutton').waitFor({ state: 'attached' });
  await page.waitForFunction(() => {
    const area = document.querySelector('#page-tasks .tc-area').getBoundingClientRect();
    const card = document.querySelector('#page-tasks .tc-card[data-step="201"]').getBoundingClientRect();
    return card.height > 60 && card.top >= area.top && card.bottom <= area.bottom;
  });
});

test('in a long list only the cards in sight are drawn, and moving, dragging and adding still reach every card', async (t) => {
  const h = await startHarness(t, { browser, page: 'app' });
  const { page } = h;
  const file = path.join(h.dir, 'long.csv');
  const COUNT = 200;
  const steps = Array.from({ length: COUNT }, (_, i) => ({ type: 'wait', ms: 1000 + i }));
  await h.backend.call('taskset_export_csv', { path: file, steps, settingsRows: [] });
  h.answers.openFile = file;
  const tasks = await openTab(page, 'tasks');
  await tasks.getByRole('button', { name: 'ファイル ▾' }).click();
  await tasks.getByRole('button', { name: '開く…' }).click();
  await page.locator('.toast', { hasText: `「long」を開きました（${COUNT} タスク）` }).waitFor();
  const cards = tasks.locator('.tc-card');
  const card = (step) => tasks.locator(`.tc-card[data-step="${step}"]`);
  await card(1).waitFor();
  const drawn = await cards.count();
  assert.ok(drawn > 5 && drawn < 60, `cards drawn at the top of the list: ${drawn}`);
  const area = tasks.locator('.tc-area');
  /** The milliseconds of the steps in the list's order, from a CSV saved of it. */
  let saves = 0;
  const savedOrder = async () => {
    const out = path.join(h.dir, `out${++saves}.csv`);
    h.answers.saveFile = out;
    await tasks.getByRole('button', { name: 'ファイル ▾' }).click();
    await tasks.getByRole('button', { name: 'CSV で保存…' }).click();
    await page.locator('.toast-info', { hasText: `「out${saves}.csv」に保存しました` }).last().waitFor();
    const [saved] = h.commands('taskset_export_csv').slice(-1);
    return saved.args.steps.map((s) => s.ms);
  };
  const original = steps.map((s) => s.ms);

  // Scrolled to its end, the last card is drawn, and a move by keys keeps it drawn and focused.
  await area.evaluate((a) => a.scrollTo(0, a.scrollHeight));
  await card(COUNT).waitFor();
  await card(COUNT).focus();
  await page.keyboard.press('Alt+ArrowUp');
  await page.waitForFunction((n) => document.activeElement?.getAttribute('data-step') === String(n), COUNT - 1);
  const movedUp = [...original];
  movedUp.splice(COUNT - 2, 2, original[COUNT - 1], original[COUNT - 2]);
  assert.deepEqual(await savedOrder(), movedUp);

  // A card dragged up past the top of the area scrolls the area on the way, out of the part first
  // drawn, and lands where it is dropped.
  const grip = card(COUNT).locator('.tc-grip');
  const from = await grip.boundingBox();
  const box = await area.boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  for (let i = 0; i < 150; i++) await page.mouse.move(from.x + from.width / 2, box.y + 10 + (i % 2));
  await page.mouse.move(from.x + from.width / 2, box.y + box.height / 2);
  await tasks.locator('.tc-drop').waitFor();
  await page.mouse.up();
  await page.waitForFunction(() => !document.querySelector('#page-tasks .dragged, #page-tasks .tc-drop'));
  const dragged = await savedOrder();
  const landed = dragged.indexOf(original[COUNT - 2]);
  assert.ok(landed < COUNT - 40, `the dragged card landed at ${landed}`);
  assert.deepEqual(
    dragged.filter((ms) => ms !== original[COUNT - 2]),
    movedUp.filter((ms) => ms !== original[COUNT - 2]),
  );

  // The selected card stays the place where tiles add, however far the list was scrolled from it:
  // the new card is drawn and scrolled into view right after it.
  await area.evaluate((a) => a.scrollTo(0, 0));
  await card(3).focus();
  await area.evaluate((a) => a.scrollTo(0, a.scrollHeight));
  await card(COUNT).waitFor();
  await tasks.getByRole('navigation', { name: 'タスクを追加' }).getByRole('button', { name: '時間待機' }).click();
  await page.waitForFunction(() =>
    document.querySelector('#page-tasks .tc-card[data-step="4"]')?.classList.contains('selected'),
  );
  await page.waitForFunction(() => {
    const a = document.querySelector('#page-tasks .tc-area').getBoundingClientRect();
    const c = document.querySelector('#page-tasks .tc-card[data-step="4"]').getBoundingClientRect();
    return c.top >= a.top && c.bottom <= a.bottom;
  });
  const added = await savedOrder();
  assert.deepEqual(added, [...dragged.slice(0, 3), 5000, ...dragged.slice(3)]);
  assert.deepEqual(h.errors(), []);
});

/**
 * Installs window.__positionLineRows() in the page: how many pixel rows of the graph's position chart
 * hold its line (the colour of --c1). A position that holds still draws a flat line; one that
 * changes draws a slope across many rows.
 */
function installLineRows(page) {
  return page.evaluate(() => {
    window.__positionLineRows = () => {
      const canvas = document.querySelector('#page-tasks .te-graph .chart canvas');
      const { data, width, height } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let rows = 0;
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          const p = (y * width + x) * 4;
          if (Math.abs(data[p] - 0x25) < 16 && Math.abs(data[p + 1] - 0x63) < 16 && Math.abs(data[p + 2] - 0xeb) < 16) {
            rows++;
            break;
          }
        }
      }
      return rows;
    };
  });
}

test('a set played on the motor turns it, and the graph shows the position change', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await prepareMotor(motor);
  const tasks = await tasksWithMotor(h, motor);
  const question = await exampleReadyToWrite(tasks);
  await question.getByRole('button', { name: '書き込む', exact: true }).click();
  await page.locator('.toast-info', { hasText: WRITTEN }).waitFor();

  await tasks.getByRole('button', { name: 'グラフ' }).click();
  await page.locator('#page-tasks .te-graph .chart canvas').first().waitFor();
  await installLineRows(page);
  // The motor holds still: once samples are drawn, the position line is flat.
  await page.waitForFunction(() => window.__positionLineRows() > 0);
  const still = await page.evaluate(() => window.__positionLineRows());
  const before = h.delivered.items.length;

  await tasks.getByRole('button', { name: '3. 再生' }).click();
  // The set turns the motor at 10 rpm for 2 s: the position the page is sent climbs by 120°...
  await h.waitForDelivered('zt://measure', { where: (e) => e.samples.some((s) => s.pos >= 100) });
  const samples = h.delivered.items
    .slice(before)
    .filter((e) => e.name === 'zt://measure')
    .flatMap((e) => e.payload.samples);
  assert.ok(samples[0].pos < 20, `the motor started near its origin: ${samples[0].pos}`);
  // ...and the graph's position line becomes a slope across the chart.
  await page.waitForFunction((flat) => window.__positionLineRows() > flat + 20, still);
  t.diagnostic(`position line: ${still} rows before the play, ${await page.evaluate(() => window.__positionLineRows())} after`);
  // The motor reports the end of the set.
  await h.waitForDelivered('zt://step', { where: (e) => e.cmd === 129 && e.info > 0 });
  assert.deepEqual(h.errors(), []);
});

test('Esc closes the ファイル ▾ menu, as a click outside it does, and still stops the motor', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await prepareMotor(motor);
  const tasks = await tasksWithMotor(h, motor);
  const menu = tasks.getByRole('button', { name: 'ファイル ▾' });
  await menu.click();
  await tasks.getByRole('button', { name: '開く…' }).waitFor();
  assert.equal(await menu.getAttribute('aria-expanded'), 'true');

  const mark = motor.mark();
  await page.keyboard.press('Escape');
  await tasks.getByRole('button', { name: '開く…' }).waitFor({ state: 'detached' });
  assert.equal(await menu.getAttribute('aria-expanded'), 'false');
  await motor.waitForFrame(DISABLE, { since: mark });
});

test("a set written to one motor is shown as not written to the next motor, whose slot holds its own set", async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 2 });
  const [alpha, bravo] = h.motors;
  const { page } = h;
  for (const m of [alpha, bravo]) await prepareMotor(m);
  await bravo.control({ cmd: 'register', reg: 0x46, hex: Buffer.from('Bravo#00F', 'ascii').toString('hex') });
  await bravo.control({ cmd: 'taskset', slot: 0, name: 'B-set', frames: ['6D 00 01 BB EB'] });
  const tasks = await tasksWithMotor(h, alpha);

  // 「A-set」 into Alpha's slot 0.
  await tasks.getByRole('button', { name: 'お手本を入れてみる' }).click();
  await tasks.getByLabel('名前').fill('A-set');
  await tasks.getByLabel('本体の番号').selectOption('0');
  await tasks.getByRole('button', { name: '2. モーターに書き込む' }).click();
  await tasks.getByRole('alertdialog').getByRole('button', { name: '書き込む', exact: true }).click();
  await slotOption(tasks, 0).filter({ hasText: /^0: A-set$/ }).waitFor({ state: 'attached' });
  assert.equal(await dirtyMark(tasks).count(), 0);

  // Bravo, whose slot 0 holds 「B-set」: the list is not what its slot 0 holds.
  const disconnect = async () => {
    await page.locator('.bar').getByRole('button', { name: '切断', exact: true }).click();
    await page.locator('.device').getByText('未接続').waitFor();
  };
  await disconnect();
  await connectFromHeader(h, bravo);
  await slotOption(tasks, 0).filter({ hasText: /^0: B-set$/ }).waitFor({ state: 'attached' });
  // Not "changes": the user changed nothing; the list is just not in this motor.
  assert.deepEqual(await dirtyMark(tasks).allTextContents(), ['● このモーターにはまだ書き込んでいません']);
  assert.equal(await tasks.getByLabel('名前').inputValue(), 'A-set');
  // 3. 再生 plays what Bravo's slot 0 holds, which the list says it is not.
  const play = tasks.getByRole('button', { name: '3. 再生' });
  assert.equal(await play.getAttribute('title'), '本体の 0 番を再生します');
  const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
  mkdirSync(artifacts, { recursive: true });
  for (const [width, height] of [[1100, 780], [800, 600]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: path.join(artifacts, `chromium-tasks-written-to-another-motor-${width}x${height}.png`) });
  }

  // Back on Alpha, the list is what its slot 0 holds.
  await disconnect();
  await connectFromHeader(h, alpha);
  await slotOption(tasks, 0).filter({ hasText: /^0: A-set$/ }).waitFor({ state: 'attached' });
  assert.equal(await dirtyMark(tasks).count(), 0);
  assert.deepEqual(h.errors(), []);
});

test('a motion pressed while a task-set write hangs is not offered, and the motor never starts after the write fails', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: 1 });
  const [motor] = h.motors;
  const { page } = h;
  await prepareMotor(motor);
  const tasks = await tasksWithMotor(h, motor);

  // The motor carries out the end of the recording but never answers it: the write fails after its wait.
  await motor.control({ cmd: 'taskset', hold: { code: 0xa2, on: true } });
  const question = await exampleReadyToWrite(tasks);
  const mark = motor.mark();
  await question.getByRole('button', { name: '書き込む', exact: true }).click();
  await motor.waitForFrame('A2', { since: mark });

  // On the manual tab meanwhile: 回転 says why it waits, and pressing it sends nothing.
  const manual = await openTab(page, 'manual');
  const run = manual.getByRole('button', { name: '回転', exact: true });
  assert.equal(await run.isDisabled(), true);
  assert.match(await run.getAttribute('title'), /書き込み/);
  await run.click({ force: true });
  const [writing] = h.commands('taskset_write');
  assert.equal(writing.settled, false, 'pressed while the write ran');
  const artifacts = process.env.PELMORA_ARTIFACTS ?? path.join(BUILD, 'test-artifacts');
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'chromium-manual-during-write.png') });

  const [failed] = await h.waitForCommand('taskset_write');
  assert.equal(failed.key, 'err');
  await page.locator('.toast-error').first().waitFor();
  // Once the write is over 回転 is offered again; a stop given now is the next thing the motor hears.
  await run.and(page.locator(':enabled')).waitFor();
  await page.keyboard.press('Escape');
  await motor.waitForFrame(STOP, { since: mark });
  assert.deepEqual(framesOf(motor, mark, ['51', '62']), [], 'no enable, no run after the failed write');
  assert.deepEqual(h.commands('motor').map((c) => c.args.actions.map((a) => a.type)), [['stop']]);
});
