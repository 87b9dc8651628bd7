// The workspace kept by the engine: a reload finds the user's setup again, a damaged file
// starts the page fresh and says so once, a first start says nothing, and block lists go to and
// come from files.

import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { connectDemo, Engine, hasText, openPage, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;
let folder: string;

beforeAll(async () => {
  ({ engine, browser } = await startRig());
  folder = (await engine.api('GET', '/workspace')).json.folder;
});

afterAll(() => stopRig({ engine, browser }));

const saved = async () => (await engine.api('GET', '/workspace')).json.workspace;

describe('workspace', () => {
  test('a reload brings back blocks, formats, notation, theme and the simulator settings', async () => {
    const first = await openPage(browser, engine, { colorScheme: 'light' });
    const page = first.page;
    await connectDemo(page);
    await page.getByRole('button', { name: 'Temperature controller' }).click();
    const block = page.getByRole('region', { name: 'Temperature controller' });
    await block.getByLabel('Format of 8', { exact: true }).selectOption('hex');
    await block.getByLabel('Label of 8', { exact: true }).fill('Uptime, hex');
    await block.getByLabel('Label of 8', { exact: true }).press('Enter');
    await page.getByRole('radio', { name: '4xxxx' }).click();
    await page.getByLabel('Theme').selectOption('dark');
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    const settings = page.getByRole('region', { name: 'Simulator settings' });
    await settings.getByLabel('Kind of slave').selectOption('rtu-tcp');
    await settings.getByLabel('Simulator TCP port').fill('1502');
    await settings.getByLabel('Simulator TCP port').press('Tab');
    await settings.getByLabel('Simulator slave ID').fill('17');
    await settings.getByLabel('Simulator slave ID').press('Tab');
    await waitFor('the workspace saved', async () => {
      const w = await saved();
      return w?.simulator?.settings?.unit === 17 && w.theme === 'dark' && w.notation === 'table' && w.blocks?.[0]?.rows?.[8]?.label === 'Uptime, hex';
    });
    expect(first.errors).toEqual([]);
    await first.context.close();

    // Another browser, as the desktop window after a restart would be: nothing of its own.
    const second = await openPage(browser, engine, { colorScheme: 'light', keepWorkspace: true });
    const again = second.page;
    expect(await again.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('dark');
    expect(await again.getByLabel('Theme').inputValue()).toBe('dark');
    // The view open when the page was left comes back too.
    await again.getByRole('region', { name: 'Simulator settings' }).waitFor();
    expect(await again.getByLabel('Kind of slave').inputValue()).toBe('rtu-tcp');
    expect(await again.getByLabel('Simulator TCP port').inputValue()).toBe('1502');
    expect(await again.getByLabel('Simulator slave ID').inputValue()).toBe('17');
    await again.getByRole('button', { name: 'Poll', exact: true }).click();
    const restored = again.getByRole('region', { name: 'Temperature controller' });
    expect(await restored.getByLabel('Format of 40009', { exact: true }).inputValue()).toBe('hex');
    expect(await restored.getByLabel('Label of 40009', { exact: true }).inputValue()).toBe('Uptime, hex');
    expect(await restored.getByLabel('Format of 40001', { exact: true }).inputValue()).toBe('s16');
    expect(await again.getByRole('radio', { name: '4xxxx' }).getAttribute('aria-checked')).toBe('true');
    // The blocks went back to the engine and are polled.
    await waitFor('values in the restored block', async () => /^0x[0-9A-F]{4}$/.test((await restored.locator('tr[data-row="8"] td.c-value').innerText()).trim()), 20_000);
    expect(await again.locator('.notice').count()).toBe(0);
    // Closed only once the switch to the poll view is saved, so that no save is still on its way.
    await waitFor('the open view saved', async () => (await saved())?.view === 'poll');
    await second.context.close();
  });

  test('a damaged workspace file starts the page fresh, says so once, and is set aside', async () => {
    const path = join(folder, 'workspace.json');
    writeFileSync(path, '{"blocks": [{"id": "b1", ');
    const first = await openPage(browser, engine, { keepWorkspace: true });
    await hasText(first.page.locator('.notice'),
      `The saved workspace could not be read, so the page starts fresh. The damaged file is kept as workspace.damaged.json in ${folder}.`);
    expect(await first.page.locator('section.block').count()).toBe(0);
    expect(readFileSync(join(folder, 'workspace.damaged.json'), 'utf8')).toBe('{"blocks": [{"id": "b1", ');
    // The fresh workspace is written at once, so the next start has one.
    await waitFor('a fresh workspace saved', async () => (await saved())?.kind === 'tolvane-workspace');
    expect((await saved()).blocks).toEqual([]);
    await first.page.getByRole('button', { name: 'OK' }).click();
    expect(await first.page.locator('.notice').count()).toBe(0);
    await first.context.close();

    const second = await openPage(browser, engine, { keepWorkspace: true });
    await second.page.getByRole('button', { name: 'Poll', exact: true }).waitFor();
    expect(await second.page.locator('.notice').count()).toBe(0);
    await second.context.close();
    rmSync(join(folder, 'workspace.damaged.json'), { force: true });
  });

  test('with no workspace file at all (a first start) the page starts fresh without a word', async () => {
    rmSync(join(folder, 'workspace.json'), { force: true });
    const { page, context } = await openPage(browser, engine, { keepWorkspace: true });
    await waitFor('a fresh workspace saved', () => existsSync(join(folder, 'workspace.json')));
    // The notice, had there been one, is set before the page shows anything of the workspace.
    await page.getByRole('button', { name: 'Poll', exact: true }).waitFor();
    expect(await page.locator('.notice').count()).toBe(0);
    expect(await page.locator('main').innerText()).not.toMatch(/workspace/i);
    await context.close();
  });

  test('a block list is saved and opened as a file: downloads in a browser, dialogs in the window', async () => {
    const { page, context } = await openPage(browser, engine);
    await connectDemo(page);
    await page.getByRole('button', { name: 'Flow meter' }).click();
    await page.getByRole('region', { name: 'Flow meter' }).waitFor();
    await page.getByText('Block list', { exact: true }).click();
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 15_000 }),
      page.getByRole('menuitem', { name: 'Save the blocks…' }).click(),
    ]);
    expect(download.suggestedFilename()).toMatch(/^blocks-\d{8}-\d{4}\.json$/);
    const file = (await download.path())!;
    const list = JSON.parse(readFileSync(file, 'utf8'));
    expect(list.kind).toBe('tolvane-blocks');
    expect(list.blocks.map((b: any) => b.name)).toEqual(['Flow meter']);

    // Opened again through the browser's own file picker: added after the blocks there.
    await page.getByText('Block list', { exact: true }).click();
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser', { timeout: 15_000 }),
      page.getByRole('menuitem', { name: 'Open a block list…' }).click(),
    ]);
    await chooser.setFiles(file);
    await hasText(page.locator('.view-note'), /^Added 1 block from .+\.$/);
    expect(await page.getByRole('region', { name: 'Flow meter' }).count()).toBe(2);

    // A file that is no block list is refused with a sentence, and nothing changes.
    await page.getByText('Block list', { exact: true }).click();
    const [picker] = await Promise.all([
      page.waitForEvent('filechooser', { timeout: 15_000 }),
      page.getByRole('menuitem', { name: 'Open a block list…' }).click(),
    ]);
    await picker.setFiles({ name: 'notes.json', mimeType: 'application/json', buffer: Buffer.from('{"notes": []}') });
    await hasText(page.locator('.problem-error'), 'That file is not a block list saved by Tolvane.');
    expect(await page.getByRole('region', { name: 'Flow meter' }).count()).toBe(2);

    // In the desktop window the engine's dialogs do the choosing: the page asks with the types.
    const asked: Record<string, any> = {};
    await page.route('**/api/modbus/file/open', async (route) => {
      asked.open = route.request().postDataJSON();
      await route.fulfill({ json: { ok: true, path: 'C:\\sites\\plant.json', name: 'plant.json', content: readFileSync(file, 'utf8') } });
    });
    await page.route('**/api/modbus/file/save', async (route) => {
      asked.save = route.request().postDataJSON();
      await route.fulfill({ json: { ok: false, cancelled: true } });
    });
    await page.getByText('Block list', { exact: true }).click();
    await page.getByRole('menuitem', { name: 'Open a block list…' }).click();
    await hasText(page.locator('.view-note'), 'Added 1 block from plant.json.');
    expect(asked.open).toEqual({ types: ['Block list (*.json)'] });
    expect(await page.getByRole('region', { name: 'Flow meter' }).count()).toBe(3);
    await page.getByText('Block list', { exact: true }).click();
    await page.getByRole('menuitem', { name: 'Save the blocks…' }).click();
    await waitFor('the save asked for', () => asked.save);
    expect(asked.save.types).toEqual(['Block list (*.json)']);
    expect(JSON.parse(asked.save.content).blocks).toHaveLength(3);
    // A cancelled dialog is no failure and leaves no note (the last one goes once the page has
    // the answer, which comes a moment after the request was seen here).
    await waitFor('no note left', async () => (await page.locator('.view-note').count()) === 0);
    await context.close();
  });
});
