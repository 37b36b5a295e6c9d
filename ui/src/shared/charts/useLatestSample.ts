// The newest measurement for the few places that print it. Measurements arrive twenty times a
// second or more; keeping them in the frame's state would re-render every tab at that rate, so the
// components that show a value read it from the shared sample window once per display frame, and
// only re-render when the window changed.

import { useEffect, useState } from 'react';
import type { Sample } from '../../api/types';
import type { SampleBuffer } from './samples';

export function useLatestSample(buffer: SampleBuffer): Sample | null {
  const [latest, setLatest] = useState<Sample | null>(() => buffer.last());
  useEffect(() => {
    let seen = -1;
    let frame = 0;
    const tick = (): void => {
      if (buffer.version !== seen) {
        seen = buffer.version;
        setLatest(buffer.last());
      }
      frame = requestAnimationFrame(tick);
    };
    tick();
    return () => cancelAnimationFrame(frame);
  }, [buffer]);
  return latest;
}
