// Two pages on one engine, as the desktop window and a browser tab would be (two browser
// contexts): a change in either shows in the other without a reload, neither removes the
// other's blocks, and the saved workspace and the engine's polling hold what both did.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { connectDemo, Engine, openPage, screenshot, type Session, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }));

const saved = async () => (await engine.api('GET', '/workspace')).json.workspace;
const savedNames = async (): Promise<string[]> => ((await saved())?.blocks ?? []).map((b: { name: string }) => b.name);
/** The names of the blocks a page shows, in its order. */
const shown = (page: Page) => page.locator('section.block h3').allInnerTexts();
const sameSet = (a: string[], b: string[]) => a.length === b.length && [...a].sort().join('\n') === [...b].sort().join('\n');

async function addBlock(page: Page, name: string, slave: number, table: number, quantity: number) {
  await page.getByRole('button', { name: '+ Add block' }).click();
  const form = page.getByRole('form', { name: 'Block settings' });
  await form.getByLabel('Name').fill(name);
  await form.getByLabel('Slave').fill(String(slave));
  await form.getByLabel('Table').selectOption(String(table));
  await form.getByLabel('Start').fill('0');
  await form.getByLabel('Quantity').fill(String(quantity));
  await form.getByRole('button', { name: 'Add' }).click();
  await page.getByRole('region', { name }).waitFor();
}

async function label(block: Locator, address: number, text: string) {
  const field = block.getByLabel(`Label of ${address}`, { exact: true });
  await field.fill(text);
  await field.press('Enter');
}

/** Every named block is in the engine's list and has been polled there. */
async function polledByEngine(names: string[]) {
  const w = await saved();
  const ids = (w?.blocks ?? []).filter((b: { name: string }) => names.includes(b.name)).map((b: { id: string }) => b.id);
  if (ids.length !== names.length) return false;
  const blocks = (await engine.api('GET', '/state')).json.blocks ?? {};
  return ids.every((id: string) => blocks[id]?.polls > 0);
}

/** Two pages opened on the same saved workspace holding `blocks`, on the demo line. */
async function twoPages(blocks: object[]): Promise<[Session, Session]> {
  await engine.api('PUT', '/workspace', { workspace: { kind: 'tolvane-workspace', version: 1, view: 'poll', blocks } });
  const a = await openPage(browser, engine, { keepWorkspace: true, width: 1100, height: 760 });
  const b = await openPage(browser, engine, { keepWorkspace: true, width: 1100, height: 760 });
  await connectDemo(a.page);
  await b.page.locator('.pill[data-status="connected"]').waitFor({ timeout: 15_000 });
  return [a, b];
}

const savedBlock = (name: string, slave: number, fn: number, quantity: number) =>
  ({ id: `${slave}-${fn}`, name, slave, function: fn, address: 0, quantity, intervalMs: 1000, enabled: true, rows: {} });

