import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createFollower, type FollowerDeps } from '../../src/state/follower';
import { applyReset, applyState, applyUnreachable, blockStates, connection, engineRuns, reachable, retryInMs } from '../../src/state/engine';
import { clearLog, heldLog, LOG_LIMIT, logEntries } from '../../src/state/log';
import type { LogEntry, StateReply } from '../../src/types';

function reply(over: Partial<StateReply> = {}): StateReply {
  return {
    connection: { status: 'closed', label: '', error: '', hint: '', framing: 'rtu', settings: {} as never },
    stats: {} as never,
    log: [],
    logSeq: 0,
    logReset: false,
    now: 1_700_000_000,
    ...over,
  };
}

function entries(from: number, to: number): LogEntry[] {
  const out: LogEntry[] = [];
  for (let seq = from; seq <= to; seq++) out.push({ seq, t: seq, kind: 'tx', text: `entry ${seq}` });
  return out;
}

// A scripted engine: each call takes the next answer (a reply, or an Error to throw).
function scripted(answers: (StateReply | Error)[]) {
  const calls: [number, number][] = [];
  const deps: FollowerDeps & { applied: StateReply[]; resets: number; failures: [number, number][] } = {
    applied: [],
    resets: 0,
    failures: [],
    async fetchState(log, v) {
      calls.push([log, v]);
      const next = answers.shift();
      if (next === undefined) return new Promise<StateReply>(() => {}); // never answers
      if (next instanceof Error) throw next;
      return next;
    },
    apply(r) { deps.applied.push(r); },
    reset() { deps.resets += 1; },
    unreachable(_e, failures, retryMs) { deps.failures.push([failures, retryMs]); },
  };
  return { calls, deps };
}

describe('the state follower', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('sends back the log number and poller version it was given', async () => {
    const { calls, deps } = scripted([
      reply({ logSeq: 7, version: 3, log: entries(1, 7), blocks: {} }),
      reply({ logSeq: 9, version: 3, log: entries(8, 9) }),
      reply({ logSeq: 9, version: 5, blocks: {} }),
    ]);
    const follower = createFollower(deps, { intervalMs: 250 });
    follower.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual([[0, -1]]);
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toEqual([[0, -1], [7, 3]]);
    await vi.advanceTimersByTimeAsync(250);
    expect(calls[2]).toEqual([9, 3]);
    await vi.advanceTimersByTimeAsync(250);
    expect(calls[3]).toEqual([9, 5]);
    expect(deps.applied.map((r) => r.logSeq)).toEqual([7, 9, 9]);
    follower.stop();
  });

  test('keeps its version when the engine reports none', async () => {
    const { calls, deps } = scripted([reply({ logSeq: 2 }), reply({ logSeq: 2 })]);
    const follower = createFollower(deps, { intervalMs: 100 });
    follower.start();
    await vi.advanceTimersByTimeAsync(100);
    expect(calls).toEqual([[0, -1], [2, -1]]);
    follower.stop();
  });

  test('a log reset (the engine restarted) drops the cursors and asks again at once', async () => {
    const { calls, deps } = scripted([
      reply({ logSeq: 500, version: 40 }),
      reply({ logSeq: 3, logReset: true, version: 1 }),
      reply({ logSeq: 3, version: 1, log: entries(1, 3), blocks: {} }),
    ]);
    const follower = createFollower(deps, { intervalMs: 250 });
    follower.start();
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toEqual([[0, -1], [500, 40]]);
    expect(deps.resets).toBe(1);
    await vi.advanceTimersByTimeAsync(1); // no wait after a reset
    expect(calls[2]).toEqual([0, -1]);
    expect(deps.applied.map((r) => r.logSeq)).toEqual([500, 3]);
    follower.stop();
  });

  test('backs off while the engine does not answer, says so each time, and recovers', async () => {
    const down = new TypeError('Failed to fetch');
    const { calls, deps } = scripted([down, down, down, down, down, reply({ logSeq: 1 }), reply({ logSeq: 1 })]);
    const follower = createFollower(deps, { intervalMs: 250, maxBackoffMs: 3000 });
    follower.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(deps.failures).toEqual([[1, 500]]);
    await vi.advanceTimersByTimeAsync(499);
    expect(calls).toHaveLength(1); // not before the back-off ran out
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1000 + 2000 + 3000);
    expect(deps.failures).toEqual([[1, 500], [2, 1000], [3, 2000], [4, 3000], [5, 3000]]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(deps.applied).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(250); // back to the normal pace
    expect(deps.applied).toHaveLength(2);
    follower.stop();
  });

  test('a poke while a request is out asks again as soon as it is answered', async () => {
    let answer!: (r: StateReply) => void;
    const calls: number[] = [];
    const follower = createFollower<StateReply>({
      fetchState: (log) => {
        calls.push(log);
        return new Promise((resolve) => (answer = resolve));
      },
      apply() {}, reset() {}, unreachable() {},
    }, { intervalMs: 1000 });
    follower.start();
    await vi.advanceTimersByTimeAsync(0);
    follower.poke();
    follower.poke();
    expect(calls).toHaveLength(1); // never two requests at once
    answer(reply({ logSeq: 4 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual([0, 4]);
    follower.stop();
  });

  test('stop ends the asking', async () => {
    const { calls, deps } = scripted([reply(), reply(), reply()]);
    const follower = createFollower(deps, { intervalMs: 100 });
    follower.start();
    await vi.advanceTimersByTimeAsync(0);
    follower.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(1);
  });
});

describe('what the follower feeds', () => {
  beforeEach(() => clearLog());

  test('the log holds the newest 20 000 entries, oldest first', () => {
    for (let from = 1; from <= 25_000; from += 1000) applyState(reply({ log: entries(from, from + 999), logSeq: from + 999 }));
    const held = heldLog();
    expect(held).toHaveLength(LOG_LIMIT);
    expect(held[0].seq).toBe(5001);
    expect(held[held.length - 1].seq).toBe(25_000);
    expect(logEntries.length).toBeLessThanOrEqual(LOG_LIMIT + 500);
  });

  test('blocks change only when the reply carries them', () => {
    const one = { polls: 1, good: 1, failed: 0, values: [1], valuesAt: 1, last: null };
    applyState(reply({ blocks: { a: one } }));
    applyState(reply({}));
    expect(blockStates.value).toEqual({ a: one });
  });

  test('a reset drops the log and the blocks and counts a new engine run', () => {
    applyState(reply({ log: entries(1, 10), blocks: { a: { polls: 0, good: 0, failed: 0, values: null, valuesAt: null, last: null } } }));
    const runs = engineRuns.value;
    applyReset();
    expect(heldLog()).toHaveLength(0);
    expect(blockStates.value).toEqual({});
    expect(engineRuns.value).toBe(runs + 1);
  });

  test('unreachable and back', () => {
    applyUnreachable(2000);
    expect(reachable.value).toBe(false);
    expect(retryInMs.value).toBe(2000);
    applyState(reply({ connection: { status: 'connected', label: 'x', error: '', hint: '', framing: 'rtu', settings: {} as never } }));
    expect(reachable.value).toBe(true);
    expect(connection.value?.status).toBe('connected');
  });
});
