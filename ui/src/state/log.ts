// The traffic log as the page holds it: the newest entries the engine sent, at most LOG_LIMIT,
// oldest first. The array is mutated in place and `logRevision` tells views that it changed,
// so that 20 000 entries are never copied for a render.

import { signal } from '@preact/signals';
import type { LogEntry } from '../types';

export const LOG_LIMIT = 20_000;

export const logEntries: LogEntry[] = [];
export const logRevision = signal(0);

export function appendLog(entries: readonly LogEntry[]) {
  if (entries.length === 0) return;
  for (const e of entries) logEntries.push(e);
  // Trim in steps, not per entry: one splice per few hundred arrivals.
  if (logEntries.length > LOG_LIMIT + 500) logEntries.splice(0, logEntries.length - LOG_LIMIT);
  logRevision.value += 1;
}

/** The held entries, at most LOG_LIMIT of them (the array may hold a few hundred more). */
export function heldLog(): LogEntry[] {
  return logEntries.length > LOG_LIMIT ? logEntries.slice(logEntries.length - LOG_LIMIT) : logEntries;
}

export function clearLog() {
  logEntries.length = 0;
  logRevision.value += 1;
}
