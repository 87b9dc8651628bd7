import { describe, expect, test } from 'vitest';
import { configOf, fieldOfError, formOf, newForm, withKind } from '../../src/views/simulator/generatorForm';
import { generatorAt, spanFor } from '../../src/views/simulator/generatorSpan';
import { pointsByAddress } from '../../src/views/simulator/mapRows';
import { listenWords, nextServerId, nextTcpPort, nextUnit } from '../../src/views/simulator/plantWords';
import { DEFAULT_SIM_SETTINGS, type GeneratorConfig, type MapPoint, type SimSettings } from '../../src/types';

describe('where a server listens, in words', () => {
  const cases: { name: string; settings: Partial<SimSettings>; words: string }[] = [
    { name: 'TCP on every interface', settings: { mode: 'tcp', listen: '0.0.0.0', tcpPort: 502 }, words: 'Modbus TCP on all interfaces, port 502' },
    { name: 'TCP on loopback', settings: { mode: 'tcp', listen: '127.0.0.1', tcpPort: 5020 }, words: 'Modbus TCP on this computer only, port 5020' },
    { name: 'RTU over TCP', settings: { mode: 'rtu-tcp', listen: '127.0.0.1', tcpPort: 4001 }, words: 'RTU over TCP on this computer only, port 4001' },
    { name: 'TCP on one address', settings: { mode: 'tcp', listen: '192.168.1.20', tcpPort: 502 }, words: 'Modbus TCP on 192.168.1.20, port 502' },
    { name: 'serial', settings: { mode: 'serial', port: '/dev/ttyUSB0', baud: 9600, parity: 'N', stopBits: 1 }, words: 'RTU on /dev/ttyUSB0, 9600 8N1' },
    { name: 'serial, even parity, two stop bits', settings: { mode: 'serial', port: 'COM3', baud: 19200, parity: 'E', stopBits: 2 }, words: 'RTU on COM3, 19200 8E2' },
    { name: 'serial without a port', settings: { mode: 'serial', port: ' ' }, words: 'RTU on a serial port not chosen yet, 9600 8N1' },
  ];
  test.each(cases)('$name', ({ settings, words }) => {
    expect(listenWords({ ...DEFAULT_SIM_SETTINGS, ...settings })).toBe(words);
  });
});

describe('what a new server or device is offered', () => {
  test('the first free id, slave ID and TCP port', () => {
    expect(nextServerId(['main'])).toBe('server2');
    expect(nextServerId(['main', 'server2', 'server4'])).toBe('server3');
    expect(nextUnit([1, 2, 4])).toBe(3);
    expect(nextUnit([])).toBe(1);
    expect(nextUnit(Array.from({ length: 247 }, (_, i) => i + 1))).toBeNull();
    expect(nextTcpPort([502, 5020, 5021])).toBe(5022);
    expect(nextTcpPort([])).toBe(5020);
  });
});

describe('the registers a generator drives, from the rows picked', () => {
  const points: MapPoint[] = [
    { name: 'flow', table: 'holding', address: 20, format: 'f32', order: 'CDAB', scale: 0.1 },
    { name: 'status', table: 'holding', address: 30, format: 'hex' },
    { name: 'energy', table: 'holding', address: 40, format: 'u64' },
  ];
  const index = pointsByAddress(points, 'holding');
  const generators: GeneratorConfig[] = [{ kind: 'ramp', table: 'holding', address: 50, format: 's32', order: 'DCBA', scale: 2, from: 0, to: 1, periodMs: 1 }];
  const cases: { name: string; table?: 'holding' | 'coils'; first: number; last: number; want: string }[] = [
    { name: 'one register', first: 5, last: 5, want: 'holding 5 u16 ABCD 1' },
    { name: 'two registers, picked bottom up', first: 8, last: 7, want: 'holding 7 f32 ABCD 1' },
    { name: 'four registers', first: 10, last: 13, want: 'holding 10 f64 ABCD 1' },
    { name: 'three registers', first: 10, last: 12, want: 'A generator drives 1, 2 or 4 registers (one value); 3 are selected.' },
    { name: 'five registers', first: 0, last: 4, want: 'A generator drives 1, 2 or 4 registers (one value); 5 are selected.' },
    { name: 'the second register of a point takes the whole point', first: 21, last: 21, want: 'holding 20 f32 CDAB 0.1' },
    { name: 'a point in a format no generator has takes one as wide', first: 30, last: 30, want: 'holding 30 u16 ABCD 1' },
    { name: 'a point of four registers', first: 40, last: 41, want: 'holding 40 u64 ABCD 1' },
    { name: 'a generator there is edited as it is', first: 51, last: 51, want: 'holding 50 s32 DCBA 2 (existing)' },
    { name: 'one coil', table: 'coils', first: 3, last: 3, want: 'coils 3 u16 ABCD 1' },
    { name: 'two coils', table: 'coils', first: 3, last: 4, want: 'A generator drives one bit; 2 are selected.' },
  ];
  test.each(cases)('$name', ({ table = 'holding', first, last, want }) => {
    const found = spanFor(table, first, last, (a) => (table === 'holding' ? index.get(a) : undefined), generators);
    const shown = 'error' in found
      ? found.error
      : `${found.span.table} ${found.span.address} ${found.span.format} ${found.span.order} ${found.span.scale}${found.existing ? ' (existing)' : ''}`;
    expect(shown).toBe(want);
  });

  test('a generator holds every register of its span and none past it', () => {
    expect([49, 50, 51, 52].map((a) => generatorAt(generators, 'holding', a)?.address ?? null)).toEqual([null, 50, 50, null]);
    expect(generatorAt(generators, 'inputs', 50)).toBeUndefined();
  });
});

