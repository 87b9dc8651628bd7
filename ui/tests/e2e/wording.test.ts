// Counts in the page's words: one of a thing is never written as a plural ("1 entry", "1 poll",
// "1 address"), wherever the page counts.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { connectDemo, Engine, freePort, hasText, launch, openPage } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => {
  engine = await Engine.start();
  browser = await launch();
});

afterAll(async () => {
  await engine?.api('POST', '/sim/stop', {}).catch(() => {});
  await browser?.close();
  await engine?.stop();
});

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
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    const settings = page.getByRole('region', { name: 'Simulator settings' });
    await settings.getByLabel('Kind of slave').selectOption('tcp');
    await settings.getByLabel('Simulator TCP port').fill(String(port));
    await settings.getByLabel('Simulator TCP port').press('Tab');
    await settings.getByLabel('Listen on').selectOption('127.0.0.1');
    await settings.getByLabel('Table size').fill('1');
    await settings.getByLabel('Table size').press('Tab');
    await settings.getByRole('button', { name: /Start|Restart/ }).click();
    await hasText(settings.locator('.pill'), 'Running');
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
