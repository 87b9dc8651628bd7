// The slave simulator as the page follows it: its full state from /sim/state (asked often while
// its view is open, and now and then otherwise, so its log has no gaps), its own log, the
// settings being edited, and the pieces of its tables that are in view.

import { batch, signal } from '@preact/signals';
import { api, problem } from '../api';
import { WORDS } from '../decode/values';
import type { RowDef } from './setup';
import {
  DEFAULT_SIM_SETTINGS, type LogEntry, type MapPoint, type SimFaults, type SimSettings, type SimStateReply, type SimTableName,
} from '../types';
import { createFollower, type Follower } from './follower';

export const SIM_TABLES: { id: SimTableName; label: string; short: string; fn: number; bits: boolean }[] = [
  { id: 'coils', label: 'Coils', short: 'Coils', fn: 1, bits: true },
  { id: 'discrete', label: 'Discrete inputs', short: 'Discrete', fn: 2, bits: true },
  { id: 'holding', label: 'Holding registers', short: 'Holding', fn: 3, bits: false },
  { id: 'inputs', label: 'Input registers', short: 'Input', fn: 4, bits: false },
];

export const simDraft = signal<SimSettings>({ ...DEFAULT_SIM_SETTINGS });
export const simTable = signal<SimTableName>('holding');
/** Row formats and labels per table, by address; rows not listed show as u16. */
export const simRows = signal<Record<SimTableName, Record<number, RowDef>>>({ coils: {}, discrete: {}, holding: {}, inputs: {} });

/**
 * The row that shows an address: a row whose format spans several registers covers those after
 * it, as in the poll view, unless it is itself covered by a row before it.
 */
export function ownerOf(rows: Record<number, RowDef>, address: number): number {
  for (let k = 1; k <= 3; k++) {
    const j = address - k;
    if (j < 0) break;
    const r = rows[j];
    if (r && WORDS[r.format] > k && ownerOf(rows, j) === j) return j;
  }
  return address;
}

export const simState = signal<SimStateReply | null>(null);

/**
 * The map the tables were filled from, as the engine names it, with its points once fetched
 * (null until then) or why they could not be (the map was deleted since, say).
 */
export const simMap = signal<{ name: string; points: MapPoint[] | null; problem?: { error: string; hint: string } } | null>(null);

/** Fetches the points of the map the simulator names, once per name (again when `again`). */
export function followSimMap(name: string | null, again = false) {
  const held = simMap.value;
  if (!name) {
    if (held) simMap.value = null;
    return;
  }
  if (held && held.name === name && !again) return;
  simMap.value = { name, points: held?.name === name ? held.points : null };
  api.map(name).then(
    (map) => {
      if (simMap.value?.name === name) simMap.value = { name, points: map.points };
    },
    (e) => {
      if (simMap.value?.name === name) simMap.value = { name, points: [], problem: problem(e) };
    },
  );
}
/** Whether the draft was already matched to a simulator found running. */
let draftTaken = false;

export const SIM_LOG_LIMIT = 5000;
export const simLog: LogEntry[] = [];
export const simLogRevision = signal(0);

export function clearSimLog() {
  simLog.length = 0;
  simLogRevision.value += 1;
}

/** Whether the settings are the simulator's defaults in every key. */
function areDefaults(settings: SimSettings): boolean {
  return (Object.keys(DEFAULT_SIM_SETTINGS) as (keyof SimSettings)[]).every((k) => String(settings[k]) === String(DEFAULT_SIM_SETTINGS[k]));
}

function applySim(reply: SimStateReply) {
  batch(() => {
    // A simulator already running when the page opens shows its own settings, so that Restart
    // is not offered for a difference the user never made. A stopped one that kept settings
    // from an earlier run shows them too when the page has none of its own, so that Start
    // serves the kept tables rather than a default size that would empty them.
    if (!draftTaken) {
      draftTaken = true;
      if (reply.status === 'running' || (areDefaults(simDraft.value) && !areDefaults(reply.settings))) {
        simDraft.value = { ...reply.settings };
      }
    }
    if (reply.log.length) {
      for (const e of reply.log) simLog.push(e);
      if (simLog.length > SIM_LOG_LIMIT + 200) simLog.splice(0, simLog.length - SIM_LOG_LIMIT);
      simLogRevision.value += 1;
    }
    const before = simState.value;
    // Tables the engine grew (to hold a map it filled them from) take the draft along, unless
    // the user has typed another size meanwhile: a start would otherwise shrink them again.
    if (before && reply.settings.size !== before.settings.size && String(simDraft.value.size) === String(before.settings.size)) {
      simDraft.value = { ...simDraft.value, size: reply.settings.size };
    }
    if (before?.size !== reply.size) forgetData();
    simState.value = reply;
    followSimMap(reply.map ?? null);
  });
}

