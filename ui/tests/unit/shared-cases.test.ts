// The engine's decoding cases, read from the file its own tests read: every cell the recorder
// writes must read the same on screen, and every value the page writes must decode back to
// what was typed.

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, test } from 'vitest';
import { encode, EncodeError } from '../../src/decode/encode';
import { cell, isFormat, orderedBytes, WORDS } from '../../src/decode/values';

interface CellCase {
  name: string;
  registers: number[];
  format: string;
  order?: string;
  scale?: number;
  decimals?: number;
  bits?: boolean;
  cell: string;
}

interface OrderCase {
  name: string;
  registers: number[];
  order: string;
  bytes: string;
}

const file = resolve(__dirname, '../../../tests/decode_cases.json');
const shared = JSON.parse(readFileSync(file, 'utf8')) as { cells: CellCase[]; orders: OrderCase[] };

describe('the shared decoding cases', () => {
  test('the file holds cases of every format and order', () => {
    const formats = new Set(shared.cells.map((c) => c.format));
    for (const f of ['u16', 's16', 'hex', 'bin', 'ascii', 'u32', 's32', 'f32', 'u64', 's64', 'f64']) expect(formats).toContain(f);
    const orders = new Set(shared.orders.map((c) => c.order));
    for (const o of ['ABCD', 'CDAB', 'BADC', 'DCBA']) expect(orders).toContain(o);
  });

  test.each(shared.cells)('cell: $name', (c) => {
    expect(cell(c.registers, { format: c.format, order: c.order, scale: c.scale ?? null, decimals: c.decimals ?? null, bits: c.bits })).toBe(c.cell);
  });

  test.each(shared.orders)('order: $name', (c) => {
    const hex = orderedBytes(c.registers, c.order).map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
    expect(hex).toBe(c.bytes);
  });

  // Typing a shown value back in writes registers that show the same text again. Cases whose
  // text cannot be typed back (ascii drops bytes, nan with decimals, values past the format
  // once scaled) must be refused with a sentence, never written wrong.
  const writable = shared.cells.filter((c) => !c.bits && c.cell !== '' && isFormat(c.format) && c.format !== 'ascii' && c.registers.length === WORDS[c.format]);
  test('most cases can be written back', () => {
    const back = writable.filter((c) => {
      try {
        encode(c.cell, { format: c.format, order: c.order, scale: c.scale ?? null, decimals: c.decimals ?? null });
        return true;
      } catch {
        return false;
      }
    });
    expect(back.length).toBeGreaterThan(writable.length * 0.8);
  });
  test.each(writable)('written back: $name', (c) => {
    const column = { format: c.format, order: c.order, scale: c.scale ?? null, decimals: c.decimals ?? null };
    let registers: number[];
    try {
      registers = encode(c.cell, column);
    } catch (e) {
      expect(e).toBeInstanceOf(EncodeError);
      return;
    }
    expect(cell(registers, column)).toBe(c.cell);
  });
});
