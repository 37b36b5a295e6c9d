// What the live charts cost, measured in Chromium with the e2e harness and printed as diagnostics.
// A benchmark, run by `make bench` (e2e/run bench), never by `make test`: it measures for seconds, and
// nothing here is asserted about speed, since a loaded machine is slower and the figures are for reading.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchChromium, startHarness } from '../e2e/harness.mjs';
import { ms, report, stats } from './page_stats.mjs';

let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

const MEASURE_SECONDS = 5;


test('chart drawing per display frame with 4 motors at 100 samples/s each', async (t) => {
  const h = await startHarness(t, { browser, page: 'components' });
  const result = await h.page.evaluate(
    async ({ motors, rate, seconds }) => {
      const { LiveChart, SampleBuffer } = window.pelmoraComponents;
      const root = document.getElementById('root');
      const fields = [
        ['pos', '位置 [°]', 'var(--c1)'],
        ['vel', '速度 [rpm]', 'var(--c2)'],
        ['trq', 'トルク [N·m]', 'var(--c3)'],
      ];
      // Each motor's three charts at the size the manual tab gives them in the default window.
      const buffers = [];
      const charts = [];
      for (let m = 0; m < motors; m++) {
        const buffer = new SampleBuffer();
        buffers.push(buffer);
        for (const [field, label, color] of fields) {
          const box = document.createElement('div');
          box.className = 'chart';
          box.style.cssText = 'width: 815px; height: 140px; flex: none;';
          root.append(box);
          charts.push(new LiveChart(box, buffer, { field, label, color }));
        }
      }
      // Samples as the event pump delivers them: a batch per 50 ms per motor.
      const perBatch = rate / 20;
      const clock = buffers.map(() => 0);
      const feed = (m, count) => {
        const samples = [];
        for (let i = 0; i < count; i++) {
          const s = (clock[m] += 1 / rate);
          samples.push({ t: s, pos: 90 * Math.sin(s + m), vel: 20 * Math.cos(s + m), trq: 0.02 * Math.sin(3 * s) });
        }
        buffers[m].push(samples);
      };
      // A full ten-second window first, so every drawing carries as many points as it will later.
      for (let m = 0; m < motors; m++) for (let i = 0; i < 10 * 20; i++) feed(m, perBatch);

      const feeders = buffers.map((_, m) => setInterval(() => feed(m, perBatch), 50));
      const drawMs = [];
      const drewCharts = [];
      const frameGaps = [];
      let drawn = 0;
      let last = null;
      await new Promise((resolve) => {
        const end = performance.now() + seconds * 1000;
        const frame = (now) => {
          if (last !== null) frameGaps.push(now - last);
          last = now;
          const start = performance.now();
          let drew = 0;
          for (const chart of charts) if (chart.drawIfChanged()) drew++;
          drawMs.push(performance.now() - start);
          drewCharts.push(drew);
          drawn += drew;
          if (now < end) requestAnimationFrame(frame);
          else resolve();
        };
        requestAnimationFrame(frame);
      });
      feeders.forEach(clearInterval);
      charts.forEach((c) => c.destroy());
      return { drawMs, drewCharts, frameGaps, drawn, charts: charts.length, points: buffers[0].length };
    },
    { motors: 4, rate: 100, seconds: MEASURE_SECONDS },
  );

  assert.ok(result.drawn > 0, 'the charts drew');
  const draw = stats(result.drawMs);
  const drawing = stats(result.drawMs.filter((_, i) => result.drewCharts[i] > 0));
  const gap = stats(result.frameGaps);
  const total = result.drawMs.reduce((a, b) => a + b, 0);
  report(
    t,
    'charts_4_motors',
    `chart drawing, 4 motors × 3 charts at 100 samples/s, ${result.points} points per chart, ` +
      `${result.drawMs.length} display frames: every frame mean ${ms(draw.mean)}, p95 ${ms(draw.p95)}; ` +
      `frames that drew (${result.drewCharts.filter((n) => n > 0).length}, ` +
      `${(result.drawn / result.drewCharts.filter((n) => n > 0).length).toFixed(1)} charts each) mean ${ms(drawing.mean)}, ` +
      `median ${ms(drawing.p50)}, p95 ${ms(drawing.p95)}, max ${ms(drawing.max)}; ` +
      `one chart ${ms(total / result.drawn)}; frame interval mean ${ms(gap.mean)}, p95 ${ms(gap.p95)}`,
    // The reference: the display's own frame interval in the same page and run.
    { drawing, frameInterval: gap, charts: result.charts, points: result.points },
  );
});

