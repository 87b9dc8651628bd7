import { effect } from '@preact/signals';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { applyState, applyUnreachable } from '../../src/state/engine';
import { blockFreshness, fmtAge, type FreshnessInput, judgeFreshness, ticker } from '../../src/state/freshness';
import type { BlockDef } from '../../src/state/setup';
import type { BlockState, StateReply, Status } from '../../src/types';

const T = 1_700_000_000;

/** A block polled every second on a line with a 1 s time-out, read at T, asked about at T + 0.5. */
function input(over: Partial<FreshnessInput> = {}): FreshnessInput {
  return {
    valuesAt: T, last: { ok: true, at: T }, intervalMs: 1000, enabled: true, timeoutMs: 1000, polling: true,
    status: 'connected', reachable: true, heardAt: T + 0.5, now: T + 0.5, ...over,
  };
}

describe('judging freshness', () => {
  const cases: { name: string; over: Partial<FreshnessInput>; stale: string | null; age?: number }[] = [
    { name: 'just read', over: {}, stale: null, age: 0.5 },
    { name: 'read 2.9 s ago at 1 s and 1 s time-out: still in time', over: { heardAt: T + 2.9, now: T + 2.9 }, stale: null },
    { name: 'read 3.1 s ago at 1 s and 1 s time-out: overdue', over: { heardAt: T + 3.1, now: T + 3.1 }, stale: 'overdue', age: 3.1 },
    { name: 'a slow block is not overdue within its interval', over: { intervalMs: 60_000, heardAt: T + 100, now: T + 100 }, stale: null },
    { name: 'the latest poll failed after the values', over: { last: { ok: false, at: T + 1 } }, stale: 'failed' },
    { name: 'disconnected right after a good read', over: { status: 'closed' }, stale: 'closed' },
    { name: 'line lost', over: { status: 'lost' }, stale: 'lost' },
    { name: 'engine does not answer', over: { reachable: false }, stale: 'unreachable' },
    { name: 'engine silent for 6 s though the page still waits', over: { heardAt: T + 0.5, now: T + 6.5 }, stale: 'unreachable', age: 6.5 },
    // Between two answers the page cannot know of newer values: judged at the latest answer.
    { name: 'fresh at the latest answer, 3.2 s after the read by the page clock', over: { heardAt: T + 2, now: T + 3.2 }, stale: null, age: 3.2 },
    { name: 'polling stopped, values old', over: { polling: false, heardAt: T + 10, now: T + 10 }, stale: 'stopped' },
    { name: 'polling stopped, values still young', over: { polling: false }, stale: null },
    { name: 'block not polled', over: { enabled: false, heardAt: T + 10, now: T + 10 }, stale: 'disabled' },
    { name: 'the engine stamped the values after its clock was read', over: { valuesAt: T + 0.7 }, stale: null, age: 0 },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const f = judgeFreshness(input(c.over));
      expect(f.stale).toBe(c.stale);
      expect(f.goodAt).toBe(input(c.over).valuesAt);
      if (c.age !== undefined) expect(f.ageS).toBeCloseTo(c.age, 6);
    });
  }

  test('no values yet: nothing to judge', () => {
    expect(judgeFreshness(input({ valuesAt: null, last: { ok: false, at: T }, status: 'closed' }))).toEqual({ goodAt: null, ageS: null, stale: null });
  });
});

describe('ages in words', () => {
  const cases: [number, string][] = [
    [0, '<1 s'], [0.99, '<1 s'], [1, '1 s'], [12.7, '12 s'], [59.9, '59 s'], [60, '1 min 0 s'], [245, '4 min 5 s'],
    [600, '10 min'], [3599, '59 min'], [3600, '1 h 0 min'], [7800, '2 h 10 min'], [86_400 * 3 + 3600 * 4, '3 d 4 h'], [Number.NaN, '<1 s'],
  ];
  test.each(cases)('%s s is %s', (s, words) => expect(fmtAge(s)).toBe(words));
});

function reply(now: number, status: Status, blocks: Record<string, BlockState>): StateReply {
  return {
    connection: { status, label: 'demo', error: '', hint: '', framing: 'rtu', settings: { timeoutMs: 1000 } as never },
    polling: true, stats: {} as never, log: [], logSeq: 0, logReset: false, now, blocks,
  };
}

const block: BlockDef = { id: 'b1', name: '', slave: 1, function: 3, address: 0, quantity: 1, intervalMs: 1000, enabled: true, rows: {} };
const state = (valuesAt: number): BlockState => ({ polls: 1, good: 1, failed: 0, values: [7], valuesAt, last: { ok: true, at: valuesAt } });

describe('a block as the page follows the engine', () => {
  afterEach(() => vi.useRealTimers());

  test('ages are taken on the engine clock: an engine an hour ahead of the page does not make values look old', () => {
    vi.useFakeTimers({ now: T * 1000 });
    const engineNow = T + 3600;
    applyState(reply(engineNow, 'connected', { b1: state(engineNow - 0.4) }));
    let f = blockFreshness(block, state(engineNow - 0.4));
    expect(f.stale).toBeNull();
    expect(f.ageS).toBeCloseTo(0.4, 3);
    // Twelve seconds on without a word from the engine: stale, and 12.4 s old, not an hour.
    vi.setSystemTime(T * 1000 + 12_000);
    f = blockFreshness(block, state(engineNow - 0.4));
    expect(f.stale).toBe('unreachable');
    expect(f.ageS).toBeCloseTo(12.4, 3);
  });

  test('a disconnect and a dead engine make fresh values stale at once', () => {
    vi.useFakeTimers({ now: T * 1000 });
    applyState(reply(T, 'connected', { b1: state(T - 0.2) }));
    expect(blockFreshness(block, state(T - 0.2)).stale).toBeNull();
    applyState(reply(T, 'closed', { b1: state(T - 0.2) }));
    expect(blockFreshness(block, state(T - 0.2)).stale).toBe('closed');
    applyState(reply(T, 'connected', { b1: state(T - 0.2) }));
    applyUnreachable(500);
    expect(blockFreshness(block, state(T - 0.2)).stale).toBe('unreachable');
  });

  test('one shared ticker moves once a second while anything watches it, and stops after', () => {
    vi.useFakeTimers({ now: T * 1000 });
    const timersBefore = vi.getTimerCount();
    const seen: number[] = [];
    const stops = [effect(() => void seen.push(ticker.value)), effect(() => void ticker.value), effect(() => void ticker.value)];
    expect(vi.getTimerCount()).toBe(timersBefore + 1);
    vi.advanceTimersByTime(3000);
    expect(seen.length).toBe(4);
    expect(seen.slice(1)).toEqual([1000, 2000, 3000].map((ms) => T * 1000 + ms));
    for (const stop of stops) stop();
    expect(vi.getTimerCount()).toBe(timersBefore);
  });
});
