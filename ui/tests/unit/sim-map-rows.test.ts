import { describe, expect, test } from 'vitest';
import { pointsByAddress, withPointRows } from '../../src/views/simulator/mapRows';
import { DEFAULT_ROW, type RowDef } from '../../src/state/setup';
import type { MapPoint } from '../../src/types';

const points: MapPoint[] = [
  { name: 'voltage', table: 'holding', address: 10, format: 'f32', order: 'CDAB', unit: 'V' },
  { name: 'setpoint', table: 'holding', address: 12, format: 's16', scale: 0.1, decimals: 1 },
  { name: 'total', table: 'holding', address: 20, format: 'u64' },
  { name: 'run', table: 'coils', address: 10, format: 'bool' },
];
const row = (patch: Partial<RowDef>): RowDef => ({ ...DEFAULT_ROW, ...patch });

describe('the simulator table by its map', () => {
  test('each address a point covers knows the point, and whether it is its first', () => {
    const at = pointsByAddress(points, 'holding');
    const shown = [9, 10, 11, 12, 13, 20, 23, 24].map((a) => {
      const p = at.get(a);
      return p ? `${a} ${p.point.name}${p.first ? '' : ' (more)'}` : `${a} -`;
    });
    expect(shown).toEqual(['9 -', '10 voltage', '11 voltage (more)', '12 setpoint', '13 -', '20 total', '23 total (more)', '24 -']);
    expect([...pointsByAddress(points, 'coils').keys()]).toEqual([10]);
    expect(pointsByAddress(points, 'inputs').size).toBe(0);
  });

  // Which rows the table shows: the map's at its points, the user's elsewhere.
  const cases: { name: string; user: Record<number, RowDef>; want: Record<number, Partial<RowDef>> }[] = [
    {
      name: 'points read as the map says, with the user label kept',
      user: { 10: row({ format: 'u16', label: 'mains' }) },
      want: {
        10: { format: 'f32', order: 'CDAB', label: 'mains', scale: null },
        12: { format: 's16', scale: 0.1, decimals: 1, label: '' },
        20: { format: 'u64' },
      },
    },
    {
      name: 'a user row running into a point is set aside, one clear of it stays',
      user: { 8: row({ format: 'f32' }), 9: row({ format: 'u32' }), 30: row({ format: 'f64', label: 'mine' }) },
      want: { 8: { format: 'f32' }, 10: { format: 'f32' }, 12: { format: 's16' }, 20: { format: 'u64' }, 30: { format: 'f64', label: 'mine' } },
    },
    {
      name: 'a user row inside a point is set aside',
      user: { 11: row({ format: 'u16', label: 'low word' }) },
      want: { 10: { format: 'f32' }, 12: { format: 's16' }, 20: { format: 'u64' } },
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const rows = withPointRows(c.user, pointsByAddress(points, 'holding'));
      expect(Object.keys(rows).map(Number).sort((a, b) => a - b)).toEqual(Object.keys(c.want).map(Number).sort((a, b) => a - b));
      for (const [a, want] of Object.entries(c.want)) expect(rows[Number(a)]).toMatchObject(want);
    });
  }

  test('without a map the user rows are shown as they are', () => {
    const user = { 3: row({ format: 'f32' }) };
    expect(withPointRows(user, new Map())).toBe(user);
  });
});
