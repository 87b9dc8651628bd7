// Every view at the two sizes the page must serve (a small laptop window and a common
// desktop one), in both themes, kept under test-results/screens for a person to look at. Each
// is checked for being whole: nothing runs off to the side and the bar stays compact.

import { rmSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { connectDemo, Engine, freePort, hasText, modbusClient, openPage, screenshot, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;
const recordings: string[] = [];

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(async () => {
  await stopRig({ engine, browser });
  for (const path of recordings) rmSync(path, { force: true });
});

const SIZES = [
  { width: 1280, height: 840 },
  { width: 980, height: 640 },
];

async function whole(page: Page) {
  const { scrollWidth, innerWidth, barHeight } = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
    barHeight: document.querySelector('.bar')!.getBoundingClientRect().height,
  }));
  expect(scrollWidth).toBeLessThanOrEqual(innerWidth);
  expect(barHeight).toBeLessThanOrEqual(80);
}

describe('screens', () => {
  for (const size of SIZES) {
    for (const scheme of ['light', 'dark'] as const) {
      test(`${size.width} × ${size.height}, ${scheme}`, async () => {
        const tag = `${size.width}x${size.height}-${scheme}`;
        const { page, context, errors } = await openPage(browser, engine, { ...size, colorScheme: scheme });
        await connectDemo(page);
        // Poll: the energy meter and the controller from the empty state's examples, two rows plotted.
        await page.getByRole('button', { name: 'Energy meter' }).click();
        await page.getByRole('button', { name: '+ Add block' }).click();
        await page.getByRole('button', { name: 'Cancel' }).click();
        const meter = page.getByRole('region', { name: 'Energy meter' });
        await meter.getByLabel('Plot Voltage L1 (V)').check();
        await meter.getByLabel('Plot Current L1 (A)').check();
        await waitFor('values', async () => /\d/.test(await meter.locator('tr[data-row="0"] td.c-value').innerText()));
        await waitFor('a trend', async () => Number((await page.locator('.trend-plot').getAttribute('data-points')) ?? 0) >= 3, 20_000);
        await screenshot(page, `poll-${tag}`);
        await whole(page);

        await page.getByRole('button', { name: 'Request', exact: true }).click();
        const form = page.getByRole('form', { name: 'Request' });
        await form.getByLabel('Slave').fill('9');
        await engine.api('POST', '/timing', { timeoutMs: 150 });
        await form.getByRole('button', { name: 'Send' }).click();
        await hasText(page.getByRole('region', { name: 'Result' }).locator('.badge'), 'Time-out');
        await engine.api('POST', '/timing', { timeoutMs: 1000 });
        await screenshot(page, `request-${tag}`);
        await whole(page);

        // Search: the devices on part of the demo line, with their identities.
        await engine.api('POST', '/scan/clear', {});
        await page.getByRole('button', { name: 'Search', exact: true }).click();
        await page.getByRole('tab', { name: 'Devices' }).click();
        await page.locator('.search-form').getByLabel('Last ID', { exact: true }).fill('8');
        // Enter takes the value and starts the search.
        await page.locator('.search-form').getByLabel('Last ID', { exact: true }).press('Enter');
        await hasText(page.getByRole('region', { name: 'Search results' }).locator('.badge').first(), 'Finished', 30_000);
        await screenshot(page, `search-${tag}`);
        await whole(page);

        // Record: two of the meter's rows as columns, recording.
        await page.getByRole('button', { name: 'Record', exact: true }).click();
        await page.getByLabel('Record Voltage L1 (V)').check();
        await page.getByLabel('Record Current L1 (A)').check();
        await page.getByLabel('File name').fill(`screens-${tag}.csv`);
        await page.getByRole('button', { name: '● Start recording' }).click();
        await waitFor('rows recorded', async () => Number(await page.getByTestId('record-rows').innerText()) >= 2, 20_000);
        await screenshot(page, `record-${tag}`);
        await whole(page);
        await page.getByRole('button', { name: '■ Stop recording' }).click();
        recordings.push((await engine.api('GET', '/state')).json.record.path);

        // Simulator: running on a loopback port, some values, a master's write just made.
        const port = await freePort();
        await page.getByRole('button', { name: 'Simulator', exact: true }).click();
        const sim = page.getByRole('region', { name: 'Simulator settings' });
        await sim.getByLabel('Kind of slave').selectOption('tcp');
        await sim.getByLabel('Simulator TCP port').fill(String(port));
        await sim.getByLabel('Simulator TCP port').press('Tab');
        await sim.getByLabel('Listen on').selectOption('127.0.0.1');
        await sim.getByRole('button', { name: /Start|Restart/ }).click();
        await hasText(sim.locator('.pill'), 'Running');
        await engine.api('POST', '/sim/write', { table: 'holding', address: 0, values: [2301, 2298, 2310, 0x4049, 0x0fdb, 0, 1, 65535] });
        await page.getByRole('region', { name: 'Faults' }).getByLabel('Reply delay', { exact: true }).fill('20');
        await page.getByRole('region', { name: 'Faults' }).getByLabel('Reply delay', { exact: true }).press('Enter');
        expect(await modbusClient(port, 1, 'write-registers', 10, 7, 8, 9)).toEqual({ ok: true });
        await waitFor('the write marked', async () => (await page.locator('.vtable tr.written').count()) === 3);
        await screenshot(page, `simulator-${tag}`);
        await whole(page);
        await sim.getByRole('button', { name: '■ Stop' }).click();
        await engine.api('POST', '/sim/faults', { delayMs: 0 });

        await page.getByRole('button', { name: 'Tools', exact: true }).click();
        await page.getByRole('region', { name: 'CRC-16/MODBUS' }).getByRole('button', { name: 'Compute' }).click();
        await page.getByRole('region', { name: 'Frame decoder' }).getByRole('button', { name: 'Decode' }).click();
        await hasText(page.getByTestId('crc-frame'), 'C5 CD');
        await screenshot(page, `tools-${tag}`);
        await whole(page);

        await page.getByRole('button', { name: 'Poll', exact: true }).click();
        const drawer = page.getByRole('complementary', { name: 'Traffic log' });
        // Narrow windows keep the log closed until asked for, since it lies over the view there.
        if (size.width < 1180) {
          expect(await drawer.count()).toBe(0);
          await page.getByRole('button', { name: 'Traffic log' }).click();
        }
        await drawer.locator('.log-row').last().click();
        await page.getByRole('region', { name: 'Selected entry' }).waitFor();
        await screenshot(page, `log-${tag}`);

        // The bar with the most fields: a serial line being set up while the demo line is open.
        await page.getByLabel('Kind of line').selectOption('serial');
        await page.getByLabel('Serial port').fill('/dev/ttyUSB0');
        await screenshot(page, `serial-bar-${tag}`);
        await whole(page);
        await page.getByLabel('Kind of line').selectOption('demo');
        expect(errors).toEqual([]);
        await context.close();
      });
    }
  }
});
