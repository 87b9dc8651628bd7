import { beforeEach, describe, expect, test } from 'vitest';
import { breakCount, gridData, loneValues, scaleGroups, tickLabels, type TrendLine, unitOf } from '../../src/components/trendData';
import { connection } from '../../src/state/engine';
import { blocks, trendSeries } from '../../src/state/setup';
import { failureMarks, recordSamples, samples, type Samples, trendScale } from '../../src/state/trend';
import { restore, snapshot } from '../../src/state/workspace';
import type { BlockState } from '../../src/types';

const T = 1_700_000_000;
let id = '';
let counter = 0;

/** A fresh block polled every second, its first register plotted, on a line with a 1 s time-out. */
beforeEach(() => {
  counter += 1;
  id = `b${counter}`;
  blocks.value = [{ id, name: '', slave: 1, function: 3, address: 0, quantity: 1, intervalMs: 1000, enabled: true, rows: {} }];
  trendSeries.value = [{ blockId: id, index: 0 }];
  connection.value = { status: 'connected', label: '', error: '', hint: '', framing: 'rtu', settings: { timeoutMs: 1000 } as never };
});

/** The engine's snapshot of the block: counters, values of the latest good read, the latest poll. */
function snap(s: { good: number; failed?: number; valuesAt: number; value?: number; last?: { ok: boolean; at: number } }) {
  const failed = s.failed ?? 0;
  const state: BlockState = {
    polls: s.good + failed, good: s.good, failed, values: [s.value ?? s.good], valuesAt: s.valuesAt,
    last: s.last ?? { ok: true, at: s.valuesAt },
  };
  recordSamples({ [id]: state });
}

const series = () => samples.get(`${id}:0`) ?? { t: [], v: [] };
const marks = () => failureMarks.get(id) ?? [];
const line = (s: Samples | undefined, key = 'a'): TrendLine => ({ key, label: key, colour: '#000', samples: s });
/** The chart's column for the series over a minute ending just after `to`. */
const column = (to: number) => gridData([line(series())], to + 1, 60)[1];

describe('the series of a block as the page samples its snapshots', () => {
  test('steady polling seen through sparse snapshots draws one unbroken line', () => {
    // Polls every 0.5 s, the page sees every fourth.
    for (let k = 1; k <= 10; k++) snap({ good: 4 * k, valuesAt: T + 2 * k });
    expect(series().v).toEqual([4, 8, 12, 16, 20, 24, 28, 32, 36, 40]);
    expect(breakCount(column(T + 20))).toBe(0);
    expect(marks()).toEqual([]);
  });

  test('a poll that failed between two snapshots breaks the line and is marked between them', () => {
    snap({ good: 1, valuesAt: T });
    snap({ good: 2, failed: 1, valuesAt: T + 2 });
    expect(series().v).toEqual([1, null, 2]);
    expect(breakCount(column(T + 2))).toBe(1);
    expect(marks()).toEqual([{ from: T, to: T + 2, count: 1 }]);
  });

  test('a failing poll ends the line at once; it stays ended while failing and starts again with the next good read', () => {
    snap({ good: 1, valuesAt: T });
    snap({ good: 1, failed: 1, valuesAt: T, last: { ok: false, at: T + 1 } });
    expect(series()).toEqual({ t: [T, T + 1], v: [1, null] });
    snap({ good: 1, failed: 3, valuesAt: T, last: { ok: false, at: T + 3 } });
    snap({ good: 2, failed: 3, valuesAt: T + 4 });
    expect(series().v).toEqual([1, null, 2]);
    expect(breakCount(column(T + 4))).toBe(1);
    expect(marks()).toEqual([{ from: T + 1, to: T + 1, count: 1 }, { from: T + 1, to: T + 3, count: 2 }]);
  });

  test('no poll for longer than twice the interval plus the time-out breaks the line; many polls between snapshots do not', () => {
    snap({ good: 1, valuesAt: T });
    snap({ good: 2, valuesAt: T + 3.5 }); // one read 3.5 s after the one before: no poll for too long
    snap({ good: 12, valuesAt: T + 13.5 }); // ten reads in 10 s: the page only missed them
    snap({ good: 13, valuesAt: T + 14.5 });
    expect(series().v).toEqual([1, null, 2, 12, 13]);
    expect(marks()).toEqual([]);
  });

  test('counters that start again from 0 are not taken for failures', () => {
    snap({ good: 50, failed: 3, valuesAt: T });
    snap({ good: 1, failed: 0, valuesAt: T + 1 });
    snap({ good: 2, failed: 0, valuesAt: T + 2 });
    expect(series().v).toEqual([50, 1, 2]);
    expect(marks()).toEqual([]);
  });

  test('a block failing when the page first sees it is marked at its latest poll', () => {
    snap({ good: 5, failed: 9, valuesAt: T, last: { ok: false, at: T + 30 } });
    expect(marks()).toEqual([{ from: T + 30, to: T + 30, count: 1 }]);
    expect(series()).toEqual({ t: [T, T + 30], v: [5, null] });
  });
});

