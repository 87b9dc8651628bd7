// Samples for the trend: for every plotted row, the decoded value each time its block brought
// new values, with a break wherever values are missing, and for every block the failed polls.
// Buffers are keyed by block id and row, not by position in the chart, so a series keeps its
// history while blocks are edited around it.
//
// The page sees the engine through /state snapshots, a few a second, so several polls can pass
// between two of them. What happened in between is read from the block's counters: `good`
// tells how many good reads brought the new values, `failed` how many polls failed, and
// `last.at` when the latest of them was made.

import { signal } from '@preact/signals';
import { numeric, WORDS } from '../decode/values';
import type { BlockState } from '../types';
import { connection } from './engine';
import { overdueAfterS } from './freshness';
import { type BlockDef, blocks, isBits, rowOf, trendSeries, type TrendSeries } from './setup';

/** Times (engine seconds) with values; a null value is a break in the line. */
export interface Samples {
  t: number[];
  v: (number | null)[];
}

/** One or more failed polls of a block, somewhere from `from` to `to` (equal when known exactly). */
export interface FailureMark {
  from: number;
  to: number;
  count: number;
}

/** How the chart's lines share vertical scales: one per unit, or all on one. */
export type TrendScale = 'unit' | 'one';
export const TREND_SCALES: readonly TrendScale[] = ['unit', 'one'];
export const trendScale = signal<TrendScale>('unit');

/** One hour at 10 Hz; older samples go. */
const KEEP_SECONDS = 3600;
const KEEP_POINTS = 40_000;

export const samples = new Map<string, Samples>();
/** Failed polls by block id, oldest first. */
export const failureMarks = new Map<string, FailureMark[]>();
export const sampleRevision = signal(0);
const seen = new Map<string, BlockSeen>();

export const seriesKey = (s: TrendSeries) => `${s.blockId}:${s.index}`;

/** What the trend remembers of a block from the snapshot before. */
export interface BlockSeen {
  valuesAt: number | null;
  lastAt: number | null;
  good: number;
  failed: number;
}

/** A new sample of the block's values, or a break in its lines, at engine time `t`. */
export type TrendEvent = { kind: 'sample' | 'break'; t: number };

export interface Observation {
  /** In time order. */
  events: TrendEvent[];
  mark: FailureMark | null;
  seen: BlockSeen;
}

/** Counters start again from 0 when the engine resets them or the block's request changes. */
const since = (now: number, before: number) => (now >= before ? now - before : now);

/**
 * What one snapshot of a block adds to its lines. The line breaks where a poll failed, and
 * where good reads came further apart than `outageS` (on average, when several came between
 * two snapshots, since their single times are not known).
 */
export function observeBlock(prev: BlockSeen | undefined, state: BlockState, outageS: number): Observation {
  const last = state.last;
  const valuesAt = state.valuesAt;
  const next: BlockSeen = { valuesAt, lastAt: last?.at ?? null, good: state.good, failed: state.failed };
  const events: TrendEvent[] = [];
  // The latest poll failed after the newest values: the line ends there.
  const failedLast = last !== null && !last.ok && (valuesAt === null || last.at >= valuesAt);
  if (!prev) {
    if (valuesAt !== null) events.push({ kind: 'sample', t: valuesAt });
    if (!failedLast) return { events, mark: null, seen: next };
    events.push({ kind: 'break', t: last.at });
    return { events, mark: { from: last.at, to: last.at, count: 1 }, seen: next };
  }
  const failures = since(state.failed, prev.failed);
  const goods = since(state.good, prev.good);
  let mark: FailureMark | null = null;
  if (failures > 0 && last) {
    // Only the latest poll's time is known; earlier failures lie after the poll seen before.
    const exact = failedLast && failures === 1;
    mark = { from: exact || prev.lastAt === null ? last.at : Math.min(prev.lastAt, last.at), to: last.at, count: failures };
  }
  if (valuesAt !== null && (prev.valuesAt === null || valuesAt > prev.valuesAt)) {
    if (prev.valuesAt !== null) {
      const failedBefore = failures - (failedLast ? 1 : 0) > 0;
      const apart = (valuesAt - prev.valuesAt) / Math.max(1, goods);
      if (failedBefore || apart > outageS) events.push({ kind: 'break', t: (prev.valuesAt + valuesAt) / 2 });
    }
    events.push({ kind: 'sample', t: valuesAt });
  }
  if (failedLast && failures > 0) events.push({ kind: 'break', t: last.at });
  return { events, mark, seen: next };
}

