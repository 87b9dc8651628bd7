// The JSON shapes the engine sends and takes.

export type Mode = 'serial' | 'rtu-tcp' | 'tcp' | 'demo';
export type Parity = 'N' | 'E' | 'O';

export interface LineSettings {
  mode: Mode;
  port: string;
  baud: number;
  dataBits: number;
  parity: Parity;
  stopBits: number;
  host: string;
  tcpPort: number;
  timeoutMs: number;
  retries: number;
  gapMs: number;
  echo: boolean;
  noise: number;
}

export const DEFAULT_SETTINGS: LineSettings = {
  mode: 'serial', port: '', baud: 9600, dataBits: 8, parity: 'N', stopBits: 1,
  host: '192.168.1.100', tcpPort: 502, timeoutMs: 1000, retries: 0, gapMs: 0, echo: false, noise: 0,
};

export type Status = 'closed' | 'connected' | 'lost';

export interface Connection {
  status: Status;
  label: string;
  error: string;
  hint: string;
  framing: 'rtu' | 'tcp';
  settings: LineSettings;
}

export interface Stats {
  requests: number;
  replies: number;
  timeouts: number;
  crcErrors: number;
  exceptions: number;
  frameErrors: number;
  lastMs: number | null;
  averageMs: number | null;
  fastestMs: number | null;
  slowestMs: number | null;
}

export type LogKind = 'tx' | 'rx' | 'error' | 'info';

export interface LogEntry {
  seq: number;
  t: number;
  kind: LogKind;
  text: string;
  hex?: string;
  slave?: number;
  fc?: number;
  ms?: number;
  err?: string;
}

export interface Result {
  ok: boolean;
  ms: number | null;
  tx: string;
  rx: string;
  attempts: number;
  request: string;
  values?: number[];
  data?: Record<string, unknown>;
  error?: string;
  kind?: string;
  hint?: string;
  code?: number | null;
}

export interface BlockLast extends Partial<Result> {
  ok: boolean;
  at: number;
  error?: string;
  kind?: string;
}

export interface BlockState {
  polls: number;
  good: number;
  failed: number;
  values: number[] | null;
  valuesAt: number | null;
  last: BlockLast | null;
  /** A mapped block's points by name, from its latest good read; null for a point its values miss. */
  points?: Record<string, PointValue | null>;
}

export interface StateReply {
  connection: Connection;
  polling?: boolean;
  stats: Stats;
  version?: number;
  log: LogEntry[];
  logSeq: number;
  logReset: boolean;
  now: number;
  blocks?: Record<string, BlockState>;
  record?: RecordStatus;
  scan?: ScanJob | null;
  sim?: { status: 'stopped' | 'running'; label: string; requests: number };
  /** Every server of the simulated plant in brief, the first being the simulator itself. */
  plant?: { id: string; status: PlantStatus; label: string; requests: number }[];
  /** Up by one with every accepted PUT /blocks. */
  blocksRevision?: number;
  /** Up by one with every accepted save of the workspace: another page saved when it moves. */
  workspaceRevision?: number;
  /** The plan run, without its steps (GET /run has them). */
  run?: RunSummary;
}

/** A page of older traffic-log entries (GET /log): oldest first, `more` when older ones remain. */
export interface OlderLog {
  log: LogEntry[];
  more: boolean;
}

export interface Port {
  device: string;
  description: string;
  manufacturer: string;
  usb: string;
}

export interface Decoded {
  fields: [string, string][];
  notes: string[];
  kind?: string;
  /** Only when a map is bound to the frame's slave: the points the frame reads or writes. */
  points?: FramePoint[];
}

/** A point a decoded frame touches, with its value where the frame carries it. */
export interface FramePoint {
  name: string;
  table: 'coils' | 'discrete' | 'holding' | 'inputs';
  address: number;
  unit?: string;
  /** The frame covers only some of its registers or bits: no value. */
  partly?: boolean;
  value?: number | string;
  text?: string;
  /** The enumeration's name of the value. */
  valueName?: string;
  bitsSet?: string[];
  outside?: 'low' | 'high';
  limit?: number;
}

export interface RawResult extends Result {
  sent: string;
  decoded?: Decoded;
}

export interface IdentifyReply {
  slave: number;
  deviceId: Record<string, string> | null;
  deviceIdError: string | null;
  serverId: { bytes: number[]; text: string } | null;
  serverIdError: string | null;
}

export interface CrcReply {
  crc: number;
  lo: number;
  hi: number;
  frame: string;
}

