// The newest measurement for the few places that print it, and whether there is one for those that
// only need to know. Measurements arrive twenty times a second or more; keeping them in the frame's
// state would re-render every tab at that rate, so the components that show a value take it from the
// shared sample window in the page's next animation frame after it changed, and re-render in that
// frame, with the charts (frames.ts). Each re-render costs memory that the garbage collector takes
// back only later, so only the small components that print the values use useLatestSample; the rest
// use useHasSamples, which re-renders only when the window turns empty or stops being so.

import { useEffect, useState } from 'react';
import { flushSync } from 'react-dom';
import type { Sample } from '../../api/types';
import { cancelDrawing, drawInNextFrame } from './frames';
import type { SampleBuffer } from './samples';

export function useLatestSample(buffer: SampleBuffer): Sample | null {
  const [latest, setLatest] = useState<Sample | null>(() => buffer.last());
  useEffect(() => {
    setLatest(buffer.last());
    // Rendered and committed within the charts' frame, so that the values are painted with them
    // rather than in a frame of their own.
    const show = (): void => flushSync(() => setLatest(buffer.last()));
    const unwatch = buffer.watch(() => drawInNextFrame(show));
    return () => {
      unwatch();
      cancelDrawing(show);
    };
  }, [buffer]);
  return latest;
}

/** Whether the sample window holds a sample; re-renders when that changes, not on every sample. */
export function useHasSamples(buffer: SampleBuffer): boolean {
  const [has, setHas] = useState(() => buffer.length > 0);
  useEffect(() => {
    const check = (): void => setHas(buffer.length > 0);
    check();
    let had = buffer.length > 0;
    return buffer.watch(() => {
      if (buffer.length > 0 !== had) {
        had = !had;
        check();
      }
    });
  }, [buffer]);
  return has;
}
