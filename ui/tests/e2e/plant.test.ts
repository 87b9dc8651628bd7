// The simulated plant built from the Simulator view and read from outside: a second server with
// two devices, a ramp on one point, read back by mbpoll (an independent master); a faulty table
// file refused with its line; the whole plant exported and imported through the page's buttons.

import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { type Engine, freePort, hasText, openPage, screenshot, startRig, stopRig, waitFor } from './support';

const MBPOLL = '/usr/bin/mbpoll';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }, (engine) => engine.api('POST', '/sim/plant/stop', {})));

/**
 * One read of holding registers by mbpoll (0-based addresses): the values, or why it failed.
 * `waitS`: how long it waits for a reply; generous, unless no reply is expected.
 */
function mbpoll(port: number, unit: number, address: number, count = 1, waitS = 5): Promise<number[]> {
  return new Promise((resolve, reject) => {
    execFile(MBPOLL, ['-m', 'tcp', '-p', String(port), '-a', String(unit), '-t', '4', '-0', '-r', String(address), '-c', String(count), '-1', '-o', String(waitS), '127.0.0.1'],
      { timeout: 15_000 }, (error, stdout, stderr) => {
        const values = [...stdout.matchAll(/^\[(\d+)\]:\s+(-?\d+)/gm)].map((m) => Number(m[2]));
        if (values.length === count) resolve(values);
        else reject(new Error(`mbpoll read nothing from unit ${unit} at ${address}: ${error?.message ?? ''}\n${stdout}${stderr}`));
      });
  });
}

/** Writes one holding register with mbpoll, as a master does. */
function mbpollWrite(port: number, unit: number, address: number, value: number): Promise<void> {
  return new Promise((resolve, reject) => {
    execFile(MBPOLL, ['-m', 'tcp', '-p', String(port), '-a', String(unit), '-t', '4', '-0', '-r', String(address), '-1', '-o', '5', '127.0.0.1', String(value)],
      { timeout: 15_000 }, (error, stdout, stderr) => (/Written 1 references/.test(stdout) ? resolve() : reject(new Error(`${error?.message ?? ''}\n${stdout}${stderr}`))));
  });
}

/** Picks a file in the browser's own picker, asked for by `ask` (a click on a button or menu item). */
async function pick(page: Page, ask: () => Promise<unknown>, file: { name: string; content: string } | string) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: 15_000 }), ask()]);
  await chooser.setFiles(typeof file === 'string' ? file : { name: file.name, mimeType: 'text/plain', buffer: Buffer.from(file.content) });
}

/**
 * The plant as its document says, without the values of generated registers (which move as
 * they are read): servers, their lines, devices, generators, faults and the other values.
 */
function shape(doc: { servers: { devices: { generators: { table: string; address: number }[]; tables: Record<string, [number, number[]][]> }[] }[] }) {
  return doc.servers.map((server) => ({
    ...server,
    devices: server.devices.map((device) => ({
      ...device,
      tables: Object.fromEntries(Object.entries(device.tables).map(([table, runs]) => {
        const driven = new Set(device.generators.filter((g) => g.table === table).map((g) => g.address));
        const values: [number, number][] = [];
        for (const [first, run] of runs) run.forEach((v, i) => !driven.has(first + i) && v !== 0 && values.push([first + i, v]));
        return [table, values];
      })),
    })),
  }));
}

const row = (page: Page, address: number) => page.locator(`.vtable tr[data-address="${address}"]`);

/** Types a value into a register of the table shown, as the user does. */
async function typeValue(page: Page, address: number, value: string) {
  await row(page, address).locator('td.c-value button.value-btn').click();
  const editor = page.getByLabel(`New value for ${address}`);
  await editor.fill(value);
  await editor.press('Enter');
  await hasText(row(page, address).locator('td.c-value'), value);
}

/** Chooses an item of the view's Plant menu. */
async function plantMenu(page: Page, item: string) {
  const menu = page.locator('.plant-menu');
  await menu.locator('summary').click();
  await menu.getByRole('menuitem', { name: item }).click();
}