/** What the page sends with PUT /blocks. */
export interface BlockWire {
  id: string;
  slave: number;
  function: number;
  address: number;
  quantity: number;
  intervalMs: number;
  enabled: boolean;
  /** A mapped block's map and the points it reads: the engine then works out their values. */
  map?: string;
  points?: MapPoint[];
}

export type ScanKind = 'devices' | 'settings' | 'registers' | 'connections';

export interface DeviceFound {
  slave: number;
  ok: boolean;
  /** "data" for a normal reply, else "exception", "crc" or "frame". */
  kind: string;
  ms: number | null;
  detail: string;
  identity?: Record<string, string>;
}

export interface SettingsFound {
  baud: number;
  parity: Parity;
  stopBits: number;
  slave: number;
  ms: number | null;
  detail: string;
}

export interface RangeFound {
  start: number;
  end: number;
  values: number[];
}

/** What a connections search found: one object rather than a list. */
export interface ConnectionsFound {
  /** Connections accepted and answered before the first that was not. */
  accepted: number;
  /** What became of that first one; null until the search has got that far. */
  beyond: 'refused' | 'closed' | 'evicted' | 'none' | null;
  /** Whether every accepted connection still answered at the end; null when nothing was checked. */
  oldStillWork: boolean | null;
  /** The engine's sentence on it all; "" while the search runs. */
  summary: string;
}

/** A search as the engine reports it under `scan`. */
export interface ScanJob {
  kind: ScanKind;
  params: Record<string, unknown>;
  done: number;
  total: number;
  current: string;
  found: (DeviceFound | SettingsFound | RangeFound)[] | ConnectionsFound;
  error: string;
  running: boolean;
  stopped: boolean;
  started: number;
  finished: number | null;
}

export interface RecordStatus {
  active: boolean;
  path: string;
  rows: number;
  started: number | null;
  /** Seconds between rows; 0 is a row after every poll. */
  every: number;
  error: string;
}

/** One column of a recording, as POST /record/start takes it. */
export interface RecordColumn {
  blockId: string;
  index: number;
  words: number;
  format: string;
  order: string;
  scale: number | null;
  decimals: number | null;
  bits: boolean;
  label: string;
}

export type SimMode = 'serial' | 'tcp' | 'rtu-tcp';
export type SimTableName = 'coils' | 'discrete' | 'holding' | 'inputs';

export interface SimSettings {
  mode: SimMode;
  port: string;
  baud: number;
  dataBits: number;
  parity: Parity;
  stopBits: number;
  tcpPort: number;
  /** "127.0.0.1" for this computer only, "0.0.0.0" for the network. */
  listen: string;
  unit: number;
  size: number;
}

export const DEFAULT_SIM_SETTINGS: SimSettings = {
  mode: 'serial', port: '', baud: 9600, dataBits: 8, parity: 'N', stopBits: 1, tcpPort: 502, listen: '0.0.0.0', unit: 1, size: 1000,
};

export interface SimFaults {
  delayMs: number;
  dropPercent: number;
  exceptionPercent: number;
  exceptionCode: number;
  anyUnit: boolean;
  /** Fault rules, applied in order; absent from an engine without them. */
  rules?: FaultRule[];
}

/** The faults a rule can inject, by their JSON names. */
export type FaultKind =
  | 'noReply' | 'late' | 'exception' | 'badCrc' | 'wrongUnit' | 'wrongFunction' | 'wrongByteCount' | 'truncate' | 'trailing'
  | 'leading' | 'echo' | 'split' | 'slowChars' | 'twice' | 'wrongTid' | 'wrongProtocol' | 'wrongLength' | 'closeBefore'
  | 'closeAfter' | 'reset';

/** Which of the selected requests a rule strikes. */
export type FaultTrigger =
  | { percent: number; seed?: number }
  | { every: number }
  | { only: number }
  | { sequence: string[] }
  | { fromMs: number; toMs: number };

/**
 * A fault rule as the engine reads and writes it: the fault, the requests it selects, its
 * trigger and the fault's own parameters (delayMs, gapChars, bytes...). Values the page could
 * not read as numbers are sent as typed, for the engine to refuse in its own words.
 */
export interface FaultRule {
  fault: FaultKind;
  functions?: number[];
  addresses?: [number, number];
  unit?: number;
  trigger: FaultTrigger;
  [parameter: string]: unknown;
}

/** What a rule counted: the requests it selected, and how many it struck. */
export interface RuleCount {
  matched: number;
  fired: number;
}

/** What a TCP server does with a master beyond maxClients. */
export type BeyondMax = 'refuse' | 'evict';

