// The trial run's chart: the current run, the previous run (dashed) and the target over the fixed
// span of a run, drawn with uPlot. Created with the panel and destroyed with it; redrawn whenever
// a run changes.

import { useEffect, useRef, type ReactElement } from 'react';
import uPlot from 'uplot';
import { axisColours, labelledAxis, resolveColor, valueAxis, valueScale } from '../../shared/charts/liveChart';
import { trialChartData, type TrialKind, type TrialRun } from './trialMeasures';

export const MIN_TRIAL_CHART_HEIGHT = 160;

/** Seconds from the command that the chart spans: the recording time of a run. */
export const CHART_SPAN_S: Record<TrialKind, number> = { position: 3.5, speed: 4 };

const Y_LABELS: Record<TrialKind, string> = { position: '動いた角度 [°]', speed: '速度 [rpm]' };

export interface TrialChartProps {
  kind: TrialKind;
  current: TrialRun | null;
  previous: TrialRun | null;
}

/** The chart's uPlot options for a box of this size. */
export function trialChartOptions(kind: TrialKind, width: number, height: number): uPlot.Options {
  const colours = axisColours('#ddd');
  const ticks = valueScale();
  return {
    width,
    height: Math.max(MIN_TRIAL_CHART_HEIGHT, height),
    legend: { show: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: false }, y: ticks.scale },
    axes: [labelledAxis('命令からの時間 [s]', colours), valueAxis(Y_LABELS[kind], colours, ticks)],
    series: [
      {},
      { label: '今回', stroke: resolveColor('var(--c1)', '#2563eb'), width: 2, spanGaps: true },
      { label: '前回', stroke: '#9aa3ad', width: 1.5, dash: [4, 4], spanGaps: true },
      { label: '目標', stroke: resolveColor('var(--c3)', '#ea580c'), width: 1, dash: [2, 3], spanGaps: true },
    ],
  };
}

export function TrialChart({ kind, current, previous }: TrialChartProps): ReactElement {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);

  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const chart = new uPlot(trialChartOptions(kind, element.clientWidth, element.clientHeight), [[], [], [], []], element);
    plot.current = chart;
    const sizes = new ResizeObserver((entries) => {
      const rect = entries.at(-1)?.contentRect;
      if (rect && rect.width > 0) {
        chart.setSize({ width: rect.width, height: Math.max(MIN_TRIAL_CHART_HEIGHT, rect.height) });
      }
    });
    sizes.observe(element);
    return () => {
      sizes.disconnect();
      plot.current = null;
      chart.destroy();
    };
  }, [kind]);

  useEffect(() => {
    const chart = plot.current;
    if (!chart) return;
    chart.batch(() => {
      chart.setData(trialChartData(current, previous));
      // The span stays fixed, so runs of different lengths compare at the same scale.
      chart.setScale('x', { min: 0, max: CHART_SPAN_S[kind] });
    });
  }, [kind, current, previous]);

  return <div className="chart trial-chart" ref={box} />;
}
