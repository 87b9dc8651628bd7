import { describe, expect, test } from 'vitest';
import { answeredRange, requestRange } from '../../src/views/log/answered';
import type { LogEntry } from '../../src/types';

let seq = 0;
const entry = (kind: LogEntry['kind'], slave: number, fc: number, hex: string): LogEntry => ({ seq: ++seq, t: seq, kind, text: '', hex, slave, fc });

describe('the request a reply in the traffic log answers', () => {
  test('a request frame gives its address and quantity, in either framing', () => {
    expect(requestRange('01 03 00 64 00 0A C5 CD', 'rtu')).toEqual({ address: 100, quantity: 10 });
    expect(requestRange('00 07 00 00 00 06 01 04 01 00 00 02', 'tcp')).toEqual({ address: 256, quantity: 2 });
    expect(requestRange('01 03 00', 'rtu')).toBeNull();
    expect(requestRange('01 03 zz 00 00 01 00 00', 'rtu')).toBeNull();
  });

  test('the nearest earlier request of the same slave and function', () => {
    const log = [
      entry('tx', 1, 3, '01 03 00 10 00 02 00 00'),
      entry('tx', 1, 4, '01 04 00 20 00 02 00 00'),
      entry('tx', 2, 3, '02 03 00 30 00 02 00 00'),
      entry('rx', 2, 3, '02 03 04 00 00 00 00 00 00'),
      entry('rx', 1, 3, '01 03 04 00 00 00 00 00 00'),
      entry('tx', 1, 6, '01 06 00 05 00 01 00 00'),
      entry('rx', 1, 6, '01 06 00 05 00 01 00 00'),
      entry('rx', 9, 3, '09 03 02 00 00 00 00'),
    ];
    expect(answeredRange(log, 3, 'rtu')).toEqual({ address: 0x30, quantity: 2 });
    expect(answeredRange(log, 4, 'rtu')).toEqual({ address: 0x10, quantity: 2 });
    expect(answeredRange(log, 6, 'rtu')).toBeUndefined(); // a write's echo carries its address
    expect(answeredRange(log, 0, 'rtu')).toBeUndefined(); // a request carries its own
    expect(answeredRange(log, 7, 'rtu')).toBeUndefined(); // no request of slave 9 is held
  });
});
