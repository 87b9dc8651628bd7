// The traffic log drawer following the engine's log: new frames appear as they happen, the
// filters narrow the list, a frame is taken apart in place, the log is exported, and entries
// older than the page's first answer carried come back as the list is scrolled up.

import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { connectDemo, Engine, freePort, hasText, openPage, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }));

describe('traffic log', () => {
  test('follows the engine, filters by kind and slave, and decodes a frame in place', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    const drawer = page.getByRole('complementary', { name: 'Traffic log' });
    const rows = drawer.locator('.log-row');
    // Traffic made behind the page's back, as another tool or the poller would: it follows.
    for (const slave of [1, 2, 3]) await engine.api('POST', '/read', { slave, function: 3, address: 0, quantity: 1 });
    const seq = (await engine.api('GET', '/state')).json.logSeq;
    await waitFor('the newest entry in the drawer', async () => (await drawer.locator(`.log-row[data-seq="${seq}"]`).count()) === 1);
    await hasText(drawer.locator(`.log-row[data-seq="${seq}"]`), /RX/);

    await drawer.getByRole('checkbox', { name: 'TX' }).uncheck();
    await drawer.getByRole('checkbox', { name: 'Info' }).uncheck();
    await waitFor('only replies', async () => {
      const kinds = await rows.locator('.log-kind').allInnerTexts();
      return kinds.length > 0 && kinds.every((k) => k === 'RX');
    });
    await drawer.getByLabel('Show only this slave').fill('2');
    await waitFor('only slave 2', async () => {
      const slaves = await rows.locator('.log-slave').allInnerTexts();
      return slaves.length === 1 && slaves[0] === '2';
    });
    await rows.first().click();
    const detail = drawer.getByRole('region', { name: 'Selected entry' });
    await hasText(detail, 'Slave ID 2');
    await hasText(detail, 'CRC');
    await hasText(detail, '(correct)');
    await drawer.getByLabel('Show only this slave').fill('');
    await drawer.getByRole('checkbox', { name: 'TX' }).check();
    await drawer.getByRole('checkbox', { name: 'Info' }).check();
    await context.close();
  });

  test('exports the log as CSV through a browser download when there is no window', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await engine.api('POST', '/read', { slave: 1, function: 4, address: 0, quantity: 2 });
    const drawer = page.getByRole('complementary', { name: 'Traffic log' });
    await drawer.getByText('Export', { exact: true }).click();
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 15_000 }),
      drawer.getByRole('menuitem', { name: 'As CSV' }).click(),
    ]);
    expect(download.suggestedFilename()).toMatch(/^traffic-\d{8}-\d{4}\.csv$/);
    const text = readFileSync((await download.path())!, 'utf8');
    expect(text.startsWith('time,direction,slave,function,bytes,description,response_ms\r\n')).toBe(true);
    expect(text).toMatch(/\r\n[0-9-]+ [0-9:.]+,RX,1,4,01 04 04 /);
    await hasText(drawer, /Downloaded traffic-\d{8}-\d{4}\.csv/);

    // In the desktop window the engine writes its own export to the file the dialog chose.
    let sent: any = null;
    await page.route('**/api/modbus/file/save', async (route) => {
      sent = route.request().postDataJSON();
      await route.fulfill({ json: { ok: true, path: '/home/tester/traffic.txt' } });
    });
    await drawer.getByText('Export', { exact: true }).click();
    await drawer.getByRole('menuitem', { name: 'As text' }).click();
    await hasText(drawer, 'Saved to /home/tester/traffic.txt');
    expect(sent).toEqual({ name: expect.stringMatching(/^traffic-\d{8}-\d{4}\.txt$/), types: ['Text (*.txt)'], log: 'text' });
    await context.close();
  });

  test("pause keeps only the engine's notes and errors; clear empties the log and numbering goes on", async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    const drawer = page.getByRole('complementary', { name: 'Traffic log' });
    await drawer.getByRole('button', { name: /Pause/ }).click();
    await hasText(drawer.getByRole('button', { name: /Resume/ }), 'Resume');
    const before = (await engine.api('GET', '/state')).json.logSeq;
    await engine.api('POST', '/read', { slave: 1, function: 3, address: 0, quantity: 1 });
    await engine.api('POST', '/read', { slave: 9, function: 3, address: 0, quantity: 1 });
    const after = (await engine.api('GET', '/state')).json;
    expect(after.logSeq).toBe(before + 1); // the time-out's error entry only, no frames
    await drawer.getByRole('button', { name: /Resume/ }).click();
    await hasText(drawer.getByRole('button', { name: /Pause/ }), 'Pause');

    // A row picked far down before the clear leaves the keys nothing stale to step from.
    for (let i = 0; i < 3; i++) await engine.api('POST', '/read', { slave: 1, function: 3, address: 0, quantity: 1 });
    const newest = (await engine.api('GET', '/state')).json.logSeq;
    await drawer.locator(`.log-row[data-seq="${newest}"]`).click();
    await drawer.getByRole('button', { name: 'Clear' }).click();
    await waitFor('an empty list', async () => (await drawer.locator('.log-row').count()) === 0);
    await engine.api('POST', '/read', { slave: 1, function: 3, address: 0, quantity: 1 });
    await waitFor('new entries after the clear', async () => (await drawer.locator('.log-row').count()) === 2);
    expect(Number(await drawer.locator('.log-row').first().getAttribute('data-seq'))).toBeGreaterThan(after.logSeq);
    await drawer.getByRole('listbox', { name: 'Log entries' }).press('ArrowUp');
    await waitFor('a row picked by the keys', async () => (await drawer.locator('.log-row[aria-selected="true"]').count()) === 1);
    expect(errors).toEqual([]);
    await context.close();
  });

  test('entries older than the first answer carried come back as the list is scrolled to its top, without moving the rows in view', async () => {
    await engine.api('POST', '/log/clear', {});
    // A note to find again later, then 1500 entries after it: far more than a first answer carries.
    expect((await engine.api('POST', '/connect', { mode: 'serial', port: '' })).status).toBe(409);
    const sinceClear = (await engine.api('GET', '/state')).json.log as { seq: number; text: string }[];
    const note = sinceClear.find((e) => e.text === 'Could not connect: Pick a COM port first.')!;
    expect(note).toBeDefined();
    // The engine's own simulator on loopback answers at once, so the log fills in seconds.
    const port = await freePort();
    await engine.api('POST', '/sim/start', { mode: 'tcp', tcpPort: port, listen: '127.0.0.1', unit: 1 });
    await engine.api('POST', '/connect', { mode: 'tcp', host: '127.0.0.1', tcpPort: port });
    await engine.api('PUT', '/blocks', { blocks: [0, 1, 2, 3].map((i) => ({ id: `f${i}`, slave: 1, function: 3, address: i, quantity: 2, intervalMs: 10, enabled: true })) });
    await engine.api('POST', '/polling', { running: true });
    await waitFor('1500 entries after the note', async () => (await engine.api('GET', '/state?log=999999999')).json.logSeq >= note.seq + 1500, 60_000);
    await engine.api('POST', '/polling', { running: false });
    await engine.api('PUT', '/blocks', { blocks: [] });
    await engine.api('POST', '/disconnect', {});
    await engine.api('POST', '/sim/stop', {});
    const newest = (await engine.api('GET', '/state?log=999999999')).json.logSeq;

    const { page, context, errors } = await openPage(browser, engine);
    const drawer = page.getByRole('complementary', { name: 'Traffic log' });
    const list = drawer.getByRole('listbox', { name: 'Log entries' });
    const count = drawer.locator('.drawer-head .num');
    await drawer.locator(`.log-row[data-seq="${newest}"]`).waitFor();
    await hasText(count, /^100 shown$/);
    expect(await drawer.locator(`.log-row[data-seq="${note.seq}"]`).count()).toBe(0);

    // At the top of the list the next 500 go in front, and the row that was at the top of the
    // view stays there: the oldest of the first answer.
    await list.evaluate((box) => (box.scrollTop = 0));
    await hasText(count, /^600 shown$/);
    const offset = await list.evaluate((box, seq) => {
      const row = box.querySelector<HTMLElement>(`.log-row[data-seq="${seq}"]`);
      return row ? row.getBoundingClientRect().top - box.getBoundingClientRect().top : null;
    }, newest - 99);
    expect(offset).not.toBeNull();
    expect(Math.abs(offset!)).toBeLessThanOrEqual(1);

    // Up to the top again and again: the note comes back, with everything since, once each.
    await waitFor('the note', async () => {
      await list.evaluate((box) => (box.scrollTop = 0));
      return (await drawer.locator(`.log-row[data-seq="${note.seq}"]`).count()) === 1;
    }, 60_000);
    await hasText(drawer.locator(`.log-row[data-seq="${note.seq}"]`), 'Could not connect: Pick a serial port first.');
    await hasText(count, `${(newest - sinceClear[0].seq + 1).toLocaleString('en-US')} shown`);
    await list.press('End');
    await drawer.locator(`.log-row[data-seq="${newest}"]`).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});
