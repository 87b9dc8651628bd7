// The next minute of a generator, as a small uPlot chart: seconds from now along the bottom,
// the value as the registers would read it up the side.

import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';

function cssVar(name: string, fallback: string) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;
}

export function PreviewChart({ points, width, height, themeKey }: { points: [number, number][]; width: number; height: number; themeKey: string }) {
  const box = useRef<HTMLDivElement>(null);
  const chart = useRef<uPlot | null>(null);

  useEffect(() => {
    if (!box.current) return;
    const text = cssVar('--muted', '#5a6573');
    const grid = cssVar('--grid', '#e6e9ee');
    const axis = { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 }, font: '11px system-ui, sans-serif' };
    chart.current = new uPlot({
      width, height,
      legend: { show: false },
      cursor: { show: false },
      scales: { x: { time: false } },
      axes: [
        { ...axis, values: (_u, splits) => splits.map((s) => `${Math.round(s)} s`) },
        { ...axis, size: 56 },
      ],
      series: [{}, { stroke: cssVar('--accent', '#1f5fc4'), width: 1.5, points: { show: false } }],
    }, [[], []], box.current);
    return () => {
      chart.current?.destroy();
      chart.current = null;
    };
  }, [width, height, themeKey]);

  useEffect(() => {
    const t0 = points.length ? points[0][0] : 0;
    chart.current?.setData([points.map((p) => p[0] - t0), points.map((p) => p[1])]);
  }, [points, width, height, themeKey]);

  return <div class="preview-chart" ref={box} role="img" aria-label="The next minute of its values" />;
}
