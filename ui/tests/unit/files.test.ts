import { describe, expect, test } from 'vitest';
import { textOf } from '../../src/files';
import { ownerOf } from '../../src/state/sim';
import { blockListText, readBlockList } from '../../src/views/poll/BlockList';
import { blocks, type RowDef } from '../../src/state/setup';

const bytes = (...b: number[]) => new Uint8Array(b).buffer;

describe('a file opened in the browser reads as the engine reads one', () => {
  test('the byte-order mark goes and line ends become LF', () => {
    expect(textOf(bytes(0xef, 0xbb, 0xbf, 0x61, 0x0d, 0x0a, 0x62, 0x0d, 0x63))).toBe('a\nb\nc');
  });
  test('bytes that are not UTF-8 are no text file', () => {
    expect(() => textOf(bytes(0x61, 0xe9, 0x62))).toThrow('That file is not a text file.');
  });
});

describe('block lists', () => {
  test('a saved list reads back with new ids', () => {
    blocks.value = [{ id: 'a', name: 'Meter', slave: 1, function: 4, address: 0, quantity: 4, intervalMs: 500, enabled: true, rows: { 0: { format: 'f32', order: 'ABCD', label: 'V', scale: null, decimals: null } } }];
    const read = readBlockList(blockListText());
    if ('error' in read) throw new Error(read.error);
    expect(read.blocks).toHaveLength(1);
    expect(read.blocks[0]).toMatchObject({ name: 'Meter', slave: 1, function: 4, quantity: 4, rows: { 0: { format: 'f32', label: 'V' } } });
    expect(read.blocks[0].id).not.toBe('a');
  });
  const refused: [string, string][] = [
    ['not json {', 'That file is not a block list: it does not hold JSON.'],
    ['{"blocks": []}', 'That file is not a block list saved by Tolvane.'],
    ['[1, 2]', 'That file is not a block list saved by Tolvane.'],
    ['{"kind": "tolvane-blocks", "blocks": [{"id": "x", "slave": 0}]}', 'That block list holds no block that can be read.'],
  ];
  test.each(refused)('%s is refused with a sentence', (content, error) => {
    expect(readBlockList(content)).toEqual({ error });
  });
});

describe('simulator rows spanning several registers', () => {
  const row = (format: RowDef['format']): RowDef => ({ format, order: 'ABCD', label: '', scale: null, decimals: null });
  const rows: Record<number, RowDef> = { 0: row('f32'), 1: row('f64'), 10: row('f64'), 12: row('u32'), 20: row('u16') };
  const cases: [number, number][] = [[0, 0], [1, 0], [2, 2], [10, 10], [11, 10], [12, 10], [13, 10], [14, 14], [20, 20], [21, 21]];
  test.each(cases)('address %i shows in row %i', (address, owner) => {
    expect(ownerOf(rows, address)).toBe(owner);
  });
});
