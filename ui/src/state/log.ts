// The traffic log as the page holds it: the newest entries the engine sent, at most LOG_LIMIT,
// oldest first. The array is mutated in place and `logRevision` tells views that it changed,
// so that 20 000 entries are never copied for a render.
//
// The first answer of the engine carries only its newest few entries, so that the page paints
// at once; the older ones are fetched a page at a time when the drawer wants them
// (`loadOlder`), back to what the engine still holds or until the page holds LOG_LIMIT.

import { signal } from '@preact/signals';
import { api, problem } from '../api';
import type { LogEntry, OlderLog } from '../types';

export const LOG_LIMIT = 20_000;
/** How many entries the first answer carries: a few screens of the drawer. */
export const FIRST_LOG_LIMIT = 100;
/** How many older entries one fetch brings. */
export const OLDER_PAGE = 500;

export const logEntries: LogEntry[] = [];
export const logRevision = signal(0);
/** Older entries are being fetched. */
export const olderLoading = signal(false);
/** The last fetch of older entries failed; cleared by the next that works. */
export const olderProblem = signal<{ error: string; hint: string } | null>(null);

// Entries numbered below `olderBelow` may still be in the engine while `olderMore`.
let olderBelow = 0;
let olderMore = false;
// Changes whenever the held list starts again, so that a late page of older entries is dropped.
let generation = 0;

/** The answer to the first request (or the first after the engine restarted): held from scratch. */
export function startLog(entries: readonly LogEntry[], logSeq: number) {
  generation += 1;
  logEntries.length = 0;
  for (const e of entries) logEntries.push(e);
  olderBelow = entries.length > 0 ? entries[0].seq : logSeq + 1;
  olderMore = olderBelow > 1;
  olderProblem.value = null;
  logRevision.value += 1;
}

export function appendLog(entries: readonly LogEntry[]) {
  if (entries.length === 0) return;
  for (const e of entries) logEntries.push(e);
  // Trim in steps, not per entry: one splice per few hundred arrivals.
  if (logEntries.length > LOG_LIMIT + 500) {
    logEntries.splice(0, logEntries.length - LOG_LIMIT);
    olderBelow = logEntries[0].seq;
    olderMore = true;
  }
  logRevision.value += 1;
}

/** The held entries, at most LOG_LIMIT of them (the array may hold a few hundred more). */
export function heldLog(): LogEntry[] {
  return logEntries.length > LOG_LIMIT ? logEntries.slice(logEntries.length - LOG_LIMIT) : logEntries;
}

/** Whether a call of `loadOlder` would ask the engine for anything. */
export function olderWanted(): boolean {
  return olderMore && !olderLoading.value && logEntries.length < LOG_LIMIT;
}

export type FetchOlder = (before: number, limit: number) => Promise<OlderLog>;

/**
 * Fetches the page of entries just older than the oldest held and puts it in front. Does
 * nothing while a fetch is out, when the engine has nothing older, or when the page holds
 * LOG_LIMIT entries already.
 */
export async function loadOlder(fetchOlder: FetchOlder = (before, limit) => api.olderLog(before, limit)) {
  if (!olderWanted()) return;
  const asked = generation;
  olderLoading.value = true;
  try {
    const page = await fetchOlder(olderBelow, OLDER_PAGE);
    if (asked !== generation) return;
    const room = LOG_LIMIT - logEntries.length;
    const taken = page.log.length > room ? page.log.slice(page.log.length - room) : page.log;
    if (taken.length > 0) {
      logEntries.unshift(...taken);
      olderBelow = taken[0].seq;
      logRevision.value += 1;
    }
    olderMore = page.more || taken.length < page.log.length;
    olderProblem.value = null;
  } catch (e) {
    if (asked === generation) olderProblem.value = problem(e);
  } finally {
    olderLoading.value = false;
  }
}

/** Empties the held log; the engine's was emptied too (or is another run's), so nothing is older. */
export function clearLog() {
  generation += 1;
  logEntries.length = 0;
  olderMore = false;
  olderProblem.value = null;
  logRevision.value += 1;
}
