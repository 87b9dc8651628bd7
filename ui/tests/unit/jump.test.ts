import { describe, expect, test } from 'vitest';
import type { Notation } from '../../src/decode/address';
import { readWanted, rowsShowing, type Wanted } from '../../src/views/poll/jump';
import type { BlockDef } from '../../src/state/setup';

// What the jump box makes of typed text, in each notation: the table (null when any will do)
// and the wire address, an error sentence, or null for text that is no address at all.
const cases: { text: string; notation: Notation; want: Wanted | { error: string } | null }[] = [
  { text: '40010', notation: 'table', want: { fn: 3, address: 9 } },
  { text: '30001', notation: 'table', want: { fn: 4, address: 0 } },
  { text: '00003', notation: 'table', want: { fn: 1, address: 2 } },
  { text: '10005', notation: 'table', want: { fn: 2, address: 4 } },
  { text: '410000', notation: 'table', want: { fn: 3, address: 9999 } },
  { text: 'holding 10', notation: 'table', want: { fn: 3, address: 9 } },
  { text: 'holding 40010', notation: 'table', want: { fn: 3, address: 9 } },
  { text: 'Holding  Registers 40010', notation: 'table', want: { fn: 3, address: 9 } },
  { text: 'input 40001', notation: 'table', want: { error: 'Input registers are numbered 3xxxx; 40001 belongs to another table.' } },
  { text: '12', notation: 'table', want: { error: 'In register notation an address has five or six digits, such as 40001.' } },
  { text: '90001', notation: 'table', want: { error: '9xxxx names no table: coils are 0xxxx, discrete inputs 1xxxx, input registers 3xxxx and holding registers 4xxxx.' } },
  { text: '4000001', notation: 'table', want: { error: 'In register notation an address has five or six digits, such as 40001.' } },
  { text: 'holding 9', notation: 'wire', want: { fn: 3, address: 9 } },
  { text: 'coil 0x10', notation: 'wire', want: { fn: 1, address: 16 } },
  { text: 'hr 9', notation: 'one', want: { fn: 3, address: 8 } },
  { text: 'discrete inputs 3', notation: 'wire', want: { fn: 2, address: 3 } },
  { text: 'ir 7', notation: 'wire', want: { fn: 4, address: 7 } },
  { text: '40010', notation: 'wire', want: { fn: null, address: 40010 } },
  { text: '0', notation: 'one', want: { error: 'Addresses counted from 1 run from 1 to 65536.' } },
  { text: '70000', notation: 'wire', want: { error: 'Addresses run from 0 to 65535.' } },
  { text: 'sim', notation: 'wire', want: null },
  { text: 'pump 4', notation: 'wire', want: null },
  { text: '', notation: 'wire', want: null },
];

describe('jump box addresses', () => {
  test.each(cases)('$notation: "$text"', ({ text, notation, want }) => {
    expect(readWanted(text, notation)).toEqual(want);
  });

  const block = (id: string, fn: BlockDef['function'], address: number, quantity: number, rows: BlockDef['rows'] = {}): BlockDef =>
    ({ id, name: id, slave: 1, function: fn, address, quantity, intervalMs: 1000, enabled: true, rows });
  const f32 = { format: 'f32', order: 'ABCD', label: '', scale: null, decimals: null } as const;
  const list = [block('h', 3, 0, 10, { 8: f32 }), block('i', 4, 5, 10), block('c', 1, 0, 16)];

  test('finds every block that shows the address, at the row that shows it', () => {
    expect(rowsShowing({ fn: 3, address: 9 }, list).map((r) => [r.block.id, r.index])).toEqual([['h', 8]]);
    expect(rowsShowing({ fn: null, address: 6 }, list).map((r) => [r.block.id, r.index])).toEqual([['h', 6], ['i', 1], ['c', 6]]);
    expect(rowsShowing({ fn: 3, address: 10 }, list)).toEqual([]);
    expect(rowsShowing({ fn: 2, address: 0 }, list)).toEqual([]);
  });
});
