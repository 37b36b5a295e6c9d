// The real page (<build>/ui/dist, the files compiled into the program) in Chromium under the window's policy.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startHarness } from '../harness.mjs';
import { waitUntil } from '../lib/waiting.mjs';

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

  // Everything the page asked for is among the files the program embeds, and was served. The tabs not
  // shown at start come in a chunk of their own after the first frame: checked once it has been asked
  // for and every request is answered.
  await waitUntil(
    () =>
      ['/assets/laterTabs.js', '/assets/laterTabs.css'].every((p) => h.server.requests.some((r) => r.path === p)) &&
      h.server.requests.every((r) => r.status !== null),
    { what: 'the later tabs\' chunk, and every request answered' },
  );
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
  // The frame (and its close guard) starts after the page's first picture, which stands before it
  // from the page's load on: only once the frame is there does the page take close requests.
  await h.page.locator('#tab-manual').waitFor();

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

test('a close request before the page\'s frame has started closes the window at once, and the exit sequence runs', async (t) => {
  const h = await startHarness(t, { page: 'app', motors: 1, open: false });
  const [motor] = h.motors;
  await h.backend.call('connect', { port: motor.path });
  await motor.waitForFrame('2E 00 00 08');
  const mark = motor.mark();
  // The frame's script is held back: the page shows its first picture and never gets further. The
  // bridge, which the entry loads with it to ask for the ports at once, is there: with no frame, and so
  // no close guard to ask, it closes the window at once.
  let frameAsked;
  const asked = new Promise((resolve) => (frameAsked = resolve));
  await h.context.route(
    (url) => url.pathname === '/assets/start.js',
    (route) => frameAsked(route),
  );
  await h.open();
  await asked;

  assert.equal(await h.requestClose(), true, 'the bridge takes the request');
  const closed = await h.closed;

  assert.equal(closed.exitCode, 0);
  assert.equal(h.commands('shell.close').length, 1, 'the window closed at once, nothing asked');
  const stop = await motor.waitForFrame('6D', { since: mark });
  const restore = await motor.waitForFrame('2E 00 00 09', { since: mark });
  assert.ok(stop.mono < restore.mono, 'the motor is stopped before its connection is given up');
});
