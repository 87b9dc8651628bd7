// The slave simulator as the page follows it: its full state from /sim/state (asked often while
// its view is open, and now and then otherwise, so its log has no gaps), its own log, the
// settings being edited, and the pieces of its tables that are in view.

import { batch, effect, signal, untracked } from '@preact/signals';
import { api, ApiError, problem } from '../api';
import { WORDS } from '../decode/values';
import type { RowDef } from './setup';
import {
  DEFAULT_SIM_SETTINGS, type LogEntry, type MapPoint, type PlantServerConfig, type SimFaults, type SimSettings, type SimStateReply, type SimTableName,
} from '../types';
import { createFollower, type Follower } from './follower';
import { deviceAddress, followGenerators, isFirstDevice, plantServers, selectedDevice, selection } from './plant';

export const SIM_TABLES: { id: SimTableName; label: string; short: string; fn: number; bits: boolean }[] = [
  { id: 'coils', label: 'Coils', short: 'Coils', fn: 1, bits: true },
  { id: 'discrete', label: 'Discrete inputs', short: 'Discrete', fn: 2, bits: true },
  { id: 'holding', label: 'Holding registers', short: 'Holding', fn: 3, bits: false },
  { id: 'inputs', label: 'Input registers', short: 'Input', fn: 4, bits: false },
];

export const simDraft = signal<SimSettings>({ ...DEFAULT_SIM_SETTINGS });
export const simTable = signal<SimTableName>('holding');
export type SimRows = Record<SimTableName, Record<number, RowDef>>;
export const noSimRows = (): SimRows => ({ coils: {}, discrete: {}, holding: {}, inputs: {} });
/**
 * Row formats and labels of the shown device, per table, by address; rows not listed show as
 * u16. Each device has its own: a label typed for unit 1's holding 10 says nothing about unit 2's.
 */
export const simRows = signal<SimRows>(noSimRows());
/** The rows of the devices not shown, by deviceRowsKey; the shown device's are simRows. */
export const otherDeviceRows = signal<Record<string, SimRows>>({});
/** The device whose rows simRows holds. */
let rowsShownFor = '';

/** Whose rows: "" for the first server's first device (the simulator's own), else "server/unit". */
export function deviceRowsKey(): string {
  const at = selection.value;
  return isFirstDevice.value || !at ? '' : `${at.server}/${at.unit}`;
}

/** Keeps the shown device's rows aside and shows those of the device `key` names. */
export function showDeviceRows(key: string) {
  if (key === rowsShownFor) return;
  const kept: Record<string, SimRows> = { ...otherDeviceRows.value, [rowsShownFor]: simRows.value };
  simRows.value = kept[key] ?? noSimRows();
  delete kept[key];
  otherDeviceRows.value = kept;
  rowsShownFor = key;
}

/** Every device's rows by key, the shown one's included: what the workspace keeps. */
export function allDeviceRows(): Record<string, SimRows> {
  return { ...otherDeviceRows.value, [rowsShownFor]: simRows.value };
}

/** Puts kept rows in place (the workspace's restore), showing those of the device shown now. */
export function restoreDeviceRows(all: Record<string, SimRows>) {
  const key = deviceRowsKey();
  const others = { ...all };
  simRows.value = others[key] ?? noSimRows();
  delete others[key];
  otherDeviceRows.value = others;
  rowsShownFor = key;
}

// Another device shown: its own rows come up (read without tracking, so that typing a row
// does not run this again).
effect(() => {
  const key = deviceRowsKey();
  untracked(() => showDeviceRows(key));
});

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
/** The next answer's settings become the draft whatever it holds (a server shown anew). */
let takeSettings = false;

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
      if (takeSettings || reply.status === 'running' || (areDefaults(simDraft.value) && !areDefaults(reply.settings))) {
        takeSettings = false;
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
    simState.value = reply;
    // Tables of another size (the device's, which the first's follows) are fetched afresh.
    const size = shownSize();
    if (size !== heldSize) {
      heldSize = size;
      forgetData();
    }
    // The map that names the shown device's addresses: the first device's as the simulator
    // says, any other's as the plant lists it.
    followSimMap(isFirstDevice.value ? reply.map ?? null : selectedDevice.value?.map ?? null);
  });
  void followGenerators();
}

