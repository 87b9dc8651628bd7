// The workspace: everything the user set up on the page, kept by the engine in its data folder
// (GET and PUT /workspace) so that the next start, in the window or in a browser, finds it
// again. It is read once at start, before anything is sent to the engine, and saved a moment
// after each change, at once when the page is hidden or closed. Each part is checked on its
// own when read back: a part that cannot be used starts from its default and the rest is kept.
//
// Several pages may show one engine (the window and a browser tab, two tabs). Each save names
// the workspace revision it was based on; /state tells every page when the revision moves, and
// a page that finds another one saved takes that version, lays its own change made since on top
// (state/merge.ts) and saves the result, so that no page undoes another's change. What belongs
// to one window only (the open view, the log beside it, the open tabs) stays as it is there.

import { batch, effect, signal } from '@preact/signals';
import { api, problem, staleRevision } from '../api';
import { type Notation } from '../decode/address';
import { isFormat, isOrder } from '../decode/values';
import { DEFAULT_SETTINGS, DEFAULT_SIM_SETTINGS, type LineSettings, type SimSettings, type SimTableName } from '../types';
import { reachable, workspaceRevision } from './engine';
import { merge3 } from './merge';
import { readPoints } from './points';
import { recordColumns, recordEveryMs, recordMode, recordName } from './record';
import { BAUDS, DEFAULT_SEARCH, PARITIES, searchParams, searchTab, type SearchParams } from './search';
import {
  type BlockDef, blocks, lineDraft, logOpen, notation, pollingWanted, type RowDef, type Theme, theme, trendSeries, view,
  type View, VIEW_IDS,
} from './setup';
import { allDeviceRows, restoreDeviceRows, SIM_TABLES, simDraft, simTable, type SimRows } from './sim';
import { draftToKeep, openedName, pendingDraft, planName } from './tests';
import { TREND_SCALES, trendScale } from './trend';

export const WORKSPACE_KIND = 'tolvane-workspace';
export const WORKSPACE_VERSION = 1;

/** True once the saved workspace was read (or found missing) and put in place. */
export const workspaceReady = signal(false);
/** Said once, when a damaged workspace file was set aside; a first start says nothing. */
export const workspaceNotice = signal<string | null>(null);
/** The last save failed; cleared by the next one that works. */
export const workspaceProblem = signal<{ error: string; hint: string } | null>(null);
/** Where the engine keeps its files. */
export const dataFolder = signal('');

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

function int(v: unknown, low: number, high: number, fallback: number): number {
  return typeof v === 'number' && Number.isInteger(v) && v >= low && v <= high ? v : fallback;
}

function num(v: unknown, low: number, high: number, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) && v >= low && v <= high ? v : fallback;
}

function oneOf<T extends string>(v: unknown, allowed: readonly T[], fallback: T): T {
  return typeof v === 'string' && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

const bool = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);
const text = (v: unknown, fallback: string, max = 4096) => (typeof v === 'string' && v.length <= max ? v : fallback);

/**
 * The typed rows of every device: `rows` for the first server's first device (where they have
 * always been kept), `deviceRows` by "server/unit" for the others.
 */
function keptRows(): { rows: SimRows; deviceRows?: Record<string, SimRows> } {
  const all = allDeviceRows();
  const { '': first, ...others } = all;
  const deviceRows = Object.fromEntries(Object.entries(others).filter(([, rows]) => hasRows(rows)));
  return { rows: first ?? { coils: {}, discrete: {}, holding: {}, inputs: {} }, ...(Object.keys(deviceRows).length ? { deviceRows } : {}) };
}

function hasRows(rows: SimRows): boolean {
  return Object.values(rows).some((table) => Object.keys(table).length > 0);
}

/** Devices' rows kept beyond the first, at most this many (a workspace is a small file). */
const DEVICE_ROWS_MAX = 1000;

