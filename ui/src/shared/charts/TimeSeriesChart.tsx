// A live line chart of one column of the shared sample window. It redraws on animation frames and
// only when the window's version moved, so any number of measurement events between two frames
// cost one drawing, and an idle chart costs nothing but the version check.

import { useEffect, useRef, type ReactElement } from 'react';
import { LiveChart } from './liveChart';
import type { SampleBuffer, SampleField } from './samples';

export interface TimeSeriesChartProps {
  buffer: SampleBuffer;
  field: SampleField;
  label: string;
  /** A colour, or "var(--name)" of a style-sheet variable. */
  color: string;
}

export function TimeSeriesChart({ buffer, field, label, color }: TimeSeriesChartProps): ReactElement {
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const chart = new LiveChart(element, buffer, { field, label, color });
    let frame = 0;
    const tick = (): void => {
      chart.drawIfChanged();
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    const sizes = new ResizeObserver((entries) => {
      const rect = entries.at(-1)?.contentRect;
      if (rect) chart.fit(rect.width, rect.height);
    });
    sizes.observe(element);
    return () => {
      cancelAnimationFrame(frame);
      sizes.disconnect();
      chart.destroy();
    };
  }, [buffer, field, label, color]);

  return <div className="chart" ref={box} />;
}
