import { describe, expect, test } from 'vitest';
import { DEFAULT_SETTINGS, type LineSettings } from '../../src/types';
import { unappliedKeys } from '../../src/views/connection/unapplied';

const demo: LineSettings = { ...DEFAULT_SETTINGS, mode: 'demo' };
const serial: LineSettings = { ...DEFAULT_SETTINGS, mode: 'serial', port: '/dev/ttyUSB0' };
const tcp: LineSettings = { ...DEFAULT_SETTINGS, mode: 'tcp', host: '10.0.0.5' };

describe('line settings not applied yet', () => {
  test.each([
    { name: 'the same settings', open: demo, shown: demo, keys: [] },
    { name: 'another baud rate on the demo line', open: demo, shown: { ...demo, baud: 19200 }, keys: ['baud'] },
    { name: 'parity and stop bits', open: serial, shown: { ...serial, parity: 'E', stopBits: 2 }, keys: ['parity', 'stopBits'] },
    { name: 'stop bits 1.5', open: serial, shown: { ...serial, stopBits: 1.5 }, keys: ['stopBits'] },
    { name: 'another port', open: serial, shown: { ...serial, port: '/dev/ttyUSB1' }, keys: ['port'] },
    { name: 'blanks around the port name', open: serial, shown: { ...serial, port: ' /dev/ttyUSB0 ' }, keys: [] },
    { name: 'data bits on a serial line', open: serial, shown: { ...serial, dataBits: 7 }, keys: ['dataBits'] },
    { name: 'data bits on the demo line (always 8)', open: demo, shown: { ...demo, dataBits: 7 }, keys: [] },
    { name: 'another kind of line', open: demo, shown: { ...demo, mode: 'serial' }, keys: ['mode'] },
    { name: 'another host', open: tcp, shown: { ...tcp, host: '10.0.0.6' }, keys: ['host'] },
    { name: 'another TCP port', open: tcp, shown: { ...tcp, tcpPort: 1502 }, keys: ['tcpPort'] },
    { name: 'the baud rate of a TCP line (unused)', open: tcp, shown: { ...tcp, baud: 19200 }, keys: [] },
    { name: 'a refused baud rate still shown', open: demo, shown: { ...demo, baud: NaN }, keys: ['baud'] },
    {
      name: 'timing, which applies at once',
      open: demo,
      shown: { ...demo, timeoutMs: 250, retries: 3, gapMs: 20, echo: true, noise: 0.1 },
      keys: [],
    },
  ] as { name: string; open: LineSettings; shown: LineSettings; keys: string[] }[])('$name', ({ open, shown, keys }) => {
    expect(unappliedKeys(shown, open)).toEqual(keys);
  });
});
