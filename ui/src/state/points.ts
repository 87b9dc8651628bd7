// A register map's points as the page shows and records them. A mapped block (one made from a
// map, carrying the points it reads) shows a row per point: its name, its value with the unit,
// the enumeration's name or the names of the set bits, and a mark beside a value outside its
// limits; a recording's column of such a block is the point, decoded as the point says.
//
// Pure functions of plain data.

import { formatAddress, type Notation } from '../decode/address';
import { isFormat, isOrder, WORDS } from '../decode/values';
import type { MappedBlockWire, MapPoint, MapTable, PointValue, RecordColumn } from '../types';
import type { BlockDef, RowDef } from './setup';

export const MAP_TABLES: readonly MapTable[] = ['coils', 'discrete', 'holding', 'inputs'];

/** The read function of each table. */
export const TABLE_FUNCTION: Record<MapTable, 1 | 2 | 3 | 4> = { coils: 1, discrete: 2, holding: 3, inputs: 4 };

/** How a table is named in a sentence. */
export const TABLE_WORDS: Record<MapTable, string> = {
  coils: 'coils', discrete: 'discrete inputs', holding: 'holding registers', inputs: 'input registers',
};

export const holdsBits = (table: MapTable) => table === 'coils' || table === 'discrete';

/** Registers (or bits) the point spans. */
export function pointWidth(p: MapPoint): number {
  return holdsBits(p.table) || !isFormat(p.format) ? 1 : WORDS[p.format];
}

/** The point's header in a recording and its line in the trend: "name [unit]", or the name alone. */
export function pointLabel(p: MapPoint): string {
  return p.unit ? `${p.name} [${p.unit}]` : p.name;
}

export const isWritable = (p: MapPoint) => p.access === 'read-write' && p.table !== 'discrete' && p.table !== 'inputs';

/** The row a point makes of the registers it spans, so that trends and the jump box read it as named. */
export function pointRow(p: MapPoint): RowDef {
  return {
    format: isFormat(p.format) ? p.format : 'u16',
    order: isOrder(p.order) ? p.order : 'ABCD',
    label: pointLabel(p),
    scale: typeof p.scale === 'number' ? p.scale : null,
    decimals: typeof p.decimals === 'number' ? p.decimals : null,
  };
}

/** The recorder's column for a point of a mapped block: the point's registers decoded as the point says. */
export function columnFromPoint(block: Pick<BlockDef, 'id' | 'address' | 'function'>, p: MapPoint): RecordColumn {
  const bits = holdsBits(p.table);
  const row = pointRow(p);
  return {
    blockId: block.id,
    index: p.address - block.address,
    words: bits ? 1 : WORDS[row.format],
    // Bits are recorded as they are; the recorder knows no "bool".
    format: bits ? 'u16' : row.format,
    order: row.order,
    scale: bits ? null : row.scale,
    decimals: bits ? null : row.decimals,
    bits,
    label: pointLabel(p),
  };
}

/** The point whose first register is at `index` of the block; undefined for any other offset. */
export function pointAt(block: Pick<BlockDef, 'address' | 'points'>, index: number): MapPoint | undefined {
  return block.points?.find((p) => p.address - block.address === index);
}

/** The value as its row shows it: the engine's text with the unit, ON or OFF for a bit; "" before any. */
export function pointValueText(p: MapPoint, v: PointValue | null | undefined): string {
  if (!v) return '';
  if (holdsBits(p.table)) return v.text === '1' ? 'ON' : v.text === '0' ? 'OFF' : v.text;
  return p.unit && v.text !== '' ? `${v.text} ${p.unit}` : v.text;
}

/** What the value means: the enumeration's name, or the names of the set bits ("none set" when none are). */
export function pointMeaning(p: MapPoint, v: PointValue | null | undefined): string {
  if (!v) return '';
  if (v.name !== undefined) return v.name;
  if (p.enum) return `not named (${v.text})`;
  if (v.bitsSet !== undefined || p.bits) return v.bitsSet && v.bitsSet.length > 0 ? v.bitsSet.join(', ') : 'none set';
  return '';
}

/** How a limit reads: the number as the engine sent it, with the unit. */
function limitText(p: MapPoint, limit: number): string {
  return p.unit ? `${limit} ${p.unit}` : String(limit);
}

export interface LimitMark {
  symbol: '▲' | '▼';
  /** Said beside the value: "above 250". */
  words: string;
  /** The tooltip: which limit, with its unit. */
  title: string;
}

/** The mark of a value outside its limits, null inside them (or before any value). */
export function limitMark(p: MapPoint, v: PointValue | null | undefined): LimitMark | null {
  if (!v?.outside) return null;
  const limit = typeof v.limit === 'number' ? v.limit : v.outside === 'high' ? p.high : p.low;
  const known = typeof limit === 'number';
  if (v.outside === 'high') {
    return {
      symbol: '▲', words: known ? `above ${limit}` : 'above its limit',
      title: known ? `Above its high limit of ${limitText(p, limit)}` : 'Above its high limit',
    };
  }
  return {
    symbol: '▼', words: known ? `below ${limit}` : 'below its limit',
    title: known ? `Below its low limit of ${limitText(p, limit)}` : 'Below its low limit',
  };
}

/** The limits as a range: "0 – 250", "≤ 250", "≥ 0"; "" without any. */
export function limitsText(p: MapPoint): string {
  const low = typeof p.low === 'number';
  const high = typeof p.high === 'number';
  if (low && high) return `${p.low} – ${p.high}`;
  if (high) return `≤ ${p.high}`;
  if (low) return `≥ ${p.low}`;
  return '';
}

