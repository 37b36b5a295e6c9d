// The window's part of bench/live_path.py, run in pelmora-probe's page (PELMORA_PROBE_SCRIPT), whose
// back end lists the simulated motors as serial ports (PELMORA_PROBE_PORTS). It reports:
//   painted    the first painted frame with content, exactly as the minimal reference window reports
//              it (index.html's static picture of the header, painted before any script has run);
//   usable     the first frame a user can work with: the page's own frame is mounted, the motor list
//              holds the first simulated motor and has chosen it, and the connect button takes a
//              click. Each display frame is checked as it is drawn; the time is taken once that frame
//              is painted and the page's script thread has come to the next task, which is when a
//              click would be handled;
// then it connects the first motor with the header's connect button, as a user would, opens the
// others past the page, and reports "streaming" once the charts draw, so the benchmark can read the
// memory of a window whose charts stream. With P.reportEvery (ms) it then reports every so often how
// many samples have reached the page since (the soak's proof that the charts were fed all along).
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
  const button = (text) => [...document.querySelectorAll('.bar button')].find((b) => b.textContent.trim() === text);
  const usable = () => {
    const select = document.querySelector('.bar select');
    const connect = button('接続');
    return select && select.value === P.simPaths[0] && connect && !connect.disabled ? connect : null;
  };
  // After the frame whose animation callbacks run now: a message posted from them is handled once that
  // frame's style, layout and paint are done, behind every task queued before it.
  const afterThisFrame = () =>
    new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.timeOrigin + performance.now());
      channel.port2.postMessage(null);
    });
  try {
    // A frame already usable when this script starts would be timed late: say so rather than report it.
    const late = usable() !== null;
    const fcp = await new Promise((resolve) =>
      new PerformanceObserver((list, observer) => {
        const entry = list.getEntries().find((e) => e.name === 'first-contentful-paint');
        if (!entry) return;
        observer.disconnect();
        resolve(entry);
      }).observe({ type: 'paint', buffered: true }),
    );
    post({ probe: 'painted', at: performance.timeOrigin + fcp.startTime, origin: performance.timeOrigin });
    const at = await new Promise((resolve) => {
      const check = () => (usable() ? resolve(afterThisFrame()) : requestAnimationFrame(check));
      requestAnimationFrame(check);
    });
    post({ probe: 'usable', at, late });
    usable().click();
    await until(() => document.querySelector('.device .badge'), 'the motor in the header');
    for (const path of P.simPaths.slice(1)) {
      const opened = await ask('connect', { port: path, select: false });
      if (!opened.ok) throw new Error('connect: ' + JSON.stringify(opened));
    }
    await until(() => document.querySelectorAll('.chart canvas').length >= 3, 'the charts');
    if (P.reportEvery) {
      let samples = 0;
      const deliver = window.__pelmoraEvent;
      window.__pelmoraEvent = (name, payload) => {
        if (name === 'zt://measure') samples += payload.samples.length;
        deliver(name, payload);
      };
      setInterval(() => post({ probe: 'delivered', samples }), P.reportEvery);
    }
    post({ probe: 'streaming', charts: document.querySelectorAll('.chart canvas').length });
  } catch (e) {
    post({ probe: 'error', message: String((e && e.message) || e) });
  }
})();
