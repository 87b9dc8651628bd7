// The only module that talks to the engine: one typed function per route. A failure comes back
// as an ApiError carrying the engine's own message and hint, to be shown unchanged.

import type {
  BlockWire, BoundDevice, Connection, CrcReply, Decoded, DeviceMap, IdentifyReply, LineSettings, MappedBlockWire, MapNotation, MapSummary,
  GeneratorConfig, OlderLog, OpenedFile, PlanSummary, PlantDevicePatch, PlantDocument, PlantServerConfig, PlantStateReply, PlantStatus, Port, RawResult, RecordColumn, RecordStatus, ReportFormat, Result, RunReply, SavedFile, ScanJob,
  ScanKind, SimData, SimFaults, SimSettings, SimStateReply, SimTableName, StateReply, WorkspaceReply,
} from './types';

export const PREFIX = '/api/modbus';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly hint: string,
    readonly status: number,
    /** The failure reply's other members (a refused change's current `revision`, say). */
    readonly details: Record<string, unknown> = {},
  ) {
    super(message);
  }
}

/** The current revision a change was refused against, when another window changed the setup first. */
export function staleRevision(e: unknown): number | null {
  return e instanceof ApiError && e.status === 409 && typeof e.details.revision === 'number' ? e.details.revision : null;
}

/** The sentence shown while the engine does not answer at all. */
export const UNREACHABLE = 'The engine does not answer.';
export const UNREACHABLE_HINT = 'Tolvane may have been closed or is restarting. The page keeps trying and carries on by itself.';

async function call<T>(method: string, path: string, body?: unknown, keepalive = false): Promise<T> {
  let response: Response;
  try {
    response = await fetch(PREFIX + path, {
      method,
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      // A request sent as the page goes away (its last workspace save) must outlive it.
      keepalive,
    });
  } catch {
    throw new ApiError(UNREACHABLE, UNREACHABLE_HINT, 0);
  }
  const text = await response.text();
  let json: unknown = null;
  try {
    json = text === '' ? null : JSON.parse(text);
  } catch {
    json = null;
  }
  if (!response.ok) {
    const envelope = json as { error?: unknown; hint?: unknown } | null;
    if (envelope && typeof envelope.error === 'string') {
      throw new ApiError(envelope.error, typeof envelope.hint === 'string' ? envelope.hint : '', response.status, envelope as Record<string, unknown>);
    }
    const what = text.trim() || response.statusText;
    throw new ApiError(`The engine answered ${response.status}: ${what}`, '', response.status);
  }
  return json as T;
}

/** The file name a download's Content-Disposition gives, or null. */
export function attachmentName(disposition: string | null): string | null {
  if (!disposition) return null;
  const encoded = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(disposition);
  if (encoded) {
    try {
      return decodeURIComponent(encoded[1].trim());
    } catch {
      // Falls back to the plain name below.
    }
  }
  const plain = /filename\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]+))/i.exec(disposition);
  if (!plain) return null;
  const name = (plain[1] !== undefined ? plain[1].replace(/\\(.)/g, '$1') : plain[2]).trim();
  return name === '' ? null : name;
}

/** A request whose body is text of its own type (a CSV file), answered as call() answers. */
async function sendText<T>(method: string, path: string, text: string, type: string): Promise<T> {
  let response: Response;
  try {
    response = await fetch(PREFIX + path, { method, headers: { 'Content-Type': type }, body: text, cache: 'no-store' });
  } catch {
    throw new ApiError(UNREACHABLE, UNREACHABLE_HINT, 0);
  }
  const reply = await response.text();
  let json: unknown = null;
  try {
    json = reply === '' ? null : JSON.parse(reply);
  } catch {
    json = null;
  }
  if (!response.ok) {
    const envelope = json as { error?: unknown; hint?: unknown } | null;
    if (envelope && typeof envelope.error === 'string') {
      throw new ApiError(envelope.error, typeof envelope.hint === 'string' ? envelope.hint : '', response.status, envelope as Record<string, unknown>);
    }
    throw new ApiError(`The engine answered ${response.status}: ${reply.trim() || response.statusText}`, '', response.status);
  }
  return json as T;
}

async function callText(path: string): Promise<string> {
  return (await callFile(path)).text;
}

