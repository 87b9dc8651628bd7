// A live chart of several series on one time axis (uPlot). Samples arrive per block at their
// own times; for drawing they are put on a common grid of at most GRID_POINTS slots over the
// window, the newest sample of a series in a slot winning, so that series from blocks with
// different rates share one x array and an hour at 10 Hz still draws quickly.

import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import type { Samples } from '../state/trend';

export interface TrendLine {
  key: string;
  label: string;
  colour: string;
  samples: Samples | undefined;
}

const GRID_POINTS = 1500;

export function gridData(lines: TrendLine[], end: number, windowS: number): uPlot.AlignedData {
  const start = end - windowS;
  const slot = windowS / GRID_POINTS;
  const xs: number[] = [];
  const ys: (number | null)[][] = lines.map(() => []);
  const slotIndex = new Map<number, number>();
  const ordered: number[] = [];
  // Collect the slots any series touches, then fill each series' value per slot.
  for (const line of lines) {
    const s = line.samples;
    if (!s) continue;
    for (let i = lowerBound(s.t, start); i < s.t.length; i++) {
      const k = Math.floor((s.t[i] - start) / slot);
      if (!slotIndex.has(k)) {
        slotIndex.set(k, -1);
        ordered.push(k);
      }
    }
  }
  ordered.sort((a, b) => a - b);
  ordered.forEach((k, i) => {
    slotIndex.set(k, i);
    xs.push(start + (k + 0.5) * slot);
  });
  lines.forEach((line, li) => {
    const col = ys[li];
    col.length = xs.length;
    col.fill(null);
    const s = line.samples;
    if (!s) return;
    for (let i = lowerBound(s.t, start); i < s.t.length; i++) {
      col[slotIndex.get(Math.floor((s.t[i] - start) / slot))!] = s.v[i];
    }
  });
  return [xs, ...ys];
}

function lowerBound(a: number[], x: number): number {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function cssVar(name: string, fallback: string) {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export interface TrendProps {
  lines: TrendLine[];
  windowS: number;
  /** Engine time of the right edge: the chart follows it unless paused. */
  end: number;
  paused: boolean;
  revision: number;
  themeKey: string;
  height: number;
  /**
   * Each line on its own vertical scale, so that a current of 15 A does not lie flat under a
   * voltage of 230 V; the first two lines get an axis each, in their colour.
   */
  ownScales: boolean;
}

const pad = (n: number) => String(n).padStart(2, '0');

function clockLabels(_u: uPlot, splits: number[], _axis: number, _space: number, increment: number): string[] {
  return splits.map((t) => {
    const d = new Date(t * 1000);
    const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
    return increment >= 60 ? hm : `${hm}:${pad(d.getSeconds())}`;
  });
}

export function Trend({ lines, windowS, end, paused, revision, themeKey, height, ownScales }: TrendProps) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const shape = lines.map((l) => `${l.key}/${l.colour}/${l.label}`).join('|') + (ownScales ? '/own' : '/shared');

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const grid = cssVar('--grid', '#e3e6ea');
    const axis = cssVar('--muted', '#5b6470');
    const axisStyle = { stroke: axis, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 }, font: '11px system-ui, sans-serif' };
    const opts: uPlot.Options = {
      width: Math.max(200, el.clientWidth),
      height,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true } },
      axes: ownScales
        ? [
            { ...axisStyle, values: clockLabels },
            ...lines.slice(0, 2).map((l, i) => ({ ...axisStyle, scale: `y${i}`, side: i === 0 ? 3 : 1, size: 56, stroke: l.colour, grid: { ...axisStyle.grid, show: i === 0 } })),
          ]
        : [{ ...axisStyle, values: clockLabels }, { ...axisStyle, size: 56 }],
      series: [
        {},
        ...lines.map((l, i) => ({ label: l.label, scale: ownScales ? `y${i}` : 'y', stroke: l.colour, width: 1.5, spanGaps: true, points: { show: false } })),
      ],
    };
    const u = new uPlot(opts, gridData(lines, end, windowS), el);
    plot.current = u;
    const observer = new ResizeObserver(() => u.setSize({ width: Math.max(200, el.clientWidth), height }));
    observer.observe(el);
    return () => {
      observer.disconnect();
      u.destroy();
      plot.current = null;
    };
    // Rebuilt only when the set of series, their look or the theme changes; data goes in below.
  }, [shape, themeKey, height]);

  useEffect(() => {
    const u = plot.current;
    if (!u || paused) return;
    const data = gridData(lines, end, windowS);
    u.batch(() => {
      u.setData(data);
      u.setScale('x', { min: end - windowS, max: end });
    });
    box.current?.setAttribute('data-points', String(data[0].length));
  }, [revision, windowS, paused, shape, end]);

  return <div class="trend-plot" ref={box} data-series={lines.length} />;
}
