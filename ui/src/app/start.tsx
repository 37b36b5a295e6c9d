// The live frame: React, the close guard and the whole page. main.tsx loads this module as a chunk of
// its own after the static picture of index.html was painted, so the window's first picture waits for
// none of it.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { onCloseRequested } from '../api/platform';
import { requestClose } from '../shared/closeGuard';
import { App } from './App';

/** Guards the window's close requests, then renders the frame into the page's root, replacing whatever
 * picture was there. The guard comes first, so no request that arrives while the frame starts escapes. */
export function startFrame(root: HTMLElement): void {
  onCloseRequested(() => {
    void requestClose().catch((e: unknown) => console.error('shell.close', e));
  });
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