function readTableRows(raw: unknown): SimRows {
  const rows = isObj(raw) ? raw : {};
  return { coils: {}, discrete: {}, holding: readRows(rows.holding), inputs: readRows(rows.inputs) };
}

function readDeviceRows(sim: Record<string, unknown>): Record<string, SimRows> {
  const all: Record<string, SimRows> = { '': readTableRows(sim.rows) };
  const others = isObj(sim.deviceRows) ? sim.deviceRows : {};
  for (const [key, rows] of Object.entries(others).slice(0, DEVICE_ROWS_MAX)) {
    if (/^[A-Za-z0-9_.-]{1,40}\/([1-9]\d{0,2})$/.test(key)) all[key] = readTableRows(rows);
  }
  return all;
}

export function readRows(raw: unknown): Record<number, RowDef> {
  const rows: Record<number, RowDef> = {};
  if (!isObj(raw)) return rows;
  for (const [k, v] of Object.entries(raw)) {
    const index = Number(k);
    if (!Number.isInteger(index) || index < 0 || index > 65535 || !isObj(v)) continue;
    rows[index] = {
      format: isFormat(v.format) ? v.format : 'u16',
      order: isOrder(v.order) ? v.order : 'ABCD',
      label: text(v.label, '', 200),
      scale: typeof v.scale === 'number' && Number.isFinite(v.scale) ? v.scale : null,
      decimals: int(v.decimals, 0, 12, -1) >= 0 ? (v.decimals as number) : null,
    };
  }
  return rows;
}

/** The blocks of a saved list that can be used, in their order; duplicate ids keep the first. */
export function readBlocks(raw: unknown): BlockDef[] {
  if (!Array.isArray(raw)) return [];
  const seen = new Set<string>();
  const out: BlockDef[] = [];
  for (const b of raw) {
    if (!isObj(b) || typeof b.id !== 'string' || b.id === '' || seen.has(b.id)) continue;
    const fn = int(b.function, 1, 4, 0) as BlockDef['function'] | 0;
    const slave = int(b.slave, 1, 247, 0);
    const address = int(b.address, 0, 65535, -1);
    const quantity = int(b.quantity, 1, fn !== 0 && fn <= 2 ? 2000 : 125, 0);
    if (fn === 0 || slave === 0 || address < 0 || quantity === 0 || address + quantity > 65536) continue;
    seen.add(b.id);
    const block: BlockDef = {
      id: b.id, name: text(b.name, '', 200), slave, function: fn, address, quantity,
      intervalMs: num(b.intervalMs, 10, 86_400_000, 1000), enabled: bool(b.enabled, true), rows: readRows(b.rows),
    };
    const points = readPoints(b.points);
    if (points) Object.assign(block, { map: text(b.map, '', 200), points });
    out.push(block);
  }
  return out;
}

function readLine(raw: unknown): LineSettings {
  const d: LineSettings = { ...DEFAULT_SETTINGS, mode: 'demo' };
  if (!isObj(raw)) return d;
  return {
    mode: oneOf(raw.mode, ['serial', 'tcp', 'rtu-tcp', 'demo'] as const, d.mode),
    port: text(raw.port, d.port),
    baud: int(raw.baud, 1, 100_000_000, d.baud),
    dataBits: int(raw.dataBits, 5, 8, d.dataBits),
    parity: oneOf(raw.parity, PARITIES, d.parity),
    stopBits: [1, 1.5, 2].includes(raw.stopBits as number) ? (raw.stopBits as number) : d.stopBits,
    host: text(raw.host, d.host, 255),
    tcpPort: int(raw.tcpPort, 1, 65535, d.tcpPort),
    timeoutMs: num(raw.timeoutMs, 1, 3_600_000, d.timeoutMs),
    retries: int(raw.retries, 0, 100, d.retries),
    gapMs: num(raw.gapMs, 0, 3_600_000, d.gapMs),
    echo: bool(raw.echo, d.echo),
    noise: num(raw.noise, 0, 1, d.noise),
  };
}

