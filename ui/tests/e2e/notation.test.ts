// One address notation for the whole page: an address typed in one notation keeps naming the
// same wire address when the notation changes under it, in the block form and in the
// simulator's go-to box (the Request view's own case is in request.test.ts).

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { Engine, hasText, openPage, startRig, stopRig } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }));

const choose = (page: Page, label: '0-based' | '1-based' | '4xxxx') => page.getByRole('radio', { name: label }).click();

describe('address notation', () => {
  test('a start typed in the block form keeps its wire address when the notation or the table changes under it', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await page.getByRole('button', { name: '+ Add block' }).click();
    const form = page.getByRole('form', { name: 'Block settings' });
    const start = form.getByLabel('Start');
    await form.getByLabel('Name').fill('Tank');
    await form.getByLabel('Table').selectOption('3');
    await start.fill('10');
    const seen: string[] = [];
    for (const [notation, table] of [['1-based', '3'], ['4xxxx', '3'], ['4xxxx', '4'], ['4xxxx', '3']] as const) {
      await choose(page, notation);
      await form.getByLabel('Table').selectOption(table);
      seen.push(await start.inputValue());
    }
    expect(seen).toEqual(['11', '40011', '30011', '40011']);
    await form.getByRole('button', { name: 'Add' }).click();
    const block = page.getByRole('region', { name: 'Tank' });
    await hasText(block.locator('.block-meta'), '40011–40020');
    await choose(page, '0-based');
    await hasText(block.locator('.block-meta'), '10–19');
    expect(errors).toEqual([]);
    await context.close();
  });

  test('the simulator go-to box keeps its address across a change of notation and of table', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await choose(page, '4xxxx');
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    const box = page.getByLabel('Go to address');
    expect(await box.getAttribute('placeholder')).toBe('40001');
    // Far down the table, so that only a jump brings the row into the page.
    await box.fill('40501');
    expect(await page.locator('.vtable tr[data-address="500"]').count()).toBe(0);

    await page.getByRole('button', { name: 'Poll', exact: true }).click();
    await choose(page, '0-based');
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    expect(await box.inputValue()).toBe('500');
    await box.press('Enter');
    await page.locator('.vtable tr[data-address="500"]').waitFor();
    expect(await page.locator('.goto [role="alert"]').count()).toBe(0);

    await page.getByRole('button', { name: 'Poll', exact: true }).click();
    await choose(page, '4xxxx');
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    expect(await box.inputValue()).toBe('40501');
    await page.getByRole('tab', { name: 'Input registers' }).click();
    expect(await box.inputValue()).toBe('30501');
    expect(errors).toEqual([]);
    await context.close();
  });
});
