// The plant in words and the picks a new server or device starts from: where a server would
// listen, said as an engineer says it, and the first id, unit and TCP port nobody has yet.

import type { SimSettings } from '../../types';

/** Where a server listens, in words: "Modbus TCP on this computer only, port 5020". */
export function listenWords(s: Pick<SimSettings, 'mode' | 'port' | 'baud' | 'dataBits' | 'parity' | 'stopBits' | 'tcpPort' | 'listen'>): string {
  if (s.mode === 'serial') {
    const port = s.port.trim() || 'a serial port not chosen yet';
    return `RTU on ${port}, ${s.baud} ${s.dataBits}${s.parity}${s.stopBits}`;
  }
  const what = s.mode === 'tcp' ? 'Modbus TCP' : 'RTU over TCP';
  const where = s.listen === '127.0.0.1' ? 'this computer only' : s.listen === '0.0.0.0' || s.listen === '' ? 'all interfaces' : s.listen;
  return `${what} on ${where}, port ${s.tcpPort}`;
}

/** The first of server2, server3, ... that no server has. */
export function nextServerId(ids: readonly string[]): string {
  const taken = new Set(ids);
  for (let n = 2; ; n++) if (!taken.has(`server${n}`)) return `server${n}`;
}

/** The lowest slave ID from 1 to 247 that no device of the server has; null when all are taken. */
export function nextUnit(units: readonly number[]): number | null {
  const taken = new Set(units);
  for (let u = 1; u <= 247; u++) if (!taken.has(u)) return u;
  return null;
}

/** The first TCP port from 5020 on that no other server of the plant listens on. */
export function nextTcpPort(taken: readonly number[]): number {
  const used = new Set(taken);
  let port = 5020;
  while (used.has(port) && port < 65535) port++;
  return port;
}
