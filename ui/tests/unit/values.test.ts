import { describe, expect, test } from 'vitest';
import { cell, decode, orderedBytes, type Column } from '../../src/decode/values';
import { encode, EncodeError } from '../../src/decode/encode';
import { FORMATS, ORDERS, WORDS } from '../../src/decode/values';

describe('orderedBytes', () => {
  test.each([
    ['ABCD', [1, 2, 3, 4]],
    ['CDAB', [3, 4, 1, 2]],
    ['BADC', [2, 1, 4, 3]],
    ['DCBA', [4, 3, 2, 1]],
    ['XYZW', [1, 2, 3, 4]],
  ])('%s', (order, bytes) => {
    expect(orderedBytes([0x0102, 0x0304], order)).toEqual(bytes);
  });
});

describe('decode and cell', () => {
  const cases: { name: string; regs: number[]; col: Column; text: string }[] = [
    { name: 's16 of 0xFFFF', regs: [0xffff], col: { format: 's16' }, text: '-1' },
    { name: 'u16 of 0xFFFF', regs: [0xffff], col: { format: 'u16' }, text: '65535' },
    { name: 'f32 1.0 ABCD', regs: [0x3f80, 0], col: { format: 'f32' }, text: '1' },
    { name: 'f32 1.0 read CDAB is a subnormal', regs: [0x3f80, 0], col: { format: 'f32', order: 'CDAB' }, text: '2.277951e-41' },
    { name: 'f32 from one register', regs: [0x3f80], col: { format: 'f32' }, text: '' },
    { name: 'u64 from two registers', regs: [1, 2], col: { format: 'u64' }, text: '' },
    { name: 'NaN', regs: [0x7fc0, 0], col: { format: 'f32' }, text: 'nan' },
    { name: 'NaN with decimals', regs: [0x7fc0, 0], col: { format: 'f32', decimals: 2 }, text: 'nan' },
    { name: 'hex is never scaled', regs: [10], col: { format: 'hex', scale: 10 }, text: '0x000A' },
    { name: 'scale 0', regs: [1234], col: { format: 'u16', scale: 0 }, text: '0' },
    { name: 'scale 1 is no scale', regs: [1234], col: { format: 'u16', scale: 1 }, text: '1234' },
    { name: 'ascii drops 0x00', regs: [0x0041], col: { format: 'ascii' }, text: 'A' },
    { name: 'ascii of CR LF', regs: [0x0d0a], col: { format: 'ascii' }, text: '' },
    { name: 'ascii high byte first', regs: [0x4100], col: { format: 'ascii' }, text: 'A' },
    { name: 'decimals without scale', regs: [1234], col: { format: 'u16', decimals: 2 }, text: '1234.00' },
    { name: 'scale 0.1 derives one decimal', regs: [1234], col: { format: 'u16', scale: 0.1 }, text: '123.4' },
    { name: 'scale 0.05 derives two', regs: [3], col: { format: 'u16', scale: 0.05 }, text: '0.15' },
    { name: 'scale 2.5 derives none, ties to even', regs: [5], col: { format: 'u16', scale: 2.5 }, text: '12' },
    { name: 'scale 1e-7 derives six', regs: [0x00bc, 0x614e], col: { format: 'u32', scale: 1e-7 }, text: '1.234568' },
    { name: 'scaled float has no derived decimals', regs: [0x4049, 0x0fdb], col: { format: 'f32', scale: 0.1 }, text: '0.3141593' },
    { name: 'hex', regs: [255], col: { format: 'hex' }, text: '0x00FF' },
    { name: 'bin', regs: [5], col: { format: 'bin' }, text: '0000000000000101' },
    { name: 's32 CDAB', regs: [0xfffe, 0xffff], col: { format: 's32', order: 'CDAB' }, text: '-2' },
    { name: 'u64 max', regs: [0xffff, 0xffff, 0xffff, 0xffff], col: { format: 'u64' }, text: '18446744073709551615' },
    { name: 's64 DCBA', regs: [0xfeff, 0xffff, 0xffff, 0xffff], col: { format: 's64', order: 'DCBA' }, text: '-2' },
    { name: 'f64 CDAB', regs: [0, 0, 0, 0x3ff0], col: { format: 'f64', order: 'CDAB' }, text: '1' },
    { name: 'coil', regs: [1], col: { bits: true, format: 'f32' }, text: '1' },
    { name: 'coil without values', regs: [], col: { bits: true }, text: '' },
    { name: 'unknown format', regs: [1, 2], col: { format: 'f16' }, text: '' },
  ];
  test.each(cases)('$name → "$text"', ({ regs, col, text }) => {
    expect(cell(regs, col)).toBe(text);
  });

  test('f32 keeps 7 significant digits as a number', () => {
    expect(decode([0x3dcc, 0xcccd], 'f32')).toBe(0.1);
  });
});

