// Keeps the engine's block list equal to the page's: every change of the blocks is sent with
// PUT /blocks (collected for a moment, so typing an interval sends once), and sent again when
// the engine turns out to have restarted.

import { effect, signal } from '@preact/signals';
import { api, problem } from '../api';
import type { BlockWire } from '../types';
import { blockStates, connection, engineRuns } from './engine';
import { blocks, toWire } from './setup';

export const blocksProblem = signal<{ error: string; hint: string } | null>(null);

let timer: ReturnType<typeof setTimeout> | null = null;
let unsent: BlockWire[] | null = null;
let sending: Promise<void> = Promise.resolve();
let lastSent = '';
let lastRun = -1;
let lastPut = 0;

/** Sends a waiting change now; resolves once the engine holds the page's blocks. */
export function flushBlocks(): Promise<void> {
  if (timer) clearTimeout(timer);
  timer = null;
  const wire = unsent;
  unsent = null;
  if (wire) {
    sending = sending.then(async () => {
      try {
        await api.putBlocks(wire);
        lastPut = Date.now();
        blocksProblem.value = null;
      } catch (e) {
        blocksProblem.value = problem(e);
      }
    });
  }
  return sending;
}

export function syncBlocks() {
  effect(() => {
    const wire = blocks.value.map(toWire);
    const run = engineRuns.value;
    // Labels and formats live only on the page: a change of them alone sends nothing.
    const text = JSON.stringify(wire);
    if (text === lastSent && run === lastRun) return;
    lastSent = text;
    lastRun = run;
    unsent = wire;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => void flushBlocks(), 120);
  });
  // An engine that lost the page's blocks (restarted without the page noticing through the
  // log, or another page replaced them) gets them again.
  effect(() => {
    const states = blockStates.value;
    if (connection.value === null || unsent !== null) return;
    const missing = blocks.value.some((b) => !(b.id in states));
    if (missing && Date.now() - lastPut > 2000) {
      lastSent = '';
      unsent = blocks.value.map(toWire);
      void flushBlocks();
    }
  });
}