/** A TCP server's connection rules, beside maxClients. */
export interface ConnectionRules {
  maxClients: number;
  beyondMax: BeyondMax;
  /** Closes a connection idle this long; 0: never. */
  idleCloseMs: number;
  /** New connections refused in this window from the server's start; both 0: never. */
  refuseFromMs: number;
  refuseToMs: number;
}

export interface SimStats {
  requests: number;
  replies: number;
  exceptions: number;
  dropped: number;
  ignored: number;
}

export interface SimWrite {
  table: SimTableName;
  address: number;
  count: number;
  t: number;
  /** The device written, on a server of several. */
  unit?: number;
}

export interface SimStateReply {
  status: 'stopped' | 'running';
  label: string;
  error: string;
  hint: string;
  /** False while a running TCP simulator cannot take new connections; error and hint say why. */
  accepting?: boolean;
  settings: SimSettings;
  /** The map the tables were last filled from; absent or null for none. */
  map?: string | null;
  faults: SimFaults;
  /** One per rule of `faults.rules`, in their order. */
  ruleCounts?: RuleCount[];
  stats: SimStats;
  version: number;
  writes: SimWrite[];
  size: number;
  log: LogEntry[];
  logSeq: number;
  logReset: boolean;
}

export interface SimData {
  values: number[];
  version: number;
  size: number;
}

export interface WorkspaceReply {
  workspace: Record<string, unknown> | null;
  folder: string;
  /** Present and true while a damaged workspace file set aside is all the engine holds. */
  damaged?: boolean;
  /** The revision that workspace is; absent from engines that keep none. */
  revision?: number;
}

export interface SavedFile {
  ok: boolean;
  path?: string;
  cancelled?: boolean;
}

export interface OpenedFile {
  ok: boolean;
  cancelled?: boolean;
  path?: string;
  name?: string;
  content?: string;
}

/** The four data tables as register maps name them. */
export type MapTable = 'coils' | 'discrete' | 'holding' | 'inputs';

/** A point of a register map, as the map routes send and take it; optional members absent when empty. */
export interface MapPoint {
  name: string;
  table: MapTable;
  /** 0-based protocol address of its first register or bit. */
  address: number;
  format?: string;
  order?: string;
  scale?: number;
  decimals?: number;
  unit?: string;
  description?: string;
  access?: 'read' | 'read-write';
  low?: number;
  high?: number;
  /** The names of values: "0=off;1=auto;2=manual". */
  enum?: string;
  /** The names of a register's bits, bit 0 the least significant: "0=running;1=heating". */
  bits?: string;
  initial?: number;
}

/** How an imported CSV writes its addresses. */
export type MapNotation = '0-based' | '1-based' | 'register';

export interface MapSummary {
  name: string;
  points: number;
}

export interface DeviceMap {
  name: string;
  points: MapPoint[];
}

/** One fault of a refused map: its line in the file (1 is the header), its column, the sentence. */
export interface MapFault {
  line: number;
  column: string;
  message: string;
}

/** A map bound to a slave ID of the line. */
export interface BoundDevice {
  map: string;
  slave: number;
}

/** What POST /maps/<name>/blocks makes: a block for PUT /blocks, with its map and the points it reads. */
export interface MappedBlockWire extends BlockWire {
  map: string;
  points: MapPoint[];
}

/** A point's latest value as the engine works it out from a mapped block's read. */
export interface PointValue {
  value: number | string;
  /** As a recording's cell writes it. */
  text: string;
  /** The enumeration's name of the value. */
  name?: string;
  /** The names of the bits that are set. */
  bitsSet?: string[];
  outside?: 'low' | 'high';
  /** The limit passed. */
  limit?: number;
}

/** A run's or a step's verdict. */
export type Verdict = 'pass' | 'fail' | 'error' | 'stopped' | 'skipped';

/** A fault of a plan's text: 1-based line and column, the sentence, and both as "14:7: ...". */
export interface PlanFault {
  line: number;
  column: number;
  message: string;
  text: string;
}

/** A plan kept in the workspace's plans folder. */
export interface PlanSummary {
  name: string;
  bytes: number;
  /** Unix seconds. */
  changed: number;
}

/** One expectation beside what was seen: ("equals", "700", "650", false). */
export interface RunCheck {
  what: string;
  expected: string;
  observed: string;
  held: boolean;
}

/** A frame of the transaction a step failed on, as the traffic log holds it. */
export interface RunFrame {
  kind: string;
  hex: string;
  text: string;
}

