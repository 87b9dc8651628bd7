// The one follower of /state. It asks again and again with the cursors of what the page
// already holds (the newest log number and the poller version), so each answer carries only
// new log entries and, when something changed, the polled blocks. Every view is fed from what
// it hands to `apply`; no view asks the engine for state on its own. The simulator's own state,
// which has a log of its own, is followed the same way.

import type { StateReply } from '../types';

/** What an answer must carry for the follower to move its cursors. */
export interface Cursored {
  logSeq: number;
  logReset: boolean;
  version?: number;
}

export interface FollowerDeps<R extends Cursored = StateReply> {
  fetchState(log: number, v: number): Promise<R>;
  /** A fresh answer; the cursors have already been moved past it. */
  apply(reply: R): void;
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
      const reply = await deps.fetchState(cursor.log, cursor.version);
      failures = 0;
      if (reply.logReset) {
        cursor.log = 0;
        cursor.version = -1;
        deps.reset();
        next = 0;
      } else {
        cursor.log = reply.logSeq;
        if (typeof reply.version === 'number') cursor.version = reply.version;
        deps.apply(reply);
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
      schedule(0);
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
