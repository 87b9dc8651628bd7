// The one follower of /state. It asks again and again with the cursors of what the page
// already holds (the newest log number and the poller version), so each answer carries only
// new log entries and, when something changed, the polled blocks. Every view is fed from what
// it hands to `apply`; no view asks the engine for state on its own. The simulator's own state,
// which has a log of its own, is followed the same way.
//
// The first request asks at once, not after a turn of the event loop, and may cap the log it
// carries (`firstLogLimit`): a page opened on a busy engine then paints the connection and the
// blocks without first taking in a thousand log entries, and fetches the older ones later.

import type { StateReply } from '../types';

/** What an answer must carry for the follower to move its cursors. */
export interface Cursored {
  logSeq: number;
  logReset: boolean;
  version?: number;
}

export interface FollowerDeps<R extends Cursored = StateReply> {
  /** `logLimit` is given only on a first request, and only with `firstLogLimit`. */
  fetchState(log: number, v: number, logLimit?: number): Promise<R>;
  /**
   * A fresh answer; the cursors have already been moved past it. `first` for the answer to the
   * first request, and to the first after a reset: what it carries replaces what the page held.
   */
  apply(reply: R, first: boolean): void;
  /**
   * The engine holds fewer log entries than the page's cursor: it was restarted. The page
   * drops what it holds from the old run and the follower starts again from nothing.
   */
  reset(): void;
  /** No answer: called on every failed attempt with the delay before the next one. */
  unreachable(error: unknown, failures: number, retryMs: number): void;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

export interface FollowerOptions {
  /** Pause between answers while the engine answers; asked again before each pause. */
  intervalMs?: number | (() => number);
  /** Longest pause between attempts while it does not; attempts back off up to this. */
  maxBackoffMs?: number;
  /** At most this many of the newest log entries in the first answer (and the first after a reset). */
  firstLogLimit?: number;
}

export interface Follower {
  start(): void;
  stop(): void;
  /** Ask now (after an action whose effect the page wants to see at once). */
  poke(): void;
  readonly cursor: { log: number; version: number };
}

export function createFollower<R extends Cursored = StateReply>(deps: FollowerDeps<R>, options: FollowerOptions = {}): Follower {
  const pace = options.intervalMs ?? 250;
  const intervalNow = typeof pace === 'function' ? pace : () => pace;
  const maxBackoff = options.maxBackoffMs ?? 4000;
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const cursor = { log: 0, version: -1 };
  let running = false;
  let inFlight = false;
  let again = false;
  let timer: unknown = null;
  let failures = 0;
  // Until an answer is applied: the next request is a first one.
  let first = true;

  function schedule(ms: number) {
    if (!running) return;
    if (timer !== null) clearTimer(timer);
    timer = setTimer(() => {
      timer = null;
      void tick();
    }, ms);
  }

  async function tick() {
    if (!running) return;
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    again = false;
    const interval = intervalNow();
    let next = interval;
    try {
      const reply = first && options.firstLogLimit !== undefined
        ? await deps.fetchState(cursor.log, cursor.version, options.firstLogLimit)
        : await deps.fetchState(cursor.log, cursor.version);
      failures = 0;
      if (reply.logReset) {
        cursor.log = 0;
        cursor.version = -1;
        first = true;
        deps.reset();
        next = 0;
      } else {
        cursor.log = reply.logSeq;
        if (typeof reply.version === 'number') cursor.version = reply.version;
        const wasFirst = first;
        first = false;
        deps.apply(reply, wasFirst);
      }
    } catch (error) {
      failures += 1;
      next = Math.min(interval * 2 ** failures, maxBackoff);
      deps.unreachable(error, failures, next);
    } finally {
      inFlight = false;
    }
    schedule(again ? 0 : next);
  }

  return {
    cursor,
    start() {
      if (running) return;
      running = true;
      void tick();
    },
    stop() {
      running = false;
      if (timer !== null) clearTimer(timer);
      timer = null;
    },
    poke() {
      if (!running) return;
      if (inFlight) again = true;
      else schedule(0);
    },
  };
}
