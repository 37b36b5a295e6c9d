// One animation frame for everything of the page that draws measurements: the charts and the
// current values ask for the next frame when their data changed, and all that asked share it, each
// drawing once however often it asked. Nothing asks while nothing changes, so an idle page runs no
// frames at all, and a page fed twenty times a second draws twenty times, whatever the display's rate.
//
// A frame's drawings stop once FRAME_BUDGET_MS of it have gone, and those still waiting run in the
// next frame, in the order they asked: three charts drawn one after another would hold the page's
// only thread for a long frame, and a key press or a click waits for the frame to end.

const FRAME_BUDGET_MS = 2;

const waiting = new Set<() => void>();
let requested = 0;

function runFrame(): void {
  requested = 0;
  const start = performance.now();
  for (const draw of waiting) {
    if (performance.now() - start >= FRAME_BUDGET_MS) {
      requested = requestAnimationFrame(runFrame);
      return;
    }
    waiting.delete(draw);
    try {
      draw();
    } catch (e) {
      // One broken drawing must not keep the others from theirs.
      console.error('drawing', e);
    }
  }
}

/** Runs `draw` in the next animation frame, once however often it is asked for before then. */
export function drawInNextFrame(draw: () => void): void {
  waiting.add(draw);
  if (requested === 0) requested = requestAnimationFrame(runFrame);
}

/** Takes back what `drawInNextFrame` was asked; the frame itself goes when nothing else waits for it. */
export function cancelDrawing(draw: () => void): void {
  waiting.delete(draw);
  if (waiting.size === 0 && requested !== 0) {
    cancelAnimationFrame(requested);
    requested = 0;
  }
}
