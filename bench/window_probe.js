// The window's part of bench/live_path.py, run in pelmora-probe's page (PELMORA_PROBE_SCRIPT). It reports
// the first painted frame with content exactly as the minimal reference window does, and when the live
// frame is drawn; then it opens every simulated motor past the page, takes the first over in the header
// as a user would, and reports once its charts are drawing, so the benchmark can read the memory of a
// window whose charts stream.
(async () => {
  const post = (v) => window.webkit.messageHandlers.pelmoraProbe.postMessage(v);
  const ask = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.pelmora.postMessage({ cmd, args }));
  const P = __PARAMS__;
  const until = async (find, what) => {
    const end = Date.now() + 60000;
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  try {
    // The first painted frame with content, as the page records it (paint timing), in milliseconds since
    // the epoch; then the frame itself, drawn and painted.
    const fcp = await new Promise((resolve) =>
      new PerformanceObserver((list, observer) => {
        const entry = list.getEntries().find((e) => e.name === 'first-contentful-paint');
        if (!entry) return;
        observer.disconnect();
        resolve(entry);
      }).observe({ type: 'paint', buffered: true }),
    );
    post({ probe: 'painted', at: performance.timeOrigin + fcp.startTime });
    await until(() => document.querySelector('.bar select'), 'the frame');
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    post({ probe: 'frame', at: performance.timeOrigin + performance.now() });
    for (const path of P.simPaths) {
      const opened = await ask('connect', { port: path, select: false });
      if (!opened.ok) throw new Error('connect: ' + JSON.stringify(opened));
    }
    const entry = 'conn:' + P.simPaths[0];
    const select = await until(() => {
      const s = document.querySelector('.bar select');
      return s && [...s.options].some((o) => o.value === entry) && s;
    }, 'the open motor in the list');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, entry);
    select.dispatchEvent(new Event('change', { bubbles: true }));
    (await until(() => button('接続'), 'the connect button')).click();
    await until(() => document.querySelector('.device .badge'), 'the motor in the header');
    await until(() => document.querySelectorAll('.chart canvas').length >= 3, 'the charts');
    post({ probe: 'streaming', charts: document.querySelectorAll('.chart canvas').length });
  } catch (e) {
    post({ probe: 'error', message: String((e && e.message) || e) });
  }
})();
