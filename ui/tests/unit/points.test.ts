// A register map's points on the page: the recording column a point makes, how its value, its
// meaning and a broken limit read, the filter of the Maps view, and mapped blocks kept in the
// workspace and sent to the engine.

import { describe, expect, test } from 'vitest';
import { domId } from '../../src/components/format';
import { describeColumn } from '../../src/state/record';
import {
  blockFromMapped, limitMark, mapNameFromFile, pointMatches, pointMeaning, pointValueText, replaceMapBlocks, typedValue,
} from '../../src/state/points';
import { type BlockDef, rowOf, toWire } from '../../src/state/setup';
import { readBlocks } from '../../src/state/workspace';
import type { MapPoint, PointValue } from '../../src/types';

const volts: MapPoint = { name: 'voltage_l1', table: 'inputs', address: 100, format: 'f32', order: 'CDAB', unit: 'V', decimals: 1, low: 207, high: 253 };
const temp: MapPoint = { name: 'pv', table: 'holding', address: 0, format: 's16', scale: 0.1, unit: '°C', high: 90 };
const mode: MapPoint = { name: 'mode', table: 'holding', address: 3, enum: '0=off;1=auto;2=manual', access: 'read-write' };
const status: MapPoint = { name: 'status', table: 'holding', address: 7, bits: '0=running;1=heating;2=high alarm' };
const count: MapPoint = { name: 'pulses', table: 'inputs', address: 104, format: 'u32' };
const run: MapPoint = { name: 'run', table: 'coils', address: 12, format: 'bool', access: 'read-write' };

const meter: BlockDef = {
  id: 'energy-meter@1 inputs 100-105', name: 'energy-meter · input registers', slave: 1, function: 4, address: 100, quantity: 6,
  intervalMs: 1000, enabled: true, rows: {}, map: 'energy-meter', points: [volts, count],
};
const coils: BlockDef = {
  id: 'tc@2 coils 10-12', name: 'tc · coils', slave: 2, function: 1, address: 10, quantity: 3, intervalMs: 1000, enabled: true, rows: {},
  map: 'tc', points: [run],
};

const value = (v: Partial<PointValue>): PointValue => ({ value: 0, text: '', ...v });

describe('a recording column from a point', () => {
  const cases: { name: string; block: BlockDef; index: number; column: Record<string, unknown> | null }[] = [
    { name: 'a float at the block\'s start keeps its format, order and decimals, headed "name [unit]"', block: meter, index: 0,
      column: { blockId: meter.id, index: 0, words: 2, format: 'f32', order: 'CDAB', scale: null, decimals: 1, bits: false, label: 'voltage_l1 [V]' } },
    { name: 'a point without a unit is headed by its name alone, at its address less the block\'s', block: meter, index: 4,
      column: { index: 4, words: 2, format: 'u32', order: 'ABCD', label: 'pulses' } },
    { name: 'the second register of a float is no column', block: meter, index: 1, column: null },
    { name: 'registers read between points are no column', block: meter, index: 2, column: null },
    { name: 'a coil is a bit, as the recorder knows bits', block: coils, index: 2,
      column: { index: 2, words: 1, format: 'u16', bits: true, scale: null, decimals: null, label: 'run' } },
  ];
  test.each(cases)('$name', ({ block, index, column }) => {
    const got = describeColumn({ blockId: block.id, index }, [meter, coils]);
    if (column === null) expect(got).toBeNull();
    else expect(got).toMatchObject(column);
  });

  test('a scaled point records its scale; trends and the jump box read its row by name', () => {
    const tc: BlockDef = { ...coils, id: 'tc', function: 3, address: 0, quantity: 8, points: [temp, mode, status] };
    expect(describeColumn({ blockId: 'tc', index: 0 }, [tc])).toMatchObject({ format: 's16', scale: 0.1, decimals: null, label: 'pv [°C]' });
    expect(rowOf(tc, 0)).toEqual({ format: 's16', order: 'ABCD', label: 'pv [°C]', scale: 0.1, decimals: null });
    expect(rowOf(tc, 3).label).toBe('mode');
    expect(rowOf(tc, 5).label).toBe('');
  });
});