describe('two pages on one engine', () => {
  test('a block added in one page shows in the other, and edits go both ways', async () => {
    const [a, b] = await twoPages([]);
    await a.page.getByRole('button', { name: 'Temperature controller' }).click();
    const started = Date.now();
    await b.page.getByRole('region', { name: 'Temperature controller' }).waitFor({ timeout: 15_000 });
    console.log(`the other page showed the new block after ${Date.now() - started} ms`);

    // In B: a block of its own, and a label in the block A made.
    await addBlock(b.page, 'Pump', 1, 4, 4);
    await label(b.page.getByRole('region', { name: 'Temperature controller' }), 8, 'Uptime');
    await a.page.getByRole('region', { name: 'Pump' }).waitFor({ timeout: 15_000 });
    const inA = a.page.getByRole('region', { name: 'Temperature controller' });
    await waitFor('the label in A', async () => (await inA.getByLabel('Label of 8', { exact: true }).inputValue()) === 'Uptime');

    // Back in A: an interval change, seen in B.
    await inA.getByRole('button', { name: 'Edit' }).click();
    const form = inA.getByRole('form', { name: 'Block settings' });
    await form.getByLabel('Every').fill('500');
    await form.getByRole('button', { name: 'Save' }).click();
    await waitFor('the interval in B', async () =>
      (await b.page.getByRole('region', { name: 'Temperature controller' }).locator('.block-meta').innerText()).includes('500 ms'));

    const both = ['Temperature controller', 'Pump'];
    for (const page of [a.page, b.page]) expect(await shown(page)).toEqual(both);
    await waitFor('both blocks saved', async () => sameSet(await savedNames(), both));
    const w = await saved();
    expect(w.blocks.find((x: { name: string }) => x.name === 'Temperature controller').rows[8].label).toBe('Uptime');
    expect(w.blocks.find((x: { name: string }) => x.name === 'Temperature controller').intervalMs).toBe(500);
    await waitFor('both blocks polled by the engine', () => polledByEngine(both), 20_000);
    expect(a.errors).toEqual([]);
    expect(b.errors).toEqual([]);
    await a.context.close();
    await b.context.close();
  });

  test('changes made in both pages before either hears of the other\'s are both kept', async () => {
    const [a, b] = await twoPages([savedBlock('Temperature controller', 2, 3, 9), savedBlock('Pump', 1, 4, 4)]);
    // B hears nothing from the engine's state while A adds a block, so B's own change is made on
    // the setup as it was: its save and its block list are refused as stale and merged.
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    const refused: string[] = [];
    b.page.on('response', (r) => {
      if (r.status() === 409) refused.push(`${r.request().method()} ${new URL(r.url()).pathname}`);
    });
    await b.context.route('**/api/modbus/state*', async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    await addBlock(a.page, 'Flow meter', 3, 3, 10);
    await waitFor('the flow meter saved', async () => (await savedNames()).includes('Flow meter'));
    await waitFor('the flow meter polled', () => polledByEngine(['Flow meter']), 20_000);

    await addBlock(b.page, 'Energy meter', 1, 4, 24);
    await b.page.getByRole('region', { name: 'Pump' }).getByRole('button', { name: 'Remove Pump' }).click();
    const all = ['Temperature controller', 'Flow meter', 'Energy meter'];
    await waitFor('B shows all blocks', async () => sameSet(await shown(b.page), all));
    // B learnt of A's block only by being refused, and merged.
    await waitFor('B refused as stale', () => refused.includes('PUT /api/modbus/workspace') && refused.includes('PUT /api/modbus/blocks'));
    release();
    await b.context.unroute('**/api/modbus/state*');

    await waitFor('A shows all blocks', async () => sameSet(await shown(a.page), all));
    await waitFor('all blocks saved', async () => sameSet(await savedNames(), all));
    await waitFor('all blocks polled by the engine', () => polledByEngine(all), 20_000);
    const engineIds = Object.keys((await engine.api('GET', '/state')).json.blocks);
    expect(engineIds).toHaveLength(3); // the removed Pump is gone from the engine too
    // Nothing went wrong that either page had to tell its user.
    for (const page of [a.page, b.page]) {
      expect(await page.getByText('Another window changed this setup').count()).toBe(0);
      expect(await page.getByText('The workspace was not saved').count()).toBe(0);
    }

    await screenshot(a.page, 'two-pages-a');
    await screenshot(b.page, 'two-pages-b');
    expect(a.errors).toEqual([]);
    expect(b.errors).toEqual([]);
    await a.context.close();
    await b.context.close();
  });

  test('a page left open while the engine restarts carries its setup into the new run', async () => {
    await engine.api('PUT', '/workspace', { workspace: { kind: 'tolvane-workspace', version: 1, view: 'poll', blocks: [savedBlock('Temperature controller', 2, 3, 9)] } });
    const a = await openPage(browser, engine, { keepWorkspace: true });
    await connectDemo(a.page);
    await engine.stop();
    await a.page.locator('.pill[data-status="unreachable"]').waitFor({ timeout: 10_000 });
    await engine.start(); // its revisions are not the earlier run's
    await a.page.locator('.pill[data-status="closed"]').waitFor({ timeout: 15_000 });
    await connectDemo(a.page);
    await addBlock(a.page, 'Flow meter', 3, 3, 10);
    const both = ['Temperature controller', 'Flow meter'];
    await waitFor('both blocks saved', async () => sameSet(await savedNames(), both));
    await waitFor('both blocks polled by the new engine', () => polledByEngine(both), 20_000);

    // A page of the new run shares the setup, and a change there reaches the old page.
    const b = await openPage(browser, engine, { keepWorkspace: true });
    expect(await shown(b.page)).toEqual(both);
    await b.page.getByRole('region', { name: 'Flow meter' }).getByRole('button', { name: 'Remove Flow meter' }).click();
    await waitFor('the removal in A', async () => sameSet(await shown(a.page), ['Temperature controller']));
    expect(await a.page.getByText('Another window changed this setup').count()).toBe(0);
    expect(a.errors).toEqual([]);
    await a.context.close();
    await b.context.close();
  });
});