/** What a typed value is written as: a number when it reads as one, else the text (an enumeration's name). */
export function typedValue(text: string): number | string {
  const t = text.trim();
  return /^[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i.test(t) ? Number(t) : t;
}

/** "0=off;1=auto" as pairs, in their order; entries that are not "number=name" are passed over. */
export function namedValues(text: string | undefined): { value: number; name: string }[] {
  const out: { value: number; name: string }[] = [];
  for (const entry of (text ?? '').split(';')) {
    const at = entry.indexOf('=');
    if (at < 0) continue;
    const value = Number(entry.slice(0, at).trim());
    const name = entry.slice(at + 1).trim();
    if (entry.slice(0, at).trim() !== '' && Number.isInteger(value) && name !== '') out.push({ value, name });
  }
  return out;
}

/** Where the point lives, in the page's notation: "holding 40101–40102" or "inputs 7". */
export function pointWhere(p: MapPoint, notation: Notation): string {
  const fn = TABLE_FUNCTION[p.table];
  const first = formatAddress(p.address, fn, notation);
  const width = pointWidth(p);
  const span = width > 1 ? `${first}–${formatAddress(p.address + width - 1, fn, notation)}` : first;
  return notation === 'table' ? span : `${p.table} ${span}`;
}

/**
 * Whether a point answers a filter: every word of it is found in the name, description, unit
 * or table, or (a whole number) is an address the point covers, written in the page's notation
 * or as its register number (40101).
 */
export function pointMatches(p: MapPoint, query: string, notation: Notation): boolean {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return true;
  const fn = TABLE_FUNCTION[p.table];
  const text = `${p.name}\n${p.description ?? ''}\n${p.unit ?? ''}\n${p.table}\n${TABLE_WORDS[p.table]}`.toLowerCase();
  const covered: string[] = [];
  for (let a = p.address; a < p.address + pointWidth(p); a++) {
    covered.push(formatAddress(a, fn, notation), formatAddress(a, fn, 'table'));
  }
  return words.every((w) => text.includes(w) || (/^\d+$/.test(w) && covered.includes(w)));
}

/** A map's name made from a file's name: its stem, with what a name may not hold turned into '-'. */
export function mapNameFromFile(fileName: string): string {
  const stem = fileName.replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '');
  const name = stem.replace(/[^A-Za-z0-9_.-]+/g, '-').replace(/^[-.]+|[-.]+$/g, '').slice(0, 64).replace(/[-.]+$/, '');
  return name || 'map';
}

/** The page's address notation as the import's notation of the same name. */
export function importNotation(notation: Notation): '0-based' | '1-based' | 'register' {
  return notation === 'wire' ? '0-based' : notation === 'one' ? '1-based' : 'register';
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/**
 * The points of a saved mapped block, as the engine made them; null when the list is not one
 * (the block is then kept as a plain block). A point with a name, table and address is kept;
 * its other members are kept where they have their type.
 */
export function readPoints(raw: unknown): MapPoint[] | null {
  if (!Array.isArray(raw) || raw.length === 0) return null;
  const out: MapPoint[] = [];
  for (const p of raw) {
    if (!isObj(p) || typeof p.name !== 'string' || p.name === '') return null;
    if (!(MAP_TABLES as readonly unknown[]).includes(p.table)) return null;
    if (!Number.isInteger(p.address) || (p.address as number) < 0 || (p.address as number) > 65535) return null;
    const point: MapPoint = { name: p.name, table: p.table as MapTable, address: p.address as number };
    for (const key of ['format', 'order', 'unit', 'description', 'enum', 'bits'] as const) {
      if (typeof p[key] === 'string') point[key] = p[key] as string;
    }
    for (const key of ['scale', 'decimals', 'low', 'high', 'initial'] as const) if (finite(p[key])) point[key] = p[key] as number;
    if (p.access === 'read' || p.access === 'read-write') point.access = p.access;
    out.push(point);
  }
  return out;
}

const TABLE_OF_FUNCTION: Record<number, MapTable> = { 1: 'coils', 2: 'discrete', 3: 'holding', 4: 'inputs' };

/** The page's block for one the engine made from a map: named after the map and the table it reads. */
export function blockFromMapped(w: MappedBlockWire): BlockDef {
  const table = TABLE_OF_FUNCTION[w.function] ?? 'holding';
  return {
    id: w.id, name: `${w.map} · ${TABLE_WORDS[table]}`, slave: w.slave, function: TABLE_FUNCTION[table], address: w.address,
    quantity: w.quantity, intervalMs: w.intervalMs ?? 1000, enabled: w.enabled ?? true, rows: {}, map: w.map, points: w.points,
  };
}

/**
 * The block list with a device's blocks made afresh: the blocks of `map` on `slave` give way to
 * `made`, which take the place of the first of them (the end of the list when there were none).
 */
export function replaceMapBlocks(list: readonly BlockDef[], map: string, slave: number, made: BlockDef[]): BlockDef[] {
  const theirs = (b: BlockDef) => b.points !== undefined && b.map === map && b.slave === slave;
  const at = list.findIndex(theirs);
  const madeIds = new Set(made.map((b) => b.id));
  const kept = list.filter((b) => !theirs(b) && !madeIds.has(b.id));
  const place = at < 0 ? kept.length : list.slice(0, at).filter((b) => !theirs(b) && !madeIds.has(b.id)).length;
  return [...kept.slice(0, place), ...made, ...kept.slice(place)];
}