function valueOf(s: TrendSeries, block: BlockDef, state: BlockState): number | null {
  if (!state.values) return null;
  const row = rowOf(block, s.index);
  const bits = isBits(block.function);
  const words = bits ? 1 : WORDS[row.format];
  const value = s.index + words <= state.values.length
    ? numeric(state.values.slice(s.index, s.index + words), { ...row, bits })
    : null;
  return value !== null && Number.isFinite(value) ? value : null;
}

function trim<T>(list: T[], count: number) {
  if (count > 0) list.splice(0, count);
}

/** Adds a sample or a break to one series; a break needs a value before it to break. */
function append(buffer: Samples, t: number, v: number | null) {
  const n = buffer.t.length;
  if (n > 0 && t <= buffer.t[n - 1]) return;
  if (v === null && (n === 0 || buffer.v[n - 1] === null)) return;
  buffer.t.push(t);
  buffer.v.push(v);
  const cutoff = t - KEEP_SECONDS;
  let drop = 0;
  while (drop < buffer.t.length && buffer.t[drop] < cutoff) drop++;
  drop = Math.max(drop, buffer.t.length - KEEP_POINTS);
  trim(buffer.t, drop);
  trim(buffer.v, drop);
}

/** Takes in a snapshot of the blocks (called before the views see it). */
export function recordSamples(states: Record<string, BlockState>) {
  const defs = new Map(blocks.value.map((b) => [b.id, b]));
  const timeoutMs = connection.value?.settings?.timeoutMs ?? 1000;
  const observed = new Map<string, Observation>();
  let changed = false;
  for (const [id, state] of Object.entries(states)) {
    const block = defs.get(id);
    if (!block) continue;
    const o = observeBlock(seen.get(id), state, overdueAfterS(block.intervalMs, timeoutMs));
    seen.set(id, o.seen);
    observed.set(id, o);
    if (o.mark) {
      const marks = failureMarks.get(id) ?? [];
      marks.push(o.mark);
      let drop = 0;
      while (drop < marks.length && marks[drop].to < o.mark.to - KEEP_SECONDS) drop++;
      trim(marks, drop);
      failureMarks.set(id, marks);
      changed = true;
    }
  }
  for (const s of trendSeries.value) {
    const o = observed.get(s.blockId);
    const state = states[s.blockId];
    const block = defs.get(s.blockId);
    if (!o || !state || !block || o.events.length === 0) continue;
    let buffer = samples.get(seriesKey(s));
    if (!buffer) {
      buffer = { t: [], v: [] };
      samples.set(seriesKey(s), buffer);
    }
    for (const e of o.events) append(buffer, e.t, e.kind === 'sample' ? valueOf(s, block, state) : null);
    changed = true;
  }
  if (changed) sampleRevision.value += 1;
}

export function forgetSeries(s: TrendSeries) {
  samples.delete(seriesKey(s));
}

export function isTrended(blockId: string, index: number) {
  return trendSeries.value.some((s) => s.blockId === blockId && s.index === index);
}

export function toggleTrend(blockId: string, index: number) {
  const existing = trendSeries.value.find((s) => s.blockId === blockId && s.index === index);
  if (existing) {
    trendSeries.value = trendSeries.value.filter((s) => s !== existing);
    forgetSeries(existing);
  } else {
    trendSeries.value = [...trendSeries.value, { blockId, index }];
  }
}

export const TREND_COLOURS = ['#2563eb', '#d97706', '#059669', '#dc2626', '#7c3aed', '#0891b2', '#db2777', '#65a30d'];
