import { describe, expect, test } from 'vitest';
import { describeColumn } from '../../src/state/record';
import { type BlockDef, notation } from '../../src/state/setup';

const meter: BlockDef = {
  id: 'm', name: 'Energy meter', slave: 1, function: 4, address: 0, quantity: 5, intervalMs: 1000, enabled: true,
  rows: {
    0: { format: 'f32', order: 'CDAB', label: 'Voltage L1 (V)', scale: null, decimals: 1 },
    2: { format: 's16', order: 'ABCD', label: '', scale: 0.1, decimals: null },
    4: { format: 'f32', order: 'ABCD', label: 'Cut short', scale: null, decimals: null },
  },
};
const coils: BlockDef = { id: 'c', name: '', slave: 2, function: 1, address: 10, quantity: 8, intervalMs: 1000, enabled: true, rows: {} };

describe('a recording column from a poll row', () => {
  const cases: { name: string; blockId: string; index: number; column: Record<string, unknown> | null }[] = [
    { name: 'a float keeps its format, order, decimals and label', blockId: 'm', index: 0,
      column: { blockId: 'm', index: 0, words: 2, format: 'f32', order: 'CDAB', scale: null, decimals: 1, bits: false, label: 'Voltage L1 (V)' } },
    { name: 'a row without a label is headed by its block and address', blockId: 'm', index: 2,
      column: { words: 1, format: 's16', scale: 0.1, label: 'Energy meter 30003' } },
    { name: 'a row covered by the float before it is no column', blockId: 'm', index: 1, column: null },
    { name: 'a row cut short by the block keeps its width, so its cells stay empty', blockId: 'm', index: 4, column: { words: 2, format: 'f32' } },
    { name: 'a coil is a bit', blockId: 'c', index: 3, column: { words: 1, bits: true, format: 'u16', label: 'Slave 2 00014' } },
    { name: 'an offset past the block is gone', blockId: 'c', index: 8, column: null },
    { name: 'a removed block is gone', blockId: 'x', index: 0, column: null },
  ];
  test.each(cases)('$name', ({ blockId, index, column }) => {
    notation.value = 'table';
    const got = describeColumn({ blockId, index }, [meter, coils]);
    if (column === null) expect(got).toBeNull();
    else expect(got).toMatchObject(column);
  });
});
