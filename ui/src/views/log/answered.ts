// What a reply in the traffic log answers: a read reply carries its values but not where they
// start, so the decoder is told the first address (and quantity) of the request it answers -
// the nearest earlier request to the same slave with the same function.

import type { LogEntry } from '../../types';

/** The functions whose replies carry values without their address: reads of the four tables. */
const READS = new Set([1, 2, 3, 4]);

/** The address and quantity a request frame asks for, or null when it is too short to say. */
export function requestRange(hex: string, framing: 'rtu' | 'tcp'): { address: number; quantity: number } | null {
  const bytes = hex.trim().split(/\s+/).map((h) => parseInt(h, 16));
  const at = framing === 'tcp' ? 7 : 1; // the function code, after the MBAP header or the slave ID
  if (bytes.length < at + 5 || bytes.slice(at, at + 5).some((b) => Number.isNaN(b))) return null;
  return { address: (bytes[at + 1] << 8) | bytes[at + 2], quantity: (bytes[at + 3] << 8) | bytes[at + 4] };
}

/**
 * For the read reply at `index` of `entries` (oldest first), the range of the request it
 * answers; nothing for other entries, or when no such request is held.
 */
export function answeredRange(entries: readonly LogEntry[], index: number, framing: 'rtu' | 'tcp'): { address: number; quantity: number } | undefined {
  const reply = entries[index];
  if (!reply || reply.kind !== 'rx' || reply.fc === undefined || !READS.has(reply.fc)) return undefined;
  for (let i = index - 1; i >= 0; i--) {
    const e = entries[i];
    if (e.kind === 'tx' && e.slave === reply.slave && e.fc === reply.fc && e.hex) return requestRange(e.hex, framing) ?? undefined;
  }
  return undefined;
}
