// What a recording takes: the poll rows chosen as columns, in file order, and how often a row is
// written. A column names its row (block and offset); its format, order, scale, decimals and
// label are the row's own at the moment the recording starts. In a block made from a register
// map the rows are its points, each recorded as its point says.

import { signal } from '@preact/signals';
import { formatAddress } from '../decode/address';
import { WORDS } from '../decode/values';
import type { RecordColumn } from '../types';
import { columnFromPoint, pointAt } from './points';
import { type BlockDef, blocks, isBits, notation, rowLayout, rowOf } from './setup';

export interface ColumnRef {
  blockId: string;
  index: number;
}

export type RecordMode = 'poll' | 'interval';

export const recordColumns = signal<ColumnRef[]>([]);
export const recordMode = signal<RecordMode>('poll');
export const recordEveryMs = signal(1000);
export const recordName = signal('');

export function blockTitle(b: BlockDef): string {
  return b.name || `Slave ${b.slave}`;
}

/** Where a column stands now: its block, and whether its row still exists as a row of its own. */
export function resolveColumn(ref: ColumnRef, list: readonly BlockDef[] = blocks.value): { block: BlockDef; covered: boolean } | null {
  const block = list.find((b) => b.id === ref.blockId);
  if (!block || ref.index < 0 || ref.index >= block.quantity) return null;
  if (block.points) return { block, covered: pointAt(block, ref.index) === undefined };
  const layout = rowLayout(block);
  return { block, covered: layout[ref.index].start !== ref.index };
}

/** The recorder's description of one column; null when its row is gone. */
export function describeColumn(ref: ColumnRef, list: readonly BlockDef[] = blocks.value): RecordColumn | null {
  const at = resolveColumn(ref, list);
  if (!at || at.covered) return null;
  const { block } = at;
  const point = block.points ? pointAt(block, ref.index) : undefined;
  if (point) return columnFromPoint(block, point);
  const row = rowOf(block, ref.index);
  const bits = isBits(block.function);
  // A row cut short by the end of its block keeps its format's width: the recorder then leaves
  // its cells empty, as the poll view shows no value for it.
  const words = bits ? 1 : WORDS[row.format];
  const address = formatAddress(block.address + ref.index, block.function, notation.value);
  return {
    blockId: block.id,
    index: ref.index,
    words,
    format: bits ? 'u16' : row.format,
    order: row.order,
    scale: bits ? null : row.scale,
    decimals: bits ? null : row.decimals,
    bits,
    // A row without a label is headed by its block and address, never by a bare column number.
    label: row.label || `${blockTitle(block)} ${address}`,
  };
}

export function isRecorded(blockId: string, index: number): boolean {
  return recordColumns.value.some((c) => c.blockId === blockId && c.index === index);
}

export function toggleRecorded(blockId: string, index: number) {
  recordColumns.value = isRecorded(blockId, index)
    ? recordColumns.value.filter((c) => !(c.blockId === blockId && c.index === index))
    : [...recordColumns.value, { blockId, index }];
}

export function moveColumn(at: number, by: -1 | 1) {
  const list = [...recordColumns.value];
  const to = at + by;
  if (to < 0 || to >= list.length) return;
  [list[at], list[to]] = [list[to], list[at]];
  recordColumns.value = list;
}
