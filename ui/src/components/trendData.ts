// What the trend chart draws, built from the samples without touching the chart itself: the
// lines on one time grid, and which vertical scale each line uses.

import type { Samples } from '../state/trend';

export interface TrendLine {
  key: string;
  label: string;
  colour: string;
  samples: Samples | undefined;
}

/**
 * Columns for the chart: the times, then one column per line. In a line's column a number is
 * a value, `undefined` a time at which only other lines have samples (the line is drawn across
 * it), and `null` a break (the line is not drawn from the value before to the value after).
 */
export type GridData = [number[], ...(number | null | undefined)[][]];

export const GRID_POINTS = 1500;

/**
 * Samples arrive per block at their own times; for drawing they are put on a common grid of at
 * most GRID_POINTS slots over the window, the newest value of a line in a slot winning, so that
 * lines from blocks with different rates share one time column and an hour at 10 Hz still
 * draws quickly. A break between two values of a line gets a time of its own between their
 * slots, and every time between them is a break too, so the line is never drawn across it.
 */
export function gridData(lines: TrendLine[], end: number, windowS: number): GridData {
  const start = end - windowS;
  const slot = windowS / GRID_POINTS;
  const slotOf = (t: number) => Math.floor((t - start) / slot);
  // Per line, its values by slot in time order, each knowing whether a break came before it.
  // Break keys sit half-way between a slot and the next: key + 0.5.
  const keys = new Set<number>();
  const entries = lines.map((line) => {
    const out: { key: number; v: number | null }[] = [];
    const s = line.samples;
    if (!s) return out;
    let prev: { key: number; v: number } | null = null;
    let broken = false;
    const addBreak = (after: number) => {
      out.push({ key: after + 0.5, v: null });
      keys.add(after + 0.5);
    };
    for (let i = lowerBound(s.t, start); i < s.t.length; i++) {
      const v = s.v[i];
      if (v === null) {
        broken = prev !== null;
        continue;
      }
      const k = slotOf(s.t[i]);
      if (prev !== null && prev.key === k) {
        // Too close to the value before to show a break between them at this scale.
        prev.v = v;
        out[out.length - 1].v = v;
      } else {
        if (broken && prev !== null) addBreak(prev.key);
        prev = { key: k, v };
        out.push({ ...prev });
        keys.add(k);
      }
      broken = false;
    }
    if (broken && prev !== null) addBreak(prev.key);
    return out;
  });
  const ordered = [...keys].sort((a, b) => a - b);
  const index = new Map(ordered.map((k, i) => [k, i]));
  const xs = ordered.map((k) => start + (k + 0.5) * slot);
  const columns = entries.map((list) => {
    const col: (number | null | undefined)[] = new Array(xs.length).fill(undefined);
    for (const e of list) col[index.get(e.key)!] = e.v;
    expandBreaks(col);
    return col;
  });
  return [xs, ...columns];
}

/** Turns the times next to a break at which the line has no value into breaks as well. */
function expandBreaks(col: (number | null | undefined)[]) {
  for (let i = 0; i < col.length; i++) {
    if (col[i] !== null) continue;
    for (let j = i - 1; j >= 0 && col[j] === undefined; j--) col[j] = null;
    let j = i + 1;
    for (; j < col.length && col[j] === undefined; j++) col[j] = null;
    i = j - 1;
  }
}

/** The values of a column with no value next to them (alone, or between breaks): no line shows them, so they are drawn as dots. */
export function loneValues(col: readonly (number | null | undefined)[]): number[] {
  const lone: number[] = [];
  const known = (from: number, step: number) => {
    for (let j = from; j >= 0 && j < col.length; j += step) if (col[j] !== undefined) return col[j];
    return undefined;
  };
  for (let i = 0; i < col.length; i++) {
    if (typeof col[i] !== 'number') continue;
    const before = known(i - 1, -1);
    const after = known(i + 1, 1);
    if (typeof before !== 'number' && typeof after !== 'number') lone.push(i);
  }
  return lone;
}

/** The number of breaks in a column: runs of null with a value before them. */
export function breakCount(col: readonly (number | null | undefined)[]): number {
  let n = 0;
  let value = false;
  for (const v of col) {
    if (typeof v === 'number') value = true;
    else if (v === null && value) {
      n++;
      value = false;
    }
  }
  return n;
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

/**
 * Value labels with as many decimals as the step between them needs: a power factor between
 * 0.9518 and 0.9522 reads as such, not as 0.952 four times.
 */
export function tickLabels(splits: (number | null)[], increment: number): string[] {
  let decimals = 0;
  while (decimals < 12 && Math.abs(Math.round(increment * 10 ** decimals) - increment * 10 ** decimals) > 1e-6) decimals++;
  return splits.map((v) => (v === null || v === undefined ? '' : v.toFixed(decimals)));
}

/** The unit at the end of a label, in brackets: "Voltage L1 (V)" → "V"; null when there is none. */
export function unitOf(label: string): string | null {
  const m = /[([]\s*([^\s()[\]]{1,10})\s*[)\]]\s*$/.exec(label);
  return m ? m[1] : null;
}

export interface ScaleGroup {
  /** The chart's scale key. */
  key: string;
  /** The unit the lines share, or null for a line without one (or all lines on one scale). */
  unit: string | null;
  /** Indexes of the lines on this scale. */
  lines: number[];
}

/**
 * The vertical scales. On one scale every line shares it. Otherwise lines with the same unit
 * share one, so that three phase voltages stay comparable and a current of 15 A does not lie
 * flat under them, and each line without a unit has one of its own.
 */
export function scaleGroups(labels: string[], mode: 'unit' | 'one'): ScaleGroup[] {
  if (mode === 'one') return labels.length === 0 ? [] : [{ key: 'y', unit: null, lines: labels.map((_, i) => i) }];
  const groups: ScaleGroup[] = [];
  const byUnit = new Map<string, ScaleGroup>();
  labels.forEach((label, i) => {
    const unit = unitOf(label);
    const known = unit === null ? undefined : byUnit.get(unit);
    if (known) {
      known.lines.push(i);
      return;
    }
    const group = { key: unit === null ? `y-line-${i}` : `y-unit-${unit}`, unit, lines: [i] };
    if (unit !== null) byUnit.set(unit, group);
    groups.push(group);
  });
  return groups;
}
