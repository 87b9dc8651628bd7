// What the user set up on the page: blocks with their rows, the address notation, the trend's
// series, the line settings being edited, the theme, the open view. The engine knows blocks
// only by id and request, so their names, rows and formats live here. The workspace
// (state/workspace.ts) keeps them, with the other views' setup, in the engine's data folder.

import { signal } from '@preact/signals';
import type { Notation } from '../decode/address';
import { type Format, type Order, WORDS } from '../decode/values';
import { type BlockWire, DEFAULT_SETTINGS, type LineSettings, type MapPoint } from '../types';
import { pointRow } from './points';

export interface RowDef {
  format: Format;
  order: Order;
  label: string;
  scale: number | null;
  decimals: number | null;
}

export interface BlockDef {
  id: string;
  name: string;
  slave: number;
  function: 1 | 2 | 3 | 4;
  address: number;
  quantity: number;
  intervalMs: number;
  enabled: boolean;
  /** Row settings by offset in the block; rows not listed show as u16 with no label. */
  rows: Record<number, RowDef>;
  /**
   * A block made from a register map: the map's name and the points the block reads. Its rows
   * are its points (a point's offset is its address less the block's), shown by name.
   */
  map?: string;
  points?: MapPoint[];
}

export interface TrendSeries {
  blockId: string;
  index: number;
}

export type View = 'poll' | 'maps' | 'request' | 'search' | 'record' | 'simulator' | 'tools' | 'tests';
export const VIEW_IDS: readonly View[] = ['poll', 'maps', 'request', 'search', 'record', 'simulator', 'tools', 'tests'];
export type Theme = 'system' | 'light' | 'dark';

export const blocks = signal<BlockDef[]>([]);
export const notation = signal<Notation>('wire');
export const trendSeries = signal<TrendSeries[]>([]);
export const lineDraft = signal<LineSettings>({ ...DEFAULT_SETTINGS, mode: 'demo' });
export const theme = signal<Theme>('system');
export const view = signal<View>('poll');
export const logOpen = signal(true);
/**
 * Below this width the log lies over the view instead of beside it, so it is shown only when
 * asked for in this visit (logOverlay), never because it was left open on a wide screen.
 */
export const NARROW_QUERY = '(max-width: 1180px)';
export const narrow = signal(typeof matchMedia === 'function' ? matchMedia(NARROW_QUERY).matches : false);
export const logOverlay = signal(false);

export function logShown(): boolean {
  return narrow.value ? logOverlay.value : logOpen.value;
}

export function setLogShown(show: boolean) {
  if (narrow.value) logOverlay.value = show;
  else logOpen.value = show;
}
/** The user's wish for polling, kept across disconnects: a connect starts it again. */
export const pollingWanted = signal(true);

export const DEFAULT_ROW: RowDef = { format: 'u16', order: 'ABCD', label: '', scale: null, decimals: null };

/** A mapped block's rows by offset, made once per list of points. */
const pointRows = new WeakMap<MapPoint[], Map<number, RowDef>>();

function mappedRows(block: BlockDef & { points: MapPoint[] }): Map<number, RowDef> {
  let rows = pointRows.get(block.points);
  if (!rows) {
    rows = new Map(block.points.map((p) => [p.address - block.address, pointRow(p)]));
    pointRows.set(block.points, rows);
  }
  return rows;
}

export function rowOf(block: BlockDef, index: number): RowDef {
  if (block.points) return mappedRows(block as BlockDef & { points: MapPoint[] }).get(index) ?? DEFAULT_ROW;
  return block.rows[index] ?? DEFAULT_ROW;
}

export const isBits = (fn: number) => fn === 1 || fn === 2;

/**
 * For each offset of a block, the row that shows it: a row whose format spans several
 * registers covers the ones after it, which then show as part of it.
 */
export function rowLayout(block: BlockDef): { start: number; words: number }[] {
  const layout: { start: number; words: number }[] = [];
  for (let i = 0; i < block.quantity; ) {
    const words = isBits(block.function) ? 1 : WORDS[rowOf(block, i).format];
    const span = Math.min(words, block.quantity - i);
    for (let k = 0; k < span; k++) layout.push({ start: i, words });
    i += span;
  }
  return layout;
}

export function toWire(b: BlockDef): BlockWire {
  const wire: BlockWire = {
    id: b.id, slave: b.slave, function: b.function, address: b.address, quantity: b.quantity, intervalMs: b.intervalMs, enabled: b.enabled,
  };
  // With its points the engine works out their values after every read.
  if (b.points) return { ...wire, map: b.map ?? '', points: b.points };
  return wire;
}

let counter = 0;
export function newBlockId(): string {
  counter += 1;
  return `b${Date.now().toString(36)}${counter.toString(36)}`;
}

/** Follows the window's width for where the traffic log goes. */
export function watchNarrow() {
  if (typeof matchMedia !== 'function') return;
  const query = matchMedia(NARROW_QUERY);
  query.addEventListener('change', () => (narrow.value = query.matches));
}