function readSearch(raw: unknown): SearchParams {
  const d = DEFAULT_SEARCH;
  const r = isObj(raw) ? raw : {};
  const dv = isObj(r.devices) ? r.devices : {};
  const st = isObj(r.settings) ? r.settings : {};
  const rg = isObj(r.registers) ? r.registers : {};
  const cn = isObj(r.connections) ? r.connections : {};
  const list = <T>(v: unknown, ok: (x: unknown) => boolean, fallback: T[]): T[] =>
    Array.isArray(v) && v.length > 0 && v.every(ok) ? (v as T[]) : [...fallback];
  const first = int(dv.first, 1, 247, d.devices.first);
  const sFirst = int(st.first, 1, 247, d.settings.first);
  const start = int(rg.start, 0, 65535, d.registers.start);
  const rFn = int(rg.function, 1, 4, d.registers.function);
  return {
    devices: {
      first, last: int(dv.last, first, 247, Math.max(first, d.devices.last)), function: int(dv.function, 1, 4, d.devices.function),
      address: int(dv.address, 0, 65535, d.devices.address), timeoutMs: int(dv.timeoutMs, 20, 10000, d.devices.timeoutMs),
      identify: bool(dv.identify, d.devices.identify),
    },
    settings: {
      bauds: list<number>(st.bauds, (x) => Number.isInteger(x) && (x as number) > 0, BAUDS),
      parities: list<string>(st.parities, (x) => (PARITIES as readonly unknown[]).includes(x), [...PARITIES]),
      stopBits: list<number>(st.stopBits, (x) => x === 1 || x === 1.5 || x === 2, [1]),
      first: sFirst, last: int(st.last, sFirst, 247, sFirst), function: int(st.function, 1, 4, d.settings.function),
      address: int(st.address, 0, 65535, d.settings.address), timeoutMs: int(st.timeoutMs, 20, 10000, d.settings.timeoutMs),
      keepGoing: bool(st.keepGoing, d.settings.keepGoing),
    },
    registers: {
      slave: int(rg.slave, 1, 247, d.registers.slave), function: rFn, start,
      end: int(rg.end, start, 65535, Math.min(65535, start + 99)),
      step: int(rg.step, 1, rFn <= 2 ? 2000 : 125, d.registers.step), timeoutMs: int(rg.timeoutMs, 20, 10000, d.registers.timeoutMs),
    },
    connections: { max: int(cn.max, 1, 1000, d.connections.max), slave: int(cn.slave, 1, 247, d.connections.slave) },
  };
}

function readSimSettings(raw: unknown): SimSettings {
  const d = DEFAULT_SIM_SETTINGS;
  if (!isObj(raw)) return { ...d };
  return {
    mode: oneOf(raw.mode, ['serial', 'tcp', 'rtu-tcp'] as const, d.mode),
    port: text(raw.port, d.port),
    baud: int(raw.baud, 1, 100_000_000, d.baud),
    dataBits: int(raw.dataBits, 7, 8, d.dataBits),
    parity: oneOf(raw.parity, PARITIES, d.parity),
    stopBits: raw.stopBits === 2 ? 2 : 1,
    tcpPort: int(raw.tcpPort, 1, 65535, d.tcpPort),
    listen: raw.listen === '127.0.0.1' ? '127.0.0.1' : '0.0.0.0',
    unit: int(raw.unit, 1, 247, d.unit),
    size: int(raw.size, 1, 65536, d.size),
  };
}

/** Everything kept, as it is written to the engine. */
export function snapshot() {
  return {
    kind: WORKSPACE_KIND,
    version: WORKSPACE_VERSION,
    view: view.value,
    theme: theme.value,
    notation: notation.value,
    logOpen: logOpen.value,
    line: lineDraft.value,
    pollingWanted: pollingWanted.value,
    blocks: blocks.value,
    trend: trendSeries.value,
    trendScale: trendScale.value,
    record: { columns: recordColumns.value, mode: recordMode.value, everyMs: recordEveryMs.value, name: recordName.value },
    search: { tab: searchTab.value, ...searchParams.value },
    simulator: { settings: simDraft.value, table: simTable.value, ...keptRows() },
    // The open plan and its unsaved text, so that a reload loses no typing.
    tests: { plan: openedName.value, name: planName.value, draft: draftToKeep() },
  };
}

