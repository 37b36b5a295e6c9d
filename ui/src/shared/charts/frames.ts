// One animation frame for everything of the page that draws measurements: the charts and the
// current values ask for the next frame when their data changed, and all that asked draw in that one
// frame, each once however often it asked. Nothing asks while nothing changes, so an idle page runs
// no frames at all, and a page fed twenty times a second draws twenty times, whatever the display's
// rate. Everything drawn in one frame is painted and shown together: in this engine each frame that
// changes what is shown costs both processes some milliseconds beyond its drawing, so a second frame
// for the same batch of samples (a chart drawn late, the values a frame after the charts) would cost
// about as much again as the first.

const waiting = new Set<() => void>();
let requested = 0;

function runFrame(): void {
  requested = 0;
  const due = [...waiting];
  waiting.clear();
  for (const draw of due) {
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