/** A text the engine sends as a download, with the file name it suggests (null when none). */
async function callFile(path: string): Promise<{ text: string; name: string | null }> {
  let response: Response;
  try {
    response = await fetch(PREFIX + path, { cache: 'no-store' });
  } catch {
    throw new ApiError(UNREACHABLE, UNREACHABLE_HINT, 0);
  }
  const text = await response.text();
  if (!response.ok) {
    // A refusal comes as the usual envelope, whose sentence is shown as it is.
    let envelope: { error?: unknown; hint?: unknown } | null;
    try {
      envelope = JSON.parse(text) as { error?: unknown; hint?: unknown } | null;
    } catch {
      envelope = null;
    }
    if (envelope && typeof envelope.error === 'string') {
      throw new ApiError(envelope.error, typeof envelope.hint === 'string' ? envelope.hint : '', response.status);
    }
    throw new ApiError(`The engine answered ${response.status}: ${text.trim()}`, '', response.status);
  }
  return { text, name: attachmentName(response.headers.get('Content-Disposition')) };
}

const query = (params: Record<string, string | number>) =>
  Object.entries(params).map(([k, v]) => `${k}=${encodeURIComponent(String(v))}`).join('&');
const mapPath = (name: string) => `/maps/${encodeURIComponent(name)}`;
const planPath = (name: string) => `/plans/${encodeURIComponent(name)}`;

