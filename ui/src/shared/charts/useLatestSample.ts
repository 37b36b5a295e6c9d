// The newest measurement for the few places that print it, and whether there is one for those that
// only need to know. Measurements arrive twenty times a second or more; keeping them in the frame's
// state would re-render every tab at that rate, so the components that show a value take it from the
// shared sample window in one of the charts' animation frames (frames.ts) and re-render in that frame.
// Only the small components that print the values use useLatestSample; the rest use useHasSamples,
// which re-renders only when the window turns empty or stops being so.
//
// The printed values change five times a second, not at every batch: a person reads no more, and a
// value changed in the same frame as the charts makes the engine repaint everything between the side
// panel and the charts, which cost the window about a fifth of its charting work.

import { useEffect, useState } from 'react';
import { flushSync } from 'react-dom';
import type { Sample } from '../../api/types';
import { cancelDrawing, drawInNextFrame } from './frames';
import type { SampleBuffer } from './samples';

/** How often the printed values change at most, in milliseconds. */
const VALUE_INTERVAL_MS = 200;

export function useLatestSample(buffer: SampleBuffer): Sample | null {
  const [latest, setLatest] = useState<Sample | null>(() => buffer.last());
  useEffect(() => {
    setLatest(buffer.last());
    let shownAt = -Infinity;
    let trailing: ReturnType<typeof setTimeout> | undefined;
    // Rendered and committed within the charts' frame, so that the values are painted with them
    // rather than in a frame of their own.
    const show = (): void => {
      const latest = buffer.last();
      // Clearing the values (a connect) and the first values after it are shown at once.
      shownAt = latest === null ? -Infinity : performance.now();
      flushSync(() => setLatest(latest));
    };
    // A change within the interval waits for the next batch after it; the last one before the
    // samples stop is shown when the interval has passed.
    const changed = (): void => {
      clearTimeout(trailing);
      if (buffer.length === 0 || performance.now() - shownAt >= VALUE_INTERVAL_MS) drawInNextFrame(show);
      else trailing = setTimeout(() => drawInNextFrame(show), VALUE_INTERVAL_MS);
    };
    const unwatch = buffer.watch(changed);
    return () => {
      unwatch();
      clearTimeout(trailing);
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
