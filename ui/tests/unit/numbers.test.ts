import { describe, expect, test } from 'vitest';
import { formatFixed, formatGeneral, reduceFloat32 } from '../../src/decode/numbers';

// Expected texts are what the C library prints for the same doubles.
describe('formatFixed', () => {
  test.each([
    [1234, 2, '1234.00'],
    [123.4, 1, '123.4'],
    [2.5, 0, '2'], // exact tie: to even
    [3.5, 0, '4'],
    [12.5, 0, '12'],
    [0.125, 2, '0.12'],
    [0.375, 2, '0.38'],
    [-2.5, 0, '-2'],
    [1.005, 2, '1.00'], // 1.005 is stored as 1.00499999999999989...
    [0, 3, '0.000'],
    [-0.0001, 2, '-0.00'],
    [NaN, 2, 'nan'],
    [Infinity, 1, 'inf'],
    [-Infinity, 0, '-inf'],
    [1e21, 1, '1000000000000000000000.0'],
  ])('%s with %s decimals is %s', (x, d, text) => {
    expect(formatFixed(x, d)).toBe(text);
  });
});

describe('formatGeneral with 10 digits', () => {
  test.each([
    [0.1, '0.1'],
    [5, '5'],
    [1e-5, '1e-05'],
    [12345678900, '1.23456789e+10'],
    [12345678905, '1.23456789e+10'], // exact tie at the tenth digit: to even
    [12345678915, '1.234567892e+10'],
    [9999999999.5, '1e+10'],
    [0.0001, '0.0001'],
    [0.00012345, '0.00012345'],
    [-230.4, '-230.4'],
    [1 / 3, '0.3333333333'],
    [0, '0'],
    [1.5e300, '1.5e+300'],
    [2.2250738585072014e-308, '2.225073859e-308'],
    [5e-324, '4.940656458e-324'],
  ])('%s is %s', (x, text) => {
    expect(formatGeneral(x, 10)).toBe(text);
  });
});

describe('reduceFloat32', () => {
  test('single-precision 0.1 becomes 0.1', () => {
    expect(reduceFloat32(Math.fround(0.1))).toBe(0.1);
  });
  test('an exact tie at the seventh digit goes to even', () => {
    expect(reduceFloat32(12345665)).toBe(12345660);
    expect(reduceFloat32(12345675)).toBe(12345680);
  });
  test('infinities and NaN stay', () => {
    expect(reduceFloat32(Infinity)).toBe(Infinity);
    expect(reduceFloat32(NaN)).toBeNaN();
  });
});
