import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createFollower, type FollowerDeps } from '../../src/state/follower';
import { applyReset, applyState, applyUnreachable, blockStates, connection, engineRuns, reachable, retryInMs } from '../../src/state/engine';
import {
  appendLog, clearLog, heldLog, loadOlder, LOG_LIMIT, logEntries, olderLoading, olderProblem, OLDER_PAGE, olderWanted,
} from '../../src/state/log';
import type { LogEntry, OlderLog, StateReply } from '../../src/types';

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
  const limits: (number | undefined)[] = [];
  const deps: FollowerDeps & { applied: StateReply[]; firsts: boolean[]; resets: number; failures: [number, number][] } = {
    applied: [],
    firsts: [],
    resets: 0,
    failures: [],
    async fetchState(log, v, logLimit) {
      calls.push([log, v]);
      limits.push(logLimit);
      const next = answers.shift();
      if (next === undefined) return new Promise<StateReply>(() => {}); // never answers
      if (next instanceof Error) throw next;
      return next;
    },
    apply(r, first) {
      deps.applied.push(r);
      deps.firsts.push(first);
    },
    reset() { deps.resets += 1; },
    unreachable(_e, failures, retryMs) { deps.failures.push([failures, retryMs]); },
  };
  return { calls, limits, deps };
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

  test('asks at once when started, without waiting for a timer', () => {
    const { calls, deps } = scripted([reply()]);
    const follower = createFollower(deps, { intervalMs: 250 });
    follower.start();
    expect(calls).toEqual([[0, -1]]);
    follower.stop();
  });

  test('caps the log of the first answer, and of the first after a reset, and says which answers those are', async () => {
    const { calls, limits, deps } = scripted([
      reply({ logSeq: 900, version: 4, log: entries(801, 900) }),
      reply({ logSeq: 1400, version: 4, log: entries(901, 1400) }),
      reply({ logSeq: 2, logReset: true }),
      reply({ logSeq: 2, version: 1, log: entries(1, 2) }),
      reply({ logSeq: 3, version: 1, log: entries(3, 3) }),
    ]);
    const follower = createFollower(deps, { intervalMs: 250, firstLogLimit: 100 });
    follower.start();
    await vi.advanceTimersByTimeAsync(250 * 2 + 1 + 250);
    expect(calls).toEqual([[0, -1], [900, 4], [1400, 4], [0, -1], [2, 1]]);
    expect(limits).toEqual([100, undefined, undefined, 100, undefined]);
    expect(deps.firsts).toEqual([true, false, true, false]);
    follower.stop();
  });

  test('an unanswered first request leaves the next one a first one', async () => {
    const { limits, deps } = scripted([new TypeError('Failed to fetch'), reply({ logSeq: 5 }), reply({ logSeq: 5 })]);
    const follower = createFollower(deps, { intervalMs: 100, firstLogLimit: 50 });
    follower.start();
    await vi.advanceTimersByTimeAsync(200 + 100);
    expect(limits).toEqual([50, 50, undefined]);
    expect(deps.firsts).toEqual([true, false]);
    follower.stop();
  });

  test('without a cap no request carries one', async () => {
    const { limits, deps } = scripted([reply({ logSeq: 1 }), reply({ logSeq: 1 })]);
    const follower = createFollower(deps, { intervalMs: 100 });
    follower.start();
    await vi.advanceTimersByTimeAsync(100);
    expect(limits).toEqual([undefined, undefined]);
    expect(deps.firsts).toEqual([true, false]);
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

/** An engine's log holding entries `oldest`..`newest`, answering GET /log as the engine does. */
function engineLog(oldest: number, newest: number) {
  const asked: [number, number][] = [];
  const fetchOlder = async (before: number, limit: number): Promise<OlderLog> => {
    asked.push([before, limit]);
    const end = Math.min(before, newest + 1);
    if (end <= oldest) return { log: [], more: false };
    const from = Math.max(oldest, end - limit);
    return { log: entries(from, end - 1), more: from > oldest };
  };
  return { asked, fetchOlder };
}

const held = () => heldLog().map((e) => e.seq);

describe('older entries', () => {
  beforeEach(() => clearLog());

  test('go in front of the first answer a page at a time until the engine has no more', async () => {
    const engine = engineLog(301, 1400);
    applyState(reply({ log: entries(1301, 1400), logSeq: 1400 }), true);
    expect(held()).toEqual(entries(1301, 1400).map((e) => e.seq));
    applyState(reply({ log: entries(1401, 1402), logSeq: 1402 }));
    for (let i = 0; i < 4; i++) await loadOlder(engine.fetchOlder);
    expect(engine.asked).toEqual([[1301, OLDER_PAGE], [801, OLDER_PAGE]]);
    expect(held()).toEqual(entries(301, 1402).map((e) => e.seq));
    expect(olderWanted()).toBe(false);
  });

  test('a first answer that starts the log anew replaces what was held', async () => {
    appendLog(entries(1, 50));
    applyState(reply({ log: entries(900, 910), logSeq: 910 }), true);
    expect(held()).toEqual(entries(900, 910).map((e) => e.seq));
    const engine = engineLog(1, 910);
    await loadOlder(engine.fetchOlder);
    expect(held()[0]).toBe(900 - OLDER_PAGE);
  });

  test('an empty first answer still lets older ones be asked for, once', async () => {
    // The engine's log was cleared after entry 40: nothing is older than what comes next.
    applyState(reply({ log: [], logSeq: 40 }), true);
    const engine = engineLog(41, 40);
    await loadOlder(engine.fetchOlder);
    await loadOlder(engine.fetchOlder);
    expect(engine.asked).toEqual([[41, OLDER_PAGE]]);
    expect(held()).toEqual([]);
    // From the start of the numbering there is nothing older to ask for at all.
    applyState(reply({ log: entries(1, 3), logSeq: 3 }), true);
    expect(olderWanted()).toBe(false);
  });

  test('stop at the page\'s limit, keeping the newest of a page that does not fit', async () => {
    applyState(reply({ log: entries(5201, 25_000), logSeq: 25_000 }), true);
    expect(heldLog()).toHaveLength(19_800);
    const engine = engineLog(1, 25_000);
    await loadOlder(engine.fetchOlder);
    expect(heldLog()).toHaveLength(LOG_LIMIT);
    expect(held()[0]).toBe(5001);
    expect(olderWanted()).toBe(false);
    await loadOlder(engine.fetchOlder);
    expect(engine.asked).toHaveLength(1);
  });

  test('a page that comes after a clear or a restart is dropped', async () => {
    for (const restart of [() => clearLog(), () => applyState(reply({ log: entries(7, 9), logSeq: 9 }), true)]) {
      applyState(reply({ log: entries(1001, 1100), logSeq: 1100 }), true);
      let answer!: (page: OlderLog) => void;
      const loading = loadOlder(() => new Promise((resolve) => (answer = resolve)));
      expect(olderLoading.value).toBe(true);
      await loadOlder(engineLog(1, 1100).fetchOlder); // one at a time: this one asks nothing
      restart();
      const before = held();
      answer({ log: entries(501, 1000), more: true });
      await loading;
      expect(held()).toEqual(before);
      expect(olderLoading.value).toBe(false);
    }
  });

  test('a failed fetch says why, and the next one may try again', async () => {
    applyState(reply({ log: entries(601, 700), logSeq: 700 }), true);
    await loadOlder(() => Promise.reject(new TypeError('Failed to fetch')));
    expect(olderProblem.value?.error).toBe('Failed to fetch');
    expect(held()[0]).toBe(601);
    await loadOlder(engineLog(1, 700).fetchOlder);
    expect(olderProblem.value).toBeNull();
    expect(held()[0]).toBe(101);
  });

  test('entries trimmed from the front of a full log are not fetched back', async () => {
    applyState(reply({ log: entries(1, 100), logSeq: 100 }), true);
    for (let from = 101; from <= 21_000; from += 1000) appendLog(entries(from, Math.min(from + 999, 21_000)));
    expect(logEntries.length).toBe(LOG_LIMIT); // trimmed once, on the last arrival
    const engine = engineLog(1, 21_000);
    await loadOlder(engine.fetchOlder);
    expect(engine.asked).toEqual([]);
    expect(heldLog()).toHaveLength(LOG_LIMIT);
    expect(held()[LOG_LIMIT - 1]).toBe(21_000);
  });
});
