// What bench/live_path.py's charting figures measure inside a page, shared by Pelmora's page (run by
// bench/window_probe.js) and the reference page (bench/reference_charts.html), so both are measured
// alike. It defines two functions and nothing else:
//   meterFrames(seconds)    the page's own animation-frame work: every callback of requestAnimationFrame
//                           is timed and the callbacks of one display frame (one timestamp) summed;
//                           resolves with {work: [ms per frame that ran any], seconds}
//   meterSchedule(P, post)  the schedule both pages follow once drawing: P.warmUp seconds, then
//                           "cpu-start" and, P.cpuSeconds later, "cpu-end" (the benchmark reads the
//                           processes' CPU between the two: nothing is instrumented meanwhile), then the
//                           frame work over P.frameSeconds as "frames"
const meterFrames = (seconds) =>
  new Promise((resolve) => {
    const original = window.requestAnimationFrame;
    const frames = new Map();
    window.requestAnimationFrame = (callback) =>
      original.call(window, (stamp) => {
        const start = performance.now();
        try {
          callback(stamp);
        } finally {
          frames.set(stamp, (frames.get(stamp) || 0) + performance.now() - start);
        }
      });
    const began = performance.now();
    setTimeout(() => {
      window.requestAnimationFrame = original;
      resolve({ work: [...frames.values()], seconds: (performance.now() - began) / 1000 });
    }, seconds * 1000);
  });

const meterSchedule = async (P, post) => {
  const pause = (s) => new Promise((r) => setTimeout(r, s * 1000));
  const now = () => performance.timeOrigin + performance.now();
  await pause(P.warmUp);
  post({ probe: 'cpu-start', at: now() });
  await pause(P.cpuSeconds);
  post({ probe: 'cpu-end', at: now() });
  const frames = await meterFrames(P.frameSeconds);
  post({ probe: 'frames', ...frames });
};
