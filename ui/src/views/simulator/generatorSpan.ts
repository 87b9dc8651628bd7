// Which registers a generator drives, from what the user picked in the table: a point of the
// bound map takes the point's span, format, order and scale; a generator already there is
// edited as it is; otherwise the count of selected registers says the format (1: u16, 2: f32,
// 4: f64), and any other count is refused in words.

import { WORDS, type Format } from '../../decode/values';
import type { GeneratorConfig, MapPoint, SimTableName } from '../../types';
import type { PointAt } from './mapRows';

export interface Span {
  table: SimTableName;
  address: number;
  format: string;
  order: string;
  scale: number;
}

const BY_WIDTH: Record<number, Format> = { 1: 'u16', 2: 'f32', 4: 'f64' };
/** The formats a generator encodes its value in. */
export const GENERATOR_FORMATS = ['u16', 's16', 'u32', 's32', 'f32', 'u64', 's64', 'f64'] as const;

export function isBitTable(table: SimTableName): boolean {
  return table === 'coils' || table === 'discrete';
}

/** Registers (or bits) a generator of that format spans in that table. */
export function spanWidth(table: SimTableName, format: string | undefined): number {
  if (isBitTable(table)) return 1;
  return WORDS[(format ?? 'u16') as Format] ?? 1;
}

/** The generator of `generators` whose span holds `address` of `table`. */
export function generatorAt(generators: readonly GeneratorConfig[], table: SimTableName, address: number): GeneratorConfig | undefined {
  return generators.find((g) => g.table === table && address >= g.address && address < g.address + spanWidth(table, g.format));
}

/** A point's format as a generator's: its own when a generator has it, else one as wide. */
function pointFormat(format: string | undefined): string {
  if ((GENERATOR_FORMATS as readonly string[]).includes(format ?? '')) return format!;
  return BY_WIDTH[WORDS[format as Format] ?? 1] ?? 'u16';
}

function pointSpan(point: MapPoint, table: SimTableName): Span {
  return {
    table,
    address: point.address,
    format: isBitTable(table) ? 'u16' : pointFormat(point.format),
    order: point.order ?? 'ABCD',
    scale: typeof point.scale === 'number' && point.scale !== 0 ? point.scale : 1,
  };
}

/**
 * The span for a selection of addresses `first` to `last` (inclusive) of `table`, or the
 * sentence that says why there is none. `pointAt` tells which map point holds an address.
 */
export function spanFor(
  table: SimTableName,
  first: number,
  last: number,
  pointAt: (address: number) => PointAt | undefined,
  generators: readonly GeneratorConfig[] = [],
): { span: Span; existing?: GeneratorConfig } | { error: string } {
  const low = Math.min(first, last);
  const high = Math.max(first, last);
  const existing = generatorAt(generators, table, low);
  if (existing) {
    return {
      span: { table, address: existing.address, format: existing.format ?? 'u16', order: existing.order ?? 'ABCD', scale: Number(existing.scale ?? 1) },
      existing,
    };
  }
  const at = pointAt(low);
  if (at) return { span: pointSpan(at.point, table) };
  const count = high - low + 1;
  if (isBitTable(table)) {
    if (count !== 1) return { error: `A generator drives one bit; ${count} are selected.` };
    return { span: { table, address: low, format: 'u16', order: 'ABCD', scale: 1 } };
  }
  const format = BY_WIDTH[count];
  if (!format) return { error: `A generator drives 1, 2 or 4 registers (one value); ${count} are selected.` };
  return { span: { table, address: low, format, order: 'ABCD', scale: 1 } };
}
