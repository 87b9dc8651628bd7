// The page by keyboard: a value grid is one Tab stop moved through with the arrow keys, the value
// editor gives the focus back to its row, Escape closes a menu before the drawer it is in, and
// the jump box (Ctrl+K or /) goes to a view or to the row showing an address.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { addBlock, hasFocus, valueCell } from './blocks';
import { connectDemo, Engine, hasText, isGone, openPage, screenshot, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }));

async function press(page: Page, ...keys: string[]) {
  for (const key of keys) await page.keyboard.press(key);
}

const inside = (page: Page, selector: string) => page.evaluate((s) => document.activeElement?.closest(s) != null, selector);

describe('keyboard', () => {
  test('a block\'s rows are one Tab stop, moved through with the arrows; the value editor gives the focus back', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    const block = await addBlock(page, { name: 'Controller', slave: 2, table: 3, start: '0', quantity: 10, every: 500 });
    await block.getByLabel('Format of 4', { exact: true }).selectOption('f32');
    await hasText(valueCell(block, 1), /^\d+$/);

    // In from the header, out with the next Tab, back with Shift+Tab to the same cell.
    await block.getByRole('button', { name: 'Remove Controller' }).focus();
    await press(page, 'Tab');
    await hasFocus(page, '0:value');
    await press(page, 'Tab');
    expect(await inside(page, '[data-block] table')).toBe(false);
    await press(page, 'Shift+Tab');
    await hasFocus(page, '0:value');

    // Down the values, over the register that row 4's float covers.
    await press(page, 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown');
    await hasFocus(page, '4:value');
    await press(page, 'ArrowDown');
    await hasFocus(page, '6:value');
    await press(page, 'ArrowUp');
    await hasFocus(page, '4:value');
    // Across the row and down a column of selects, which keep their choices on the way.
    await press(page, 'ArrowRight');
    await hasFocus(page, '4:format');
    await press(page, 'ArrowRight');
    await hasFocus(page, '4:order');
    await press(page, 'ArrowLeft', 'ArrowDown', 'ArrowDown');
    await hasFocus(page, '7:format');
    expect(await block.getByLabel('Format of 4', { exact: true }).inputValue()).toBe('f32');
    expect(await block.getByLabel('Format of 6', { exact: true }).inputValue()).toBe('u16');
    // In a text field the arrows move the caret, and leave it only at its ends.
    await press(page, 'ArrowRight');
    await hasFocus(page, '7:label');
    await page.keyboard.type('ab');
    await press(page, 'ArrowLeft');
    await hasFocus(page, '7:label');
    await press(page, 'ArrowLeft', 'ArrowLeft');
    await hasFocus(page, '7:format');
    expect(await block.getByLabel('Label of 7', { exact: true }).inputValue()).toBe('ab');
    await screenshot(page, 'keyboard-grid');

    // Enter opens the editor; Enter writes and the focus is back on the row, as after Escape.
    await press(page, 'Home');
    await hasFocus(page, '7:trend');
    // Up from row 7: 6, then 4 (5 is covered), 3, 2, 1.
    await press(page, 'ArrowRight', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp');
    await hasFocus(page, '1:value');
    await press(page, 'Enter');
    const editor = block.getByLabel('New value for 1');
    await editor.waitFor();
    await editor.fill('123');
    await press(page, 'Enter');
    await hasText(valueCell(block, 1), '123');
    await hasFocus(page, '1:value');
    await press(page, 'Enter');
    await editor.waitFor();
    await editor.fill('456');
    await press(page, 'Escape');
    await isGone(editor);
    await hasFocus(page, '1:value');
    expect((await engine.api('POST', '/read', { slave: 2, function: 3, address: 1, quantity: 1 })).json.values).toEqual([123]);
    expect(errors).toEqual([]);
    await context.close();
  });

  test('the simulator\'s table is one Tab stop too, and its editor gives the focus back', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    await page.locator('.vtable tr[data-address="0"] td.c-value button').waitFor();
    await page.getByRole('button', { name: 'Go', exact: true }).focus();
    await press(page, 'Tab');
    await hasFocus(page, '0:value');
    await press(page, 'ArrowDown', 'ArrowDown', 'ArrowRight');
    await hasFocus(page, '2:format');
    await press(page, 'ArrowLeft', 'Enter');
    await page.getByLabel('New value for 2').fill('5');
    await press(page, 'Enter');
    await waitFor('the value written', async () => (await engine.api('GET', '/sim/data?table=holding&start=2&count=1')).json.values[0] === 5);
    await hasFocus(page, '2:value');
    await press(page, 'Tab');
    expect(await inside(page, '.sim-table')).toBe(false);
    await engine.api('POST', '/sim/write', { table: 'holding', address: 2, values: [0] });
    expect(errors).toEqual([]);
    await context.close();
  });

  test('Escape closes an open menu before the drawer it is in, then the drawer', async () => {
    const { page, context } = await openPage(browser, engine);
    const drawer = page.getByRole('complementary', { name: 'Traffic log' });
    await drawer.waitFor();
    await drawer.locator('summary', { hasText: 'Export' }).click();
    const menu = drawer.locator('details.menu');
    expect(await menu.getAttribute('open')).not.toBeNull();
    await press(page, 'Escape');
    expect(await menu.getAttribute('open')).toBeNull();
    expect(await drawer.isVisible()).toBe(true);
    await hasFocus(page, 'summary:Export');
    await press(page, 'Escape');
    await isGone(drawer);
    await hasFocus(page, 'button:Traffic log');

    // A menu of a view closes on Escape as well.
    await page.locator('.poll-view summary', { hasText: 'Block list' }).click();
    await press(page, 'Escape');
    expect(await page.locator('.poll-view details.menu').getAttribute('open')).toBeNull();
    await context.close();
  });

  test('the jump box goes to the row showing an address, offers a block for one none shows, and goes to views', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    const block = await addBlock(page, { name: 'Controller', slave: 2, table: 3, start: '0', quantity: 10, every: 500 });
    await page.getByRole('radio', { name: '4xxxx' }).click();
    const box = page.getByRole('dialog', { name: 'Jump to' });
    const field = box.getByRole('combobox');

    // Ctrl+K, an address in the notation on show, Enter: the focus is on that row.
    await page.getByRole('button', { name: 'Remove Controller' }).focus();
    await press(page, 'Control+k');
    await field.waitFor();
    await hasFocus(page, 'input:Jump to a view or an address');
    await field.pressSequentially('40010');
    await hasText(box.getByRole('option').first(), 'Go to 40010 in Controller');
    await screenshot(page, 'jump-address');
    await press(page, 'Enter');
    await isGone(box);
    await hasFocus(page, '9:value');
    expect(await block.locator('tr[data-row="9"] td.c-addr').innerText()).toBe('40010');

    // "/" outside a text field; a table and number that no block shows: a block is offered.
    await press(page, '/');
    await field.pressSequentially('holding 31');
    await hasText(box.getByRole('option').first(), 'Add a block for 40031');
    await press(page, 'Enter');
    const form = page.locator('.poll-view > .card').getByRole('form', { name: 'Block settings' });
    await form.waitFor();
    expect(await form.getByLabel('Table').inputValue()).toBe('3');
    expect(await form.getByLabel('Start').inputValue()).toBe('40031');
    await waitFor('the focus in the form', () => inside(page, '.poll-view > .card form'));
    await form.getByRole('button', { name: 'Cancel' }).click();

    // In a text field "/" is typed, not taken.
    const label = block.getByLabel('Label of 40003', { exact: true });
    await label.click();
    await page.keyboard.type('a/b');
    expect(await label.inputValue()).toBe('a/b');
    expect(await box.count()).toBe(0);
    await press(page, 'Escape');

    // What cannot be an address in this notation says why; Escape gives the focus back.
    const back = page.getByRole('button', { name: 'Read now' });
    await back.focus();
    await press(page, 'Control+k');
    await field.pressSequentially('12');
    await hasText(box.locator('.jump-note'), 'In register notation an address has five or six digits, such as 40001.');
    await press(page, 'Escape');
    await isGone(box);
    await hasFocus(page, 'button:Read now');

    // A view by its name, from the box opened with the rail's button.
    await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: /^Jump/ }).click();
    await field.pressSequentially('sim');
    await hasText(box.getByRole('option').first(), 'Simulator');
    await screenshot(page, 'jump-view');
    await press(page, 'Enter');
    await page.locator('.sim-view').waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});
