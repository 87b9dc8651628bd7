// What the page makes of a search's findings: the identity in a line, the blocks a found device
// or register range becomes, and the results as CSV.

import { csv } from '../../components/csv';
import { formatAddress, type Notation } from '../../decode/address';
import { type BlockDef, newBlockId } from '../../state/setup';
import { readLimit } from '../../state/search';
import type { ConnectionsFound, DeviceFound, RangeFound, ScanJob, SettingsFound } from '../../types';

/**
 * Identity objects in the order an engineer reads them, a name first (many devices give only
 * the basic objects, and their name in the Server ID); others follow in the device's order.
 */
const IDENTITY_ORDER = ['Product name', 'Model name', 'Server ID', 'Vendor name', 'Product code', 'Revision'];

export function identityEntries(identity: Record<string, string> | undefined): [string, string][] {
  if (!identity) return [];
  const known = IDENTITY_ORDER.filter((k) => k in identity).map((k): [string, string] => [k, identity[k]]);
  const others = Object.entries(identity).filter(([k]) => !IDENTITY_ORDER.includes(k));
  return [...known, ...others];
}

/** A whole-number parameter of the search as it was run, or its default. */
export function paramOf(job: ScanJob, key: string, fallback: number): number {
  const v = Number(job.params[key]);
  return Number.isFinite(v) ? Math.trunc(v) : fallback;
}

/** A found device becomes a block that reads what its probe read, and a few addresses more. */
export function blockForDevice(job: ScanJob, d: DeviceFound): BlockDef {
  const fn = Math.min(4, Math.max(1, paramOf(job, 'function', 3))) as BlockDef['function'];
  const address = Math.min(65535, Math.max(0, paramOf(job, 'address', 0)));
  const want = fn <= 2 ? 16 : 10;
  const name = d.identity?.['Product name'] || d.identity?.['Model name'] || d.identity?.['Server ID'] || '';
  return {
    id: newBlockId(), name, slave: d.slave, function: fn, address, quantity: Math.min(want, 65536 - address),
    intervalMs: 1000, enabled: true, rows: {},
  };
}

/** A found range becomes one block, or several when it is longer than one read may be. */
export function blocksForRange(job: ScanJob, r: RangeFound): BlockDef[] {
  const fn = Math.min(4, Math.max(1, paramOf(job, 'function', 3))) as BlockDef['function'];
  const slave = paramOf(job, 'slave', 1);
  const limit = readLimit(fn);
  const out: BlockDef[] = [];
  for (let a = r.start; a <= r.end; a += limit) {
    const quantity = Math.min(limit, r.end - a + 1);
    out.push({ id: newBlockId(), name: '', slave, function: fn, address: a, quantity, intervalMs: 1000, enabled: true, rows: {} });
  }
  return out;
}

export function rangeText(job: ScanJob, r: RangeFound, notation: Notation): string {
  const fn = paramOf(job, 'function', 3);
  const first = formatAddress(r.start, fn, notation);
  return r.end === r.start ? first : `${first}–${formatAddress(r.end, fn, notation)}`;
}

/**
 * What a search is doing now, as the engine says it, with a register search's addresses written
 * in the page's notation ("Addresses 0-9" reads "Addresses 40001–40010" in register notation).
 */
export function currentText(job: ScanJob, notation: Notation): string {
  if (job.kind !== 'registers') return job.current;
  const fn = paramOf(job, 'function', 3);
  const range = /^Addresses (\d+)-(\d+)$/.exec(job.current);
  if (range) return `Addresses ${formatAddress(Number(range[1]), fn, notation)}–${formatAddress(Number(range[2]), fn, notation)}`;
  const one = /^Address (\d+)$/.exec(job.current);
  return one ? `Address ${formatAddress(Number(one[1]), fn, notation)}` : job.current;
}

/** A connections search's findings, or null for the searches that find a list. */
export function connectionsOf(job: ScanJob): ConnectionsFound | null {
  return Array.isArray(job.found) ? null : job.found;
}

/** How many findings there are to show and export; a connections search always has its one. */
export function findingCount(job: ScanJob): number {
  return Array.isArray(job.found) ? job.found.length : 1;
}

/** The line under the progress bar once a search has ended. */
export function endedText(job: ScanJob): string {
  const c = connectionsOf(job);
  return c ? `${c.accepted} accepted` : `${findingCount(job)} found`;
}

export function rangeCount(r: RangeFound): string {
  const n = r.end - r.start + 1;
  return `${n} address${n === 1 ? '' : 'es'}`;
}

const NOTATION_HEADER: Record<Notation, string> = { wire: 'address (0-based)', one: 'address (1-based)', table: 'register' };

export function resultsCsv(job: ScanJob, notation: Notation): string {
  const c = connectionsOf(job);
  if (c) return csv([['accepted', 'beyond', 'old_still_work', 'summary'], [c.accepted, c.beyond ?? '', c.oldStillWork ?? '', c.summary]]);
  if (job.kind === 'devices') {
    const found = job.found as DeviceFound[];
    const keys: string[] = [];
    for (const d of found) for (const [k] of identityEntries(d.identity)) if (!keys.includes(k)) keys.push(k);
    return csv([
      ['slave', 'answer', 'response_ms', 'detail', ...keys.map((k) => k.toLowerCase())],
      ...found.map((d) => [d.slave, d.kind, d.ms, d.detail, ...keys.map((k) => d.identity?.[k] ?? '')]),
    ]);
  }
  if (job.kind === 'settings') {
    const found = job.found as SettingsFound[];
    return csv([
      ['baud', 'parity', 'stop_bits', 'slave', 'response_ms', 'detail'],
      ...found.map((s) => [s.baud, s.parity, s.stopBits, s.slave, s.ms, s.detail]),
    ]);
  }
  const fn = paramOf(job, 'function', 3);
  const rows: (string | number)[][] = [[NOTATION_HEADER[notation], 'value']];
  for (const r of job.found as RangeFound[]) {
    r.values.forEach((v, i) => rows.push([formatAddress(r.start + i, fn, notation), v]));
  }
  return csv(rows);
}
