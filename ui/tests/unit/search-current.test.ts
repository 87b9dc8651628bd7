import { describe, expect, test } from 'vitest';
import type { Notation } from '../../src/decode/address';
import type { ScanJob } from '../../src/types';
import { currentText } from '../../src/views/search/results';

function job(kind: ScanJob['kind'], fn: number, current: string): ScanJob {
  return { kind, params: { kind, function: fn }, done: 0, total: 10, current, found: [], error: '', running: true, stopped: false, started: 1, finished: null };
}

describe('what a running search is doing, in the page notation', () => {
  test.each([
    ['registers', 3, 'Addresses 0-9', 'table', 'Addresses 40001–40010'],
    ['registers', 4, 'Addresses 10-19', 'one', 'Addresses 11–20'],
    ['registers', 1, 'Address 7', 'table', 'Address 00008'],
    ['registers', 3, 'Addresses 0-9', 'wire', 'Addresses 0–9'],
    ['registers', 3, 'Starting', 'table', 'Starting'],
    ['devices', 3, 'Slave 5', 'table', 'Slave 5'],
    ['settings', 3, '9600 8N1 · slave 1', 'table', '9600 8N1 · slave 1'],
  ] as [ScanJob['kind'], number, string, Notation, string][])('%s, function %i: %s (%s) → %s', (kind, fn, current, notation, shown) => {
    expect(currentText(job(kind, fn, current), notation)).toBe(shown);
  });
});
