// A live chart of several series on one time axis (uPlot). The columns it draws are built in
// trendData.ts; this part owns the chart: its scales and axes, the breaks in the lines, dots
// for values no line shows, and the failed polls as red marks along the bottom.

import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import type { FailureMark, TrendScale } from '../state/trend';
import { breakCount, gridData, loneValues, scaleGroups, tickLabels, type TrendLine } from './trendData';

export type { TrendLine } from './trendData';

function cssVar(name: string, fallback: string) {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export interface TrendProps {
  lines: TrendLine[];
  /** Failed polls of the plotted blocks, drawn as red marks along the time axis. */
  marks: FailureMark[];
  windowS: number;
  /** Engine time of the right edge: the chart follows it unless paused. */
  end: number;
  paused: boolean;
  revision: number;
  themeKey: string;
  height: number;
  /** One scale for every line, or one per unit (scaleGroups). */
  scale: TrendScale;
}

const pad = (n: number) => String(n).padStart(2, '0');

function clockLabels(_u: uPlot, splits: number[], _axis: number, _space: number, increment: number): string[] {
  return splits.map((t) => {
    const d = new Date(t * 1000);
    const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
    return increment >= 60 ? hm : `${hm}:${pad(d.getSeconds())}`;
  });
}

function valueLabels(_u: uPlot, splits: number[], _axis: number, _space: number, increment: number): string[] {
  return tickLabels(splits, increment);
}

/** An axis as wide as its longest label, so that several axes leave room for the lines. */
function fitAxis(u: uPlot, values: string[] | null, axisIdx: number, cycleNum: number): number {
  const axis = u.axes[axisIdx] as uPlot.Axis & { _size?: number };
  if (cycleNum > 1 && axis._size) return axis._size;
  const longest = (values ?? []).reduce((a, v) => (String(v).length > a.length ? String(v) : a), '');
  u.ctx.font = String(axis.font?.[0] ?? '11px system-ui, sans-serif');
  const text = longest === '' ? 0 : u.ctx.measureText(longest).width / uPlot.pxRatio;
  return Math.ceil(text + (axis.ticks?.size ?? 4) + (axis.gap ?? 5) + (axis.labelSize ?? 0) + 4);
}

type Column = (number | null | undefined)[];

const MARK_HEIGHT = 6;

function drawMarks(u: uPlot, marks: FailureMark[], colour: string) {
  if (marks.length === 0) return;
  const ratio = uPlot.pxRatio;
  const { left, top, width, height } = u.bbox;
  const ctx = u.ctx;
  ctx.save();
  ctx.fillStyle = colour;
  for (const m of marks) {
    const x0 = u.valToPos(m.from, 'x', true);
    const x1 = u.valToPos(m.to, 'x', true);
    if (x1 < left || x0 > left + width) continue;
    const w = Math.max(2 * ratio, x1 - x0);
    ctx.fillRect(Math.max(left, x1 - w), top + height - MARK_HEIGHT * ratio, w, MARK_HEIGHT * ratio);
  }
  ctx.restore();
}

export function Trend({ lines, marks, windowS, end, paused, revision, themeKey, height, scale }: TrendProps) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const marksNow = useRef(marks);
  marksNow.current = marks;
  const groups = scaleGroups(lines.map((l) => l.label), scale);
  const shape = lines.map((l) => `${l.key}/${l.colour}/${l.label}`).join('|') + `/${scale}`;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const grid = cssVar('--grid', '#e3e6ea');
    const axis = cssVar('--muted', '#5b6470');
    const bad = cssVar('--bad', '#b42318');
    const font = '11px system-ui, sans-serif';
    const axisStyle = { stroke: axis, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 }, font, labelFont: font };
    const scaleOf = new Map<number, string>();
    for (const g of groups) for (const i of g.lines) scaleOf.set(i, g.key);
    const opts: uPlot.Options = {
      width: Math.max(200, el.clientWidth),
      height,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true } },
      axes: [
        { ...axisStyle, values: clockLabels },
        ...groups.map((g, gi) => ({
          ...axisStyle,
          scale: g.key,
          values: valueLabels,
          side: gi % 2 === 0 ? 3 : 1,
          size: fitAxis,
          // A line alone on its scale lends the axis its colour; a shared axis names its unit.
          stroke: g.lines.length === 1 && scale === 'unit' ? lines[g.lines[0]].colour : axis,
          label: g.unit ?? undefined,
          labelSize: g.unit ? 14 : 0,
          labelGap: 0,
          grid: { ...axisStyle.grid, show: gi === 0 },
        })),
      ],
      series: [
        {},
        ...lines.map((l, i) => ({
          label: l.label,
          scale: scaleOf.get(i) ?? 'y',
          stroke: l.colour,
          width: 1.5,
          spanGaps: false,
          points: { show: false, size: 5, fill: l.colour, filter: (u: uPlot, si: number) => loneValues(u.data[si] as Column) },
        })),
      ],
      hooks: { draw: [(u) => drawMarks(u, marksNow.current, bad)] },
    };
    const u = new uPlot(opts, gridData(lines, end, windowS) as uPlot.AlignedData, el);
    plot.current = u;
    el.setAttribute('data-axes', String(groups.length));
    const observer = new ResizeObserver(() => u.setSize({ width: Math.max(200, el.clientWidth), height }));
    observer.observe(el);
    return () => {
      observer.disconnect();
      u.destroy();
      plot.current = null;
    };
    // Rebuilt only when the set of series, their look, their scales or the theme changes; data goes in below.
  }, [shape, themeKey, height]);

  useEffect(() => {
    const u = plot.current;
    if (!u || paused) return;
    const data = gridData(lines, end, windowS);
    u.batch(() => {
      u.setData(data as uPlot.AlignedData);
      u.setScale('x', { min: end - windowS, max: end });
    });
    const el = box.current;
    el?.setAttribute('data-points', String(data[0].length));
    el?.setAttribute('data-breaks', String(data.slice(1).reduce((n, col) => n + breakCount(col as Column), 0)));
  }, [revision, windowS, paused, shape, end]);

  return <div class="trend-plot" ref={box} data-series={lines.length} />;
}
