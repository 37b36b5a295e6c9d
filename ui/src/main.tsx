// The page's entry: a valid language for the libraries first, then the chart library's sheet and the
// program's own, then the frame. index.html brings a static picture of the frame (its header and tab
// bar) that the window paints at once; the frame itself, with React, the close guard and every tab,
// is a chunk of its own (app/start.tsx), loaded and drawn right after that picture was painted.

import './locale';
import 'uplot/dist/uPlot.min.css';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no element with id "root"');
const page: HTMLElement = root;

async function start(): Promise<void> {
  const { startFrame } = await import('./app/start');
  startFrame(page);
}

// With the static picture: in the task after the next frame's, once the picture is painted. Without
// one (a test page): at once, and this module has finished loading only when the frame is there.
if (page.childElementCount > 0) {
  requestAnimationFrame(() => setTimeout(() => void start().catch((e: unknown) => console.error('start', e)), 0));
} else {
  await start();
}
