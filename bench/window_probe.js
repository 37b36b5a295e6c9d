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
// many samples have reached the page since, with the page's own time of the count (the soak's proof
// that the charts were fed all along, and their rate where they arrive).
// With P.charting it then measures the charting figures (bench/frame_meter.js, prepended to this
// script): with P.turnRpm the chosen motor turns; after P.warmUp seconds and P.calibrate seconds of
// counting what the manual tab's charts draw ("calibrated": per chart canvas its size, its drawings
// per second and the points of its longest line, which the reference page then draws alike), it
// follows meterSchedule at once, and last
// reports every key press as the page gets it ("key", with the page's time) from "keys-ready" on.
// With P.keys instead, it does only that last, at once, and names where the first chart is.
// With P.chartsHidden as well, the manual tab's charts are hidden instead, so that they draw nothing
// while the samples keep coming, and only meterSchedule follows.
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
  // What the manual tab's charts draw over `seconds`, per chart canvas, counted on the canvases' own
  // drawing calls: the display frames in which it drew, per drawing its longest path (moveTo and
  // lineTo calls between a beginPath and a stroke), which is its line, and the last such line itself
  // (its points, its width and colour), which the reference page draws again.
  const calibrate = (seconds) =>
    new Promise((resolve) => {
      const canvases = [...document.querySelectorAll('#page-manual .chart canvas')];
      const proto = CanvasRenderingContext2D.prototype;
      const saved = { beginPath: proto.beginPath, moveTo: proto.moveTo, lineTo: proto.lineTo, stroke: proto.stroke };
      const seen = new Map(canvases.map((c) => [c, { path: [], drawings: new Map(), line: null }]));
      let frame = 0;
      let counting = true;
      const tick = () => {
        frame++;
        if (counting) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      proto.beginPath = function () {
        const s = seen.get(this.canvas);
        if (s) s.path = [];
        return saved.beginPath.call(this);
      };
      for (const [name, move] of [['moveTo', 1], ['lineTo', 0]])
        proto[name] = function (x, y) {
          const s = seen.get(this.canvas);
          if (s) s.path.push(move, x, y);
          return saved[name].call(this, x, y);
        };
      proto.stroke = function (...args) {
        const s = seen.get(this.canvas);
        if (s) {
          const points = s.path.length / 3;
          if (points > (s.drawings.get(frame) || 0)) {
            s.drawings.set(frame, points);
            s.line = { path: s.path, lineWidth: this.lineWidth, strokeStyle: String(this.strokeStyle), lineJoin: this.lineJoin };
          }
        }
        return saved.stroke.apply(this, args);
      };
      setTimeout(() => {
        counting = false;
        Object.assign(proto, saved);
        resolve(canvases.map((c) => {
          const lines = [...seen.get(c).drawings.values()].sort((a, b) => a - b);
          const box = c.getBoundingClientRect();
          return { width: c.width, height: c.height, cssWidth: box.width, cssHeight: box.height,
                   drawingsPerSecond: lines.length / seconds, points: lines.length ? lines[lines.length >> 1] : 0,
                   line: seen.get(c).line };
        }));
      }, seconds * 1000);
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
    if (P.turnRpm) {
      const turned = await ask('motor', { actions: [{ type: 'enable' }, { type: 'runRpm', rpm: P.turnRpm }] });
      if (!('ok' in turned)) throw new Error('motor: ' + JSON.stringify(turned));
    }
    if (P.reportEvery) {
      let samples = 0;
      const deliver = window.__pelmoraEvent;
      window.__pelmoraEvent = (name, payload) => {
        if (name === 'zt://measure') samples += payload.samples.length;
        deliver(name, payload);
      };
      setInterval(() => post({ probe: 'delivered', samples, at: performance.timeOrigin + performance.now() }),
                  P.reportEvery);
    }
    post({ probe: 'streaming', charts: document.querySelectorAll('.chart canvas').length });
    if (P.charting && P.chartsHidden) {
      // A chart whose box is not shown draws nothing; the samples still reach the page and its buffer,
      // and the current values are still printed.
      const style = document.createElement('style');
      style.textContent = '#page-manual .chart { display: none !important; }';
      document.head.append(style);
      await meterSchedule(P, post);
    } else if (P.charting) {
      // The charts' lines are as long as they get once their ten seconds are full.
      await new Promise((r) => setTimeout(r, P.warmUp * 1000));
      post({ probe: 'calibrated', charts: await calibrate(P.calibrate) });
      await meterSchedule({ ...P, warmUp: 0 }, post);
      // The wall clock, as the benchmark's own that timed the press: the page's performance clock is
      // coarsened and starts from an origin of its own.
      window.addEventListener('keydown', (e) => post({ probe: 'key', key: e.key, at: Date.now() }), true);
      post({ probe: 'keys-ready' });
    } else if (P.keys) {
      // Only the keys, and where the first chart is (its centre in the view): the input figures.
      window.addEventListener('keydown', (e) => post({ probe: 'key', key: e.key, at: Date.now() }), true);
      const chart = document.querySelector('#page-manual .chart canvas').getBoundingClientRect();
      post({ probe: 'keys-ready', chart: [Math.round(chart.left + chart.width / 2), Math.round(chart.top + chart.height / 2)] });
    }
  } catch (e) {
    post({ probe: 'error', message: String((e && e.message) || e) });
  }
})();
