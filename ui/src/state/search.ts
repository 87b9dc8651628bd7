// The four searches' parameters as the user last set them (kept in the workspace), with the
// engine's defaults to begin with.

import { signal } from '@preact/signals';
import type { ScanKind } from '../types';

export const BAUDS = [9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200];
export const PARITIES = ['N', 'E', 'O'] as const;
export const STOP_BITS = [1, 1.5, 2];

export interface DevicesParams {
  first: number;
  last: number;
  function: number;
  address: number;
  timeoutMs: number;
  identify: boolean;
}

export interface SettingsParams {
  bauds: number[];
  parities: string[];
  stopBits: number[];
  first: number;
  last: number;
  function: number;
  address: number;
  timeoutMs: number;
  keepGoing: boolean;
}

export interface RegistersParams {
  slave: number;
  function: number;
  start: number;
  end: number;
  step: number;
  timeoutMs: number;
}

export interface ConnectionsParams {
  max: number;
  slave: number;
}

export interface SearchParams {
  devices: DevicesParams;
  settings: SettingsParams;
  registers: RegistersParams;
  connections: ConnectionsParams;
}

export const DEFAULT_SEARCH: SearchParams = {
  devices: { first: 1, last: 247, function: 3, address: 0, timeoutMs: 200, identify: true },
  settings: { bauds: [...BAUDS], parities: [...PARITIES], stopBits: [1], first: 1, last: 1, function: 3, address: 0, timeoutMs: 150, keepGoing: false },
  registers: { slave: 1, function: 3, start: 0, end: 99, step: 10, timeoutMs: 300 },
  connections: { max: 100, slave: 1 },
};

export const searchTab = signal<ScanKind>('devices');
export const searchParams = signal<SearchParams>(structuredClone(DEFAULT_SEARCH));

export function setParams<K extends ScanKind>(kind: K, patch: Partial<SearchParams[K]>) {
  searchParams.value = { ...searchParams.value, [kind]: { ...searchParams.value[kind], ...patch } };
}

/** The largest read of one function: registers 125, coils and inputs 2000. */
export const readLimit = (fn: number) => (fn <= 2 ? 2000 : 125);
