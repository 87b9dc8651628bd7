// The connection bar against the real engine: the demo line, settings not applied yet, a refused
// setting in the page's words, a serial line whose adapter is pulled out and plugged back, and
// the engine itself going away and back.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { connectDemo, Engine, hasText, isGone, openPage, PtyPair, screenshot, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }));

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

  test('a refused setting shows the engine message in the page words and changes nothing', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByLabel('Baud rate').fill('5000000');
    await page.getByLabel('Baud rate').press('Tab');
    await page.getByRole('button', { name: 'Reconnect with these settings' }).click();
    // The engine names the setting by its key; the page names it as its field does.
    const direct = await engine.api('POST', '/connect', { mode: 'demo', baud: 5000000 });
    expect(direct).toMatchObject({ status: 400, json: { error: 'baud must be between 50 and 4000000.' } });
    expect(await page.locator('#connection-problem .problem-error').innerText()).toBe('The baud rate must be between 50 and 4000000.');
    expect((await engine.api('GET', '/state')).json.connection.status).toBe('connected');
    await page.getByLabel('Baud rate').fill('9600');
    await page.getByLabel('Baud rate').press('Tab');
    await context.close();
  });

  test('settings the open line does not use yet are marked, and one click reconnects with them; timing does not count', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    const bar = page.locator('.bar');
    const note = bar.locator('.unapplied');
    const reconnect = bar.getByRole('button', { name: 'Reconnect with these settings' });
    expect(await note.count()).toBe(0);
    expect(await reconnect.count()).toBe(0);
    const before = (await engine.api('GET', '/state')).json.connection.settings;

    // Timing applies to the open line at once: nothing is left to apply.
    await bar.getByRole('button', { name: /ms · \d+ retr/ }).click();
    const timeout = page.getByRole('group', { name: 'Timing' }).locator('input').first();
    await timeout.fill(String(before.timeoutMs + 111));
    await timeout.press('Enter');
    await waitFor('the time-out applied', async () => (await engine.api('GET', '/state')).json.connection.settings.timeoutMs === before.timeoutMs + 111);
    await timeout.press('Escape');
    expect(await note.count()).toBe(0);
    expect(await reconnect.count()).toBe(0);

    // Another baud rate waits for a reconnect, and the bar says so.
    const baud = before.baud === 19200 ? 38400 : 19200;
    await bar.getByLabel('Baud rate').fill(String(baud));
    await bar.getByLabel('Baud rate').press('Tab');
    await hasText(note, 'Not applied yet');
    expect(await note.getAttribute('title')).toContain(String(before.baud));
    await reconnect.waitFor();
    expect((await engine.api('GET', '/state')).json.connection.settings.baud).toBe(before.baud);
    await screenshot(page, 'unapplied-1280x840-light');

    // Back to what the line uses: nothing to apply any more.
    await bar.getByLabel('Baud rate').fill(String(before.baud));
    await bar.getByLabel('Baud rate').press('Tab');
    await isGone(note);
    await isGone(reconnect);

    await bar.getByLabel('Baud rate').fill(String(baud));
    await bar.getByLabel('Baud rate').press('Tab');
    await reconnect.click();
    await waitFor('the line reopened at the new rate', async () => {
      const c = (await engine.api('GET', '/state')).json.connection;
      return c.status === 'connected' && c.settings.baud === baud;
    });
    await isGone(note);
    await isGone(reconnect);
    await hasText(page.locator('.pill'), String(baud));
    await engine.api('POST', '/timing', { timeoutMs: before.timeoutMs });
    await context.close();
  });

  test('a serial line without a port: the port field and the refusal speak of serial ports on Linux', async () => {
    const { page, context } = await openPage(browser, engine);
    await page.getByLabel('Kind of line').selectOption('serial');
    const port = page.getByLabel('Serial port');
    await port.fill('');
    // The empty field's hint never looks like a port that was chosen.
    const placeholder = (await port.getAttribute('placeholder')) ?? '';
    expect(['Choose a port…', 'No ports found']).toContain(placeholder);
    const listed = (await engine.api('GET', '/ports')).json.ports as { device: string }[];
    for (const p of listed) expect(placeholder).not.toContain(p.device);

    await page.getByRole('button', { name: /^(Connect|Reconnect with these settings)$/ }).click();
    expect(await page.evaluate(() => navigator.platform)).toMatch(/Linux/);
    await hasText(page.locator('#connection-problem .problem-error'), 'Pick a serial port first.');
    expect(await page.locator('#connection-problem').innerText()).not.toContain('COM');
    // The engine's own text is unchanged in the API.
    expect((await engine.api('GET', '/state')).json.connection.error).toBe('Pick a COM port first.');
    await hasText(page.locator('.drawer'), 'Could not connect: Pick a serial port first.');
    await screenshot(page, 'no-port-1280x840-light');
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
    await hasText(page.locator('#timing-problem'), 'The time-out must be between 10 and 60000 ms.');
    expect(await page.locator('#timing-problem').innerText()).not.toContain('timeoutMs');
    expect((await engine.api('POST', '/timing', { timeoutMs: 5 })).json.error).toBe('timeoutMs must be between 10 and 60000.');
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
      await page.getByRole('button', { name: /^(Connect|Reconnect with these settings)$/ }).click();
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
