// Which of the line settings in the connection bar the open line does not use yet. Only the
// settings that take a reconnect count: the timing (time-out, retries, gap, echo, noise) applies
// to the open line at once, and the keys a kind of line does not use never differ.

import type { LineSettings } from '../../types';

type LineKey = 'mode' | 'port' | 'baud' | 'dataBits' | 'parity' | 'stopBits' | 'host' | 'tcpPort';

const USED: Record<LineSettings['mode'], LineKey[]> = {
  serial: ['mode', 'port', 'baud', 'dataBits', 'parity', 'stopBits'],
  demo: ['mode', 'baud', 'parity', 'stopBits'],
  tcp: ['mode', 'host', 'tcpPort'],
  'rtu-tcp': ['mode', 'host', 'tcpPort'],
};

/** The engine keeps port and host names without blanks at either end. */
const same = (a: unknown, b: unknown) =>
  typeof a === 'string' && typeof b === 'string' ? a.trim() === b.trim() : String(a) === String(b);

/** The settings shown that differ from the open line's, in the bar's order; empty when none do. */
export function unappliedKeys(shown: LineSettings, open: LineSettings): LineKey[] {
  const keys = USED[shown.mode] ?? USED.serial;
  return keys.filter((k) => !same(shown[k], open[k]));
}