// One chart whose ten-second window holds 36,000 points (3,600 samples/s), redrawn as batches arrive:
// the redraw must cost what the chart's width costs, not what the sample rate does. The reference, in
// the same page and run: the same chart with a window of 1,600 points (160 samples/s), about as many as
// the chart has pixel columns.
test('one chart of 36,000 points redrawn per display frame, beside one of 1,600', async (t) => {
  const h = await startHarness(t, { browser, page: 'components' });
  const run = (rate) =>
    h.page.evaluate(
      async ({ rate, seconds }) => {
        const { LiveChart, SampleBuffer } = window.pelmoraComponents;
        const box = document.createElement('div');
        box.className = 'chart';
        box.style.cssText = 'width: 815px; height: 140px; flex: none;';
        document.getElementById('root').append(box);
        const buffer = new SampleBuffer();
        const chart = new LiveChart(box, buffer, { field: 'pos', label: '位置 [°]', color: 'var(--c1)' });
        const perBatch = rate / 20;
        let clock = 0;
        const feed = () => {
          const samples = [];
          for (let i = 0; i < perBatch; i++) {
            const s = (clock += 1 / rate);
            samples.push({ t: s, pos: 90 * Math.sin(s) + Math.random(), vel: 0, trq: 0 });
          }
          buffer.push(samples);
        };
        for (let i = 0; i < 10 * 20; i++) feed();
        const feeder = setInterval(feed, 50);
        const drawMs = [];
        await new Promise((resolve) => {
          const end = performance.now() + seconds * 1000;
          const frame = (now) => {
            const start = performance.now();
            if (chart.drawIfChanged()) drawMs.push(performance.now() - start);
            if (now < end) requestAnimationFrame(frame);
            else resolve();
          };
          requestAnimationFrame(frame);
        });
        clearInterval(feeder);
        chart.destroy();
        box.remove();
        return { drawMs, points: buffer.length };
      },
      { rate, seconds: 2 * MEASURE_SECONDS },
    );
  const reference = await run(160);
  const result = await run(3600);
  assert.ok(result.drawMs.length > 0 && reference.drawMs.length > 0, 'the charts drew');
  const s = stats(result.drawMs);
  const r = stats(reference.drawMs);
  report(
    t,
    'chart_36000',
    `one chart of ${result.points} points, ${result.drawMs.length} redraws: mean ${ms(s.mean)}, median ${ms(s.p50)}, ` +
      `p95 ${ms(s.p95)}, max ${ms(s.max)}; the same chart of ${reference.points} points: mean ${ms(r.mean)}, ` +
      `median ${ms(r.p50)}, p95 ${ms(r.p95)}, max ${ms(r.max)}`,
    { points: result.points, redraws: result.drawMs.length, ...s, reference: { points: reference.points, ...r } },
  );
});

test('page CPU while one motor streams at 100 Hz with the manual tab\'s charts shown', async (t) => {
  const h = await startHarness(t, { browser, page: 'app', motors: [['--measure-ms', '10']] });
  const [motor] = h.motors;
  const { page } = h;
  await page.locator('.bar select').selectOption(motor.path);
  await page.locator('.bar').getByRole('button', { name: '接続', exact: true }).click();
  await page.locator('.status-strip .card').first().waitFor();
  await page.waitForFunction(() => !document.querySelector('.values').textContent.includes('—'));

  const cdp = await h.context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const samplesSoFar = () =>
    h.delivered.filter((e) => e.name === 'zt://measure').reduce((n, e) => n + e.payload.samples.length, 0);

  const before = await metrics();
  const samplesBefore = samplesSoFar();
  const wallStart = Date.now();
  // The measuring window: a span of wall time, not a wait for a condition.
  await new Promise((resolve) => setTimeout(resolve, MEASURE_SECONDS * 1000));
  const afterMetrics = await metrics();
  const wall = (Date.now() - wallStart) / 1000;
  const samples = samplesSoFar() - samplesBefore;

  const delta = (name) => afterMetrics[name] - before[name];
  const elapsed = delta('Timestamp') || wall;
  const share = (name) => (100 * delta(name)) / elapsed;
  const percent = (name) => `${share(name).toFixed(1)} %`;
  assert.ok(samples > 0, 'measurements kept arriving');
  report(
    t,
    'page_cpu',
    `page CPU with one motor at 100 Hz (${(samples / wall).toFixed(0)} samples/s reached the page), manual tab shown: ` +
      `${percent('TaskDuration')} of one core over ${elapsed.toFixed(1)} s ` +
      `(script ${percent('ScriptDuration')}, layout ${percent('LayoutDuration')}, style ${percent('RecalcStyleDuration')})`,
    { cpuPercent: share('TaskDuration'), samplesPerSecond: samples / wall, seconds: elapsed },
  );
  await cdp.detach();
});