describe('a point as its row shows it', () => {
  const cases: { name: string; point: MapPoint; v: PointValue | null; text: string; meaning: string }[] = [
    { name: 'a number with its unit', point: volts, v: value({ value: 230.41, text: '230.4' }), text: '230.4 V', meaning: '' },
    { name: 'a number without a unit', point: count, v: value({ value: 7, text: '7' }), text: '7', meaning: '' },
    { name: 'no value yet', point: volts, v: null, text: '', meaning: '' },
    { name: 'an enumeration\'s name', point: mode, v: value({ value: 1, text: '1', name: 'auto' }), text: '1', meaning: 'auto' },
    { name: 'a value the enumeration does not name', point: mode, v: value({ value: 7, text: '7' }), text: '7', meaning: 'not named (7)' },
    { name: 'the names of the set bits', point: status, v: value({ value: 5, text: '5', bitsSet: ['running', 'high alarm'] }), text: '5',
      meaning: 'running, high alarm' },
    { name: 'no named bit set', point: status, v: value({ value: 0, text: '0', bitsSet: [] }), text: '0', meaning: 'none set' },
    { name: 'a coil on', point: run, v: value({ value: 1, text: '1' }), text: 'ON', meaning: '' },
    { name: 'a coil off', point: run, v: value({ value: 0, text: '0' }), text: 'OFF', meaning: '' },
  ];
  test.each(cases)('$name', ({ point, v, text, meaning }) => {
    expect(pointValueText(point, v)).toBe(text);
    expect(pointMeaning(point, v)).toBe(meaning);
  });
});

describe('the mark of a value outside its limits', () => {
  const cases: { name: string; point: MapPoint; v: PointValue | null; mark: ReturnType<typeof limitMark> }[] = [
    { name: 'above the high limit: symbol and words, the limit with its unit in the tooltip', point: volts,
      v: value({ text: '254.2', outside: 'high', limit: 253 }), mark: { symbol: '▲', words: 'above 253', title: 'Above its high limit of 253 V' } },
    { name: 'below the low limit', point: volts, v: value({ text: '201.0', outside: 'low', limit: 207 }),
      mark: { symbol: '▼', words: 'below 207', title: 'Below its low limit of 207 V' } },
    { name: 'a limit the engine did not repeat is the point\'s own', point: temp, v: value({ text: '95.0', outside: 'high' }),
      mark: { symbol: '▲', words: 'above 90', title: 'Above its high limit of 90 °C' } },
    { name: 'a limit of a point without a unit', point: { ...count, low: 10 }, v: value({ text: '3', outside: 'low', limit: 10 }),
      mark: { symbol: '▼', words: 'below 10', title: 'Below its low limit of 10' } },
    { name: 'inside its limits: no mark', point: volts, v: value({ text: '230.0' }), mark: null },
    { name: 'no value: no mark', point: volts, v: null, mark: null },
  ];
  test.each(cases)('$name', ({ point, v, mark }) => {
    expect(limitMark(point, v)).toEqual(mark);
  });
});

describe('the filter of a map\'s points', () => {
  const described: MapPoint = { ...volts, description: 'Phase 1 to neutral' };
  const cases: { query: string; notation: 'wire' | 'one' | 'table'; hits: boolean }[] = [
    { query: 'VOLTAGE', notation: 'wire', hits: true },
    { query: 'neutral', notation: 'wire', hits: true },
    { query: 'v', notation: 'wire', hits: true },
    { query: 'inputs 101', notation: 'wire', hits: true },
    { query: 'input 101', notation: 'wire', hits: true },
    { query: 'holding 101', notation: 'wire', hits: false },
    { query: '102', notation: 'wire', hits: false },
    { query: '10', notation: 'wire', hits: false },
    { query: '102', notation: 'one', hits: true },
    { query: '30101', notation: 'wire', hits: true },
    { query: '30102', notation: 'table', hits: true },
    { query: '40101', notation: 'table', hits: false },
    { query: '  ', notation: 'wire', hits: true },
    { query: 'phase current', notation: 'wire', hits: false },
  ];
  test.each(cases)("'$query' in $notation notation: $hits", ({ query, notation: n, hits }) => {
    expect(pointMatches(described, query, n)).toBe(hits);
  });
});

describe('the name a map takes from its file', () => {
  const cases: [string, string][] = [
    ['energy-meter.csv', 'energy-meter'],
    ['Energy Meter v2.csv', 'Energy-Meter-v2'],
    ['C:\\maps\\pump (old).CSV', 'pump-old'],
    ['/home/me/maps/site.3.csv', 'site.3'],
    ['###.csv', 'map'],
    [`${'x'.repeat(70)}.csv`, 'x'.repeat(64)],
  ];
  test.each(cases)('%s → %s', (file, name) => expect(mapNameFromFile(file)).toBe(name));
});