describe('the chart columns', () => {
  test('a line is drawn across times at which only other lines have samples', () => {
    const slow = { t: [T, T + 1, T + 2], v: [1, 2, 3] };
    const fast = { t: Array.from({ length: 9 }, (_, i) => T + i * 0.25), v: Array.from({ length: 9 }, (_, i) => i) };
    const [xs, a, b] = gridData([line(slow), line(fast, 'b')], T + 3, 60);
    expect(xs.length).toBe(9);
    expect(a.filter((v) => v !== undefined)).toEqual([1, 2, 3]);
    expect(a.includes(null)).toBe(false);
    expect(b.includes(null)).toBe(false);
  });

  test('every time between the two sides of a break is a break, whatever other lines sample there', () => {
    const broken = { t: [T, T + 1, T + 1.5, T + 4], v: [1, 2, null, 3] };
    const fast = { t: Array.from({ length: 17 }, (_, i) => T + i * 0.25), v: Array.from({ length: 17 }, (_, i) => i) };
    const [, a] = gridData([line(broken), line(fast, 'b')], T + 5, 60);
    const i2 = a.findIndex((v) => v === 2);
    const i3 = a.findIndex((v) => v === 3);
    expect(i3 - i2).toBeGreaterThan(1);
    expect(a.slice(i2 + 1, i3).every((v) => v === null)).toBe(true);
    expect(breakCount(a)).toBe(1);
  });

  test('a break between values in neighbouring slots of a long window still gets a time of its own', () => {
    // An hour in 1500 slots: 2.4 s each. Values 2.4 s apart with a failed poll between them.
    const s = { t: [T, T + 1.2, T + 3.6], v: [1, null, 2] };
    const [xs, a] = gridData([line(s)], T + 60, 3600);
    expect(a).toEqual([1, null, 2]);
    expect(xs[0]).toBeLessThan(xs[1]);
    expect(xs[1]).toBeLessThan(xs[2]);
  });

  test('a value alone between breaks is drawn as a dot; values in a line are not', () => {
    const s = { t: [T, T + 1, T + 5, T + 6, T + 10, T + 11, T + 12], v: [1, null, 2, null, 3, 4, null] };
    const [, a] = gridData([line(s)], T + 20, 60);
    // 1 has nothing before it in view and a break after it; 3 and 4 make a line.
    expect(loneValues(a).map((i) => a[i])).toEqual([1, 2]);
    expect(breakCount(a)).toBe(3);
    const single = gridData([line({ t: [T], v: [7] })], T + 1, 60)[1];
    expect(loneValues(single)).toEqual([0]);
  });

  test('samples before the window are left out, and a break before the first value in view draws nothing', () => {
    const s = { t: [T, T + 10, T + 70, T + 71], v: [1, null, 2, 3] };
    const [xs, a] = gridData([line(s)], T + 80, 60);
    expect(xs.length).toBe(2);
    expect(a).toEqual([2, 3]);
  });
});

describe('scales', () => {
  test.each([
    ['Voltage L1 (V)', 'V'], ['Flow rate (m³/h)', 'm³/h'], ['Process value [°C]', '°C'], ['Output (%) ', '%'],
    ['Pulse count', null], ['Mode: 0 off, 1 auto, 2 manual', null], ['Temperature (sensor 2)', null], ['(V) set', null],
  ])('the unit of %j is %j', (label, unit) => expect(unitOf(label)).toBe(unit));

  test('lines with one unit share a scale, every other line has its own, however many there are', () => {
    const labels = ['Voltage L1 (V)', 'Current L1 (A)', 'Voltage L2 (V)', 'Pulse count', 'Status', 'Current L2 (A)', 'Pipe size'];
    const groups = scaleGroups(labels, 'unit');
    expect(groups.map((g) => [g.unit, g.lines])).toEqual([['V', [0, 2]], ['A', [1, 5]], [null, [3]], [null, [4]], [null, [6]]]);
    expect(new Set(groups.map((g) => g.key)).size).toBe(groups.length);
    expect(groups.flatMap((g) => g.lines).sort()).toEqual([0, 1, 2, 3, 4, 5, 6]);
  });

  test.each([
    { name: 'a power factor that hardly moves', splits: [0.9518, 0.952, 0.9522], step: 0.0002, labels: ['0.9518', '0.9520', '0.9522'] },
    { name: 'quarter steps', splits: [229.5, 229.75, 230], step: 0.25, labels: ['229.50', '229.75', '230.00'] },
    { name: 'whole steps of a large count', splits: [1284500, 1284550], step: 50, labels: ['1284500', '1284550'] },
    { name: 'a step carrying float dust', splits: [0.1, 0.4], step: 0.1 * 3, labels: ['0.1', '0.4'] },
    { name: 'tiny steps', splits: [0.000025], step: 2.5e-5, labels: ['0.000025'] },
  ])('axis labels of $name tell the ticks apart', ({ splits, step, labels }) => expect(tickLabels(splits, step)).toEqual(labels));

  test('on one scale every line shares it', () => {
    expect(scaleGroups(['Voltage L1 (V)', 'Current L1 (A)', 'Status'], 'one')).toEqual([{ key: 'y', unit: null, lines: [0, 1, 2] }]);
    expect(scaleGroups([], 'one')).toEqual([]);
  });
});

describe('the scale choice in the workspace', () => {
  test.each([
    ['one', 'one'], ['unit', 'unit'], [undefined, 'unit'], ['own', 'unit'], [3, 'unit'],
  ])('saved as %j comes back as %j, and is saved again as it is', (saved, restored) => {
    trendScale.value = restored === 'one' ? 'unit' : 'one';
    restore({ trendScale: saved });
    expect(trendScale.value).toBe(restored);
    expect(JSON.parse(JSON.stringify(snapshot())).trendScale).toBe(restored);
  });
});
