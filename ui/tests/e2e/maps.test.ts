// Register maps on the page, against the real engine on the demo line: a CSV imported whole or
// not at all (its faults shown on their lines), a map's points browsed, exported, deleted and
// put back; a map bound to a slave and polled by name, with units, the names of values and bits,
// a value outside its limits marked, points written by name, and two points recorded by name.

import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { connectDemo, DATA, Engine, hasText, isGone, openPage, screenshot, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;
const written: string[] = [];

beforeAll(async () => {
  // A first start: the engine begins with the demo instruments' maps, bound to their slaves.
  rmSync(join(DATA, 'maps.json'), { force: true });
  ({ engine, browser } = await startRig());
});

afterAll(async () => {
  await stopRig({ engine, browser });
  for (const path of written) rmSync(path, { force: true });
  rmSync(join(DATA, 'maps.json'), { force: true });
});

/** 300 holding registers named p000 to p299; `broken` gives one row a format the engine has not. */
function bigCsv(broken: number | null): string {
  const rows = ['name,table,address,format,unit,description'];
  for (let i = 0; i < 300; i++) {
    const name = `p${String(i).padStart(3, '0')}`;
    rows.push(`${name},holding,${1000 + i},${i === broken ? 'float' : 'u16'},V,Point number ${i}`);
  }
  return rows.join('\n') + '\n';
}

/** A map for the demo temperature controller (slave 2): its process value is far above 10 °C once running. */
const CONTROLLER_CSV = [
  'name,table,address,format,scale,decimals,unit,access,low,high,enum,bits,description',
  'pv,holding,0,s16,0.1,1,°C,read,,10,,,Process value',
  'setpoint,holding,1,s16,0.1,1,°C,read-write,0,200,,,Setpoint',
  'output,holding,2,u16,0.1,1,%,read,,,,,Output',
  'mode,holding,3,u16,,,,read-write,,,0=off;1=auto;2=manual,,Mode',
  'status,holding,7,u16,,,,read,,,,0=running;1=heating;2=high alarm;3=low alarm,Status bits',
  'run,coils,0,bool,,,,read-write,,,,,Run',
  '',
].join('\n');

async function openMaps(page: Page) {
  await page.getByRole('navigation', { name: 'Views' }).getByRole('button', { name: 'Maps', exact: true }).click();
  await page.locator('.maps-view').waitFor();
}

/** Picks a file in the browser's own picker, from the button that asks for one. */
async function pick(page: Page, button: Locator, name: string, content: string) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: 15_000 }), button.click()]);
  await chooser.setFiles({ name, mimeType: 'text/csv', buffer: Buffer.from(content) });
}

const pointRow = (block: Locator, name: string) => block.locator(`tr[data-point="${name}"]`);

