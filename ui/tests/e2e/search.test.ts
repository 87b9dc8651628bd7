// The three searches on the demo line from the page: their progress and results, the export,
// and one click from a finding to a poll block or to the connection bar; and the connections
// search against the engine's own simulator on Modbus TCP.

import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { connectDemo, connectTcp, Engine, freePort, hasText, openPage, screenshot, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }));

async function openSearch(page: Page, tab: 'Devices' | 'Line settings' | 'Registers' | 'Connections') {
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByRole('tab', { name: tab }).click();
}

/** Types into a field and leaves it (Enter would start the search at once). */
async function setField(page: Page, label: string, value: string) {
  const field = page.locator('.search-form').getByLabel(label, { exact: true });
  await field.fill(value);
  await field.press('Tab');
}

/** Starts the search on the open tab and waits for it to end; returns the engine's account of it. */
async function run(page: Page) {
  const before = (await engine.api('GET', '/state')).json.scan?.started ?? 0;
  await page.getByRole('button', { name: '▶ Start' }).click();
  const job = await waitFor('the new search to end', async () => {
    const j = (await engine.api('GET', '/state')).json.scan;
    return j && j.started > before && !j.running ? j : null;
  }, 60_000);
  const results = page.getByRole('region', { name: 'Search results' });
  await hasText(results.locator('.scan-line'), `${job.done} / ${job.total}`);
  await hasText(results.locator('.scan-line'), `${job.found.length} found`);
  return { results, job };
}