/** A judged step of a run. */
export interface RunStep {
  /** 1-based, in the order run. */
  index: number;
  name: string;
  kind: string;
  /** Its line in the plan's text; 0 when unknown. */
  line: number;
  verdict: Verdict;
  message: string;
  checks: RunCheck[];
  frames: RunFrame[];
  observed: unknown;
  started: number;
  ms: number;
}

/** The run as /state carries it under `run`. */
export interface RunSummary {
  /** The run's number; 0 before the first. */
  run: number;
  status: 'idle' | 'running' | 'done';
  /** Null before the first run. */
  plan: string | null;
  stepCount: number;
  /** Steps judged so far. */
  index: number;
  /** The name of the step under way; null between steps and once done. */
  current: string | null;
  /** Once done; null while running. */
  verdict?: Verdict | null;
  /** The cursor after the steps an answer carries (/state: all judged steps). */
  seen: number;
  /** Steps passed so far, and those that failed or could not run. */
  passed?: number;
  failed?: number;
  /** An error verdict's sentence and hint, where the engine gives them. */
  error?: string;
  hint?: string;
}

/** GET /run?seen=N: the summary with the steps judged after the first N. */
export interface RunReply extends RunSummary {
  steps: RunStep[];
}

export type ReportFormat = 'junit' | 'text' | 'html' | 'json';

// The simulated plant: servers side by side, each with its devices (GET /sim/plant/state).

export type PlantStatus = 'running' | 'stopped' | 'failed';

/** A generator as a device's state lists it; its whole config is in the plant document. */
export interface PlantGeneratorState {
  table: SimTableName;
  address: number;
  kind: GeneratorKind;
  paused: boolean;
}

export interface PlantDeviceState {
  unit: number;
  name: string;
  on: boolean;
  map: string | null;
  size: number;
  requests: number;
  replies: number;
  exceptions: number;
  dropped: number;
  generators: PlantGeneratorState[];
  /** One per rule of the device's own faults, in their order. */
  ruleCounts?: RuleCount[];
}

export interface PlantServerState {
  id: string;
  status: PlantStatus;
  label: string;
  error: string;
  hint: string;
  accepting?: boolean;
  settings: SimSettings;
  gateway: boolean;
  maxClients: number;
  beyondMax?: BeyondMax;
  idleCloseMs?: number;
  refuseFromMs?: number;
  refuseToMs?: number;
  faults: SimFaults;
  ruleCounts?: RuleCount[];
  stats: SimStats;
  devices: PlantDeviceState[];
}

/** GET /sim/plant/state: every server, and the asked one's simulator state (as /sim/state gives it). */
export interface PlantStateReply {
  servers: PlantServerState[];
  server: SimStateReply & { id: string };
}

export type GeneratorKind = 'constant' | 'ramp' | 'sine' | 'square' | 'randomWalk' | 'noise' | 'counter' | 'time' | 'follow';

/**
 * A generator as the engine reads and writes it: the span (table, address, format, order,
 * scale), onWrite, and the kind's own keys (from, to, periodMs, ...). Numbers may be sent as
 * decimal text; the engine names the key of any it refuses.
 */
export interface GeneratorConfig {
  kind: GeneratorKind;
  table: SimTableName;
  address: number;
  format?: string;
  order?: string;
  scale?: number | string;
  onWrite?: 'pause' | 'ignore';
  seed?: number | string;
  [key: string]: unknown;
}

/** A device's per-device faults (a server's anyUnit has no meaning here). */
export type DeviceFaults = Omit<SimFaults, 'anyUnit'>;

export interface PlantDeviceConfig {
  unit: number;
  name: string;
  size: number;
  on: boolean;
  map: string | null;
  faults: DeviceFaults;
  generators: GeneratorConfig[];
  tables?: Record<SimTableName, [number, number[]][]>;
}

export interface PlantServerConfig extends Partial<SimSettings> {
  id: string;
  gateway?: boolean;
  maxClients?: number;
  beyondMax?: BeyondMax;
  idleCloseMs?: number;
  refuseFromMs?: number;
  refuseToMs?: number;
  faults?: Partial<SimFaults>;
  devices?: PlantDeviceConfig[];
}

/** The plant document: the plant file, GET and PUT /sim/plant. */
export interface PlantDocument {
  servers: PlantServerConfig[];
}

/** A change to a device: keys left out keep their value. */
export interface PlantDevicePatch {
  server: string;
  unit: number;
  name?: string;
  size?: number;
  on?: boolean;
  map?: string | null;
  faults?: Partial<DeviceFaults>;
  generators?: GeneratorConfig[];
}

/** One fault of a refused table CSV: its line, its column ("" for the row), the sentence. */
export interface TableFault {
  line: number;
  column: string;
  message: string;
}