describe('register maps', () => {
  test('on the demo line an empty Poll view offers the demo instruments by their maps', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    const offer = page.locator('.demo-maps');
    await hasText(offer, 'by its register map');
    await screenshot(page, 'maps-demo-offer');
    await offer.getByRole('button', { name: 'energy-meter', exact: true }).click();
    const inputs = page.getByRole('region', { name: 'energy-meter · input registers' });
    await hasText(pointRow(inputs, 'voltage_l1').locator('.c-value'), /^2[23]\d\.\d V$/);
    await hasText(pointRow(inputs, 'frequency').locator('.c-value'), /^\d\d\.\d\d Hz$/);
    await page.getByRole('region', { name: 'energy-meter · holding registers' }).waitFor();

    // A device polled by its map on a slave bound to none is bound to it, so the log names its points.
    const devices = (await engine.api('GET', '/devices')).json.devices as { map: string; slave: number }[];
    await engine.api('PUT', '/devices', { devices: devices.filter((d) => d.slave !== 3) });
    const remove = page.locator('.block-actions .danger');
    for (let i = 0; i < 10 && (await remove.count()) > 0; i++) await remove.first().click();
    await offer.getByRole('button', { name: 'flow-meter', exact: true }).click();
    await hasText(pointRow(page.getByRole('region', { name: 'flow-meter · holding registers' }), 'pipe_size').locator('.c-value'), '80 mm');
    expect((await engine.api('GET', '/devices')).json.devices).toContainEqual({ map: 'flow-meter', slave: 3 });
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a CSV with a faulty line imports nothing and says where; mended, its 300 points are browsed, exported, deleted and put back', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await page.keyboard.press('Alt+7');
    await page.locator('.maps-view').waitFor();
    await hasText(page.getByRole('list', { name: 'Maps' }), 'energy-meter');

    await pick(page, page.getByRole('button', { name: 'Import CSV…' }), 'big map.csv', bigCsv(150));
    const card = page.getByRole('region', { name: /^Import/ });
    expect(await card.getByLabel('Map name').inputValue()).toBe('big-map');
    expect(await card.getByLabel('Addresses').inputValue()).toBe('0-based');
    await card.getByRole('button', { name: 'Import', exact: true }).click();
    // Row 150 starts on line 152: the header is line 1.
    const fault = card.getByRole('list', { name: 'Faults' }).locator('li[data-line="152"]');
    await hasText(fault, "Line 152, format: 'float'");
    expect(await fault.getAttribute('data-column')).toBe('format');
    await hasText(card.locator('.problem-error'), '1 fault in big map.csv');
    expect((await engine.api('GET', '/maps')).json.maps.map((m: { name: string }) => m.name)).not.toContain('big-map');
    await screenshot(page, 'maps-import-fault');

    await pick(page, card.getByRole('button', { name: 'Choose another file…' }), 'big map.csv', bigCsv(null));
    await card.getByRole('button', { name: 'Import', exact: true }).click();
    await hasText(page.locator('.maps-note'), "Imported 300 points from big map.csv as 'big-map'.");
    await isGone(card);
    await hasText(page.locator('li[data-map="big-map"]'), '300 points');
    const panel = page.getByTestId('map-panel');
    await hasText(panel.locator('#map-title'), 'big-map');
    const table = panel.getByRole('region', { name: 'Points of big-map' });
    await table.locator('tr[data-point="p000"]').waitFor();
    // Only the rows in sight are in the page.
    expect(await table.locator('tr[data-point]').count()).toBeLessThan(100);

    const filter = panel.getByLabel('Filter the points');
    await filter.fill('p123');
    await hasText(panel.getByTestId('points-shown'), '1 of 300 points');
    await hasText(table.locator('tr[data-point="p123"]'), 'holding 1123');
    await filter.fill('holding 1299');
    await hasText(table.locator('tr[data-point]').first(), 'p299');
    // Every word must be found: a number matches the names and descriptions that hold it too.
    await filter.fill('number 42');
    await hasText(panel.getByTestId('points-shown'), '3 of 300 points');
    await filter.fill('point number 299');
    await hasText(panel.getByTestId('points-shown'), '1 of 300 points');
    await filter.fill('');

    // In a browser the export is a download of the engine's canonical CSV.
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 15_000 }),
      panel.getByRole('button', { name: 'Export CSV…' }).click(),
    ]);
    expect(download.suggestedFilename()).toBe('big-map.csv');
    const exported = readFileSync((await download.path())!, 'utf8').split('\r\n');
    expect(exported[0]).toMatch(/^name,table,address,format,/);
    expect(exported.length).toBe(302);
    expect(exported[124]).toMatch(/^p123,holding,1123,u16,/);

    // Deleted at once, put back with Undo: the same 300 points.
    await panel.getByRole('button', { name: 'Delete the map big-map' }).click();
    await isGone(page.locator('li[data-map="big-map"]'));
    expect((await engine.api('GET', '/maps/big-map')).status).toBe(404);
    await page.locator('.undo-toasts').getByRole('button', { name: 'Undo' }).click();
    await hasText(page.locator('li[data-map="big-map"]'), '300 points');
    expect((await engine.api('GET', '/maps/big-map')).json.points.length).toBe(300);

    // In the desktop window the engine's Open dialog asks, with the CSV type.
    let asked: unknown = null;
    await page.route('**/api/modbus/file/open', async (route) => {
      asked = route.request().postDataJSON();
      await route.fulfill({ json: { ok: true, path: 'C:\\maps\\pump.csv', name: 'pump.csv', content: 'name,table,address\nflow,inputs,0\n' } });
    });
    await page.getByRole('button', { name: 'Import CSV…' }).click();
    await waitFor('the dialog asked for', () => asked);
    expect(asked).toEqual({ types: ['CSV (*.csv)'] });
    expect(await card.getByLabel('Map name').inputValue()).toBe('pump');
    await card.getByRole('button', { name: 'Cancel' }).click();
    await isGone(card);
    await page.setViewportSize({ width: 980, height: 640 });
    await page.locator('li[data-map="big-map"] button').click();
    await table.locator('tr[data-point="p000"]').waitFor();
    await screenshot(page, 'maps-view-narrow');
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a map bound to a slave and polled by name: units, names, bits, a broken limit, writes by name, and two points recorded', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    await openMaps(page);
    await pick(page, page.getByRole('button', { name: 'Import CSV…' }), 'tc-test.csv', CONTROLLER_CSV);
    const card = page.getByRole('region', { name: /^Import/ });
    await card.getByRole('button', { name: 'Import', exact: true }).click();
    await hasText(page.locator('.maps-note'), "Imported 6 points from tc-test.csv as 'tc-test'.");

    const panel = page.getByTestId('map-panel');
    await panel.getByLabel('Slave ID').fill('2');
    await hasText(panel.locator('.map-device'), "Slave 2 is bound to 'temperature-controller'.");
    await panel.getByRole('button', { name: 'Bind to this slave' }).click();
    await hasText(panel.locator('.bound-list'), 'slave 2');
    const devices = (await engine.api('GET', '/devices')).json.devices;
    expect(devices).toContainEqual({ map: 'tc-test', slave: 2 });
    expect(devices).not.toContainEqual({ map: 'temperature-controller', slave: 2 });
    await panel.getByLabel('Poll every (ms)').fill('300');
    await screenshot(page, 'maps-view-light');

    // The points ticked, read in the fewest blocks the engine plans for them.
    const points = panel.getByRole('region', { name: 'Points of tc-test' });
    await points.getByLabel('Choose pv').check();
    await points.getByLabel('Choose mode').check();
    await panel.getByRole('button', { name: 'Poll chosen points (2)' }).click();
    const holding = page.getByRole('region', { name: 'tc-test · holding registers' });
    await hasText(pointRow(holding, 'mode').locator('.c-meaning'), 'auto');
    expect(await holding.locator('tbody tr').count()).toBe(2);
    expect(await page.getByRole('region', { name: 'tc-test · coils' }).count()).toBe(0);

    // All of them, in place of the chosen ones: the device's blocks are made afresh.
    await openMaps(page);
    await page.getByTestId('map-panel').getByRole('button', { name: 'Poll all points' }).click();
    await page.getByRole('region', { name: 'tc-test · coils' }).waitFor();
    expect(await page.getByRole('region', { name: 'tc-test · holding registers' }).count()).toBe(1);

    // The Poll view shows the device by point.
    await hasText(pointRow(holding, 'pv').locator('.c-value'), /^\d+\.\d °C$/);
    await hasText(pointRow(holding, 'pv').locator('.c-mark'), '▲ above 10');
    expect(await pointRow(holding, 'pv').locator('.limit-mark').getAttribute('title')).toBe('Above its high limit of 10 °C');
    await hasText(pointRow(holding, 'mode').locator('.c-meaning'), 'auto');
    await hasText(pointRow(holding, 'status').locator('.c-meaning'), 'running');
    await hasText(pointRow(holding, 'output').locator('.c-value'), /^\d+\.\d %$/);
    expect(await pointRow(holding, 'setpoint').locator('.c-mark').innerText()).toBe('');
    const coils = page.getByRole('region', { name: 'tc-test · coils' });
    await hasText(pointRow(coils, 'run').locator('.c-value'), 'ON');
    // Only the points are rows: the registers read between them are not shown.
    expect(await holding.locator('tbody tr').count()).toBe(5);

    // A number written by name, as shown (scaled).
    await holding.getByRole('button', { name: /^setpoint: .*Write a new value$/ }).click();
    const editor = holding.getByLabel('New value for setpoint');
    await editor.fill('70.5');
    await editor.press('Enter');
    await hasText(pointRow(holding, 'setpoint').locator('.c-value'), '70.5 °C');
    expect((await engine.api('POST', '/read', { slave: 2, function: 3, address: 1, quantity: 1 })).json.values).toEqual([705]);
    // A value outside what the format holds is refused with the engine's words, and nothing is written.
    await holding.getByRole('button', { name: /^setpoint: .*Write a new value$/ }).click();
    await holding.getByLabel('New value for setpoint').fill('99999');
    await holding.getByLabel('New value for setpoint').press('Enter');
    await holding.locator('.row-problem .problem-error').waitFor();
    await holding.getByLabel('New value for setpoint').press('Escape');
    await isGone(holding.locator('.row-problem'));
    expect((await engine.api('POST', '/read', { slave: 2, function: 3, address: 1, quantity: 1 })).json.values).toEqual([705]);

    // An enumeration written by its name, from a list.
    await holding.getByRole('button', { name: /^mode: .*Write a new value$/ }).click();
    await holding.getByLabel('New value for mode').selectOption('manual');
    await holding.getByRole('button', { name: 'Write', exact: true }).click();
    await hasText(pointRow(holding, 'mode').locator('.c-meaning'), 'manual');
    await holding.getByRole('button', { name: /^mode: .*Write a new value$/ }).click();
    await holding.getByLabel('New value for mode').selectOption('auto');
    await holding.getByLabel('New value for mode').press('Enter');
    await hasText(pointRow(holding, 'mode').locator('.c-meaning'), 'auto');
    // A coil switched with one click, and back.
    await coils.getByRole('switch', { name: 'run' }).click();
    await hasText(pointRow(coils, 'run').locator('.c-value'), 'OFF');
    expect((await engine.api('POST', '/read', { slave: 2, function: 1, address: 0, quantity: 1 })).json.values).toEqual([0]);
    await coils.getByRole('switch', { name: 'run' }).click();
    await hasText(pointRow(coils, 'run').locator('.c-value'), 'ON');
    await screenshot(page, 'maps-poll-light');

    // Two points recorded by name: the file's header names them with their units.
    await page.getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByLabel('Record pv [°C]').check();
    await page.getByLabel('Record setpoint [°C]').check();
    const columns = page.getByRole('table', { name: 'Columns' });
    await hasText(columns.locator('tbody tr').nth(0), 'pv [°C]');
    await screenshot(page, 'maps-record');
    const name = `e2e-maps-${process.pid}-${Date.now()}.csv`;
    await page.getByLabel('File name').fill(name);
    await page.getByRole('button', { name: '● Start recording' }).click();
    const status = page.getByRole('region', { name: 'Recording' });
    await hasText(status.locator('.badge'), 'Recording');
    const path = (await status.getByTestId('record-path').innerText()).trim();
    written.push(path);
    await waitFor('two rows', async () => Number(await status.getByTestId('record-rows').innerText()) >= 2, 30_000);
    await page.getByRole('button', { name: '■ Stop recording' }).click();
    await hasText(status.locator('.badge'), 'Stopped');
    const lines = readFileSync(path, 'utf8').split('\r\n');
    expect(lines[0]).toBe('\ufeffTime,pv [°C],setpoint [°C]');
    for (const line of lines.slice(1, -1)) expect(line).toMatch(/^[\d-]+ [\d:.]+,\d+\.\d,70\.5$/);

    // The same screens in the dark theme.
    await page.getByLabel('Theme').selectOption('dark');
    await page.getByRole('button', { name: 'Poll', exact: true }).click();
    await hasText(pointRow(holding, 'pv').locator('.c-mark'), '▲ above 10');
    await screenshot(page, 'maps-poll-dark');
    await openMaps(page);
    await page.locator('li[data-map="tc-test"] button').click();
    await page.getByRole('region', { name: 'Points of tc-test' }).locator('tr[data-point="mode"]').waitFor();
    await screenshot(page, 'maps-view-dark');
    expect(errors).toEqual([]);
    await context.close();
  });
});
