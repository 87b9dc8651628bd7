// Values never look fresher than they are: on the demo line, a disconnect, failing polls and a
// killed engine dim a block's values and give their age, in the block and in the trend legend;
// the trend breaks its lines where polls failed and marks them; its scales follow the units.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { addBlock } from './blocks';
import { connectDemo, Engine, hasText, isGone, openPage, screenshot, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }, (engine) => engine.api('POST', '/timing', { noise: 0, timeoutMs: 1000 })));

/** A meter block of three f32 voltages, polled every 250 ms, its first voltage plotted. */
async function plottedMeter(page: Page, name: string) {
  const block = await addBlock(page, { name, slave: 1, table: 4, start: '0', quantity: 6, every: 250 });
  for (const row of [0, 2, 4]) await block.getByLabel(`Format of ${row}`, { exact: true }).selectOption('f32');
  await block.getByLabel('Label of 0', { exact: true }).fill('Voltage L1 (V)');
  await block.getByLabel('Label of 0', { exact: true }).press('Enter');
  await block.getByLabel('Plot Voltage L1 (V)', { exact: true }).check();
  await hasText(block.locator('tr[data-row="0"] td.c-value'), /^2\d\d\.\d+$/);
  await hasText(block.locator('.freshness'), /^read \d\d:\d\d:\d\d$/);
  return block;
}

const legendItem = (page: Page) => page.getByRole('region', { name: 'Trend' }).locator('.legend li').first();

/** The block and its legend entry say the values are stale, with an age of at least `seconds`. */
async function seenStale(page: Page, block: Locator, reason: string, seconds = 0) {
  const note = block.locator('.freshness.stale');
  const text = await hasText(note, new RegExp(`^◷ (<1 s|(\\d+) s|\\d+ min \\d+ s) old · ${reason} · last good read \\d\\d:\\d\\d:\\d\\d$`));
  if (seconds > 0) {
    await waitFor(`an age of ${seconds} s`, async () => {
      const m = /(\d+) s old/.exec(await note.innerText());
      return m !== null && Number(m[1]) >= seconds;
    }, 20_000);
  }
  expect(await block.locator('table.grid').getAttribute('class')).toContain('stale');
  await hasText(block.locator('th.c-value .age-tag'), / old$/);
  await hasText(legendItem(page).locator('.age-tag'), / old$/);
  expect(await legendItem(page).getAttribute('class')).toBe('stale');
  return text;
}

async function seenFresh(page: Page, block: Locator) {
  await isGone(block.locator('.freshness.stale'), 20_000);
  await hasText(block.locator('.freshness'), /^read \d\d:\d\d:\d\d$/);
  expect(await block.locator('table.grid').getAttribute('class')).not.toContain('stale');
  expect(await legendItem(page).locator('.age-tag').count()).toBe(0);
}

