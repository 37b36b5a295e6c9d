// The page's entry: a valid language for the libraries first, then the chart library's sheet,
// then the program's own, then the frame.

import './locale';
import 'uplot/dist/uPlot.min.css';
import './styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { requestClose } from './shared/closeGuard';
import { onCloseRequested } from './api/platform';

// Set up before the first render, so that a close request that arrives while the page starts is
// already guarded.
onCloseRequested(() => {
  void requestClose().catch((e: unknown) => console.error('shell.close', e));
});

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no element with id "root"');
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
