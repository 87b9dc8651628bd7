// The plant in words and the picks a new server or device starts from: where a server would
// listen, said as an engineer says it, the first id, unit and TCP port nobody has yet, and a
// TCP server's connection rules in one line.

import type { ConnectionRules, PlantServerState, SimSettings } from '../../types';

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

/** The connection rules a server has, with the engine's defaults for keys it does not send. */
export function connectionRulesOf(server: PlantServerState): ConnectionRules {
  return {
    maxClients: server.maxClients ?? 100,
    beyondMax: server.beyondMax ?? 'evict',
    idleCloseMs: server.idleCloseMs ?? 0,
    refuseFromMs: server.refuseFromMs ?? 0,
    refuseToMs: server.refuseToMs ?? 0,
  };
}

/** The connection rules in one line: "up to 100 · when full, close the idlest · idle close 5000 ms". */
export function connectionWords(r: ConnectionRules): string {
  const parts = [`up to ${r.maxClients}`, r.beyondMax === 'refuse' ? 'when full, refuse' : 'when full, close the idlest'];
  if (r.idleCloseMs > 0) parts.push(`idle close ${r.idleCloseMs} ms`);
  if (r.refuseFromMs !== 0 || r.refuseToMs !== 0) parts.push(`no new ones ${r.refuseFromMs}–${r.refuseToMs} ms after start`);
  return parts.join(' · ');
}
