// The harness itself, where later flows lean on it: the window's shell services as the harness
// plays them, and the window's rule that events wait for the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startHarness } from '../harness.mjs';

test('the shell\'s own services answer through the same bridge, and the flow sees what was asked', async (t) => {
  const h = await startHarness(t, { page: 'bridge' });
  h.answers.openFile = '/tmp/motor-steps.csv';
  h.answers.saveFile = (args) => `/tmp/${args.defaultName.replace(/\.csv$/, '')}`;
  h.answers.message = 'いいえ';

  const got = await h.page.evaluate(async () => {
    const p = pelmoraTest.platform;
    return {
      version: await p.appVersion(),
      open: await p.openFileDialog({ title: '開く', filterName: 'CSV', extensions: ['csv'] }),
      save: await p.saveFileDialog({ title: '保存', filterName: 'CSV', extensions: ['csv'], defaultName: 'steps.csv' }),
      pressed: await p.messageBox({ title: 'Pelmora', message: '消しますか？', kind: 'warning', buttons: ['はい', 'いいえ'] }),
      unknown: await pelmoraTest.outcome(p.invoke('shell.no_such_service')),
    };
  });
  assert.deepEqual(got, {
    version: '2.0.0',
    open: '/tmp/motor-steps.csv',
    // A name chosen without an extension gets the filter's, as in the window.
    save: '/tmp/steps.csv',
    pressed: 'いいえ',
    unknown: { rejected: 'unknown command: shell.no_such_service' },
  });
  assert.deepEqual(h.commands('shell.save_file')[0].args, {
    title: '保存', filterName: 'CSV', extensions: ['csv'], defaultName: 'steps.csv',
  });
  assert.deepEqual(h.commands('shell.message')[0].args.buttons, ['はい', 'いいえ']);
});

test('events the back end sends before the page has loaded reach it once it has, in order', async (t) => {
  const h = await startHarness(t, { page: 'bridge', motors: 1, open: false });
  await h.backend.call('connect', { port: h.motors[0].path });
  const early = await h.backend.waitForEvents('zt://measure', { count: 3 });
  assert.equal(h.delivered.items.length, 0, 'nothing is handed to a page that is not there');

  await h.open();
  const handed = await h.delivered.waitFor((e) => e.name === 'zt://measure', { count: early.length });
  assert.deepEqual(handed.slice(0, early.length).map((e) => e.payload), early);
  assert.ok(handed.every((e) => e.outcome === null), 'the page\'s event function took them');
});