/** Puts a saved workspace in place; anything missing or unusable takes its default. */
export function restore(raw: unknown) {
  const w = isObj(raw) ? raw : {};
  batch(() => {
    const list = readBlocks(w.blocks);
    const ids = new Set(list.map((b) => b.id));
    const within = (ref: unknown): ref is { blockId: string; index: number } =>
      isObj(ref) && typeof ref.blockId === 'string' && ids.has(ref.blockId) && int(ref.index, 0, 1999, -1) >= 0;
    blocks.value = list;
    view.value = oneOf<View>(w.view, VIEW_IDS, 'poll');
    theme.value = oneOf<Theme>(w.theme, ['system', 'light', 'dark'], 'system');
    notation.value = oneOf<Notation>(w.notation, ['wire', 'one', 'table'], 'wire');
    logOpen.value = bool(w.logOpen, true);
    lineDraft.value = readLine(w.line);
    pollingWanted.value = bool(w.pollingWanted, true);
    trendSeries.value = Array.isArray(w.trend) ? w.trend.filter(within).map((s) => ({ blockId: s.blockId, index: s.index })) : [];
    trendScale.value = oneOf(w.trendScale, TREND_SCALES, 'unit');
    const rec = isObj(w.record) ? w.record : {};
    recordColumns.value = Array.isArray(rec.columns) ? rec.columns.filter(within).map((c) => ({ blockId: c.blockId, index: c.index })) : [];
    recordMode.value = oneOf(rec.mode, ['poll', 'interval'] as const, 'poll');
    recordEveryMs.value = num(rec.everyMs, 10, 86_400_000, 1000);
    recordName.value = text(rec.name, '', 255);
    const search = isObj(w.search) ? w.search : {};
    searchTab.value = oneOf(search.tab, ['devices', 'settings', 'registers', 'connections'] as const, 'devices');
    searchParams.value = readSearch(search);
    const sim = isObj(w.simulator) ? w.simulator : {};
    simDraft.value = readSimSettings(sim.settings);
    simTable.value = oneOf<SimTableName>(sim.table, SIM_TABLES.map((t) => t.id), 'holding');
    restoreDeviceRows(readDeviceRows(sim));
    restoreTests(w.tests);
  });
}

/**
 * The open plan, its name field and its unsaved draft; the Tests view fetches the plan when it
 * first opens, and puts the draft over it.
 */
function restoreTests(raw: unknown) {
  const t = isObj(raw) ? raw : {};
  openedName.value = typeof t.plan === 'string' && t.plan.length <= 64 ? t.plan : null;
  planName.value = text(t.name, openedName.value ?? '', 64);
  pendingDraft.value = typeof t.draft === 'string' && t.draft.length <= 200_000 ? t.draft : null;
}

