// Undo instead of loss: a block removed with one click, and the simulator's tables zeroed, come
// back whole when the toast's Undo is taken (by click, Enter or Ctrl+Z); left alone, the offer
// lapses and the loss stands.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { addBlock, hasFocus } from './blocks';
import { connectDemo, Engine, freePort, hasText, isGone, modbusClient, openPage, screenshot, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }, (engine) => engine.api('POST', '/sim/stop', {})));

/** The workspace as the engine last saved it from the page. */
async function saved() {
  return (await engine.api('GET', '/workspace')).json.workspace as {
    blocks: { id: string; name: string; rows: Record<string, { label: string; format: string }> }[];
    trend: { blockId: string; index: number }[];
    record: { columns: { blockId: string; index: number }[] };
  };
}

const toast = (page: Page) => page.locator('.undo-toast');

describe('undo', () => {
  test('a removed block comes back at its place with rows, trend and record columns; left alone the offer lapses', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    const controller = await addBlock(page, { name: 'Controller', slave: 2, table: 3, start: '0', quantity: 9, every: 500 });
    const meter = await addBlock(page, { name: 'Meter', slave: 1, table: 4, start: '0', quantity: 4, every: 500 });
    const label = controller.getByLabel('Label of 1', { exact: true });
    await label.fill('Setpoint');
    await label.press('Enter');
    await controller.getByLabel('Format of 1', { exact: true }).selectOption('s16');
    await controller.getByLabel('Plot Setpoint').check();
    await meter.getByLabel('Plot 0', { exact: true }).check();
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByLabel('Record Setpoint').check();
    await page.getByLabel('Record Meter 1').check();
    await page.getByRole('button', { name: 'Poll', exact: true }).click();
    const legend = () => page.getByRole('region', { name: 'Trend' }).locator('.legend-label').allInnerTexts();
    expect(await legend()).toEqual(['Setpoint', 'Meter 0']);
    const before = await waitFor('the setup saved', async () => {
      const w = await saved();
      return w.blocks.length === 2 && w.record.columns.length === 2 && w.blocks[0].rows['1']?.format === 's16' ? w : null;
    });
    const id = before.blocks[0].id;

    // One click removes it, and everything that hung on it; the offer has the focus.
    await controller.getByRole('button', { name: 'Remove Controller' }).click();
    await isGone(controller);
    await hasText(toast(page), 'Block removed.');
    await hasFocus(page, 'button:Undo');
    expect(await legend()).toEqual(['Meter 0']);
    await screenshot(page, 'undo-block-removed');
    await waitFor('the removal saved', async () => {
      const w = await saved();
      return w.blocks.length === 1 && w.trend.length === 1 && w.record.columns.length === 1 && w.record.columns[0].blockId !== id;
    });

    // Enter on the Undo button: all of it is back where it was.
    await page.keyboard.press('Enter');
    await isGone(toast(page));
    await hasText(controller.locator('tr[data-row="1"] td.c-value'), /^-?\d+$/);
    expect(await controller.getByLabel('Label of 1', { exact: true }).inputValue()).toBe('Setpoint');
    expect(await controller.getByLabel('Format of 1', { exact: true }).inputValue()).toBe('s16');
    expect(await legend()).toEqual(['Setpoint', 'Meter 0']);
    expect(await page.locator('.block h3').allInnerTexts()).toEqual(['Controller', 'Meter']);
    await hasFocus(page, 'button:Remove Controller');
    const after = await waitFor('the undo saved', async () => {
      const w = await saved();
      return w.blocks.length === 2 && w.record.columns.length === 2 ? w : null;
    });
    expect(after.blocks).toEqual(before.blocks);
    expect(after.trend).toEqual(before.trend);
    expect(after.record.columns).toEqual(before.record.columns);
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    expect(await page.getByRole('table', { name: 'Columns' }).locator('tbody tr td:nth-child(2)').allInnerTexts()).toEqual(['Setpoint', 'Meter 1']);
    await page.getByRole('button', { name: 'Poll', exact: true }).click();

    // Ctrl+Z outside a text field takes the newest offer too (the pointer on the toast holds it).
    await meter.getByRole('button', { name: 'Remove Meter' }).click();
    await hasText(toast(page), 'Block removed.');
    await hasFocus(page, 'button:Undo');
    await page.locator('.poll-view .toolbar h2').click();
    await toast(page).hover();
    await page.keyboard.press('Control+z');
    await meter.waitFor();
    await isGone(toast(page));

    // Left alone, the offer goes after a few seconds and the block stays removed.
    await meter.getByRole('button', { name: 'Remove Meter' }).click();
    await hasText(toast(page), 'Block removed.');
    await hasFocus(page, 'button:Undo');
    await page.locator('.poll-view .toolbar h2').click();
    await isGone(toast(page), 30_000);
    expect(await page.locator('.block h3').allInnerTexts()).toEqual(['Controller']);
    expect(await legend()).toEqual(['Setpoint']);
    await page.keyboard.press('Control+z');
    expect(await page.locator('.block h3').allInnerTexts()).toEqual(['Controller']);
    expect(errors).toEqual([]);
    await context.close();
  });

  test('zeroing the simulator tables is undone on the engine, in chunks, keeping what a master wrote since', async () => {
    const port = await freePort();
    const size = 5000;
    expect((await engine.api('POST', '/sim/start', { mode: 'tcp', tcpPort: port, listen: '127.0.0.1', unit: 1, size })).status).toBe(200);
    // A long run across the 2000-value chunks, values at both ends, and each table touched.
    const long = Array.from({ length: 2600 }, (_, i) => (i * 7 + 1) & 0xffff);
    const writes: [string, number, number[]][] = [
      ['holding', 0, [65535]], ['holding', 100, long], ['holding', 4999, [42]],
      ['inputs', 1999, [5, 6, 7]], ['coils', 0, [1, 0, 1, 1]], ['coils', 4998, [1, 1]], ['discrete', 2500, [1]],
    ];
    for (const [table, address, values] of writes) {
      expect((await engine.api('POST', '/sim/write', { table, address, values })).status).toBe(200);
    }
    const tables = ['coils', 'discrete', 'holding', 'inputs'];
    const read = async () => {
      const out: Record<string, number[]> = {};
      for (const t of tables) {
        out[t] = [];
        for (let start = 0; start < size; start += 2000) out[t].push(...(await engine.api('GET', `/sim/data?table=${t}&start=${start}&count=2000`)).json.values);
      }
      return out;
    };
    const original = await read();

    const { page, context, errors } = await openPage(browser, engine);
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    const zero = page.getByRole('button', { name: 'Zero all tables' });
    await zero.click();
    await hasText(toast(page), 'All four tables set to 0.');
    // The pointer rests on the toast, which holds it however long the checks below take.
    await toast(page).hover();
    await screenshot(page, 'undo-sim-zeroed');
    const zeroed = await read();
    for (const t of tables) expect(zeroed[t].every((v) => v === 0), t).toBe(true);
    // A master writes where there was nothing; the undo leaves that alone.
    expect(await modbusClient(port, 1, 'write-registers', 3000, 77)).toEqual({ ok: true });
    await toast(page).getByRole('button', { name: 'Undo' }).click();
    await isGone(toast(page), 30_000);
    const back = await read();
    expect(back.holding[3000]).toBe(77);
    back.holding[3000] = 0;
    expect(back).toEqual(original);
    await hasFocus(page, 'button:Zero all tables');
    // And the table in view shows the values again.
    await hasText(page.locator('.vtable tr[data-address="0"] td.c-value'), '65535');
    expect(errors).toEqual([]);
    await context.close();
  });
});
