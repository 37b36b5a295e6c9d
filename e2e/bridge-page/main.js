// The test entry for bridge flows: the page's own bridge and command wrappers, unchanged, on window,
// so a test can drive them with page.evaluate while the real frame is still minimal.
import * as platform from '../../ui/src/api/platform.ts';
import * as api from '../../ui/src/api/index.ts';

/**
 * How a promise settled, as data that crosses back to the test unchanged: the value, or the
 * rejection value itself (a back-end rejection must stay a text or a {message, code} record; an
 * Error here would mean something in between wrapped it).
 */
function outcome(promise) {
  return Promise.resolve(promise).then(
    (value) => ({ resolved: value }),
    (reason) =>
      reason instanceof Error
        ? { rejectedWithError: { name: reason.name, message: reason.message } }
        : { rejected: reason },
  );
}

/** Everything a subscription receives, in arrival order; stop() ends the subscription. */
function collect(subscribe) {
  const got = [];
  const stop = subscribe((value) => got.push(value));
  return { got, stop };
}

window.pelmoraTest = { platform, api, outcome, collect };
document.getElementById('ready').hidden = false;