describe('searches', () => {
  test('a device search lists the six demo instruments with their identities; one click polls the energy meter', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    await openSearch(page, 'Devices');
    await setField(page, 'Last ID', '10');
    const { results, job } = await run(page);
    expect(job.params).toMatchObject({ kind: 'devices', first: 1, last: 10, function: 3, address: 0, timeoutMs: 200, identify: true });
    expect(job.found.map((d: any) => d.slave)).toEqual([1, 2, 3, 4, 5, 6]);
    const rows = results.locator('tbody tr');
    expect(await rows.count()).toBe(6);
    for (const d of job.found) {
      const row = results.locator(`tr[data-slave="${d.slave}"]`);
      const names = Object.values(d.identity as Record<string, string>);
      expect(names.length).toBeGreaterThan(0);
      for (const text of names) await hasText(row.locator('.identity'), text);
    }
    await hasText(results.locator('tr[data-slave="1"] .identity-name'), 'Energy meter');
    await hasText(results, '10 / 10');

    await results.getByRole('button', { name: 'Poll slave 1' }).click();
    const block = page.getByRole('region', { name: 'Energy meter' });
    await block.waitFor();
    expect(await block.locator('.block-meta').innerText()).toContain('slave 1 · 03 · 0–9');
    // The meter's holding registers start with its CT primary of 100.
    await hasText(block.locator('tr[data-row="0"] td.c-value'), '100', 20_000);
    expect((await engine.api('GET', '/state')).json.polling).toBe(true);
    expect(errors).toEqual([]);
    await context.close();
  });

  test('the line-settings search finds 9600 N 1, and one click connects with it', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    // A line opened at a rate the demo instruments do not answer at.
    await page.getByLabel('Baud rate').fill('19200');
    await page.getByLabel('Baud rate').press('Enter');
    await waitFor('the line at 19200', async () => (await engine.api('GET', '/state')).json.connection.settings.baud === 19200);
    await openSearch(page, 'Line settings');
    const { results, job } = await run(page);
    expect(job.found).toEqual([expect.objectContaining({ baud: 9600, parity: 'N', stopBits: 1, slave: 1 })]);
    await hasText(results.locator('tbody tr').first(), '9600 N 1 1');
    // The search puts the line back as it was; the found settings are one click away.
    expect((await engine.api('GET', '/state')).json.connection.settings.baud).toBe(19200);
    await results.getByRole('button', { name: 'Connect at 9600 N 1' }).click();
    await waitFor('the line at 9600', async () => {
      const c = (await engine.api('GET', '/state')).json.connection;
      return c.status === 'connected' && c.settings.baud === 9600 && c.settings.parity === 'N' && c.settings.stopBits === 1;
    });
    expect(await page.getByLabel('Baud rate').inputValue()).toBe('9600');
    await context.close();
  });

  test('a register search maps the flow meter, exports the ranges, and polls one', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await openSearch(page, 'Registers');
    await setField(page, 'Slave', '3');
    await setField(page, 'To', '49');
    const { results, job } = await run(page);
    expect(job.error).toBe('');
    expect(job.found.length).toBeGreaterThan(0);
    const rows = results.locator('tbody tr');
    expect(await rows.count()).toBe(job.found.length);
    for (let i = 0; i < job.found.length; i++) {
      const r = job.found[i];
      await hasText(rows.nth(i).locator('.r-range'), r.end === r.start ? `${r.start}` : `${r.start}–${r.end}`);
      await hasText(rows.nth(i).locator('.r-count'), `${r.end - r.start + 1} address`);
    }

    // No desktop window here: the export is a browser download of the findings, one per address.
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 15_000 }),
      results.getByRole('button', { name: 'Export CSV' }).click(),
    ]);
    expect(download.suggestedFilename()).toMatch(/^registers-\d{8}-\d{4}\.csv$/);
    const lines = readFileSync((await download.path())!, 'utf8').split('\r\n');
    expect(lines[0]).toBe('address (0-based),value');
    const addresses = job.found.flatMap((r: any) => r.values.map((_: number, k: number) => r.start + k));
    expect(lines.slice(1, -1).map((l) => Number(l.split(',')[0]))).toEqual(addresses);
    expect(lines[lines.length - 1]).toBe('');

    // In the desktop window the same export goes through its save dialog, text and all.
    let sent: any = null;
    await page.route('**/api/modbus/file/save', async (route) => {
      sent = route.request().postDataJSON();
      await route.fulfill({ json: { ok: true, path: '/home/tester/flow-meter.csv' } });
    });
    await results.getByRole('button', { name: 'Export CSV' }).click();
    await hasText(page.locator('.view-note'), 'Saved to /home/tester/flow-meter.csv');
    expect(sent.types).toEqual(['CSV (*.csv)']);
    expect(sent.name).toMatch(/^registers-\d{8}-\d{4}\.csv$/);
    expect(sent.content.split('\r\n').slice(0, 2)).toEqual(lines.slice(0, 2));
    await page.unroute('**/api/modbus/file/save');

    const first = job.found[0];
    await results.getByRole('button', { name: `Poll ${first.start}–${first.end}` }).click();
    const block = page.locator('section.block').last();
    await hasText(block.locator('.block-meta'), `slave 3 · 03 · ${first.start}–${first.end}`);
    await waitFor('the range polled', async () => /\d/.test(await block.locator('tr[data-row="0"] td.c-value').innerText()), 20_000);
    await context.close();
  });

  test('the connections search finds how many connections the simulator serves, and says so', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    await openSearch(page, 'Connections');
    const form = page.locator('.search-form');
    await hasText(form, 'works on a Modbus TCP or RTU over TCP line only');
    await page.getByRole('button', { name: '▶ Start' }).click();
    await hasText(page.locator('.problem').first(), 'The connections search needs a Modbus TCP line: open one first.');

    // The simulator serves three connections at once and drops the idlest for a newcomer; the
    // page's own line is one of the three.
    const port = await freePort();
    expect((await engine.api('POST', '/sim/start', { mode: 'tcp', tcpPort: port, listen: '127.0.0.1', unit: 1, size: 10 })).status).toBe(200);
    const first = (await engine.api('GET', '/sim/plant')).json.servers[0].id;
    expect((await engine.api('POST', '/sim/plant/server', { id: first, maxClients: 3 })).status).toBe(200);
    await waitFor('the simulator running again', async () => (await engine.api('GET', '/sim/state')).json.status === 'running');
    await connectTcp(page, port);
    await hasText(form, 'The open line is one more connection the device holds.');
    await setField(page, 'Connections', '8');
    const before = (await engine.api('GET', '/state')).json.scan?.started ?? 0;
    await page.getByRole('button', { name: '▶ Start' }).click();
    const job = await waitFor('the connections search to end', async () => {
      const j = (await engine.api('GET', '/state')).json.scan;
      return j && j.kind === 'connections' && j.started > before && !j.running ? j : null;
    }, 60_000);
    expect(job.params).toEqual({ kind: 'connections', max: 8, slave: 1 });
    expect(job.found).toMatchObject({ accepted: 3, beyond: 'evicted', oldStillWork: false });
    const results = page.getByRole('region', { name: 'Search results' });
    // Connections tried: the simulator's drop of an older one may come to light with the one after.
    expect([4, 5]).toContain(job.done);
    await hasText(results.locator('.scan-line'), `${job.done} / 8`);
    await hasText(results.locator('.scan-line'), '3 accepted');
    await hasText(results.locator('.connections-summary'), job.found.summary);
    const facts = results.getByLabel('Connections found');
    expect((await facts.locator('dt').allInnerTexts())).toEqual(['Accepted', 'The next one', 'Old ones still work']);
    expect((await facts.locator('dd').allInnerTexts())).toEqual(['3', 'evicted an older one', '✕ no']);
    await screenshot(page, 'search-connections');
    expect(errors).toEqual([]);
    await engine.api('POST', '/sim/stop', {});
    await context.close();
  });

  test('a running search shows what it tries and stops on request', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await openSearch(page, 'Devices');
    // Slave IDs 10 to 247 are silent on the demo line: each probe waits its time-out.
    await setField(page, 'First ID', '10');
    await setField(page, 'Last ID', '247');
    await page.getByRole('button', { name: '▶ Start' }).click();
    const results = page.getByRole('region', { name: 'Search results' });
    await hasText(results.locator('.scan-current'), /^Slave \d+$/);
    await hasText(page.locator('.statusline'), /Searching \d+\/238/);
    await results.getByRole('button', { name: '■ Stop' }).click();
    await hasText(results.locator('.badge').first(), 'Stopped', 20_000);
    const job = (await engine.api('GET', '/state')).json.scan;
    expect(job.stopped).toBe(true);
    expect(job.done).toBeLessThan(job.total);
    await results.getByRole('button', { name: 'Clear' }).click();
    await waitFor('the search forgotten', async () => (await engine.api('GET', '/state')).json.scan === null);
    await waitFor('the results gone', async () => (await page.getByRole('region', { name: 'Search results' }).count()) === 0);
    await context.close();
  });
});
