// One-shot requests on the demo line: values decoded as the user picks, addresses in the page's
// notation, a time-out and an exception shown with the engine's own message and hint, and a
// device's identity.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { connectDemo, Engine, hasText, openPage, screenshot, startRig, stopRig } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }));

async function request(page: Page, fields: { fn: string; slave: string; address?: string; quantity?: string }) {
  const form = page.getByRole('form', { name: 'Request' });
  await form.getByLabel('Function').selectOption(fields.fn);
  await form.getByLabel('Slave').fill(fields.slave);
  if (fields.address !== undefined) await form.getByLabel('Address').fill(fields.address);
  if (fields.quantity !== undefined) await form.getByLabel('Quantity').fill(fields.quantity);
  await form.getByRole('button', { name: 'Send' }).click();
}

describe('request panel', () => {
  test('reads the energy meter once and shows its voltages as 32-bit floats', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: 'Request', exact: true }).click();
    await request(page, { fn: '4', slave: '1', address: '0', quantity: '6' });
    const result = page.getByRole('region', { name: 'Result' });
    await hasText(result, 'Read Input Registers · address 0 (0x0000) · 6 registers');
    await hasText(result.locator('.badge'), 'OK');
    await hasText(result, /\d+\.\d ms/);
    await result.getByLabel('Show as').selectOption('f32');
    const cells = result.locator('tbody td.c-value');
    expect(await cells.count()).toBe(3);
    for (const text of await cells.allInnerTexts()) {
      const volts = Number(text);
      expect(volts).toBeGreaterThan(225);
      expect(volts).toBeLessThan(236);
    }
    // The frames as sent and received, and the sent one taken apart by the engine's decoder.
    await hasText(result.locator('.frame').first(), '01 04 00 00 00 06');
    await result.locator('.frame').first().getByRole('button', { name: 'Decode' }).click();
    await hasText(result.locator('.decoded').first(), 'Quantity 6');
    await context.close();
  });

  test('the notation chosen in the poll view is the request view\'s: typed, sent and shown in it', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('radio', { name: '4xxxx' }).click();
    await page.getByRole('button', { name: 'Request', exact: true }).click();
    const form = page.getByRole('form', { name: 'Request' });
    const address = form.getByLabel('Address');
    const wire = page.locator('#request-wire');
    // The notation is at hand here too, and the field already speaks it.
    expect(await page.getByRole('radio', { name: '4xxxx' }).getAttribute('aria-checked')).toBe('true');
    expect(await address.inputValue()).toBe('40001');
    await hasText(wire, 'On the wire: address 0 (0x0000)');

    // Input registers of the energy meter, typed in register notation.
    await form.getByLabel('Function').selectOption('4');
    expect(await address.inputValue()).toBe('30001');
    await request(page, { fn: '4', slave: '1', address: '30003', quantity: '4' });
    await hasText(wire, 'On the wire: address 2 (0x0002)');
    const result = page.getByRole('region', { name: 'Result' });
    await hasText(result, 'Read Input Registers · address 2 (0x0002) · 4 registers');
    await hasText(result.locator('.badge'), 'OK');
    await hasText(result.locator('.result-span'), 'Input registers 30003–30006');
    expect(await result.locator('tbody td.c-addr').allInnerTexts()).toEqual(['30003', '30004', '30005', '30006']);
    await screenshot(page, 'request-notation-4xxxx-1280x840-light');

    // Another table keeps the wire address; another notation writes the same address its way.
    await form.getByLabel('Function').selectOption('3');
    expect(await address.inputValue()).toBe('40003');
    await page.getByRole('radio', { name: '1-based' }).click();
    expect(await address.inputValue()).toBe('3');
    await hasText(wire, 'On the wire: address 2 (0x0002)');
    expect(await result.locator('tbody td.c-addr').allInnerTexts()).toEqual(['3', '4', '5', '6']);
    await page.getByRole('radio', { name: '0-based' }).click();
    expect(await address.inputValue()).toBe('2');
    expect(await result.locator('.result-span').count()).toBe(0);

    // A write in register notation goes to the wire address it names.
    await page.getByRole('radio', { name: '4xxxx' }).click();
    await form.getByLabel('Function').selectOption('6');
    await form.getByLabel('Slave').fill('2');
    await address.fill('40006');
    await hasText(wire, 'On the wire: address 5 (0x0005)');
    await form.getByLabel('Value').fill('851');
    await form.getByRole('button', { name: 'Send' }).click();
    await hasText(result, 'Write Single Register · address 5 (0x0005) · = 851');
    await hasText(result.locator('.result-span'), 'Holding register 40006');
    expect((await engine.api('POST', '/read', { slave: 2, function: 3, address: 5, quantity: 1 })).json.values).toEqual([851]);

    // A text that is no address in this notation says why before anything is sent.
    const before = (await engine.api('GET', '/state')).json.stats.requests;
    await address.fill('4006');
    await hasText(wire, 'In register notation an address has five or six digits, such as 40001.');
    await form.getByRole('button', { name: 'Send' }).click();
    await hasText(page.locator('.view-scroll > .problem .problem-error'), 'In register notation an address has five or six digits, such as 40001.');
    expect((await engine.api('GET', '/state')).json.stats.requests).toBe(before);
    await screenshot(page, 'request-notation-refused-1280x840-light');
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a read that times out shows the engine message and hint as they are', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await engine.api('POST', '/timing', { timeoutMs: 200 });
    await page.getByRole('button', { name: 'Request', exact: true }).click();
    await request(page, { fn: '3', slave: '9', address: '0', quantity: '2' });
    const result = page.getByRole('region', { name: 'Result' });
    await hasText(result.locator('.badge'), 'Time-out');
    // The same request straight to the engine gives the words the page must show unchanged.
    const direct = (await engine.api('POST', '/read', { slave: 9, function: 3, address: 0, quantity: 2 })).json;
    expect(direct.kind).toBe('timeout');
    expect(await result.locator('.problem-error').innerText()).toBe(direct.error);
    expect(await result.locator('.problem-hint').innerText()).toBe(direct.hint);
    expect(direct.hint.length).toBeGreaterThan(0);
    await screenshot(page, 'request-timeout-1280x840-light');
    await engine.api('POST', '/timing', { timeoutMs: 1000 });
    await context.close();
  });

  test('an exception reply shows its code, name and hint', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: 'Request', exact: true }).click();
    await request(page, { fn: '4', slave: '2', address: '0', quantity: '1' });
    const result = page.getByRole('region', { name: 'Result' });
    await hasText(result.locator('.problem-error'), 'Exception 02: Illegal data address');
    await hasText(result.locator('.problem-hint'), 'Manuals often number registers from 1');
    await context.close();
  });

  test('a refused request shows the engine message, and a bad address the page one, sending nothing', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: 'Request', exact: true }).click();
    await request(page, { fn: '3', slave: '1', address: '0', quantity: '200' });
    await hasText(page.locator('.view-scroll > .problem .problem-error'), 'The quantity must be between 1 and 125 in one request.');
    const before = (await engine.api('GET', '/state')).json.stats.requests;
    await request(page, { fn: '3', slave: '1', address: 'forty', quantity: '1' });
    await hasText(page.locator('.view-scroll > .problem .problem-error'), "'forty' is not an address.");
    expect((await engine.api('GET', '/state')).json.stats.requests).toBe(before);
    await context.close();
  });

  test('writes a register and reads it back; identifies the controller', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: 'Request', exact: true }).click();
    const form = page.getByRole('form', { name: 'Request' });
    await form.getByLabel('Function').selectOption('6');
    await form.getByLabel('Slave').fill('2');
    await form.getByLabel('Address').fill('5');
    await form.getByLabel('Value').fill('850');
    await form.getByRole('button', { name: 'Send' }).click();
    await hasText(page.getByRole('region', { name: 'Result' }), 'Write Single Register · address 5 (0x0005) · = 850');
    const read = (await engine.api('POST', '/read', { slave: 2, function: 3, address: 5, quantity: 1 })).json;
    expect(read.values).toEqual([850]);

    await form.getByLabel('Function').selectOption('43');
    await form.getByLabel('Slave').fill('2');
    await form.getByRole('button', { name: 'Send' }).click();
    const card = page.getByRole('region', { name: 'Identification' });
    await hasText(card, 'TC-48 demo');
    await context.close();
  });
});
