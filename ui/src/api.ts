// The only module that talks to the engine: one typed function per route. A failure comes back
// as an ApiError carrying the engine's own message and hint, to be shown unchanged.

import type {
  BlockWire, Connection, CrcReply, Decoded, IdentifyReply, LineSettings, Port, RawResult, Result, StateReply,
} from './types';

export const PREFIX = '/api/modbus';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly hint: string,
    readonly status: number,
  ) {
    super(message);
  }
}

/** The sentence shown while the engine does not answer at all. */
export const UNREACHABLE = 'The engine does not answer.';
export const UNREACHABLE_HINT = 'Tolvane may have been closed or is restarting. The page keeps trying and carries on by itself.';

async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  let response: Response;
  try {
    response = await fetch(PREFIX + path, {
      method,
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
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
      throw new ApiError(envelope.error, typeof envelope.hint === 'string' ? envelope.hint : '', response.status);
    }
    const what = text.trim() || response.statusText;
    throw new ApiError(`The engine answered ${response.status}: ${what}`, '', response.status);
  }
  return json as T;
}

async function callText(path: string): Promise<string> {
  let response: Response;
  try {
    response = await fetch(PREFIX + path, { cache: 'no-store' });
  } catch {
    throw new ApiError(UNREACHABLE, UNREACHABLE_HINT, 0);
  }
  const text = await response.text();
  if (!response.ok) throw new ApiError(`The engine answered ${response.status}: ${text.trim()}`, '', response.status);
  return text;
}

export const api = {
  ports: () => call<{ ports: Port[] }>('GET', '/ports'),
  connect: (settings: LineSettings) => call<{ ok: true; connection: Connection }>('POST', '/connect', settings),
  disconnect: () => call<{ ok: true }>('POST', '/disconnect', {}),
  timing: (timing: Partial<Pick<LineSettings, 'timeoutMs' | 'retries' | 'gapMs' | 'echo' | 'noise'>>) =>
    call<{ ok: true }>('POST', '/timing', timing),
  state: (log: number, v: number) => call<StateReply>('GET', `/state?log=${log}&v=${v}`),
  read: (slave: number, fn: number, address: number, quantity: number) =>
    call<Result>('POST', '/read', { slave, function: fn, address, quantity }),
  write: (slave: number, fn: number, address: number, values: number[]) =>
    call<Result>('POST', '/write', { slave, function: fn, address, values }),
  identify: (slave: number) => call<IdentifyReply>('POST', '/identify', { slave }),
  raw: (hex: string, addCrc: boolean, addHeader: boolean, timeoutMs: number | null) =>
    call<RawResult>('POST', '/raw', { hex, addCrc, addHeader, ...(timeoutMs ? { timeoutMs } : {}) }),
  decode: (hex: string, framing: 'rtu' | 'tcp') => call<Decoded>('POST', '/decode', { hex, framing }),
  crc: (hex: string) => call<CrcReply>('POST', '/crc', { hex }),
  putBlocks: (blocks: BlockWire[]) => call<{ ok: true }>('PUT', '/blocks', { blocks }),
  polling: (running: boolean) => call<{ ok: true; polling: boolean }>('POST', '/polling', { running }),
  readBlock: (id: string) => call<Result>('POST', `/blocks/${encodeURIComponent(id)}/read`, {}),
  logClear: () => call<{ ok: true }>('POST', '/log/clear', {}),
  logPause: (paused: boolean) => call<{ ok: true; paused: boolean }>('POST', '/log/pause', { paused }),
  logExport: (format: 'csv' | 'text') => callText(`/log/export?format=${format}`),
  statsReset: () => call<{ ok: true }>('POST', '/stats/reset', {}),
  fileSave: (name: string, log: 'csv' | 'text', types: string[]) =>
    call<{ ok: boolean; path?: string; cancelled?: boolean }>('POST', '/file/save', { name, log, types }),
};

/** The message and hint of any failure, for showing beside what caused it. */
export function problem(e: unknown): { error: string; hint: string } {
  if (e instanceof ApiError) return { error: e.message, hint: e.hint };
  if (e instanceof Error) return { error: e.message, hint: '' };
  return { error: String(e), hint: '' };
}
