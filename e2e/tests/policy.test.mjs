// The window's content-security policy, as the page runs under it: a page script reaches nothing
// outside the page, and no text can become script. The harness sends the policy text of the
// window's source (app/shell/main.cpp), so this checks that text in a real engine.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { OtherOrigin, startHarness } from '../harness.mjs';

test('a page script cannot load anything from another origin, nor run script it made up', async (t) => {
  const h = await startHarness(t, { page: 'app' });
  const elsewhere = await OtherOrigin.start();
  t.after(() => elsewhere.close());

  // The other server answers when asked directly, and the page may fetch its own files: what fails
  // below fails because of the policy, not because nothing was there.
  assert.equal((await fetch(`${elsewhere.origin}/alive.json`)).status, 200);
  assert.equal(elsewhere.requests.length, 1);
  assert.equal(await h.page.evaluate(() => fetch('./index.html').then((r) => r.status)), 200);

  const result = await h.page.evaluate(async (other) => {
    const fetched = await fetch(`${other}/data.json`).then(
      (r) => `answered ${r.status}`,
      (e) => `refused: ${e.name}`,
    );
    const loaded = (element) =>
      new Promise((resolve) => {
        element.onload = () => resolve('loaded');
        element.onerror = () => resolve('refused');
      });
    const img = new Image();
    const imgResult = loaded(img);
    img.src = `${other}/pixel.png`;
    const script = document.createElement('script');
    const scriptResult = loaded(script);
    script.src = `${other}/code.js`;
    document.head.append(script);
    // Text that made its way into an inline script (a motor's name, say) must not run.
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.head.append(inline);
    return {
      fetched,
      image: await imgResult,
      script: await scriptResult,
      inlineRan: window.__inlineRan === true,
      externalRan: window.__loadedFromElsewhere === true,
    };
  }, elsewhere.origin);

  assert.deepEqual(result, {
    fetched: 'refused: TypeError',
    image: 'refused',
    script: 'refused',
    inlineRan: false,
    externalRan: false,
  });
  const violations = await h.violations.waitFor(() => true, { count: 4 });
  assert.deepEqual(
    violations.map((v) => v.directive).sort(),
    ['connect-src', 'img-src', 'script-src-elem', 'script-src-elem'],
  );
  assert.ok(violations.every((v) => v.disposition === 'enforce'));
  assert.deepEqual(
    violations.map((v) => v.blockedURI).sort(),
    [`${elsewhere.origin}/code.js`, `${elsewhere.origin}/data.json`, `${elsewhere.origin}/pixel.png`, 'inline'].sort(),
  );
  assert.equal(elsewhere.requests.length, 1, 'nothing from the page reached the other origin');
});
