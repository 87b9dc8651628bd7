// How old a block's values are, and whether they can still be taken as current. A value must
// never look fresher than it is: once the line is closed or lost, the engine is silent, the
// latest poll failed, or no good read came for longer than polling allows, the block's values
// are stale and the page says how old they are. Ages are reckoned on the engine's clock (the
// page's clock plus the offset learnt from /state), since the engine stamps the values.

import { signal } from '@preact/signals';
import type { BlockState, Status } from '../types';
import { clockOffset, connection, heardAt, polling, reachable } from './engine';
import type { BlockDef } from './setup';

let tickHandle: ReturnType<typeof setInterval> | null = null;

/**
 * Page time in milliseconds, moved on once a second while anything on the page shows an age.
 * One ticker for the whole page: it runs only while something reads it.
 */
export const ticker = signal(Date.now(), {
  watched() {
    if (tickHandle === null) tickHandle = setInterval(() => (ticker.value = Date.now()), 1000);
  },
  unwatched() {
    if (tickHandle !== null) clearInterval(tickHandle);
    tickHandle = null;
  },
});

/**
 * Why values are stale: the engine is silent, the line is closed or lost, the latest poll
 * failed, or no good read came in time because the block is not polled, polling is stopped,
 * or the polls are overdue.
 */
export type StaleReason = 'unreachable' | 'closed' | 'lost' | 'failed' | 'disabled' | 'stopped' | 'overdue';

export const STALE_WORDS: Record<StaleReason, string> = {
  unreachable: 'engine not answering',
  closed: 'not connected',
  lost: 'line lost',
  failed: 'last poll failed',
  disabled: 'block not polled',
  stopped: 'polling stopped',
  overdue: 'poll overdue',
};

/** A page that has heard nothing from the engine for this long no longer trusts what it holds. */
export const SILENT_AFTER_S = 5;

/**
 * The longest wait for a block's next good read while polling goes on: two intervals (a poll
 * can wait its turn behind others on the line) plus the time-out of the poll itself.
 */
export function overdueAfterS(intervalMs: number, timeoutMs: number): number {
  return (2 * intervalMs + timeoutMs) / 1000;
}

export interface FreshnessInput {
  valuesAt: number | null;
  last: { ok: boolean; at: number } | null;
  intervalMs: number;
  enabled: boolean;
  timeoutMs: number;
  /** Whether the poller runs; null while not known. */
  polling: boolean | null;
  status: Status | null;
  reachable: boolean;
  /** Engine time of the latest /state answer. */
  heardAt: number;
  /** Engine time now. */
  now: number;
}

export interface Freshness {
  /** Engine time of the latest good read; null before the first. */
  goodAt: number | null;
  /** Seconds since then, never below 0; null before the first good read. */
  ageS: number | null;
  /** Null while the values are current. */
  stale: StaleReason | null;
}

export function judgeFreshness(i: FreshnessInput): Freshness {
  if (i.valuesAt === null) return { goodAt: null, ageS: null, stale: null };
  const ageS = Math.max(0, i.now - i.valuesAt);
  const fresh = (stale: StaleReason | null): Freshness => ({ goodAt: i.valuesAt, ageS, stale });
  if (!i.reachable || i.now - i.heardAt > SILENT_AFTER_S) return fresh('unreachable');
  if (i.status !== 'connected') return fresh(i.status === 'lost' ? 'lost' : 'closed');
  if (i.last && !i.last.ok && i.last.at >= i.valuesAt) return fresh('failed');
  // Judged at the latest answer, not now: between answers the page cannot know of newer values.
  if (i.heardAt - i.valuesAt > overdueAfterS(i.intervalMs, i.timeoutMs)) {
    return fresh(!i.enabled ? 'disabled' : i.polling === false ? 'stopped' : 'overdue');
  }
  return fresh(null);
}

/** The freshness of one block now; re-read every second by whoever shows it. */
export function blockFreshness(block: BlockDef | undefined, state: BlockState | undefined): Freshness {
  // The ticker says when to look again; the age is taken from the clock itself.
  void ticker.value;
  const c = connection.value;
  const now = Date.now() / 1000 + clockOffset.value;
  return judgeFreshness({
    valuesAt: state?.valuesAt ?? null,
    last: state?.last ?? null,
    intervalMs: block?.intervalMs ?? 1000,
    enabled: block?.enabled ?? false,
    timeoutMs: c?.settings?.timeoutMs ?? 1000,
    polling: polling.value,
    status: c?.status ?? null,
    reachable: reachable.value,
    heardAt: heardAt.value,
    now,
  });
}

/** An age in words: "<1 s", "12 s", "4 min 5 s", "2 h 10 min", "3 d 4 h". Rounded down. */
export function fmtAge(seconds: number): string {
  if (!(seconds >= 1)) return '<1 s';
  const s = Math.floor(seconds);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 10) return `${m} min ${s % 60} s`;
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h} h ${m % 60} min`;
  return `${Math.floor(h / 24)} d ${h % 24} h`;
}
