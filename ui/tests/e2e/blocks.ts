// Blocks made from the poll view's own form, as a user adds them, for the tests of the poll view.

import type { Locator, Page } from 'playwright-core';
import { waitFor } from './support';

export interface NewBlock {
  name: string;
  slave: number;
  table: number;
  start: string;
  quantity: number;
  every?: number;
}

export async function addBlock(page: Page, b: NewBlock): Promise<Locator> {
  await page.getByRole('button', { name: '+ Add block' }).click();
  const form = page.getByRole('form', { name: 'Block settings' });
  await form.getByLabel('Name').fill(b.name);
  await form.getByLabel('Slave').fill(String(b.slave));
  await form.getByLabel('Table').selectOption(String(b.table));
  await form.getByLabel('Start').fill(b.start);
  await form.getByLabel('Quantity').fill(String(b.quantity));
  await form.getByLabel('Every').fill(String(b.every ?? 250));
  await form.getByRole('button', { name: 'Add' }).click();
  const block = page.getByRole('region', { name: b.name, exact: true });
  await block.waitFor();
  return block;
}

export const valueCell = (block: Locator, row: number) => block.locator(`tr[data-row="${row}"] td.c-value`);

/** What has the focus, as `tr[data-row]` and `data-col` of a grid cell, or its tag and text. */
export async function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'body';
    const row = el.closest('tr')?.getAttribute('data-row') ?? el.closest('tr')?.getAttribute('data-address');
    if (el.dataset.col !== undefined && row !== undefined) return `${row}:${el.dataset.col}`;
    return `${el.tagName.toLowerCase()}:${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim()}`;
  });
}

/** Waits until the focus is where `focused` says `expected`; the page may move it a frame later. */
export async function hasFocus(page: Page, expected: string, ms = 10_000) {
  let now = '';
  try {
    await waitFor(`the focus on ${expected}`, async () => (now = await focused(page)) === expected, ms);
  } catch {
    throw new Error(`Expected the focus on ${expected}, it is on ${now}`);
  }
}
