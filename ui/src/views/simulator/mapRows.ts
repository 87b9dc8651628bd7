// The simulator's tables as a register map names them: which point each address belongs to,
// and the rows (format, order, scale) that show a point's registers as its value. Where the map
// has a point, the map decides how its registers read; elsewhere the user's own rows do.

import { WORDS } from '../../decode/values';
import { pointRow, pointWidth } from '../../state/points';
import { DEFAULT_ROW, type RowDef } from '../../state/setup';
import type { MapPoint, SimTableName } from '../../types';

/** The point an address belongs to, and whether it is the point's first address. */
export interface PointAt {
  point: MapPoint;
  first: boolean;
}

/** Every address of `table` that a point of `points` covers. */
export function pointsByAddress(points: readonly MapPoint[], table: SimTableName): Map<number, PointAt> {
  const at = new Map<number, PointAt>();
  for (const point of points) {
    if (point.table !== table) continue;
    const width = pointWidth(point);
    for (let k = 0; k < width; k++) at.set(point.address + k, { point, first: k === 0 });
  }
  return at;
}

/**
 * The user's rows with the map's laid over them: at a point's first address the point's row
 * (keeping a label the user gave there), and no user row whose registers would run into a point.
 */
export function withPointRows(rows: Record<number, RowDef>, at: ReadonlyMap<number, PointAt>): Record<number, RowDef> {
  if (at.size === 0) return rows;
  const out: Record<number, RowDef> = {};
  for (const [key, row] of Object.entries(rows)) {
    const address = Number(key);
    let clear = true;
    for (let k = 0; k < WORDS[row.format]; k++) if (at.has(address + k)) clear = false;
    if (clear) out[address] = row;
  }
  for (const [address, { point, first }] of at) {
    // The point's registers read as it says; the label stays the user's.
    if (first) out[address] = { ...pointRow(point), label: rows[address]?.label ?? DEFAULT_ROW.label };
  }
  return out;
}
