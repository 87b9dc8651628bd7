import { describe, expect, test } from 'vitest';
import { merge3 } from '../../src/state/merge';

const block = (id: string, more: Record<string, unknown> = {}) => ({ id, slave: 1, function: 3, address: 0, quantity: 4, intervalMs: 1000, rows: {}, ...more });
const ids = (w: any) => w.blocks.map((b: any) => b.id);

// Each case: the version both pages started from, this page's version and the other page's; the
// merge is this page's change laid over the other page's version.
const cases: { name: string; base: any; mine: any; theirs: any; check(merged: any): void }[] = [
  {
    name: 'nothing changed here: the other version as it is',
    base: { theme: 'dark', blocks: [block('a')] },
    mine: { theme: 'dark', blocks: [block('a')] },
    theirs: { theme: 'light', blocks: [block('a'), block('b')] },
    check: (m) => expect(m).toEqual({ theme: 'light', blocks: [block('a'), block('b')] }),
  },
  {
    name: 'different members changed on each side: both changes',
    base: { theme: 'dark', notation: 'wire' },
    mine: { theme: 'dark', notation: 'table' },
    theirs: { theme: 'light', notation: 'wire' },
    check: (m) => expect(m).toEqual({ theme: 'light', notation: 'table' }),
  },
  {
    name: 'the same member changed on both sides: this page\'s value',
    base: { theme: 'dark' },
    mine: { theme: 'system' },
    theirs: { theme: 'light' },
    check: (m) => expect(m.theme).toBe('system'),
  },
  {
    name: 'a block added on each side: both, this page\'s after the one it followed here',
    base: { blocks: [block('a'), block('z')] },
    mine: { blocks: [block('a'), block('mine'), block('z')] },
    theirs: { blocks: [block('a'), block('z'), block('theirs')] },
    check: (m) => expect(ids(m)).toEqual(['a', 'mine', 'z', 'theirs']),
  },
  {
    name: 'one block edited on both sides in different places: both edits',
    base: { blocks: [block('a', { rows: { 3: { label: '' } } })] },
    mine: { blocks: [block('a', { intervalMs: 250, rows: { 3: { label: '' } } })] },
    theirs: { blocks: [block('a', { rows: { 3: { label: 'Pressure' } } })] },
    check: (m) => expect(m.blocks).toEqual([block('a', { intervalMs: 250, rows: { 3: { label: 'Pressure' } } })]),
  },
  {
    name: 'removed here, edited there: removed',
    base: { blocks: [block('a'), block('b')] },
    mine: { blocks: [block('b')] },
    theirs: { blocks: [block('a', { name: 'Meter' }), block('b')] },
    check: (m) => expect(ids(m)).toEqual(['b']),
  },
  {
    name: 'removed there, untouched here: removed',
    base: { blocks: [block('a'), block('b')] },
    mine: { blocks: [block('a'), block('b'), block('c')] },
    theirs: { blocks: [block('b')] },
    check: (m) => expect(ids(m)).toEqual(['b', 'c']),
  },
  {
    name: 'removed there, edited here: kept with this page\'s edit',
    base: { blocks: [block('a'), block('b')] },
    mine: { blocks: [block('a', { enabled: false }), block('b')] },
    theirs: { blocks: [block('b')] },
    check: (m) => expect(m.blocks).toEqual([block('a', { enabled: false }), block('b')]),
  },
  {
    name: 'a block duplicated here while one was added there: the copy stays beside its original',
    base: { blocks: [block('a'), block('b')] },
    mine: { blocks: [block('a'), block('a2'), block('b')] },
    theirs: { blocks: [block('a'), block('b'), block('c')] },
    check: (m) => expect(ids(m)).toEqual(['a', 'a2', 'b', 'c']),
  },
  {
    name: 'elements without ids are known by their content: a series added on each side',
    base: { trend: [{ blockId: 'a', index: 0 }] },
    mine: { trend: [{ blockId: 'a', index: 0 }, { blockId: 'a', index: 2 }] },
    theirs: { trend: [{ blockId: 'b', index: 1 }, { blockId: 'a', index: 0 }] },
    check: (m) => expect(m.trend).toEqual([{ blockId: 'b', index: 1 }, { blockId: 'a', index: 0 }, { blockId: 'a', index: 2 }]),
  },
  {
    name: 'a list of plain values changed on both sides: this page\'s list whole',
    base: { bauds: [9600, 19200] },
    mine: { bauds: [9600] },
    theirs: { bauds: [9600, 19200, 38400] },
    check: (m) => expect(m.bauds).toEqual([9600]),
  },
  {
    name: 'a member only this page has, and one only the other has: both',
    base: {},
    mine: { record: { name: 'run.csv' } },
    theirs: { simulator: { unit: 7 } },
    check: (m) => expect(m).toEqual({ simulator: { unit: 7 }, record: { name: 'run.csv' } }),
  },
];

describe('merging another page\'s workspace with this page\'s change', () => {
  test.each(cases)('$name', ({ base, mine, theirs, check }) => {
    const before = JSON.stringify({ base, mine, theirs });
    check(merge3(base, mine, theirs));
    expect(JSON.stringify({ base, mine, theirs })).toBe(before); // the inputs are left as they were
  });
});
