// The newest measurement for the few places that print it, and whether there is one for those that
// only need to know. Measurements arrive twenty times a second or more; keeping them in the frame's
// state would re-render every tab at that rate, so the components that show a value read it from
// the shared sample window once per display frame, and only re-render when the window changed. Each
// re-render costs memory that the garbage collector takes back only later, so only the small
// components that print the values use useLatestSample; the rest use useHasSamples.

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

/** Whether the sample window holds a sample; re-renders when that changes, not on every sample. */
export function useHasSamples(buffer: SampleBuffer): boolean {
  const [has, setHas] = useState(() => buffer.length > 0);
  useEffect(() => {
    let frame = 0;
    const tick = (): void => {
      setHas(buffer.length > 0);
      frame = requestAnimationFrame(tick);
    };
    tick();
    return () => cancelAnimationFrame(frame);
  }, [buffer]);
  return has;
}
