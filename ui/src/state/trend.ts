// Samples for the trend: for every plotted row, the decoded value each time its block brought
// new values. Buffers are keyed by block id and row, not by position in the chart, so a
// series keeps its history while blocks are edited around it.

import { signal } from '@preact/signals';
import { numeric, WORDS } from '../decode/values';
import type { BlockState } from '../types';
import { blocks, isBits, rowOf, trendSeries, type TrendSeries } from './setup';

export interface Samples {
  t: number[];
  v: (number | null)[];
}

/** One hour at 10 Hz; older samples go. */
const KEEP_SECONDS = 3600;
const KEEP_POINTS = 40_000;

export const samples = new Map<string, Samples>();
export const sampleRevision = signal(0);
const lastAt = new Map<string, number>();

export const seriesKey = (s: TrendSeries) => `${s.blockId}:${s.index}`;

export function recordSamples(states: Record<string, BlockState>) {
  const series = trendSeries.value;
  if (series.length === 0) return;
  const defs = new Map(blocks.value.map((b) => [b.id, b]));
  let added = false;
  for (const s of series) {
    const state = states[s.blockId];
    const block = defs.get(s.blockId);
    if (!state || !block || !state.values || state.valuesAt === null) continue;
    const key = seriesKey(s);
    if ((lastAt.get(key) ?? -1) >= state.valuesAt) continue;
    lastAt.set(key, state.valuesAt);
    const row = rowOf(block, s.index);
    const bits = isBits(block.function);
    const words = bits ? 1 : WORDS[row.format];
    const value = s.index + words <= state.values.length
      ? numeric(state.values.slice(s.index, s.index + words), { ...row, bits })
      : null;
    let buffer = samples.get(key);
    if (!buffer) {
      buffer = { t: [], v: [] };
      samples.set(key, buffer);
    }
    buffer.t.push(state.valuesAt);
    buffer.v.push(value !== null && Number.isFinite(value) ? value : null);
    const cutoff = state.valuesAt - KEEP_SECONDS;
    let drop = 0;
    while (drop < buffer.t.length && buffer.t[drop] < cutoff) drop++;
    drop = Math.max(drop, buffer.t.length - KEEP_POINTS);
    if (drop > 0) {
      buffer.t.splice(0, drop);
      buffer.v.splice(0, drop);
    }
    added = true;
  }
  if (added) sampleRevision.value += 1;
}

export function forgetSeries(s: TrendSeries) {
  samples.delete(seriesKey(s));
  lastAt.delete(seriesKey(s));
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
