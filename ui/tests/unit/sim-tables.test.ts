import { describe, expect, test } from 'vitest';
import { stretches } from '../../src/views/simulator/tables';

const run = (from: number, n: number, v = 7) => Array.from({ length: n }, (_, i) => ({ a: from + i, v }));
function table(size: number, set: { a: number; v: number }[]) {
  const values = new Array<number>(size).fill(0);
  for (const { a, v } of set) values[a] = v;
  return values;
}

// What an undo writes back over zeroed tables: every value that was not zero, in requests of
// at most `most` values, joining runs across short gaps of zeros.
const cases: { name: string; values: number[]; most: number; gap: number; want: [number, number][] }[] = [
  { name: 'an empty table needs nothing', values: table(50, []), most: 10, gap: 2, want: [] },
  { name: 'one value at each end', values: table(50, [{ a: 0, v: 1 }, { a: 49, v: 2 }]), most: 10, gap: 2, want: [[0, 1], [49, 1]] },
  { name: 'a gap of two zeros is written across', values: table(50, [{ a: 3, v: 1 }, { a: 6, v: 1 }]), most: 10, gap: 2, want: [[3, 4]] },
  { name: 'a gap of three zeros splits', values: table(50, [{ a: 3, v: 1 }, { a: 7, v: 1 }]), most: 10, gap: 2, want: [[3, 1], [7, 1]] },
  { name: 'a long run is cut to the most per request', values: table(50, run(5, 25)), most: 10, gap: 2, want: [[5, 10], [15, 10], [25, 5]] },
  { name: 'a full table', values: table(20, run(0, 20, 65535)), most: 10, gap: 2, want: [[0, 10], [10, 10]] },
];

describe('writing zeroed tables back', () => {
  test.each(cases)('$name', ({ values, most, gap, want }) => {
    const got = stretches(values, most, gap);
    expect(got.map((s) => [s.address, s.values.length])).toEqual(want);
    // Written over zeros, the stretches give back the table exactly.
    const back = new Array<number>(values.length).fill(0);
    for (const s of got) s.values.forEach((v, i) => (back[s.address + i] = v));
    expect(back).toEqual(values);
  });
});
