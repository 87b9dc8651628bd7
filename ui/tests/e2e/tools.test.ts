// The frame tools against the engine's routes.

import { afterAll, beforeAll, describe, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { connectDemo, Engine, hasText, openPage, startRig, stopRig } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }));

describe('tools', () => {
  test('the CRC of 01 03 00 00 00 0A is C5 CD, and bad hex gets the parser message', async () => {
    const { page, context } = await openPage(browser, engine);
    await page.getByRole('button', { name: 'Tools', exact: true }).click();
    const tool = page.getByRole('region', { name: 'CRC-16/MODBUS' });
    await tool.getByLabel('Bytes in hex').fill('01 03 00 00 00 0A');
    await tool.getByRole('button', { name: 'Compute' }).click();
    await hasText(tool.getByTestId('crc-value'), '0xCDC5 (52677)');
    await hasText(tool.getByTestId('crc-bytes'), 'C5 CD');
    await hasText(tool.getByTestId('crc-frame'), '01 03 00 00 00 0A C5 CD');
    await tool.getByLabel('Bytes in hex').fill('01 zz');
    await tool.getByRole('button', { name: 'Compute' }).click();
    await hasText(tool.locator('.problem-error'), "'zz' is not a hex byte.");
    await context.close();
  });

  test('the decoder takes RTU and Modbus TCP frames apart, without a connection', async () => {
    const { page, context } = await openPage(browser, engine);
    await page.getByRole('button', { name: 'Tools', exact: true }).click();
    const tool = page.getByRole('region', { name: 'Frame decoder' });
    await tool.getByLabel('Frame in hex').fill('01 03 00 00 00 0A C5 CE');
    await tool.getByRole('button', { name: 'Decode' }).click();
    await hasText(tool.locator('.decoded'), 'CRC C5 CE (wrong - should be C5 CD)');
    await hasText(tool.locator('.note'), 'The CRC does not match.');
    await tool.getByLabel('Frame in hex').fill('00 01 00 00 00 06 01 03 00 00 00 0A');
    await tool.getByLabel('Framing').selectOption('tcp');
    await tool.getByRole('button', { name: 'Decode' }).click();
    await hasText(tool.locator('.decoded'), 'Transaction 1');
    await hasText(tool.locator('.decoded'), 'Quantity 10');
    await context.close();
  });

  test('a raw frame sent on the demo line comes back decoded', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: 'Tools', exact: true }).click();
    const tool = page.getByRole('region', { name: 'Raw frame' });
    await tool.getByLabel('Slave ID, function and data in hex').fill('02 03 00 01 00 01');
    await tool.getByRole('button', { name: 'Send' }).click();
    await hasText(tool.locator('.frame').first(), /02 03 00 01 00 01 [0-9A-F]{2} [0-9A-F]{2}/);
    await hasText(tool.locator('.decoded'), 'Byte count 2');
    await context.close();
  });
});