describe('freshness of polled values', () => {
  test('after Disconnect the values are dimmed and their age grows while nothing arrives; a reconnect makes them current', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    const block = await plottedMeter(page, 'Meter');
    const plot = page.getByRole('region', { name: 'Trend' }).locator('.trend-plot');
    await waitFor('a few points', async () => Number(await plot.getAttribute('data-points')) >= 6);
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await page.locator('.pill[data-status="closed"]').waitFor();
    // The age ticks by itself: nothing comes from the line, yet it passes 2 s.
    await seenStale(page, block, 'not connected', 2);
    // The value is still shown, dimmed, not hidden.
    await hasText(block.locator('tr[data-row="0"] td.c-value'), /^2\d\d\.\d+$/);
    expect(Number(await block.locator('tr[data-row="0"] td.c-value > *').evaluate((el) => getComputedStyle(el).opacity))).toBeLessThan(1);
    await screenshot(page, 'freshness-disconnected');

    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await page.locator('.pill[data-status="connected"]').waitFor({ timeout: 15_000 });
    await seenFresh(page, block);
    expect(errors).toEqual([]);
    await context.close();
  });

  test('failing polls make the values stale and break the trend, with the failed polls marked; good polls mend both', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    const block = await plottedMeter(page, 'Noisy meter');
    const plot = page.getByRole('region', { name: 'Trend' }).locator('.trend-plot');
    const attr = async (name: string) => Number((await plot.getAttribute(name)) ?? '0');
    // Long enough stretches on both sides of the outage to see it in the picture.
    await waitFor('a stretch of line', async () => (await attr('data-points')) >= 24, 30_000);
    const breaksBefore = await attr('data-breaks');
    const failed = async () => Number((await block.locator('.block-counts .num').nth(2).innerText()).trim());
    const before = await failed();

    // Every reply garbled: each poll fails its CRC check.
    await engine.api('POST', '/timing', { noise: 1 });
    await waitFor('a few failed polls', async () => (await failed()) >= before + 8);
    await seenStale(page, block, 'last poll failed');
    await hasText(page.locator('.legend-failures'), /^\d+ failed polls?$/);
    await engine.api('POST', '/timing', { noise: 0 });

    await seenFresh(page, block);
    const pointsAfter = await attr('data-points');
    await waitFor('the line going on after the outage', async () => (await attr('data-points')) >= pointsAfter + 16, 30_000);
    expect(await attr('data-breaks')).toBeGreaterThan(breaksBefore);
    const inView = Number(await page.locator('.legend-failures').getAttribute('data-failures'));
    expect(inView).toBeGreaterThanOrEqual(8);
    expect(inView).toBeLessThanOrEqual((await failed()) - before);
    await screenshot(page, 'trend-broken-line');
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a block that never had values shows no age, only its failure', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await engine.api('POST', '/timing', { timeoutMs: 100 });
    const block = await addBlock(page, { name: 'Nobody', slave: 9, table: 3, start: '0', quantity: 1, every: 500 });
    await hasText(block.locator('.problem .problem-kind'), /timeout/i);
    expect(await block.locator('.freshness').count()).toBe(0);
    await engine.api('POST', '/timing', { timeoutMs: 1000 });
    await context.close();
  });

  test('an engine that was killed under the page leaves its last values stale', async () => {
    const own = await Engine.start();
    try {
      // In the dark theme, so that the stale mark is seen in both.
      const { page, context, errors } = await openPage(browser, own, { colorScheme: 'dark' });
      await connectDemo(page);
      const block = await plottedMeter(page, 'Meter of a dying engine');
      const plot = page.getByRole('region', { name: 'Trend' }).locator('.trend-plot');
      await waitFor('a few points', async () => Number(await plot.getAttribute('data-points')) >= 6);
      await own.stop();
      await page.locator('.pill[data-status="unreachable"]').waitFor({ timeout: 15_000 });
      await seenStale(page, block, 'engine not answering', 2);
      await screenshot(page, 'freshness-engine-gone');
      expect(errors).toEqual([]);
      await context.close();
    } finally {
      await own.stop();
    }
  });
});

describe('trend scales', () => {
  test('each unit gets a scale and an axis, every line without a unit its own; the choice is kept in the workspace', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: 'Energy meter' }).click();
    const block = page.getByRole('region', { name: 'Energy meter' });
    for (const label of ['Voltage L1 (V)', 'Voltage L2 (V)', 'Current L1 (A)', 'Power factor', 'Frequency (Hz)']) {
      await block.getByLabel(`Plot ${label}`, { exact: true }).check();
    }
    const trend = page.getByRole('region', { name: 'Trend' });
    const plot = trend.locator('.trend-plot');
    // V, A, the power factor alone and Hz: four value axes besides the time axis.
    await waitFor('four value axes', async () => (await plot.getAttribute('data-axes')) === '4');
    expect(await plot.locator('.u-axis').count()).toBe(5);
    await waitFor('points drawn', async () => Number(await plot.getAttribute('data-points')) >= 3);
    await screenshot(page, 'trend-scales-by-unit');

    await trend.getByRole('button', { name: 'Use one scale' }).click();
    await waitFor('one value axis', async () => (await plot.getAttribute('data-axes')) === '1');
    expect(await plot.locator('.u-axis').count()).toBe(2);
    await trend.getByRole('button', { name: 'Give each unit its own scale' }).waitFor();
    await waitFor('the choice saved', async () => (await engine.api('GET', '/workspace')).json.workspace?.trendScale === 'one');
    await context.close();

    // A page that opens the saved workspace finds the chart as it was left.
    const again = await openPage(browser, engine, { keepWorkspace: true });
    const trendAgain = again.page.getByRole('region', { name: 'Trend' });
    await trendAgain.getByRole('button', { name: 'Give each unit its own scale' }).waitFor();
    expect(await trendAgain.locator('.trend-plot').getAttribute('data-axes')).toBe('1');
    await again.context.close();
  });
});
