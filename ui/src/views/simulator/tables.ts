// Zeroing the simulator's four tables with a way back: their values are read before the engine
// zeroes them (/sim/data gives at most 2000 at a time), and an undo writes back what was not
// zero (/sim/write), a stretch at a time. Addresses that were zero are left as they are, so
// what a master wrote there since stays.

import { api } from '../../api';
import { SIM_TABLES } from '../../state/sim';
import type { SimTableName } from '../../types';

/** The most values /sim/data answers with; writes back are cut to the same length. */
export const SIM_CHUNK = 2000;
/** Zeros between values that a stretch written back takes in, rather than start another request. */
const JOIN_GAP = 16;

export type SavedTables = Record<SimTableName, number[]>;

type Read = (table: SimTableName, start: number, count: number) => Promise<{ values: number[]; size: number }>;
type Write = (table: SimTableName, address: number, values: number[]) => Promise<unknown>;

/** The four tables whole; `read` is the device's (the simulator's own route by default). */
export async function readTables(read: Read = api.simData): Promise<SavedTables> {
  const saved = {} as SavedTables;
  for (const { id } of SIM_TABLES) {
    const values: number[] = [];
    for (;;) {
      const data = await read(id, values.length, SIM_CHUNK);
      values.push(...data.values);
      if (data.values.length === 0 || values.length >= data.size) break;
    }
    saved[id] = values;
  }
  return saved;
}

/**
 * The stretches that put the values back over zeroed tables: the runs of values that are not
 * zero, joined across gaps of at most `gap` zeros, each at most `most` values long.
 */
export function stretches(values: readonly number[], most = SIM_CHUNK, gap = JOIN_GAP): { address: number; values: number[] }[] {
  const out: { address: number; values: number[] }[] = [];
  let start = -1;
  let end = -1;
  const flush = () => {
    for (let a = start; a <= end; a += most) out.push({ address: a, values: values.slice(a, Math.min(end + 1, a + most)) });
  };
  values.forEach((v, a) => {
    if (v === 0) return;
    if (start >= 0 && a - end - 1 <= gap) {
      end = a;
      return;
    }
    if (start >= 0) flush();
    start = a;
    end = a;
  });
  if (start >= 0) flush();
  return out;
}

export async function writeTables(saved: SavedTables, write: Write = api.simWrite) {
  for (const { id } of SIM_TABLES) {
    for (const s of stretches(saved[id] ?? [])) await write(id, s.address, s.values);
  }
}
