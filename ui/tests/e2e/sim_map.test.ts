// Register maps in the simulator and the traffic log: the simulator filled from a demo map on
// the page, its addresses named by their points and read back by libmodbus; tables grown for a
// map that does not fit; a reply in the traffic log decoded by the points it carries.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { connectTcp, Engine, freePort, hasText, modbusClient, openPage, screenshot, startRig, startSimulatorOnTcp, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;
let devicesBefore: { map: string; slave: number }[] = [];

beforeAll(async () => {
  ({ engine, browser } = await startRig());
  devicesBefore = (await engine.api('GET', '/devices')).json.devices;
  // The energy meter's map names slave 1, the slave the simulator plays.
  await engine.api('PUT', '/devices', { devices: [{ map: 'energy-meter', slave: 1 }] });
});

afterAll(() => stopRig({ engine, browser }, async (engine) => {
  await engine.api('POST', '/sim/stop', {});
  await engine.api('PUT', '/devices', { devices: devicesBefore });
}));

const row = (page: Page, address: number) => page.locator(`.vtable tr[data-address="${address}"]`);

async function fillFrom(page: Page, map: string) {
  const card = page.getByRole('region', { name: 'Register map' });
  await card.getByLabel('Fill from map').selectOption(map);
  await card.getByRole('button', { name: 'Fill', exact: true }).click();
  await hasText(card.getByTestId('sim-map-name'), map);
  return card;
}

describe('simulator filled from a map', () => {
  test('points named beside their addresses, read back by libmodbus; tables grown for a large map', async () => {
    const port = await freePort();
    const { page, context, errors } = await openPage(browser, engine);
    await startSimulatorOnTcp(page, port);

    const card = await fillFrom(page, 'temperature-controller');
    const { points } = (await engine.api('GET', '/maps/temperature-controller')).json;
    const filled = points.filter((p: { initial?: number }) => p.initial !== undefined).length;
    await hasText(card.getByRole('status'), `${filled} points of temperature-controller put in the tables.`);
    expect((await engine.api('GET', '/sim/state')).json.map).toBe('temperature-controller');

    // Holding registers in the map's formats: tenths of a degree, a mode by its number.
    await hasText(row(page, 1).locator('td.c-point'), 'setpoint °C');
    await hasText(row(page, 1).locator('td.c-value'), '65.0');
    await hasText(row(page, 1).locator('td.c-raw'), '028A');
    await hasText(row(page, 3).locator('td.c-point'), 'mode');
    await hasText(row(page, 3).locator('td.c-value'), '1');
    expect(await modbusClient(port, 1, 'read', 3, 0, 4)).toEqual({ ok: true, values: [629, 650, 252, 1] });
    // An address no point covers names nothing.
    await hasText(row(page, 12).locator('td.c-addr'), '12');
    expect(await row(page, 12).locator('td.c-point').innerText()).toBe('');

    // Coils are named too.
    await page.locator('.sim-table').getByRole('tab', { name: 'Coils' }).click();
    await hasText(row(page, 0).locator('td.c-point'), 'run');
    await hasText(row(page, 0).locator('td.c-value'), 'ON');

    // A wide point: named on its first address, its others marked as its continuation.
    await fillFrom(page, 'flow-meter');
    await page.locator('.sim-table').getByRole('tab', { name: 'Holding' }).click();
    await hasText(row(page, 0).locator('td.c-point'), 'flow_rate m³/h');
    await hasText(row(page, 0).locator('td.c-addr'), '0–1');
    await hasText(row(page, 0).locator('td.c-value'), '36.50');
    await hasText(row(page, 0).locator('td.c-format'), 'f32 CDAB');
    await hasText(row(page, 1).locator('td.c-point'), '↳ flow_rate');
    await hasText(row(page, 5).locator('td.c-point'), '↳ total_volume');
    await hasText(row(page, 8).locator('td.c-point'), 'status');
    await screenshot(page, 'sim-map-flow-meter');

    // The breaker's registers lie past the 1000 addresses: the tables grow, the size with them.
    await fillFrom(page, 'breaker');
    await hasText(card.getByRole('status'), 'which grew to 32,213 addresses to hold them');
    await waitFor('the size setting to follow', async () => (await page.getByLabel('Table size').inputValue()) === '32213');
    await hasText(page.locator('.sim-settings .pill'), 'Running');
    expect(await page.getByRole('button', { name: /Restart/ }).count()).toBe(0);
    await page.getByLabel('Go to address').fill('32027');
    await page.getByLabel('Go to address').press('Enter');
    await hasText(row(page, 32027).locator('td.c-point'), 'current_l1 A');
    await hasText(row(page, 32027).locator('td.c-value'), '145.0');
    expect((await modbusClient(port, 1, 'read', 3, 32027, 2)).ok).toBe(true);

    // Forgetting the map keeps the values and drops the names.
    await card.getByRole('button', { name: 'Forget' }).click();
    await waitFor('the point column to go', async () => (await page.locator('.vtable th.c-point').count()) === 0);
    await hasText(row(page, 32027).locator('td.c-raw'), '4311');
    expect((await engine.api('GET', '/sim/state')).json.map).toBeNull();
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a reply in the traffic log names the points it carries', async () => {
    const port = await freePort();
    const { page, context, errors } = await openPage(browser, engine);
    await startSimulatorOnTcp(page, port);
    await fillFrom(page, 'energy-meter');
    await connectTcp(page, port);

    await engine.api('POST', '/read', { slave: 1, function: 4, address: 2, quantity: 3 });
    const { logSeq } = (await engine.api('GET', '/state')).json;
    const drawer = page.getByRole('complementary', { name: 'Traffic log' });
    const reply = drawer.locator(`.log-row[data-seq="${logSeq}"]`);
    await waitFor('the reply in the drawer', async () => (await reply.count()) === 1);
    await hasText(reply, /RX/);
    await reply.click();
    const points = drawer.getByRole('region', { name: 'Selected entry' }).getByRole('table', { name: 'Points' });
    await hasText(points.locator('tr[data-point="voltage_l2"]'), '232.0 V');
    await hasText(points.locator('tr[data-point="voltage_l3"]'), '(partly read)');
    await screenshot(page, 'sim-map-log-decoded');

    // Its request names the same points, without values.
    await drawer.locator(`.log-row[data-seq="${logSeq - 1}"]`).click();
    await hasText(drawer.getByRole('region', { name: 'Selected entry' }), 'Quantity');
    await hasText(points.locator('tr[data-point="voltage_l3"]'), '(partly read)');
    expect(await points.locator('tbody tr').count()).toBe(2);
    expect(await points.locator('tr[data-point="voltage_l2"] td').last().innerText()).toBe('');

    // The Tools decoder names a reply's points once told where its request read from.
    await page.getByRole('button', { name: 'Tools', exact: true }).click();
    const tool = page.getByRole('region', { name: 'Frame decoder' });
    await tool.getByLabel('Frame in hex').fill('01 04 04 43 66 80 00 6F DF');
    await tool.getByRole('button', { name: 'Decode' }).click();
    await hasText(tool, 'give the address its request read from');
    await tool.getByLabel('Address the request read from').fill('0');
    await tool.getByRole('button', { name: 'Decode' }).click();
    await hasText(tool.getByRole('table', { name: 'Points' }).locator('tr[data-point="voltage_l1"]'), '230.5 V');
    expect(errors).toEqual([]);
    await context.close();
  });
});