export interface WorkspaceDeps {
  load(): Promise<{ workspace: unknown; folder: string; damaged?: boolean; revision?: number }>;
  /** `revision`: the one the workspace is based on, given only where the engine keeps them. */
  save(workspace: object, keepalive: boolean, revision?: number): Promise<{ revision?: number } | void>;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

const engineDeps: WorkspaceDeps = {
  load: () => api.workspace(),
  save: (w, keepalive, revision) => api.saveWorkspace(w, keepalive, revision),
};

/** A copy of a snapshot as it travels: plain JSON. */
const plain = (v: unknown): Obj => JSON.parse(JSON.stringify(v)) as Obj;

/**
 * The workspace revision the page's setup is based on; null when the engine keeps none (the
 * page then saves without one and follows no other page, as pages always did).
 */
let revision: number | null = null;
/** The workspace the engine holds at `revision`, as this page shows it: what a merge starts from. */
let agreed: Obj = {};
/** The engine as openWorkspace and keepWorkspace were given it. */
let current: WorkspaceDeps = engineDeps;

type AdoptListener = (theirs: BlockDef[]) => void;
const adoptListeners: AdoptListener[] = [];

/**
 * Called when another page's workspace is taken, with the blocks as that page has them (and has
 * sent them to the engine), before this page's own change is laid on top.
 */
export function onAdopt(listener: AdoptListener) {
  adoptListeners.push(listener);
}

/** Whether saves name their revision, and the page takes other pages' versions. */
export const followsRevisions = () => revision !== null;

/**
 * Reads the saved workspace, asking again until the engine answers, and puts it in place. With
 * none saved (a first start, or a damaged file that the engine set aside) the page starts
 * fresh, and saves the fresh workspace at once so that the next start finds one; only a damaged
 * file is worth a word.
 */
export async function openWorkspace(deps: WorkspaceDeps = engineDeps, retryMs = 500): Promise<void> {
  current = deps;
  const wait = (ms: number) => new Promise((r) => (deps.setTimer ?? setTimeout)(() => r(null), ms));
  for (let attempt = 0; ; attempt++) {
    try {
      const { workspace, folder, damaged, revision: at } = await deps.load();
      dataFolder.value = folder;
      revision = typeof at === 'number' ? at : null;
      if (workspace === null || workspace === undefined) {
        restore({});
        // Nothing of the user's yet: another page's fresh workspace, saved first, is taken whole.
        agreed = plain(snapshot());
        if (damaged === true) {
          workspaceNotice.value = 'The saved workspace could not be read, so the page starts fresh. The damaged file is kept as'
            + ` workspace.damaged.json in ${folder}.`;
        }
        await saveNow(deps, false);
      } else {
        restore(workspace);
        // What was read needs no saving back; the first change of the user's is saved.
        lastSaved = JSON.stringify(snapshot());
        agreed = plain(snapshot());
      }
      workspaceReady.value = true;
      return;
    } catch {
      await wait(Math.min(retryMs * 2 ** attempt, 4000));
    }
  }
}

let lastSaved = '';
let unsaved: string | null = null;
let timer: unknown = null;
/** Saves run one after another: each is based on the revision the one before it made. */
let saving: Promise<void> = Promise.resolve();
let pulling: Promise<void> | null = null;

/** Members that belong to the window showing them: another page's value of them is not taken. */
function keepLocal(w: Obj, mine: Obj): Obj {
  const out: Obj = { ...w, view: mine.view, logOpen: mine.logOpen };
  if (isObj(w.search) && isObj(mine.search)) out.search = { ...w.search, tab: mine.search.tab };
  if (isObj(w.simulator) && isObj(mine.simulator)) out.simulator = { ...w.simulator, table: mine.simulator.table };
  // The plan being edited is this window's: another page's open plan and draft are not taken.
  out.tests = mine.tests;
  return out;
}

/**
 * Puts another page's workspace in place, with this page's change since `agreed` laid on top.
 * What the other page saved counts as saved, so only this page's own change is saved again.
 */
function adopt(theirs: unknown, at: number) {
  const mine = plain(snapshot());
  batch(() => {
    if (isObj(theirs)) {
      restore(keepLocal(theirs, mine));
      const adopted = plain(snapshot());
      lastSaved = JSON.stringify(adopted);
      for (const listener of adoptListeners) listener(blocks.value);
      const merged = merge3(agreed, mine, adopted);
      if (isObj(merged)) restore(keepLocal(merged, mine));
      agreed = adopted;
    } else {
      // The engine holds none any more (set aside as damaged): this page's takes its place.
      lastSaved = '';
      agreed = mine;
    }
    revision = at;
  });
}

/** Takes the engine's workspace if it is not the one this page is based on. */
async function pull(deps: WorkspaceDeps) {
  const got = await deps.load();
  if (typeof got.revision === 'number' && got.revision !== revision) adopt(got.workspace, got.revision);
}

async function saveNow(deps: WorkspaceDeps, keepalive: boolean) {
  const body = JSON.stringify(snapshot());
  unsaved = null;
  if (body === lastSaved) return;
  try {
    const reply = await deps.save(JSON.parse(body), keepalive, revision ?? undefined);
    lastSaved = body;
    if (revision !== null && reply && typeof reply.revision === 'number') {
      revision = reply.revision;
      agreed = JSON.parse(body) as Obj;
    }
    workspaceProblem.value = null;
  } catch (e) {
    let failure = e;
    if (revision !== null && staleRevision(e) !== null) {
      // Another page saved first. Its version comes in with this change on top, and that is
      // saved in turn (the change makes the page differ from what counts as saved).
      try {
        await pull(deps);
        workspaceProblem.value = null;
        return;
      } catch (pullFailure) {
        failure = pullFailure;
      }
    }
    unsaved = body;
    workspaceProblem.value = problem(failure);
  }
}

function queueSave(keepalive: boolean): Promise<void> {
  saving = saving.then(() => saveNow(current, keepalive));
  return saving;
}

let flushNow: (keepalive: boolean) => Promise<void> = () => saving;

/** Saves a waiting change now; resolves once it is saved or has failed. */
export function flushWorkspace(): Promise<void> {
  return flushNow(false);
}

/**
 * Takes another page's workspace when the engine holds a newer one than this page is based on:
 * when /state says so, or (`force`) when the engine refused a change of this page's as stale.
 * Rejects when the engine cannot be asked.
 */
export function refreshWorkspace(force = false): Promise<void> {
  if (revision === null) return Promise.resolve();
  if (pulling && !force) return pulling;
  // A forced one asks the engine itself, after one on its way (which may decide not to ask).
  const before = pulling ?? Promise.resolve();
  const run = (async () => {
    await before.catch(() => undefined);
    // A save on its way may be the very change /state reported.
    await saving;
    if (!force && workspaceRevision.value === revision) return;
    await pull(current);
  })();
  pulling = run;
  run.then(
    () => undefined,
    () => undefined,
  ).finally(() => {
    if (pulling === run) pulling = null;
  });
  return run;
}

/**
 * Saves the workspace `delayMs` after the last change, and at once when the page is hidden or
 * goes away (with a request that outlives the page). Takes another page's version within a
 * moment of /state reporting it.
 */
export function keepWorkspace(deps: WorkspaceDeps = engineDeps, delayMs = 400) {
  current = deps;
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const flush = (keepalive: boolean) => {
    if (timer !== null) clearTimer(timer);
    timer = null;
    return queueSave(keepalive);
  };
  flushNow = flush;
  effect(() => {
    const body = JSON.stringify(snapshot());
    if (!workspaceReady.value || body === lastSaved) return;
    unsaved = body;
    if (timer !== null) clearTimer(timer);
    timer = setTimer(() => {
      timer = null;
      void queueSave(false);
    }, delayMs);
  });
  // A save that failed because the engine was away is made again when it is back.
  effect(() => {
    if (reachable.value && unsaved !== null && timer === null && workspaceReady.value) void flush(false);
  });
  // Another page saved. A failed attempt to fetch its version is made again a moment later.
  let retry: unknown = null;
  const follow = () => {
    retry = null;
    const at = workspaceRevision.value;
    if (!workspaceReady.value || revision === null || at === null || at === revision) return;
    refreshWorkspace().catch(() => {
      if (retry === null) retry = setTimer(follow, 1000);
    });
  };
  effect(follow);
  if (typeof document !== 'undefined') {
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') void flush(true);
    });
    addEventListener('pagehide', () => void flush(true));
  }
}
