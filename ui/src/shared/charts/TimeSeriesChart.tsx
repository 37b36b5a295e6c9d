// A live line chart of one column of the shared sample window. It draws in the page's next animation
// frame after the window changed (frames.ts: all charts in one frame), so any number of measurement
// events between two frames cost one drawing, and a chart whose data does not change, or whose tab is
// hidden, costs nothing at all.

import { useEffect, useRef, type ReactElement } from 'react';
import { cancelDrawing, drawInNextFrame } from './frames';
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
    const draw = (): void => void chart.drawIfChanged();
    const changed = (): void => {
      if (!chart.parked) drawInNextFrame(draw);
    };
    changed();
    const unwatch = buffer.watch(changed);
    const sizes = new ResizeObserver((entries) => {
      const rect = entries.at(-1)?.contentRect;
      if (!rect) return;
      chart.fit(rect.width, rect.height);
      // Shown again: what arrived while hidden is drawn now.
      changed();
    });
    sizes.observe(element);
    return () => {
      unwatch();
      cancelDrawing(draw);
      sizes.disconnect();
      chart.destroy();
    };
  }, [buffer, field, label, color]);

  return <div className="chart" ref={box} />;
}