export const api = {
  ports: () => call<{ ports: Port[] }>('GET', '/ports'),
  connect: (settings: LineSettings) => call<{ ok: true; connection: Connection }>('POST', '/connect', settings),
  disconnect: () => call<{ ok: true }>('POST', '/disconnect', {}),
  timing: (timing: Partial<Pick<LineSettings, 'timeoutMs' | 'retries' | 'gapMs' | 'echo' | 'noise'>>) =>
    call<{ ok: true }>('POST', '/timing', timing),
  /** With `logLimit`, the answer carries at most that many of the newest waiting log entries. */
  state: (log: number, v: number, logLimit?: number) =>
    call<StateReply>('GET', `/state?log=${log}&v=${v}${logLimit === undefined ? '' : `&logLimit=${logLimit}`}`),
  /** The newest `limit` log entries numbered below `before`. */
  olderLog: (before: number, limit: number) => call<OlderLog>('GET', `/log?before=${before}&limit=${limit}`),
  read: (slave: number, fn: number, address: number, quantity: number) =>
    call<Result>('POST', '/read', { slave, function: fn, address, quantity }),
  write: (slave: number, fn: number, address: number, values: number[]) =>
    call<Result>('POST', '/write', { slave, function: fn, address, values }),
  identify: (slave: number) => call<IdentifyReply>('POST', '/identify', { slave }),
  raw: (hex: string, addCrc: boolean, addHeader: boolean, timeoutMs: number | null) =>
    call<RawResult>('POST', '/raw', { hex, addCrc, addHeader, ...(timeoutMs ? { timeoutMs } : {}) }),
  /** `answered`: for a reply to a read, the first address (and quantity) of the request it answers. */
  decode: (hex: string, framing: 'rtu' | 'tcp', answered: { address?: number; quantity?: number } = {}) =>
    call<Decoded>('POST', '/decode', { hex, framing, ...answered }),
  crc: (hex: string) => call<CrcReply>('POST', '/crc', { hex }),
  /** With `revision`, refused (409, see staleRevision) when another writer replaced the list since. */
  putBlocks: (blocks: BlockWire[], revision?: number) =>
    call<{ ok: true; revision?: number }>('PUT', '/blocks', revision === undefined ? { blocks } : { blocks, revision }),
  polling: (running: boolean) => call<{ ok: true; polling: boolean }>('POST', '/polling', { running }),
  readBlock: (id: string) => call<Result>('POST', `/blocks/${encodeURIComponent(id)}/read`, {}),
  logClear: () => call<{ ok: true }>('POST', '/log/clear', {}),
  logPause: (paused: boolean) => call<{ ok: true; paused: boolean }>('POST', '/log/pause', { paused }),
  logExport: (format: 'csv' | 'text') => callText(`/log/export?format=${format}`),
  statsReset: () => call<{ ok: true }>('POST', '/stats/reset', {}),
  /** Saves `content`, or with `log` the engine's own export of the traffic log. */
  fileSave: (what: { name: string; types: string[]; content?: string; log?: 'csv' | 'text' }) =>
    call<SavedFile>('POST', '/file/save', what),
  fileOpen: (types: string[]) => call<OpenedFile>('POST', '/file/open', { types }),
  workspace: () => call<WorkspaceReply>('GET', '/workspace'),
  /** With `revision`, refused (409, see staleRevision) when another page saved since. */
  saveWorkspace: (workspace: object, keepalive = false, revision?: number) =>
    call<{ ok: true; revision?: number }>('PUT', '/workspace', revision === undefined ? { workspace } : { workspace, revision }, keepalive),
  scan: (kind: ScanKind, params: Record<string, unknown>) => call<{ ok: true; scan: ScanJob }>('POST', '/scan', { ...params, kind }),
  scanStop: () => call<{ ok: true }>('POST', '/scan/stop', {}),
  scanClear: () => call<{ ok: true }>('POST', '/scan/clear', {}),
  recordStart: (columns: RecordColumn[], everyMs: number, name: string) =>
    call<{ ok: boolean; cancelled?: boolean; record?: RecordStatus }>('POST', '/record/start', { columns, everyMs, ...(name ? { name } : {}) }),
  recordStop: () => call<{ ok: true; record: RecordStatus }>('POST', '/record/stop', {}),
  /** `shown`: whether a file manager was asked to show the folder (none without a desktop). */
  recordReveal: () => call<{ ok: true; shown?: boolean }>('POST', '/record/reveal', {}),
  simState: (log: number) => call<SimStateReply>('GET', `/sim/state?log=${log}`),
  /** Fills the tables from the map's initial values; null forgets the map they came from. */
  simMap: (map: string | null) => call<{ ok: true; points: number; size: number }>('POST', '/sim/map', { map }),
  simStart: (settings: SimSettings) => call<{ ok: true; state: SimStateReply }>('POST', '/sim/start', settings),
  simStop: () => call<{ ok: true }>('POST', '/sim/stop', {}),
  simFaults: (faults: Partial<SimFaults>) => call<{ ok: true; faults: SimFaults }>('POST', '/sim/faults', faults),
  simData: (table: SimTableName, start: number, count: number) =>
    call<SimData>('GET', `/sim/data?table=${table}&start=${start}&count=${count}`),
  simWrite: (table: SimTableName, address: number, values: number[]) =>
    call<{ ok: true }>('POST', '/sim/write', { table, address, values }),
  simClear: () => call<{ ok: true }>('POST', '/sim/clear', {}),
  simLogClear: () => call<{ ok: true }>('POST', '/sim/log/clear', {}),
  maps: () => call<{ maps: MapSummary[] }>('GET', '/maps'),
  map: (name: string) => call<DeviceMap>('GET', mapPath(name)),
  mapDelete: (name: string) => call<{ ok: true }>('DELETE', mapPath(name)),
  /** Refused as a whole (400) with the fault list in the error's `details.faults`. */
  mapImport: (name: string, csv: string, notation: MapNotation) =>
    call<{ ok: true; points: number }>('POST', `${mapPath(name)}/import`, { csv, notation }),
  mapExport: (name: string) => callText(`${mapPath(name)}/export`),
  /** `points`: the names to read, all when absent. */
  mapBlocks: (name: string, ask: { slave: number; points?: string[]; intervalMs?: number; maxGap?: number }) =>
    call<{ blocks: MappedBlockWire[] }>('POST', `${mapPath(name)}/blocks`, ask),
  /** `value` as shown (scaled), or an enumeration's name. */
  mapWrite: (name: string, slave: number, point: string, value: number | string) =>
    call<Result>('POST', `${mapPath(name)}/write`, { slave, point, value }),
  devices: () => call<{ devices: BoundDevice[] }>('GET', '/devices'),
  putDevices: (devices: BoundDevice[]) => call<{ ok: true }>('PUT', '/devices', { devices }),
  plans: () => call<{ plans: PlanSummary[] }>('GET', '/plans'),
  plan: (name: string) => call<{ name: string; text: string }>('GET', planPath(name)),
  /** Keeps the text as written, faults and all. */
  putPlan: (name: string, text: string) => call<{ ok: true }>('PUT', planPath(name), { text }),
  deletePlan: (name: string) => call<{ ok: true }>('DELETE', planPath(name)),
  /** Refused (400) with the plan's faults in the error's `details.faults`. */
  runCheck: (text: string) => call<{ ok: true; name: string; stepCount: number }>('POST', '/run/check', { text }),
  /** Refused (400) with the faults, or 409 while a plan runs. */
  run: (text: string, vars?: Record<string, string>) => call<{ run: number }>('POST', '/run', vars ? { text, vars } : { text }),
  runStop: () => call<{ stopped: boolean }>('POST', '/run/stop', {}),
  /** The run with the steps judged after the first `seen`. */
  runState: (seen: number) => call<RunReply>('GET', `/run?seen=${seen}`),
  /** The last finished run's report, with the file name the engine gives it. */
  runReport: (format: ReportFormat) => callFile(`/run/report?format=${format}`),
  /** The plant's servers, and the simulator state of `server` with its log after `log`. */
  plantState: (server: string | undefined, log: number) =>
    call<PlantStateReply>('GET', `/sim/plant/state?${query(server === undefined ? { log } : { server, log })}`),
  plant: () => call<PlantDocument>('GET', '/sim/plant'),
  /** Replaces the whole plant (every server stops first); refused whole, nothing changed. */
  putPlant: (plant: unknown) => call<{ ok: true }>('PUT', '/sim/plant', plant),
  /** One server, or all of them without `server`: how each came out. */
  plantStart: (server?: string) =>
    call<{ ok: true; servers?: { id: string; status: PlantStatus; error: string; hint: string }[] }>('POST', '/sim/plant/start', server ? { server } : {}),
  plantStop: (server?: string) => call<{ ok: true }>('POST', '/sim/plant/stop', server ? { server } : {}),
  /** Adds a server, or sets the line, options and faults of the one with that id. */
  plantServer: (server: PlantServerConfig) => call<{ ok: true }>('POST', '/sim/plant/server', server),
  plantServerDelete: (id: string) => call<{ ok: true }>('DELETE', `/sim/plant/server?${query({ id })}`),
  /** Adds a device, or changes the one with that unit (keys left out keep their value). */
  plantDevice: (device: PlantDevicePatch) => call<{ ok: true }>('POST', '/sim/plant/device', device),
  plantDeviceDelete: (server: string, unit: number) => call<{ ok: true }>('DELETE', `/sim/plant/device?${query({ server, unit })}`),
  plantRestart: (server: string, unit: number, at?: { table: SimTableName; address: number }) =>
    call<{ ok: true }>('POST', '/sim/plant/generators/restart', { server, unit, ...(at ?? {}) }),
  plantPreview: (server: string, unit: number, generator: GeneratorConfig, seconds = 60, points = 120) =>
    call<{ points: [number, number][] }>('POST', '/sim/plant/preview', { server, unit, generator, seconds, points }),
  plantData: (server: string, unit: number, table: SimTableName, start: number, count: number) =>
    call<SimData>('GET', `/sim/plant/data?${query({ server, unit, table, start, count })}`),
  plantWrite: (server: string, unit: number, table: SimTableName, address: number, values: number[]) =>
    call<{ ok: true }>('POST', '/sim/plant/write', { server, unit, table, address, values }),
  /** A table as CSV, with the file name the engine suggests. */
  plantTable: (server: string, unit: number, table: SimTableName) => callFile(`/sim/plant/table?${query({ server, unit, table })}`),
  /** Refused whole (400) with the line-numbered faults in the error's `details.faults`. */
  putPlantTable: (server: string, unit: number, table: SimTableName, csv: string) =>
    sendText<{ ok: true }>('PUT', `/sim/plant/table?${query({ server, unit, table })}`, csv, 'text/csv; charset=utf-8'),
};


/** The message and hint of any failure, for showing beside what caused it. */
export function problem(e: unknown): { error: string; hint: string } {
  if (e instanceof ApiError) return { error: e.message, hint: e.hint };
  if (e instanceof Error) return { error: e.message, hint: '' };
  return { error: String(e), hint: '' };
}
