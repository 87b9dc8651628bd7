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
  record?: unknown;
  scan?: unknown;
  sim?: { status: string; label: string; requests: number };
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
}
