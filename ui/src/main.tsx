// The page's entry: a valid language for the libraries first, then the chart library's sheet and the
// program's own, then the frame. index.html brings a static picture of the frame (its header and tab
// bar) that the window paints at once; the frame itself, with React, the close guard and every tab,
// is a chunk of its own (app/start.tsx), loaded while that picture is painted and drawn right after it.
// The serial ports are asked for first of all, so that the frame's motor list is filled when it is drawn.

import './locale';
import 'uplot/dist/uPlot.min.css';
import './styles.css';
import { holdEventsUntilListened } from './api/platform';
import { askPortsEarly } from './app/earlyPorts';

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no element with id "root"');
const page: HTMLElement = root;

// Events wait for the frame: it hands them on once it listens and knows its motor.
holdEventsUntilListened();
// The motor list's first answer is on its way while the frame's code loads.
askPortsEarly();

// The frame's code is fetched from the start, while the window paints the static picture; the frame
// is drawn once the picture is painted (in the task after the next frame's). Without a picture (a test
// page) it is drawn at once, and this module has finished loading only when the frame is there.
const frameCode = import('./app/start');
// Its failure is reported where the frame is started.
frameCode.catch(() => undefined);

async function start(): Promise<void> {
  const { startFrame } = await frameCode;
  startFrame(page);
}

if (page.childElementCount > 0) {
  requestAnimationFrame(() => setTimeout(() => void start().catch((e: unknown) => console.error('start', e)), 0));
} else {
  await start();
}