describe('encode', () => {
  test('every format and order reads back what was typed', () => {
    const typed: Record<string, string[]> = {
      u16: ['0', '65535', '1234'], s16: ['-32768', '-1', '32767'], hex: ['0x00FF', 'ABCD'],
      bin: ['0000000000000101'], ascii: ['AB', 'A'], u32: ['4294967295', '70000'], s32: ['-2147483648', '-2'],
      f32: ['230.4', '-0.001', '1e-05', 'nan', 'inf'], u64: ['18446744073709551615', '1'],
      s64: ['-9223372036854775808', '-2'], f64: ['48213.625', '0.1'],
    };
    for (const format of FORMATS) {
      for (const order of ORDERS) {
        for (const text of typed[format]) {
          const regs = encode(text, { format, order });
          expect(regs).toHaveLength(WORDS[format]);
          for (const r of regs) expect(r >= 0 && r <= 65535 && Number.isInteger(r)).toBe(true);
          const shown = cell(regs, { format, order });
          expect(shown, `${format} ${order} ${text}`).toBe(format === 'hex' ? '0x' + text.replace(/^0x/i, '').padStart(4, '0').toUpperCase() : text);
        }
      }
    }
  });

  test('a scaled row takes the engineering value', () => {
    expect(encode('65.3', { format: 's16', scale: 0.1 })).toEqual([653]);
    expect(encode('-5.0', { format: 's16', scale: 0.1 })).toEqual([65486]);
    expect(cell(encode('70', { format: 's16', scale: 0.1 }), { format: 's16', scale: 0.1 })).toBe('70.0');
  });

  test('coils take on and off', () => {
    expect(encode('ON', { bits: true })).toEqual([1]);
    expect(encode(' 0 ', { bits: true })).toEqual([0]);
  });

  test.each([
    ['', { format: 'u16' }, 'Type a value to write.'],
    ['70000', { format: 'u16' }, 'Unsigned 16 holds 0 to 65535.'],
    ['-40000', { format: 's16' }, 'Signed 16 holds -32768 to 32767.'],
    ['1.5', { format: 'u16' }, 'Unsigned 16 takes whole numbers only.'],
    ['abc', { format: 'u32' }, "'abc' is not a number."],
    ['7000', { format: 's16', scale: 0.1 }, 'Signed 16 holds -32768 to 32767 (raw, after dividing by the scale 0.1).'],
    ['1', { format: 'u16', scale: 0 }, 'A row with scale 0 cannot be written: every raw value shows as 0.'],
    ['1e39', { format: 'f32' }, 'Float 32 holds values up to about 3.4e38.'],
    ['0x12345', { format: 'hex' }, 'Hex takes one to four hex digits, such as 0x00FF.'],
    ['102', { format: 'bin' }, 'Binary takes up to sixteen digits 0 and 1.'],
    ['ABC', { format: 'ascii' }, 'ASCII takes one or two printable characters.'],
    ['2', { bits: true }, 'A coil is ON or OFF: type 1 or 0.'],
  ] as [string, Column, string][])('"%s" as %o is refused: %s', (text, col, message) => {
    expect(() => encode(text, col)).toThrow(EncodeError);
    expect(() => encode(text, col)).toThrow(message);
  });
});
