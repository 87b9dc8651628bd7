import { describe, expect, test } from 'vitest';
import { formatAddress, parseAddress, retype, type Notation, type TypedIn } from '../../src/decode/address';

const cases: { fn: number; wire: number; notation: Notation; text: string }[] = [
  { fn: 3, wire: 0, notation: 'wire', text: '0' },
  { fn: 3, wire: 0, notation: 'one', text: '1' },
  { fn: 3, wire: 0, notation: 'table', text: '40001' },
  { fn: 4, wire: 0, notation: 'table', text: '30001' },
  { fn: 1, wire: 18, notation: 'table', text: '00019' },
  { fn: 2, wire: 4, notation: 'table', text: '10005' },
  { fn: 3, wire: 9998, notation: 'table', text: '49999' },
  { fn: 3, wire: 9999, notation: 'table', text: '410000' },
  { fn: 3, wire: 65535, notation: 'table', text: '465536' },
  { fn: 1, wire: 65535, notation: 'table', text: '065536' },
  { fn: 6, wire: 1, notation: 'table', text: '40002' },
  { fn: 5, wire: 7, notation: 'table', text: '00008' },
  { fn: 3, wire: 65535, notation: 'one', text: '65536' },
  { fn: 3, wire: 65535, notation: 'wire', text: '65535' },
];

describe('address notations', () => {
  test.each(cases)('$notation: wire $wire of function $fn shows as $text and reads back', ({ fn, wire, notation, text }) => {
    expect(formatAddress(wire, fn, notation)).toBe(text);
    expect(parseAddress(text, fn, notation)).toBe(wire);
  });

  test('hex is taken in the 0-based and 1-based notations', () => {
    expect(parseAddress('0x0010', 3, 'wire')).toBe(16);
    expect(parseAddress(' 0x10 ', 3, 'one')).toBe(15);
  });

  test.each([
    ['65536', 3, 'wire', 'Addresses run from 0 to 65535.'],
    ['0', 3, 'one', 'Addresses counted from 1 run from 1 to 65536.'],
    ['abc', 3, 'wire', "'abc' is not an address."],
    ['-1', 3, 'one', "'-1' is not an address."],
    ['30001', 3, 'table', 'Holding registers are numbered 4xxxx; 30001 belongs to another table.'],
    ['40001', 1, 'table', 'Coils are numbered 0xxxx; 40001 belongs to another table.'],
    ['4001', 3, 'table', 'In register notation an address has five or six digits, such as 40001.'],
    ['40000', 3, 'table', 'Register numbers run from 40001 to 465536.'],
    ['465537', 3, 'table', 'Register numbers run from 40001 to 465536.'],
  ] as const)('%s (function %s, %s) is refused: %s', (text, fn, notation, message) => {
    expect(() => parseAddress(text, fn, notation)).toThrow(message);
  });
});

describe('a typed address in another notation or table', () => {
  test.each([
    { text: '0', from: { fn: 3, notation: 'wire' }, to: { fn: 3, notation: 'table' }, shown: '40001' },
    { text: '40010', from: { fn: 3, notation: 'table' }, to: { fn: 3, notation: 'wire' }, shown: '9' },
    { text: '40010', from: { fn: 3, notation: 'table' }, to: { fn: 3, notation: 'one' }, shown: '10' },
    { text: '10', from: { fn: 3, notation: 'one' }, to: { fn: 3, notation: 'wire' }, shown: '9' },
    { text: '40001', from: { fn: 3, notation: 'table' }, to: { fn: 4, notation: 'table' }, shown: '30001' },
    { text: '40006', from: { fn: 16, notation: 'table' }, to: { fn: 6, notation: 'table' }, shown: '40006' },
    { text: '00019', from: { fn: 1, notation: 'table' }, to: { fn: 5, notation: 'table' }, shown: '00019' },
    { text: '0x10', from: { fn: 3, notation: 'wire' }, to: { fn: 3, notation: 'one' }, shown: '17' },
    // The table does not matter outside the register notation: what was typed stays.
    { text: '0x10', from: { fn: 3, notation: 'wire' }, to: { fn: 1, notation: 'wire' }, shown: '0x10' },
    { text: ' 7 ', from: { fn: 3, notation: 'one' }, to: { fn: 4, notation: 'one' }, shown: ' 7 ' },
    // What is no address is left for the check on sending to word.
    { text: 'forty', from: { fn: 3, notation: 'wire' }, to: { fn: 3, notation: 'table' }, shown: 'forty' },
    { text: '4001', from: { fn: 3, notation: 'table' }, to: { fn: 3, notation: 'wire' }, shown: '4001' },
  ] as { text: string; from: TypedIn; to: TypedIn; shown: string }[])('$text ($from.notation, fn $from.fn) → $shown ($to.notation, fn $to.fn)', ({ text, from, to, shown }) => {
    expect(retype(text, from, to)).toBe(shown);
  });
});
