// What the follower learnt from the engine, as signals. Views read these; only the follower
// (through `applyState`) writes them.

import { batch, signal } from '@preact/signals';
import type { BlockState, Connection, RecordStatus, RunSummary, ScanJob, StateReply, Stats } from '../types';
import { appendLog, clearLog, startLog } from './log';

export const reachable = signal(true);
export const unreachableSince = signal<number | null>(null);
export const retryInMs = signal(0);
export const connection = signal<Connection | null>(null);
export const stats = signal<Stats | null>(null);
/** Whether the poller runs; null while the engine does not report it. */
export const polling = signal<boolean | null>(null);
export const blockStates = signal<Record<string, BlockState>>({});
/** Engine time minus page time, in seconds. */
export const clockOffset = signal(0);
/** Engine time of the latest answer, in seconds; 0 before the first. */
export const heardAt = signal(0);
/** The latest search, running or ended; null when there is none. */
export const scanJob = signal<ScanJob | null>(null);
export const recordStatus = signal<RecordStatus | null>(null);
/** The simulator in brief, as /state carries it; the full state is followed in state/sim.ts. */
export const simSummary = signal<{ status: 'stopped' | 'running'; label: string; requests: number } | null>(null);
/** The plant's servers in brief, as /state carries them; null from an engine without a plant. */
export const plantSummary = signal<NonNullable<StateReply['plant']> | null>(null);
/** The plan run as /state carries it (no steps); null while the engine reports none. */
export const runSummary = signal<RunSummary | null>(null);
/** The revisions of the engine's block list and saved workspace; null while it reports none. */
export const blocksRevision = signal<number | null>(null);
export const workspaceRevision = signal<number | null>(null);
/** Bumped when the engine turns out to have restarted: page-side setup must be sent again. */
export const engineRuns = signal(0);

type BlocksListener = (blocks: Record<string, BlockState>) => void;
const blockListeners: BlocksListener[] = [];

/** Called with every new block snapshot, before views see it (the trend samples here). */
export function onBlocks(listener: BlocksListener) {
  blockListeners.push(listener);
}

/** `first`: the answer to the follower's first request, whose log replaces what the page held. */
export function applyState(reply: StateReply, first = false) {
  batch(() => {
    reachable.value = true;
    unreachableSince.value = null;
    retryInMs.value = 0;
    connection.value = reply.connection;
    stats.value = reply.stats;
    polling.value = typeof reply.polling === 'boolean' ? reply.polling : null;
    clockOffset.value = reply.now - Date.now() / 1000;
    heardAt.value = reply.now;
    scanJob.value = reply.scan ?? null;
    if (reply.record) recordStatus.value = reply.record;
    if (reply.sim) simSummary.value = reply.sim;
    plantSummary.value = reply.plant ?? null;
    runSummary.value = reply.run ?? null;
    blocksRevision.value = typeof reply.blocksRevision === 'number' ? reply.blocksRevision : null;
    workspaceRevision.value = typeof reply.workspaceRevision === 'number' ? reply.workspaceRevision : null;
    if (first) startLog(reply.log, reply.logSeq);
    else appendLog(reply.log);
    if (reply.blocks) {
      for (const listener of blockListeners) listener(reply.blocks);
      blockStates.value = reply.blocks;
    }
  });
}

export function applyReset() {
  batch(() => {
    clearLog();
    blockStates.value = {};
    engineRuns.value += 1;
  });
}

export function applyUnreachable(retryMs: number) {
  batch(() => {
    if (reachable.value) unreachableSince.value = Date.now();
    reachable.value = false;
    retryInMs.value = retryMs;
  });
}
