import { describe, expect, test } from 'vitest';
import { csv, csvField } from '../../src/components/csv';
import { blockForDevice, blocksForRange, endedText, findingCount, identityEntries, resultsCsv } from '../../src/views/search/results';
import type { DeviceFound, ScanJob } from '../../src/types';

function job(kind: ScanJob['kind'], params: Record<string, unknown>, found: ScanJob['found']): ScanJob {
  return { kind, params: { kind, ...params }, done: 1, total: 1, current: '', found, error: '', running: false, stopped: false, started: 1, finished: 2 };
}

describe('CSV fields', () => {
  const cases: [unknown, string][] = [
    ['plain', 'plain'],
    ['a, b', '"a, b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['cr\r', '"cr\r"'],
    [12.5, '12.5'],
    [null, ''],
    [undefined, ''],
  ];
  test.each(cases)('%j is written %j', (value, written) => {
    expect(csvField(value as string)).toBe(written);
  });

  test('records end with CR LF, the last one too', () => {
    expect(csv([['a', 'b'], [1, 2]])).toBe('a,b\r\n1,2\r\n');
  });
});

describe('search results', () => {
  const devices = job('devices', { function: 3, address: 0 }, [
    { slave: 1, ok: true, kind: 'data', ms: 12.3, detail: 'Answered: 100', identity: { 'Vendor name': 'Zelvar', 'Product code': 'EM-3P demo', 'Product name': 'Energy meter' } },
    { slave: 4, ok: false, kind: 'exception', ms: 9.1, detail: 'Answered with exception 02: illegal data address - it is there, but not at that address or function.', identity: {} },
    { slave: 9, ok: false, kind: 'crc', ms: null, detail: 'Something answered, but garbled.' },
  ]);

  test('a device found becomes a block named after it, reading what the probe read', () => {
    const b = blockForDevice(devices, (devices.found as DeviceFound[])[0] as any);
    expect(b).toMatchObject({ name: 'Energy meter', slave: 1, function: 3, address: 0, quantity: 10, enabled: true });
    const basic = { ...(devices.found as DeviceFound[])[0], identity: { 'Vendor name': 'Zelvar', 'Product code': 'FM-200 demo', 'Server ID': 'Flow meter' } };
    expect(blockForDevice(devices, basic as any).name).toBe('Flow meter');
    const probedHigh = job('devices', { function: 1, address: 65530 }, []);
    expect(blockForDevice(probedHigh, (devices.found as DeviceFound[])[1] as any)).toMatchObject({ name: '', slave: 4, function: 1, address: 65530, quantity: 6 });
  });

  test('a range longer than one read becomes several blocks that cover it exactly', () => {
    const regs = job('registers', { slave: 3, function: 3 }, []);
    const parts = blocksForRange(regs, { start: 100, end: 399, values: [] });
    expect(parts.map((b) => [b.address, b.quantity])).toEqual([[100, 125], [225, 125], [350, 50]]);
    expect(parts.every((b) => b.slave === 3 && b.function === 3)).toBe(true);
    const coils = blocksForRange(job('registers', { slave: 2, function: 1 }, []), { start: 0, end: 15, values: [] });
    expect(coils.map((b) => [b.address, b.quantity])).toEqual([[0, 16]]);
  });

  test('identity reads name first, then maker, code and revision', () => {
    expect(identityEntries({ 'Revision': '2.4', 'Vendor name': 'Zelvar', 'Product name': 'Energy meter', 'Server ID': 'EM', 'Serial': '7' }).map(([k]) => k))
      .toEqual(['Product name', 'Server ID', 'Vendor name', 'Revision', 'Serial']);
  });

  test('devices export with every identity object as a column', () => {
    expect(resultsCsv(devices, 'wire')).toBe(
      'slave,answer,response_ms,detail,product name,vendor name,product code\r\n'
      + '1,data,12.3,Answered: 100,Energy meter,Zelvar,EM-3P demo\r\n'
      + '4,exception,9.1,"Answered with exception 02: illegal data address - it is there, but not at that address or function.",,,\r\n'
      + '9,crc,,"Something answered, but garbled.",,,\r\n',
    );
  });

  test('settings export one row per combination', () => {
    const s = job('settings', {}, [{ baud: 9600, parity: 'N', stopBits: 1, slave: 1, ms: 20.5, detail: 'Answered' }]);
    expect(resultsCsv(s, 'wire')).toBe('baud,parity,stop_bits,slave,response_ms,detail\r\n9600,N,1,1,20.5,Answered\r\n');
  });

  test('register export one row per address, in the chosen notation', () => {
    const r = job('registers', { slave: 3, function: 3 }, [{ start: 0, end: 1, values: [7, 8] }, { start: 9, end: 9, values: [5] }]);
    expect(resultsCsv(r, 'table')).toBe('register,value\r\n40001,7\r\n40002,8\r\n40010,5\r\n');
    expect(resultsCsv(r, 'wire')).toBe('address (0-based),value\r\n0,7\r\n1,8\r\n9,5\r\n');
  });

  test('a connections search has its one finding, said as accepted, and exported as one row', () => {
    const summary = 'Accepted 4 connections; the 5th was refused. The first 4 still work.';
    const c = job('connections', { max: 100, slave: 1 }, { accepted: 4, beyond: 'refused', oldStillWork: true, summary });
    expect(findingCount(c)).toBe(1);
    expect(endedText(c)).toBe('4 accepted');
    expect(resultsCsv(c, 'wire')).toBe(`accepted,beyond,old_still_work,summary\r\n4,refused,true,${summary}\r\n`);
    const early = job('connections', { max: 100, slave: 1 }, { accepted: 0, beyond: null, oldStillWork: null, summary: '' });
    expect(resultsCsv(early, 'wire')).toBe('accepted,beyond,old_still_work,summary\r\n0,,,\r\n');
    expect(endedText(devices)).toBe('3 found');
  });
});