test('a typed value goes as a number when it reads as one, else as the text', () => {
  expect([' 70.5 ', '-3', '1e3', '.5', 'auto', '12 V', ''].map(typedValue)).toEqual([70.5, -3, 1000, 0.5, 'auto', '12 V', '']);
});

describe('a device polled by its map', () => {
  const plain = (id: string, slave = 1): BlockDef => ({ id, name: id, slave, function: 3, address: 0, quantity: 1, intervalMs: 1000, enabled: true, rows: {} });
  const mapped = (id: string, map: string, slave: number): BlockDef => ({ ...plain(id, slave), map, points: [temp] });

  test('its new blocks take the place of the ones that map had on that slave; other blocks stay as they were', () => {
    const list = [plain('a'), mapped('tc@2 one', 'tc', 2), plain('b'), mapped('tc@2 two', 'tc', 2), mapped('tc@3 one', 'tc', 3)];
    const made = [mapped('tc@2 new', 'tc', 2), mapped('tc@2 newer', 'tc', 2)];
    expect(replaceMapBlocks(list, 'tc', 2, made).map((b) => b.id)).toEqual(['a', 'tc@2 new', 'tc@2 newer', 'b', 'tc@3 one']);
  });

  test('a device polled for the first time comes after the other blocks, a block of the same id replaced', () => {
    const list = [plain('a'), plain('tc@2 new', 9)];
    expect(replaceMapBlocks(list, 'tc', 2, [mapped('tc@2 new', 'tc', 2)]).map((b) => [b.id, b.slave])).toEqual([['a', 1], ['tc@2 new', 2]]);
  });

  test('the engine\'s block becomes a page block named after its map and table, sent back with its points', () => {
    const block = blockFromMapped({
      id: 'tc@2 holding 0-7', slave: 2, function: 3, address: 0, quantity: 8, intervalMs: 500, enabled: true, map: 'tc', points: [temp, mode, status],
    });
    expect(block).toMatchObject({ id: 'tc@2 holding 0-7', name: 'tc · holding registers', function: 3, intervalMs: 500, rows: {}, map: 'tc' });
    expect(toWire(block)).toEqual({
      id: 'tc@2 holding 0-7', slave: 2, function: 3, address: 0, quantity: 8, intervalMs: 500, enabled: true, map: 'tc', points: [temp, mode, status],
    });
    expect(toWire(plain('a'))).not.toHaveProperty('points');
  });
});

describe('mapped blocks in the saved workspace', () => {
  const saved = (points: unknown) => ({ id: 'm', name: 'm', slave: 1, function: 4, address: 100, quantity: 6, map: 'energy-meter', points });

  test('keep their map and points, each point with the members it had', () => {
    const [block] = readBlocks([saved([volts, count])]);
    expect(block.map).toBe('energy-meter');
    expect(block.points).toEqual([volts, count]);
  });

  test('with points that cannot be used are kept as plain blocks', () => {
    for (const points of [[{ ...volts, table: 'registers' }], [{ ...volts, address: -1 }], [{ table: 'inputs', address: 1 }], 'x', []]) {
      const [block] = readBlocks([saved(points)]);
      expect(block.id).toBe('m');
      expect(block.points).toBeUndefined();
      expect(block.map).toBeUndefined();
    }
  });

  test('drop members of a point that have the wrong type', () => {
    const [block] = readBlocks([saved([{ ...volts, scale: 'x', unit: 5, access: 'write' }])]);
    expect(block.points![0]).toEqual({ name: 'voltage_l1', table: 'inputs', address: 100, format: 'f32', order: 'CDAB', decimals: 1, low: 207, high: 253 });
  });
});

test('the element ids of blocks the engine names with blanks hold none, and stay apart', () => {
  const ids = ['energy-meter@1 inputs 0-23', 'energy-meter@1_inputs_0-23', 'energy-meter_40_1 inputs 0-23', 'b1x'];
  const made = ids.map(domId);
  for (const id of made) expect(id).toMatch(/^[A-Za-z0-9_-]+$/);
  expect(new Set(made).size).toBe(ids.length);
  expect(domId('b1x')).toBe('b1x');
});