let follower: Follower | null = null;
let pace: { watching: () => boolean; fastMs: number; slowMs: number } | null = null;
/** Whether the engine has the plant's routes: unknown until it first answers. */
let plantRoutes: boolean | undefined;
/** The server whose state is followed (undefined: the first, before its id is known). */
let followed: string | undefined;
/** Counts the followers made, so that an answer a replaced follower was waiting for is dropped. */
let generation = 0;

/**
 * The followed server's state. With a plant, /sim/plant/state brings every server along with
 * the followed one's simulator state; an engine without it is asked /sim/state.
 */
async function fetchSimState(log: number, made: number): Promise<SimStateReply & { made: number }> {
  if (plantRoutes !== false) {
    try {
      const reply = await api.plantState(followed, log);
      plantRoutes = true;
      if (made === generation) {
        plantServers.value = reply.servers;
        // A device removed meanwhile (from another page, say): its server's first is shown.
        const sel = selection.value;
        const server = sel ? reply.servers.find((x) => x.id === sel.server) : undefined;
        if (sel && server && !server.devices.some((d) => d.unit === sel.unit)) showDevice({ server: sel.server, unit: server.devices[0].unit });
      }
      return { ...reply.server, made };
    } catch (e) {
      if (!(e instanceof ApiError) || e.status !== 404) throw e;
      if (plantRoutes === undefined && followed === undefined) {
        plantRoutes = false;
      } else {
        // The server shown was removed (from another page, or by an import): back to the first.
        showDevice(null);
        throw e;
      }
    }
  }
  return { ...(await api.simState(log)), made };
}

function startFollower() {
  if (!pace) return;
  const { watching, fastMs, slowMs } = pace;
  follower?.stop();
  const made = ++generation;
  follower = createFollower<SimStateReply & { made: number }>({
    fetchState: (log) => fetchSimState(log, made),
    apply: (reply) => {
      if (reply.made === generation) applySim(reply);
    },
    reset: clearSimLog,
    unreachable: () => {},
  }, { intervalMs: () => (watching() ? fastMs : slowMs) });
  follower.start();
}

/** Follows the simulator: every `fastMs` while `watching()` says so, else every `slowMs`. */
export function followSim(watching: () => boolean, fastMs = 250, slowMs = 1000) {
  pace = { watching, fastMs, slowMs };
  startFollower();
}

/** Settings being edited for servers not shown, by id, kept while another server is shown. */
const drafts = new Map<string, SimSettings>();

/**
 * Shows another device of the plant (null: the first server's first device). Another server
 * brings its own state, log and settings being edited; the tables are fetched afresh.
 */
export function showDevice(at: { server: string; unit: number } | null) {
  const servers = plantServers.value;
  const first = servers?.[0];
  const next = at && first && first.id === at.server && first.devices[0]?.unit === at.unit ? null : at;
  const fromServer = followed ?? first?.id;
  const toServer = next?.server ?? first?.id;
  batch(() => {
    selection.value = next;
    forgetData();
    if (fromServer !== toServer) {
      if (fromServer !== undefined) drafts.set(fromServer, simDraft.value);
      const kept = toServer !== undefined ? drafts.get(toServer) : undefined;
      // A server shown for the first time shows the settings it has.
      draftTaken = kept !== undefined;
      takeSettings = kept === undefined && toServer !== first?.id;
      if (kept) simDraft.value = kept;
      followed = next?.server;
      simState.value = null;
      clearSimLog();
    }
  });
  if (fromServer !== toServer) startFollower();
  else follower?.poke();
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
    ? ['mode', 'port', 'baud', 'parity', 'stopBits']
    : ['mode', 'tcpPort', 'listen'];
  // With several devices the unit and size are each device's own, not the line's.
  if (!severalDevices()) keys.push('unit', 'size');
  return keys.some((k) => String(s.settings[k]) !== String(d[k]));
}

