// The connection bar against the real engine: the demo line, a refused setting, a serial line
// whose adapter is pulled out and plugged back, and the engine itself going away and back.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { connectDemo, Engine, hasText, isGone, launch, openPage, PtyPair, screenshot, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => {
  engine = await Engine.start();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await engine?.stop();
});

describe('connection bar', () => {
  test('connects to the demo line and shows the line label; disconnects', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await hasText(page.locator('.pill'), /Closed/);
    await connectDemo(page);
    const { json } = await engine.api('GET', '/state');
    expect(json.connection.status).toBe('connected');
    await hasText(page.locator('.pill'), json.connection.label);
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await page.locator('.pill[data-status="closed"]').waitFor();
    expect((await engine.api('GET', '/state')).json.connection.status).toBe('closed');
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a refused setting shows the engine message and changes nothing', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByLabel('Baud rate').fill('5000000');
    await page.getByLabel('Baud rate').press('Tab');
    await page.getByRole('button', { name: 'Reconnect' }).click();
    await hasText(page.locator('#connection-problem'), /baud must be between 50 and 4000000\./);
    expect((await engine.api('GET', '/state')).json.connection.status).toBe('connected');
    await page.getByLabel('Baud rate').fill('9600');
    await page.getByLabel('Baud rate').press('Tab');
    await context.close();
  });

  test('timing applies live and a refused value is shown beside its field', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: /ms · \d+ retr/ }).click();
    const timeout = page.getByRole('group', { name: 'Timing' }).locator('input').first();
    await timeout.fill('250');
    await timeout.press('Enter');
    await waitFor('the time-out to change', async () => (await engine.api('GET', '/state')).json.connection.settings.timeoutMs === 250);
    await timeout.fill('5');
    await timeout.press('Enter');
    await hasText(page.locator('#timing-problem'), /timeoutMs must be between 10 and 60000\./);
    expect((await engine.api('GET', '/state')).json.connection.settings.timeoutMs).toBe(250);
    await context.close();
  });

  test('a serial line whose adapter is pulled out shows lost and reconnecting with the hint, then connected again', async () => {
    const pty = new PtyPair();
    await pty.start();
    try {
      const { page, context } = await openPage(browser, engine);
      await page.getByLabel('Kind of line').selectOption('serial');
      await page.getByLabel('Serial port').fill(pty.a);
      await page.getByRole('button', { name: /^(Connect|Reconnect)$/ }).click();
      await page.locator('.pill[data-status="connected"]').waitFor();
      await hasText(page.locator('.pill'), pty.a);

      await pty.stop(); // the adapter is pulled out
      // Something must use the line for its loss to show: a one-shot read.
      await page.getByRole('button', { name: 'Request' }).click();
      await page.getByRole('button', { name: 'Send' }).click();
      await page.locator('.pill[data-status="lost"]').waitFor({ timeout: 10_000 });
      await hasText(page.locator('.pill'), 'Lost - reconnecting');
      const lost = (await engine.api('GET', '/state')).json.connection;
      expect(lost.status).toBe('lost');
      // The engine's message and hint, unchanged, beside the connection bar.
      await hasText(page.locator('#connection-problem .problem-error'), lost.error);
      await hasText(page.locator('#connection-problem .problem-hint'), lost.hint);
      expect(lost.hint.length).toBeGreaterThan(0);
      await screenshot(page, 'lost-1280x840-light');

      await pty.start(); // plugged back in, under the same name
      await page.locator('.pill[data-status="connected"]').waitFor({ timeout: 15_000 });
      await isGone(page.locator('#connection-problem'));
      await page.getByRole('button', { name: 'Disconnect' }).click();
      await context.close();
    } finally {
      await pty.dispose();
    }
  });

  test('an engine that goes away is reported, and the page carries on when it is back', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await engine.stop();
    await page.locator('.pill[data-status="unreachable"]').waitFor({ timeout: 10_000 });
    await hasText(page.locator('.statusline'), 'The engine does not answer.');
    await engine.start(); // a fresh engine on the same port: closed, empty log
    await page.locator('.pill[data-status="closed"]').waitFor({ timeout: 15_000 });
    await waitFor('the unreachable note to go', async () => !(await page.locator('.statusline').innerText()).includes('The engine does not answer.'));
    await context.close();
  });
});
