// The poll view on the demo line: blocks read by the engine's poller, values decoded by the
// rows' formats, the address notation, writing from a row, and the trend.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Locator } from 'playwright-core';
import { addBlock, valueCell } from './blocks';
import { connectDemo, connectTcp, Engine, freePort, hasText, openPage, screenshot, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }));


async function numberIn(cell: Locator): Promise<number> {
  return waitFor('a number in the cell', async () => {
    const text = (await cell.innerText()).trim();
    return text !== '' && Number.isFinite(Number(text)) ? Number(text) : null;
  });
}

describe('poll view', () => {
  test('a block on the energy meter shows plausible voltages as 32-bit floats, in every address notation', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    const block = await addBlock(page, { name: 'Meter', slave: 1, table: 4, start: '0', quantity: 6 });
    for (const row of [0, 2, 4]) await block.getByLabel(`Format of ${row}`, { exact: true }).selectOption('f32');
    for (const row of [0, 2, 4]) {
      const volts = await numberIn(valueCell(block, row));
      expect(volts).toBeGreaterThan(225);
      expect(volts).toBeLessThan(236);
    }
    // The covered registers show as part of the row before them.
    await hasText(block.locator('tr[data-row="1"] td.c-value'), '↳');
    expect(await block.locator('tr[data-row="0"] td.c-addr').innerText()).toBe('0–1');
    await hasText(block.locator('.block-counts'), /[1-9]\d* good/);

    await page.getByRole('radio', { name: '1-based' }).click();
    expect(await block.locator('tr[data-row="0"] td.c-addr').innerText()).toBe('1–2');
    expect(await block.locator('tr[data-row="5"] td.c-addr').innerText()).toBe('6');
    await page.getByRole('radio', { name: '4xxxx' }).click();
    expect(await block.locator('tr[data-row="0"] td.c-addr').innerText()).toBe('30001–30002');
    await hasText(block.locator('.block-meta'), '30001–30006');
    // Typed addresses are read in the chosen notation too.
    const second = await addBlock(page, { name: 'Meter energy', slave: 1, table: 4, start: '30041', quantity: 2 });
    await second.getByLabel('Format of 30041', { exact: true }).selectOption('u32');
    const wh = await numberIn(valueCell(second, 0));
    expect(wh).toBeGreaterThan(1_284_000_000 / 1000); // energy import in Wh, from 1 284 517 Wh up
    await page.getByRole('radio', { name: '0-based' }).click();
    expect(await second.locator('tr[data-row="0"] td.c-addr').innerText()).toBe('40–41');
    expect(errors).toEqual([]);
    await context.close();
  });

  test('writes the controller setpoint from its row and sees the block refresh', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    const block = await addBlock(page, { name: 'Controller', slave: 2, table: 3, start: '0', quantity: 9, every: 500 });
    // Typing is never undone by the updates that keep arriving while the block is polled.
    const label = block.getByLabel('Label of 1', { exact: true });
    await label.click();
    await label.pressSequentially('Setpoint');
    const polls = async () => Number((await block.locator('.block-counts .num').first().innerText()).trim());
    const seen = await polls();
    await waitFor('the block polled again while typing', async () => (await polls()) > seen + 1);
    expect(await label.inputValue()).toBe('Setpoint');
    await label.press('Enter');
    await block.getByLabel('Format of 1', { exact: true }).selectOption('s16');
    await block.getByLabel('Scale of 1', { exact: true }).fill('0.1');
    await block.getByLabel('Scale of 1', { exact: true }).press('Enter');
    await hasText(valueCell(block, 1), /^\d+\.\d$/);

    await valueCell(block, 1).getByRole('button').click();
    const editor = block.getByLabel('New value for Setpoint');
    await editor.fill('70.5');
    await editor.press('Enter');
    await hasText(valueCell(block, 1), '70.5');
    expect((await engine.api('POST', '/read', { slave: 2, function: 3, address: 1, quantity: 1 })).json.values).toEqual([705]);

    // A value the row's format cannot hold is refused on the page, and nothing is sent.
    await valueCell(block, 1).getByRole('button').click();
    await block.getByLabel('New value for Setpoint').fill('99999');
    await block.getByLabel('New value for Setpoint').press('Enter');
    await hasText(block.locator('.row-problem'), 'Signed 16 holds -32768 to 32767 (raw, after dividing by the scale 0.1).');
    await block.getByLabel('New value for Setpoint').press('Escape');

    // The process value is read-only on the device: its exception comes back with the hint.
    await valueCell(block, 0).getByRole('button').click();
    await block.getByLabel('New value for 0').fill('5');
    await block.getByLabel('New value for 0').press('Enter');
    await hasText(block.locator('.row-problem .problem-error'), 'Exception 02: Illegal data address');
    await hasText(block.locator('.row-problem .problem-hint'), 'Manuals often number registers from 1');
    await block.getByLabel('New value for 0').press('Escape');

    // A coil switches with one click on its row, without an editor, and back with Space.
    const coils = await addBlock(page, { name: 'Controller coils', slave: 2, table: 1, start: '0', quantity: 8, every: 2000 });
    await hasText(valueCell(coils, 3), 'OFF');
    await valueCell(coils, 3).getByRole('switch').click();
    await hasText(valueCell(coils, 3), /^ON$/);
    expect(await coils.locator('input.value-edit').count()).toBe(0);
    expect(await valueCell(coils, 3).getByRole('switch').getAttribute('aria-checked')).toBe('true');
    expect((await engine.api('POST', '/read', { slave: 2, function: 1, address: 3, quantity: 1 })).json.values).toEqual([1]);
    await valueCell(coils, 3).getByRole('switch').press('Space');
    await hasText(valueCell(coils, 3), /^OFF$/);
    expect((await engine.api('POST', '/read', { slave: 2, function: 1, address: 3, quantity: 1 })).json.values).toEqual([0]);
    await context.close();
  });

  test('a coil being switched keeps showing its state, marked, until the engine reports the new one; a failed switch leaves it', async () => {
    // The simulator plays a slow slave, so that the switch takes long enough to be watched.
    const port = await freePort();
    expect((await engine.api('POST', '/sim/start', { mode: 'tcp', tcpPort: port, listen: '127.0.0.1', unit: 1, size: 100 })).status).toBe(200);
    await engine.api('POST', '/sim/write', { table: 'coils', address: 0, values: [0, 0, 0, 0] });
    await engine.api('POST', '/sim/faults', { delayMs: 700, dropPercent: 0, exceptionPercent: 0 });
    const { page, context, errors } = await openPage(browser, engine);
    await connectTcp(page, port);
    await engine.api('POST', '/timing', { timeoutMs: 5000, retries: 0 });
    const coils = await addBlock(page, { name: 'Slow coils', slave: 1, table: 1, start: '0', quantity: 4, every: 300 });
    const cell = valueCell(coils, 2);
    await hasText(cell, /^OFF$/);

    // The page notes every state the cell is drawn in, from the click until it settles: while
    // marked it says OFF, and ON comes only with the mark gone.
    await cell.evaluate((td) => {
      const seen: { busy: boolean; text: string }[] = [];
      const note = () => {
        const b = td.querySelector('button');
        const now = { busy: b?.getAttribute('aria-busy') === 'true', text: (b?.textContent ?? '').trim() };
        const last = seen[seen.length - 1];
        if (!last || last.busy !== now.busy || last.text !== now.text) seen.push(now);
      };
      new MutationObserver(note).observe(td, { subtree: true, childList: true, characterData: true, attributes: true });
      (window as unknown as { coilSeen: typeof seen }).coilSeen = seen;
    });
    await cell.getByRole('switch').click();
    await screenshot(page, 'coil-switching');
    await waitFor('the coil shown ON', async () => (await cell.innerText()).trim() === 'ON' && (await cell.getByRole('switch').getAttribute('aria-busy')) === null, 30_000);
    const seen = await page.evaluate(() => (window as unknown as { coilSeen: { busy: boolean; text: string }[] }).coilSeen);
    const clicked = seen.findIndex((s) => s.busy);
    expect(seen.slice(0, clicked).every((s) => s.text === 'OFF'), JSON.stringify(seen)).toBe(true);
    expect(seen.slice(clicked)).toEqual([{ busy: true, text: 'switching…OFF' }, { busy: false, text: 'ON' }]);
    expect((await engine.api('GET', '/sim/data?table=coils&start=2&count=1')).json.values).toEqual([1]);
    await screenshot(page, 'coil-switching-done');

    // A switch that gets no answer: the mark goes, the state stays, and the row says why.
    await engine.api('POST', '/timing', { timeoutMs: 300 });
    await engine.api('POST', '/sim/faults', { delayMs: 0, dropPercent: 100 });
    await cell.getByRole('switch').press('Space');
    await hasText(coils.locator('.row-problem .problem-kind'), /timeout/i);
    expect(await cell.getByRole('switch').getAttribute('aria-busy')).toBeNull();
    await hasText(cell, /^ON$/);
    expect((await engine.api('GET', '/sim/data?table=coils&start=2&count=1')).json.values).toEqual([1]);

    await engine.api('POST', '/sim/faults', { delayMs: 0, dropPercent: 0 });
    await engine.api('POST', '/timing', { timeoutMs: 1000 });
    await engine.api('POST', '/disconnect', {});
    await engine.api('POST', '/sim/stop', {});
    expect(errors).toEqual([]);
    await context.close();
  });

  test('plots two rows and the trend grows; the series stay when the block is edited', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    const block = await addBlock(page, { name: 'Trended meter', slave: 1, table: 4, start: '0', quantity: 4, every: 200 });
    for (const row of [0, 2]) await block.getByLabel(`Format of ${row}`, { exact: true }).selectOption('f32');
    await block.getByLabel('Plot 0', { exact: true }).check();
    await block.getByLabel('Plot 2', { exact: true }).check();
    const trend = page.getByRole('region', { name: 'Trend' });
    expect(await trend.locator('.legend li').count()).toBe(2);
    const plot = trend.locator('.trend-plot');
    const points = async () => Number((await plot.getAttribute('data-points')) ?? '0');
    const first = await waitFor('a few points', async () => ((await points()) >= 3 ? points() : null));
    await waitFor('the trend to grow', async () => (await points()) >= first + 5, 20_000);
    await hasText(trend.locator('.legend li').first().locator('.legend-value'), /^2\d\d\.\d+$/);

    await block.getByRole('button', { name: 'Edit' }).click();
    const form = block.getByRole('form', { name: 'Block settings' });
    await form.getByLabel('Every').fill('300');
    await form.getByRole('button', { name: 'Save' }).click();
    expect(await trend.locator('.legend li').count()).toBe(2);
    const after = await points();
    await waitFor('the trend to keep growing', async () => (await points()) > after, 20_000);
    await context.close();
  });

  test('a failing block shows the engine message and hint; read now', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await engine.api('POST', '/timing', { timeoutMs: 100 });
    const block = await addBlock(page, { name: 'Nobody', slave: 9, table: 3, start: '0', quantity: 1, every: 1000 });
    await hasText(block.locator('.problem .problem-kind'), /timeout/i);
    const last = (await engine.api('GET', '/state?v=-1')).json.blocks;
    const state = Object.values(last as Record<string, any>).find((s) => s.last && s.last.kind === 'timeout');
    expect(state).toBeTruthy();
    await hasText(block.locator('.problem .problem-error'), state.last.error);
    await hasText(block.locator('.problem .problem-hint'), state.last.hint);
    const before = Number((await block.locator('.block-counts .num').first().innerText()).trim());
    await block.getByRole('button', { name: 'Read now' }).click();
    await waitFor('one more poll', async () => Number((await block.locator('.block-counts .num').first().innerText()).trim()) > before);
    await engine.api('POST', '/timing', { timeoutMs: 1000 });
    await context.close();
  });
});