/** Whether the followed server is the plant's first, the simulator the own routes act on. */
export function followsFirstServer(): boolean {
  return followed === undefined || followed === plantServers.value?.[0]?.id;
}

/**
 * The followed server as the plant's routes take it whole: its line, options and faults as
 * they stand, with `patch` laid over them (keys a server object leaves out would be reset).
 */
export function serverObject(patch: Partial<PlantServerConfig> = {}): PlantServerConfig | null {
  const id = followed ?? plantServers.value?.[0]?.id;
  const server = plantServers.value?.find((x) => x.id === id);
  if (!server || id === undefined) return null;
  // The slave ID and size are the devices' own: a server object has no such keys.
  const whole = { ...server.settings, gateway: server.gateway, maxClients: server.maxClients, faults: server.faults, ...patch, id };
  const { unit: _unit, size: _size, ...rest } = whole as Partial<SimSettings> & PlantServerConfig;
  return rest;
}

/** Sends fault changes to the followed server; the faults it then has. */
async function sendFaults(send: Partial<SimFaults>): Promise<SimFaults> {
  if (followsFirstServer()) return (await api.simFaults(send)).faults;
  const server = serverObject();
  if (!server) throw new Error('The server is not known yet; try again in a moment.');
  const faults = { ...(server.faults as SimFaults), ...send };
  await api.plantServer({ ...server, faults });
  return faults;
}

/** After an import: every server shows the settings it now has, not what was being edited. */
export function retakeDrafts() {
  drafts.clear();
  draftTaken = false;
  takeSettings = true;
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
      const faults = await sendFaults(send);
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

/** Whether the followed server holds more than one device. */
export function severalDevices(): boolean {
  const id = followed ?? plantServers.value?.[0]?.id;
  return (plantServers.value?.find((x) => x.id === id)?.devices.length ?? 1) > 1;
}

/** Addresses in each table of the shown device. */
export function shownSize(): number {
  return isFirstDevice.value ? simState.value?.size ?? 0 : selectedDevice.value?.size ?? 0;
}

/** Reads from the shown device's table: the simulator's own route for its first device. */
export function readCells(table: SimTableName, start: number, count: number) {
  const at = deviceAddress();
  return isFirstDevice.value || !at ? api.simData(table, start, count) : api.plantData(at.server, at.unit, table, start, count);
}

/** Writes to the shown device's table, as a master's write. */
export function writeCells(table: SimTableName, address: number, values: number[]) {
  const at = deviceAddress();
  return isFirstDevice.value || !at ? api.simWrite(table, address, values) : api.plantWrite(at.server, at.unit, table, address, values);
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
  pending.clear();
  heldFor += 1;
  dataRevision.value += 1;
}

/** Which device the held chunks are of: they are dropped whenever another is shown. */
let heldFor = 0;
/** The size of the tables the held chunks are of. */
let heldSize = -1;

export function valueAt(table: SimTableName, address: number): number | undefined {
  return chunks.get(`${table}:${Math.floor(address / CHUNK)}`)?.values[address % CHUNK];
}

/** Makes sure the addresses first..last-1 of the table are held at the current data version. */
export function wantRange(table: SimTableName, first: number, last: number) {
  const s = simState.value;
  if (!s) return;
  const version = s.version;
  const end = Math.min(last, shownSize());
  const of = heldFor;
  for (let c = Math.floor(first / CHUNK); c * CHUNK < end; c++) {
    const key = `${table}:${c}`;
    const held = chunks.get(key);
    if ((held && held.version >= version) || pending.has(key)) continue;
    pending.add(key);
    readCells(table, c * CHUNK, CHUNK).then(
      (data) => {
        // Values of a device no longer shown are not kept.
        if (of !== heldFor) return;
        pending.delete(key);
        chunks.set(key, { values: data.values, version: data.version });
        dataProblem.value = null;
        dataRevision.value += 1;
        // A write that landed while this was out leaves the chunk one version behind; the next
        // state brings the new version and the view asks again.
      },
      (e) => {
        if (of !== heldFor) return;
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
