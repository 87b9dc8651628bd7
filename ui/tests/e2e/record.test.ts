// Recording from the page: columns picked from poll rows, the live state, the CSV the engine
// writes, read back from disk, and showing the file where a file manager can and cannot be asked.

import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { addBlock as addPollBlock, type NewBlock } from './blocks';
import { connectDemo, Engine, hasText, openPage, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;
const written: string[] = [];

/** An engine with no desktop session: it can start no file manager. */
const NO_DESKTOP = { DISPLAY: '', WAYLAND_DISPLAY: '' };

beforeAll(async () => ({ engine, browser } = await startRig(NO_DESKTOP)));

afterAll(async () => {
  await stopRig({ engine, browser });
  for (const path of written) rmSync(path, { force: true });
});

/** A block added from the poll view, whichever view is open. */
async function addBlock(page: Page, b: NewBlock) {
  await page.getByRole('button', { name: 'Poll', exact: true }).click();
  return addPollBlock(page, b);
}

describe('recording', () => {
  test('two columns from poll rows make a CSV read back from disk; a failing block leaves its cells blank', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    await engine.api('POST', '/timing', { timeoutMs: 100 });
    const meter = await addBlock(page, { name: 'Meter', slave: 1, table: 4, start: '0', quantity: 2, every: 300 });
    await meter.getByLabel('Format of 0', { exact: true }).selectOption('f32');
    await meter.getByLabel('Label of 0', { exact: true }).fill('Voltage, L1');
    await meter.getByLabel('Label of 0', { exact: true }).press('Enter');
    await meter.getByLabel('Decimals of 0', { exact: true }).fill('2');
    await meter.getByLabel('Decimals of 0', { exact: true }).press('Enter');
    // Nobody answers at slave 9: every poll of this block fails.
    await addBlock(page, { name: 'Nobody', slave: 9, table: 3, start: '0', quantity: 1, every: 1000 });

    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByLabel('Record Voltage, L1').check();
    await page.getByLabel('Record Nobody 0').check();
    const columns = page.getByRole('table', { name: 'Columns' });
    expect(await columns.locator('tbody tr').count()).toBe(2);
    await hasText(columns.locator('tbody tr').nth(0), 'Voltage, L1');
    await hasText(columns.locator('tbody tr').nth(1), 'Nobody 0');
    const name = `e2e-record-${process.pid}-${Date.now()}.csv`;
    await page.getByLabel('File name').fill(name);
    await page.getByRole('button', { name: '● Start recording' }).click();

    const status = page.getByRole('region', { name: 'Recording' });
    await hasText(status.locator('.badge'), 'Recording');
    const path = (await status.getByTestId('record-path').innerText()).trim();
    written.push(path);
    expect(path.endsWith(`/recordings/${name}`)).toBe(true);
    await hasText(page.locator('.statusline'), /Recording · \d+ rows/);
    const rows = () => status.getByTestId('record-rows').innerText().then(Number);
    await waitFor('four rows', async () => (await rows()) >= 4, 30_000);
    await page.getByRole('button', { name: '■ Stop recording' }).click();
    await hasText(status.locator('.badge'), 'Stopped');
    const record = (await engine.api('GET', '/state')).json.record;
    expect(record.active).toBe(false);
    expect(record.path).toBe(path);

    const text = readFileSync(path, 'utf8');
    expect(text.startsWith('\ufeffTime,"Voltage, L1",Nobody 0\r\n')).toBe(true);
    const lines = text.slice(1).split('\r\n');
    expect(lines[lines.length - 1]).toBe('');
    const data = lines.slice(1, -1);
    expect(data.length).toBe(record.rows);
    for (const line of data) {
      const [time, volts, nobody, ...rest] = line.split(',');
      expect(time).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
      expect(volts).toMatch(/^2[23]\d\.\d\d$/);
      expect(nobody).toBe('');
      expect(rest).toEqual([]);
    }
    // Without a desktop no file manager was asked, and the page says where the file is instead.
    await status.getByRole('button', { name: 'Show the file' }).click();
    await hasText(page.locator('.view-note'), `The recording is in ${dirname(path)}.`);
    expect(await page.locator('.view-note').innerText()).not.toContain('file manager');
    expect(errors).toEqual([]);
    await engine.api('POST', '/timing', { timeoutMs: 1000 });
    await context.close();
  });

  test('interval mode, a refused start and a file that is gone say so with the engine words', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    // No columns: the engine's own refusal.
    await page.getByRole('button', { name: '● Start recording' }).click();
    await hasText(page.locator('.problem-error'), 'There is nothing to record - add a block to read first.');

    await page.getByRole('button', { name: 'Poll', exact: true }).click();
    await page.getByRole('button', { name: 'Energy meter' }).click();
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByLabel('Record Voltage L1 (V)').check();
    await page.getByLabel('Row interval in ms').fill('abc');
    await page.getByLabel('Row interval in ms').press('Enter');
    await hasText(page.locator('.form-error'), 'The interval is a whole number of milliseconds, at least 10.');
    await page.getByLabel('Row interval in ms').fill('500');
    await page.getByLabel('Row interval in ms').press('Enter');
    expect(await page.getByLabel('A row every').isChecked()).toBe(true);
    const name = `e2e-interval-${process.pid}-${Date.now()}.csv`;
    await page.getByLabel('File name').fill(name);
    await page.getByRole('button', { name: '● Start recording' }).click();
    const status = page.getByRole('region', { name: 'Recording' });
    await hasText(status, 'a row every 0.5 s');
    const path = (await status.getByTestId('record-path').innerText()).trim();
    written.push(path);
    await waitFor('two rows', async () => Number(await status.getByTestId('record-rows').innerText()) >= 2, 20_000);
    await page.getByRole('button', { name: '■ Stop recording' }).click();
    await hasText(status.locator('.badge'), 'Stopped');
    expect(readFileSync(path, 'utf8').split('\r\n')[0]).toBe('\ufeffTime,Voltage L1 (V)');

    rmSync(path);
    expect(existsSync(path)).toBe(false);
    await status.getByRole('button', { name: 'Show the file' }).click();
    await hasText(page.locator('.problem-error'), 'There is no recording to show.');
    await context.close();
  });

  test('a name used again shows the numbered file the engine took, and the first file keeps its rows', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: 'Energy meter' }).click();
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByLabel('Record Voltage L1 (V)').check();
    const status = page.getByRole('region', { name: 'Recording' });
    const rows = () => status.getByTestId('record-rows').innerText().then(Number);
    const recordOnce = async () => {
      await page.getByRole('button', { name: '● Start recording' }).click();
      await hasText(status.locator('.badge'), 'Recording');
      const path = (await status.getByTestId('record-path').innerText()).trim();
      written.push(path);
      await waitFor('two rows', async () => (await rows()) >= 2, 20_000);
      await page.getByRole('button', { name: '■ Stop recording' }).click();
      await hasText(status.locator('.badge'), 'Stopped');
      return { path, rows: await rows() };
    };
    const lines = (path: string) => readFileSync(path, 'utf8').split('\r\n').length - 2;

    const stem = `e2e-again-${process.pid}-${Date.now()}`;
    await page.getByLabel('File name').fill(`${stem}.csv`);
    const first = await recordOnce();
    const second = await recordOnce();
    expect(first.path.endsWith(`/recordings/${stem}.csv`)).toBe(true);
    expect(second.path).toBe(`${dirname(first.path)}/${stem} (2).csv`);
    expect(lines(first.path)).toBe(first.rows);
    expect(lines(second.path)).toBe(second.rows);

    // Without a name the file is named as the box's placeholder shows, to the second.
    await page.getByLabel('File name').fill('');
    const unnamed = await recordOnce();
    const placeholder = await page.getByLabel('File name').getAttribute('placeholder');
    expect(placeholder).toBe('modbus-log-YYYYMMDD-HHMMSS.csv');
    const taken = unnamed.path.slice(dirname(unnamed.path).length + 1);
    expect(taken).toMatch(/^modbus-log-\d{8}-\d{6}( \(\d+\))?\.csv$/);
    expect(taken.replace(/ \(\d+\)/, '').length).toBe(placeholder!.length);
    expect(errors).toEqual([]);
    await context.close();
  });

  test('on a desktop, showing the file asks the file manager for its folder and says so', async () => {
    const tools = mkdtempSync(join(tmpdir(), 'tolvane-opener-'));
    const opened = join(tools, 'opened');
    // A stand-in file manager that notes what it was asked to open.
    writeFileSync(join(tools, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`);
    chmodSync(join(tools, 'xdg-open'), 0o755);
    const desktop = await Engine.start(undefined, { DISPLAY: ':99', WAYLAND_DISPLAY: '', PATH: `${tools}:${process.env.PATH}` });
    try {
      const { page, context, errors } = await openPage(browser, desktop);
      await connectDemo(page);
      await page.getByRole('button', { name: 'Energy meter' }).click();
      await page.getByRole('button', { name: 'Record', exact: true }).click();
      await page.getByLabel('Record Voltage L1 (V)').check();
      await page.getByLabel('File name').fill(`e2e-reveal-${process.pid}-${Date.now()}.csv`);
      await page.getByRole('button', { name: '● Start recording' }).click();
      const status = page.getByRole('region', { name: 'Recording' });
      await hasText(status.locator('.badge'), 'Recording');
      const path = (await status.getByTestId('record-path').innerText()).trim();
      written.push(path);
      await status.getByRole('button', { name: 'Show the file' }).click();
      await hasText(page.locator('.view-note'), 'Asked the file manager to show the file.');
      await waitFor('the file manager asked', () => existsSync(opened) && readFileSync(opened, 'utf8') === `${dirname(path)}\n`);
      await page.getByRole('button', { name: '■ Stop recording' }).click();
      await hasText(status.locator('.badge'), 'Stopped');
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      await desktop.stop();
      rmSync(tools, { recursive: true, force: true });
    }
  });
});