describe('the generator editor form', () => {
  const span = { table: 'holding' as const, address: 10, format: 'f32', order: 'CDAB', scale: 0.1 };

  test('a new ramp goes to the engine with its span, numbers as numbers, empty fields left out', () => {
    const form = newForm(span, 'ramp');
    form.values = { from: ' 0 ', to: '250.5', periodMs: '' };
    expect(configOf(form)).toEqual({
      kind: 'ramp', table: 'holding', address: 10, format: 'f32', order: 'CDAB', scale: 0.1, onWrite: 'pause', from: 0, to: 250.5,
    });
  });

  test('what is no plain number goes as typed, so that the engine words what is wrong with it', () => {
    const form = newForm(span, 'ramp');
    form.values = { from: '-5', to: '1e3', periodMs: '12,5' };
    form.scale = 'x';
    expect(configOf(form)).toMatchObject({ from: -5, to: 1000, periodMs: '12,5', scale: 'x' });
  });

  test('lists, checks and a follow’s source take the engine’s shapes', () => {
    const square = withKind(newForm(span), 'square');
    square.values = { values: '0, 10;20', dwellMs: '500' };
    expect(configOf(square)).toMatchObject({ values: [0, 10, 20], dwellMs: 500 });
    const counter = withKind(newForm(span), 'counter');
    counter.values = { start: '0', ratePerSecond: '', perRead: true, wrap: '' };
    expect(configOf(counter)).toMatchObject({ kind: 'counter', start: 0, perRead: true });
    expect(configOf(counter)).not.toHaveProperty('ratePerSecond');
    const follow = withKind(newForm(span), 'follow');
    follow.values = { 'source.table': 'inputs', 'source.address': '7', gain: '2', offset: '', lagMs: '1000', start: '' };
    expect(configOf(follow)).toMatchObject({ kind: 'follow', source: { table: 'inputs', address: 7 }, gain: 2, lagMs: 1000 });
  });

  test('a generator the engine has comes back the same through the form', () => {
    const configs: GeneratorConfig[] = [
      { kind: 'sine', table: 'holding', address: 4, format: 's16', order: 'ABCD', scale: 0.5, onWrite: 'ignore', centre: 50, amplitude: 10, periodMs: 30000 },
      { kind: 'square', table: 'coils', address: 2, format: 'u16', order: 'ABCD', scale: 1, onWrite: 'pause', values: [0, 1], dwellMs: 500 },
      { kind: 'follow', table: 'holding', address: 9, format: 'u16', order: 'ABCD', scale: 1, onWrite: 'pause', source: { table: 'holding', address: 4 }, gain: 1, offset: 0, lagMs: 100 },
    ];
    for (const c of configs) {
      expect(configOf(formOf(c))).toEqual(c);
    }
  });

  test('switching kind keeps the fields both kinds share', () => {
    const form = newForm(span, 'ramp');
    form.values = { from: '1', to: '2', periodMs: '777' };
    expect(withKind(form, 'sine').values).toEqual({ centre: '50', amplitude: '10', periodMs: '777' });
  });

  test('an engine sentence is put beside the field it names', () => {
    const form = newForm(span, 'ramp');
    const cases: [string, string | null][] = [
      ["'periodMs' must be a number above 0, not -5.", 'periodMs'],
      ["Server 'main', unit 1, holding 10: 'to' is missing: a ramp needs from, to and periodMs.", 'to'],
      ["'format' must be u16, s16, u32, s32, f32, u64, s64 or f64, not 'x'.", 'format'],
      ["Server 'main', unit 1: the generators at holding 10 and holding 11 share holding 11.", null],
      ["'value' is not a key of a ramp generator - did you mean 'from'?", 'from'],
    ];
    expect(cases.map(([m]) => fieldOfError(m, form))).toEqual(cases.map(([, f]) => f));
  });
});