let follower: Follower | null = null;

/** Follows the simulator: every `fastMs` while `watching()` says so, else every `slowMs`. */
export function followSim(watching: () => boolean, fastMs = 250, slowMs = 1000) {
  follower?.stop();
  follower = createFollower<SimStateReply>({
    fetchState: (log) => api.simState(log),
    apply: applySim,
    reset: clearSimLog,
    unreachable: () => {},
  }, { intervalMs: () => (watching() ? fastMs : slowMs) });
  follower.start();
}

export function refreshSim() {
  follower?.poke();
}

/** The draft differs from what the running simulator uses, so a start would change something. */
export function simDraftChanged(): boolean {
  const s = simState.value;
  if (!s || s.status !== 'running') return false;
  const d = simDraft.value;
  const keys: (keyof SimSettings)[] = d.mode === 'serial'
    ? ['mode', 'port', 'baud', 'parity', 'stopBits', 'unit', 'size']
    : ['mode', 'tcpPort', 'listen', 'unit', 'size'];
  return keys.some((k) => String(s.settings[k]) !== String(d[k]));
}

/** Fault values being changed, shown until the engine has them. */
export const faultDraft = signal<Partial<SimFaults>>({});
export const faultProblem = signal<{ error: string; hint: string } | null>(null);
let faultTimer: ReturnType<typeof setTimeout> | null = null;

/** Sends a fault change after `delayMs`; a slider's stream of values goes once it rests. */
export function setFault(patch: Partial<SimFaults>, delayMs = 0) {
  faultDraft.value = { ...faultDraft.value, ...patch };
  if (faultTimer) clearTimeout(faultTimer);
  faultTimer = setTimeout(async () => {
    faultTimer = null;
    const send = faultDraft.value;
    try {
      const { faults } = await api.simFaults(send);
      if (simState.value) simState.value = { ...simState.value, faults };
      faultProblem.value = null;
    } catch (e) {
      faultProblem.value = problem(e);
    }
    // Values changed meanwhile stay as drafts for the next send.
    const after = { ...faultDraft.value };
    for (const k of Object.keys(send) as (keyof SimFaults)[]) if (after[k] === send[k]) delete after[k];
    faultDraft.value = after;
    follower?.poke();
  }, delayMs);
}

// Table contents, fetched in chunks as they come into view and fetched again when the
// simulator's data version moves past the one they were read at.

export const CHUNK = 256;
interface Chunk {
  values: number[];
  version: number;
}
const chunks = new Map<string, Chunk>();
const pending = new Set<string>();
export const dataRevision = signal(0);
export const dataProblem = signal<{ error: string; hint: string } | null>(null);

function forgetData() {
  chunks.clear();
  dataRevision.value += 1;
}

export function valueAt(table: SimTableName, address: number): number | undefined {
  return chunks.get(`${table}:${Math.floor(address / CHUNK)}`)?.values[address % CHUNK];
}

/** Makes sure the addresses first..last-1 of the table are held at the current data version. */
export function wantRange(table: SimTableName, first: number, last: number) {
  const s = simState.value;
  if (!s) return;
  const version = s.version;
  const end = Math.min(last, s.size);
  for (let c = Math.floor(first / CHUNK); c * CHUNK < end; c++) {
    const key = `${table}:${c}`;
    const held = chunks.get(key);
    if ((held && held.version >= version) || pending.has(key)) continue;
    pending.add(key);
    api.simData(table, c * CHUNK, CHUNK).then(
      (data) => {
        pending.delete(key);
        chunks.set(key, { values: data.values, version: data.version });
        dataProblem.value = null;
        dataRevision.value += 1;
        // A write that landed while this was out leaves the chunk one version behind; the next
        // state brings the new version and the view asks again.
      },
      (e) => {
        pending.delete(key);
        dataProblem.value = { error: e instanceof Error ? e.message : String(e), hint: (e as { hint?: string }).hint ?? '' };
      },
    );
  }
}

/** Puts a page edit into the held chunk at once, before the engine's next version says so. */
export function holdWritten(table: SimTableName, address: number, values: number[]) {
  values.forEach((v, i) => {
    const a = address + i;
    const chunk = chunks.get(`${table}:${Math.floor(a / CHUNK)}`);
    if (chunk) chunk.values[a % CHUNK] = v;
  });
  dataRevision.value += 1;
}
