// Keeps the engine's block list equal to the page's: every change of the blocks is sent with
// PUT /blocks (collected for a moment, so typing an interval sends once), and sent again when
// the engine turns out to have restarted.
//
// With other pages on the same engine, the list is sent after the workspace that describes it
// (names, rows and formats live there), and names the list revision it was based on. A list
// refused because another page replaced the engine's in between is not lost: the page takes
// that page's workspace, which brings its blocks with this page's change on top, and sends the
// result based on the current revision.

import { effect, signal } from '@preact/signals';
import { api, problem, staleRevision } from '../api';
import { blockStates, blocksRevision, connection, engineRuns } from './engine';
import { blocks, toWire } from './setup';
import { flushWorkspace, followsRevisions, onAdopt, refreshWorkspace } from './workspace';

export const blocksProblem = signal<{ error: string; hint: string } | null>(null);

/** How often a list refused as stale is merged and sent again before the page gives up and says so. */
const STALE_TRIES = 4;
/** How long blocks missing from the engine are left to another page's list on its way. */
const MISSING_GRACE_MS = 2000;

let timer: ReturnType<typeof setTimeout> | null = null;
let pending = false;
let sending: Promise<void> = Promise.resolve();
let lastSent = '';
let lastRun = -1;
let lastPut = 0;
let lastAdopted = 0;
/** The list revision the engine's list is at as this page knows it; null before the first. */
let base: number | null = null;

/** The page's list, sent once the workspace holding it is saved; merged again when refused. */
async function sendCurrent() {
  for (let attempt = 1; ; attempt++) {
    try {
      await flushWorkspace();
      const wire = blocks.value.map(toWire);
      lastSent = JSON.stringify(wire);
      const basedOn = followsRevisions() ? (base ?? blocksRevision.value ?? undefined) : undefined;
      const reply = await api.putBlocks(wire, basedOn);
      base = typeof reply?.revision === 'number' ? reply.revision : null;
      lastPut = Date.now();
      blocksProblem.value = null;
      return;
    } catch (e) {
      const current = staleRevision(e);
      if (current === null || attempt >= STALE_TRIES) {
        blocksProblem.value = problem(e);
        return;
      }
      try {
        await refreshWorkspace(true);
      } catch (refreshFailure) {
        blocksProblem.value = problem(refreshFailure);
        return;
      }
      base = current;
    }
  }
}

/** Sends a waiting change now; resolves once the engine holds the page's blocks. */
export function flushBlocks(): Promise<void> {
  if (timer) clearTimeout(timer);
  timer = null;
  if (pending) {
    pending = false;
    sending = sending.then(sendCurrent);
  }
  return sending;
}

function sendSoon() {
  pending = true;
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => void flushBlocks(), 120);
}

export function syncBlocks() {
  // Another page's blocks came with its workspace, and that page has sent them: only what this
  // page changes on top of them is its own to send.
  onAdopt((theirs) => {
    lastSent = JSON.stringify(theirs.map(toWire));
    lastAdopted = Date.now();
    if (timer) clearTimeout(timer);
    timer = null;
    pending = false;
  });
  effect(() => {
    const wire = blocks.value.map(toWire);
    const run = engineRuns.value;
    // Labels and formats live only on the page: a change of them alone sends nothing.
    const text = JSON.stringify(wire);
    if (text === lastSent && run === lastRun) return;
    lastSent = text;
    lastRun = run;
    sendSoon();
  });
  // An engine that lost the page's blocks (restarted without the page noticing through the
  // log, or a script replaced them) gets them again; blocks just taken from another page are
  // left a moment for that page's list to arrive.
  effect(() => {
    const states = blockStates.value;
    if (connection.value === null || pending) return;
    const missing = blocks.value.some((b) => !(b.id in states));
    const now = Date.now();
    if (missing && now - lastPut > MISSING_GRACE_MS && now - lastAdopted > MISSING_GRACE_MS) {
      lastSent = '';
      pending = true;
      void flushBlocks();
    }
  });
}
