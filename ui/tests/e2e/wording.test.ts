// Counts in the page's words: one of a thing is never written as a plural ("1 entry", "1 poll",
// "1 address"), wherever the page counts.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { connectDemo, Engine, freePort, hasText, openPage, startRig, startSimulatorOnTcp, stopRig } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }, (engine) => engine.api('POST', '/sim/stop', {})));

describe('counts', () => {
  test('a block polled once says 1 poll', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: '+ Add block' }).click();
    const form = page.getByRole('form', { name: 'Block settings' });
    await form.getByLabel('Name').fill('Once a minute');
    await form.getByLabel('Quantity').fill('2');
    // Polled at once, then not again for a minute: long enough to read the count.
    await form.getByLabel('Every').fill('60000');
    await form.getByRole('button', { name: 'Add' }).click();
    const counts = page.getByRole('region', { name: 'Once a minute' }).locator('.block-counts');
    await hasText(counts, /^1 poll · \d+ good/);
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a one-address simulator table and a one-entry simulator log say so', async () => {
    const port = await freePort();
    const { page, context, errors } = await openPage(browser, engine);
    const settings = await startSimulatorOnTcp(page, port, { size: '1' });
    await hasText(page.locator('.sim-table-head'), '1 address');
    expect(await page.locator('.sim-table-head').innerText()).not.toContain('1 addresses');

    const log = page.getByRole('region', { name: 'Simulator log' });
    await log.getByRole('button', { name: 'Clear' }).click();
    await hasText(log.locator('.sim-log-head'), '0 entries');
    // Stopping is the one thing logged now.
    await settings.getByRole('button', { name: '■ Stop' }).click();
    await hasText(settings.locator('.pill'), 'Stopped');
    await hasText(log.locator('.sim-log-head'), /^Simulator log 1 entry\b/);
    expect(errors).toEqual([]);
    await context.close();
  });
});
