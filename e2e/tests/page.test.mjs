// The real page (<build>/ui/dist, the files compiled into the program) in Chromium under the window's policy.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startHarness } from '../harness.mjs';

test('the page loads under the window\'s policy without errors and renders its frame', async (t) => {
  const h = await startHarness(t, { page: 'app' });

  const logo = h.page.locator('#root header img[alt="Pelmora"]');
  await logo.waitFor({ state: 'visible' });
  // Loaded, not just present: a refused or missing image has no natural size.
  await h.page.waitForFunction(() => document.querySelector('#root header img')?.naturalWidth > 0);
  const sheets = await h.page.evaluate(() =>
    [...document.styleSheets].map((s) => ({ href: s.href && new URL(s.href).pathname, rules: s.cssRules.length })),
  );
  assert.ok(
    sheets.some((s) => s.href === '/assets/index.css' && s.rules > 0),
    `the page's style sheet is applied: ${JSON.stringify(sheets)}`,
  );

  // Everything the page asked for is among the files the program embeds, and was served.
  assert.deepEqual(
    h.server.requests.filter((r) => r.status !== 200),
    [],
    'every request of the page is answered from the embedded files',
  );
  assert.deepEqual(h.failedRequests, []);
  assert.deepEqual(h.violations.items, []);
  assert.deepEqual(h.errors(), []);
});

test('a close request closes the window through the page, and closing stops the motors', async (t) => {
  const h = await startHarness(t, { page: 'app', motors: 1 });
  const [motor] = h.motors;
  // The motor is connected past the page, as a program would connect it.
  await h.backend.call('connect', { port: motor.path });
  await motor.waitForFrame('2E 00 00 08'); // the last frame of connecting
  const mark = motor.mark();

  assert.equal(await h.requestClose(), true, 'the page takes the close request');
  const closed = await h.closed;

  assert.equal(h.commands('shell.close').length, 1, 'the page closed the window itself');
  assert.deepEqual(h.commands('shell.message'), [], 'nothing held the window, so nothing was asked');
  assert.equal(closed.exitCode, 0);
  // The back end's exit sequence reached the motor: stopped first, its interface restored last.
  const stop = await motor.waitForFrame('6D', { since: mark });
  const restore = await motor.waitForFrame('2E 00 00 09', { since: mark });
  assert.ok(stop.mono < restore.mono, 'the motor is stopped before its connection is given up');
  assert.deepEqual(h.errors(), []);
});