async function openSimulator(page: Page) {
  await page.getByRole('button', { name: 'Simulator', exact: true }).click();
  await page.locator('.sim-view').waitFor();
}

describe('the simulated plant', () => {
  test('a server of two devices built on the page: each unit answers mbpoll with its own values, and a ramp moves', async () => {
    const port = await freePort();
    const { page, context, errors } = await openPage(browser, engine);
    await openSimulator(page);

    // A new server, offered on this computer only.
    await plantMenu(page, 'Add a server…');
    await page.getByLabel('New server id').fill('bench');
    await page.getByRole('button', { name: 'Add server' }).click();
    const column = page.getByRole('navigation', { name: 'Plant' });
    const bench = column.locator('[data-server="bench"]');
    await hasText(bench.locator('.plant-where'), 'Modbus TCP on this computer only, port');
    const settings = page.getByRole('region', { name: 'Simulator settings' });
    expect(await settings.getByLabel('Listen on').inputValue()).toBe('127.0.0.1');
    expect(await settings.getByLabel('Listen on').locator('option').first().innerText()).toBe('this computer only');
    await settings.getByLabel('Simulator TCP port').fill(String(port));
    await settings.getByLabel('Simulator TCP port').press('Tab');
    await hasText(settings.getByTestId('sim-where'), `Modbus TCP on this computer only, port ${port}`);

    // Unit 1 came with the server; unit 2 is added beside it.
    await bench.getByRole('button', { name: 'Add a device to bench' }).click();
    expect(await page.getByLabel('New device slave ID').inputValue()).toBe('2');
    await page.getByLabel('New device name').fill('Pump 2');
    await page.getByRole('button', { name: 'Add device' }).click();
    const device = page.getByRole('region', { name: 'Device', exact: true });
    await hasText(device.locator('h3'), 'Unit 2');
    await hasText(bench.locator('li[data-unit="2"]'), 'Pump 2');
    // With two devices the slave ID and size are each device's: the server's card has none.
    expect(await settings.getByLabel('Simulator slave ID').count()).toBe(0);

    // Each unit gets a value of its own at holding 3.
    await typeValue(page, 3, '222');
    await bench.locator('li[data-unit="1"] .plant-device').click();
    await hasText(device.locator('h3'), 'Unit 1');
    await typeValue(page, 3, '111');

    // A ramp on holding 10 of unit 2: the engine's sentence beside a wrong period, a chart of the next minute.
    await bench.locator('li[data-unit="2"] .plant-device').click();
    await hasText(device.locator('h3'), 'Unit 2');
    await row(page, 10).locator('td.c-addr').click();
    await page.getByRole('button', { name: '∿ Generator…' }).click();
    const gen = page.getByRole('region', { name: 'Generator' });
    await gen.getByLabel('Generator kind').selectOption('ramp');
    await gen.getByLabel('From', { exact: true }).fill('0');
    await gen.getByLabel('To', { exact: true }).fill('60000');
    await gen.getByLabel('Period', { exact: true }).fill('-5');
    await hasText(gen.locator('.field-error'), "'periodMs' must be a number above 0, not -5.");
    await gen.getByLabel('Period', { exact: true }).fill('60000');
    await waitFor('the error to go', async () => (await gen.locator('.field-error').count()) === 0);
    await gen.locator('.preview-chart canvas').waitFor();
    await screenshot(page, 'plant-generator-editor');
    await gen.getByRole('button', { name: 'Add generator' }).click();
    await waitFor('the editor to close', async () => (await gen.count()) === 0);
    await waitFor('row 10 marked as generated', async () => (await row(page, 10).getAttribute('class'))?.includes('generated'));
    // Its mark opens it again as it is, the kind in focus; Escape closes it.
    await row(page, 10).locator('.gen-mark').click();
    expect(await gen.getByLabel('To', { exact: true }).inputValue()).toBe('60000');
    await waitFor('the kind in focus', () => gen.getByLabel('Generator kind').evaluate((el) => el === document.activeElement));
    await gen.getByRole('button', { name: 'Apply' }).waitFor();
    await page.keyboard.press('Escape');
    await waitFor('the editor to close', async () => (await gen.count()) === 0);

    // Started from the server's card: both units answer, each with its own values.
    await settings.getByRole('button', { name: '▶ Start' }).click();
    await hasText(settings.locator('.pill'), 'Running');
    await hasText(bench.locator('.plant-status'), 'running');
    if (!existsSync(MBPOLL)) {
      console.warn(`Skipping the mbpoll reads: ${MBPOLL} is not installed (apt-get install mbpoll).`);
    } else {
      expect(await mbpoll(port, 1, 3)).toEqual([111]);
      expect(await mbpoll(port, 2, 3)).toEqual([222]);
      const [before] = await mbpoll(port, 2, 10);
      const after = await waitFor('the ramp to move', async () => {
        const [now] = await mbpoll(port, 2, 10);
        return now !== before ? now : null;
      });
      expect(after).not.toBe(before);
      // Unit 1's holding 10 has no generator and stays 0.
      expect(await mbpoll(port, 1, 10)).toEqual([0]);

      // A master's write pauses the ramp; the page shows it paused and restarts it.
      await mbpollWrite(port, 2, 10, 7);
      await hasText(device.locator('[data-generator="holding:10"]'), 'paused');
      await row(page, 10).locator('.gen-mark.paused').waitFor();
      await screenshot(page, 'plant-paused');
      await device.getByRole('button', { name: '⟳ Restart generators' }).click();
      await waitFor('the ramp to run again', async () => (await device.locator('[data-generator="holding:10"] .badge').count()) === 0);
      await waitFor('the ramp to move on from what the master wrote', async () => (await mbpoll(port, 2, 10))[0] !== 7);

      // Unit 2 drops every reply on its own: unit 1 beside it still answers.
      const faults = page.getByRole('region', { name: 'Device faults' });
      await faults.getByLabel('Drop replies', { exact: true }).fill('100');
      await faults.getByLabel('Drop replies', { exact: true }).press('Enter');
      await waitFor('unit 2 dropping', async () => {
        const doc = (await engine.api('GET', '/sim/plant')).json;
        return doc.servers[1].devices[1].faults.dropPercent === 100;
      });
      await expect(mbpoll(port, 2, 3, 1, 1)).rejects.toThrow(/read nothing from unit 2/);
      expect(await mbpoll(port, 1, 3)).toEqual([111]);
      expect(await engine.api('GET', '/sim/plant/state?server=bench').then((r) => r.json.server.faults.dropPercent)).toBe(0);
      await faults.getByLabel('Drop replies', { exact: true }).fill('0');
      await faults.getByLabel('Drop replies', { exact: true }).press('Enter');

      // Switched off, unit 1 is silent as a dead device.
      await bench.getByLabel('Unit 1 of bench on').uncheck();
      await waitFor('unit 1 off', async () => (await engine.api('GET', '/sim/plant/state?server=bench')).json.servers[1].devices[0].on === false);
      await expect(mbpoll(port, 1, 3, 1, 1)).rejects.toThrow(/read nothing from unit 1/);
      await bench.getByLabel('Unit 1 of bench on').check();
      await waitFor('unit 1 on', async () => (await engine.api('GET', '/sim/plant/state?server=bench')).json.servers[1].devices[0].on === true);
      expect(await mbpoll(port, 1, 3)).toEqual([111]);
    }
    await screenshot(page, 'plant-two-devices');
    // Without the traffic log beside it the plant is a column of its own.
    await page.getByRole('button', { name: 'Close the traffic log' }).click();
    await screenshot(page, 'plant-wide');
    await page.setViewportSize({ width: 980, height: 640 });
    await screenshot(page, 'plant-980');
    await page.setViewportSize({ width: 1280, height: 840 });

    await settings.getByRole('button', { name: '■ Stop' }).click();
    await hasText(settings.locator('.pill'), 'Stopped');
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a faulty table file is refused with its line and changes nothing; a good one fills the table', async () => {
    const { page, context, errors } = await openPage(browser, engine, { colorScheme: 'dark' });
    await openSimulator(page);
    await engine.api('POST', '/sim/write', { table: 'holding', address: 1, values: [42] });
    await hasText(row(page, 1).locator('td.c-value'), '42');
    const table = page.locator('.sim-table');
    const importCsv = async (name: string, content: string) => {
      await table.locator('summary', { hasText: 'CSV' }).click();
      await pick(page, () => table.getByRole('menuitem', { name: 'Import into this table…' }).click(), { name, content });
    };
    await importCsv('bad.csv', 'address,value\n1,5\n2,12x\n3,7\n');
    const refused = page.getByRole('alert', { name: 'Import refused' });
    await hasText(refused.locator('li[data-line="3"]'), 'Line 3');
    await hasText(refused, 'bad.csv');
    await screenshot(page, 'plant-csv-refused-dark');
    expect((await engine.api('GET', '/sim/data?table=holding&start=1&count=3')).json.values).toEqual([42, 0, 0]);

    await importCsv('good.csv', 'address,value\n1,5\n2,6\n');
    await hasText(table.getByRole('status'), 'good.csv');
    await hasText(row(page, 2).locator('td.c-value'), '6');
    expect((await engine.api('GET', '/sim/data?table=holding&start=1&count=3')).json.values).toEqual([5, 6, 0]);
    expect(errors).toEqual([]);
    await context.close();
  });

  test('the plant exported and imported through the page’s buttons comes back whole', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await openSimulator(page);
    const column = page.getByRole('navigation', { name: 'Plant' });
    await column.waitFor();
    const before = (await engine.api('GET', '/sim/plant')).json;
    expect(before.servers.map((s: { id: string }) => s.id)).toContain('bench');

    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 15_000 }),
      plantMenu(page, 'Export plant…'),
    ]);
    expect(download.suggestedFilename()).toBe('plant.json');
    const path = (await download.path())!;
    const exported = JSON.parse(readFileSync(path, 'utf8'));
    expect(shape(exported)).toEqual(shape(before));

    // The plant changes: unit 2 of bench goes.
    await column.locator('[data-server="bench"] li[data-unit="2"] .plant-device').click();
    const device = page.getByRole('region', { name: 'Device', exact: true });
    await device.getByRole('button', { name: 'Remove device…' }).click();
    await device.getByRole('button', { name: 'Remove', exact: true }).click();
    await waitFor('unit 2 to go', async () => (await column.locator('[data-server="bench"] li[data-unit="2"]').count()) === 0);

    // A file that is no plant is refused in words, and nothing changes.
    await pick(page, () => plantMenu(page, 'Import plant…'), { name: 'notes.txt', content: 'hello' });
    await hasText(page.locator('.plant-note'), 'notes.txt is not a plant file');

    await pick(page, () => plantMenu(page, 'Import plant…'), path);
    await hasText(page.locator('.plant-note'), '2 servers, 3 devices');
    await hasText(column.locator('[data-server="bench"] li[data-unit="2"]'), 'Pump 2');
    const after = (await engine.api('GET', '/sim/plant')).json;
    expect(shape(after)).toEqual(shape(before));
    expect((await engine.api('GET', '/sim/plant/data?server=bench&unit=2&table=holding&start=3&count=1')).json.values).toEqual([222]);
    // An import leaves every server stopped.
    expect((await engine.api('GET', '/sim/plant/state')).json.servers.map((s: { status: string }) => s.status)).toEqual(['stopped', 'stopped']);

    // The device shown is removed from elsewhere (another page, a script): its server's first device is shown instead.
    await column.locator('[data-server="bench"] li[data-unit="2"] .plant-device').click();
    await hasText(device.locator('h3'), 'Unit 2');
    await hasText(row(page, 3).locator('td.c-value'), '222');
    expect((await engine.api('DELETE', '/sim/plant/device?server=bench&unit=2')).status).toBe(200);
    await hasText(device.locator('h3'), 'Unit 1');
    await hasText(row(page, 3).locator('td.c-value'), '111');
    expect(errors).toEqual([]);
    await context.close();
  });
});
