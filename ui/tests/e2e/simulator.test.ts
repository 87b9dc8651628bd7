// The slave simulator driven from the page and tested from outside: the page's own master and
// an independent libmodbus client both talk to it over Modbus TCP.

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { connect, type Socket } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { connectTcp, DATA, Engine, freePort, hasText, isGone, modbusClient, openPage, screenshot, startRig, startSimulatorOnTcp, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }, (engine) => engine.api('POST', '/sim/stop', {})));

/** One read from the Request view through the page's own master. */
async function readFromPage(page: Page, address: string) {
  await page.getByRole('button', { name: 'Request', exact: true }).click();
  const form = page.getByRole('form', { name: 'Request' });
  await form.getByLabel('Function').selectOption('3');
  await form.getByLabel('Slave').fill('1');
  await form.getByLabel('Address').fill(address);
  await form.getByLabel('Quantity').fill('1');
  await form.getByRole('button', { name: 'Send' }).click();
  return page.getByRole('region', { name: 'Result' });
}

const row = (page: Page, address: number) => page.locator(`.vtable tr[data-address="${address}"]`);

/**
 * What the engine keeps of its simulator, the plant's first server and its first device, as in
 * the plant's file: the server's faults, and a value of a table (0 outside its runs).
 */
function kept(): { faults: { delayMs: number }; at: (table: string, address: number) => number } {
  const server = JSON.parse(readFileSync(join(DATA, 'plant.json'), 'utf8')).servers[0];
  return {
    faults: server.faults,
    at: (table, address) => {
      for (const [first, values] of server.devices[0].tables[table] as [number, number[]][]) {
        if (address >= first && address < first + values.length) return values[address - first];
      }
      return 0;
    },
  };
}

describe('slave simulator', () => {
  test('started from the page, edited in its table, read by the page and by libmodbus; a client write is marked; a drop fault times out', async () => {
    const port = await freePort();
    const { page, context, errors } = await openPage(browser, engine);
    await startSimulatorOnTcp(page, port);
    const state = (await engine.api('GET', '/sim/state')).json;
    expect(state.settings).toMatchObject({ mode: 'tcp', tcpPort: port, listen: '127.0.0.1', unit: 1 });

    // An edit in the table goes to the simulator's holding register 5.
    await row(page, 5).locator('td.c-value button').click();
    const editor = page.getByLabel('New value for 5');
    await editor.fill('1234');
    await editor.press('Enter');
    await hasText(row(page, 5).locator('td.c-value'), '1234');
    await hasText(row(page, 5).locator('td.c-raw'), '04D2');
    expect((await engine.api('GET', '/sim/data?table=holding&start=5&count=1')).json.values).toEqual([1234]);
    // A value its row's format cannot hold is refused on the page.
    await row(page, 6).locator('td.c-value button').click();
    await page.getByLabel('New value for 6').fill('70000');
    await page.getByLabel('New value for 6').press('Enter');
    await hasText(page.locator('.sim-table .problem-error'), '6: Unsigned 16 holds 0 to 65535.');
    await page.getByLabel('New value for 6').press('Escape');

    // The libmodbus client reads what the page wrote.
    expect(await modbusClient(port, 1, 'read', 3, 5, 1)).toEqual({ ok: true, values: [1234] });

    // The page's own master connects to the simulator over Modbus TCP and reads it too.
    await connectTcp(page, port);
    let result = await readFromPage(page, '5');
    await hasText(result.locator('.badge'), 'OK');
    await hasText(result.locator('td.c-value'), '1234');

    // A write from the client shows in the table, marked as just written by a master.
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    expect(await modbusClient(port, 1, 'write-registers', 7, 4321, 17)).toEqual({ ok: true });
    await hasText(row(page, 7).locator('td.c-value'), '4321');
    await waitFor('rows 7 and 8 marked', async () =>
      (await row(page, 7).getAttribute('class'))?.includes('written') && (await row(page, 8).getAttribute('class'))?.includes('written'));
    expect(await row(page, 6).getAttribute('class') ?? '').not.toContain('written');
    await hasText(page.getByRole('region', { name: 'Simulator counters' }).locator('.writes'), 'Holding registers 7–8');
    await hasText(page.getByRole('region', { name: 'Simulator log' }), 'Slave 1: Write Multiple Registers');

    // Every reply dropped: the page's read times out and says what to check.
    const faults = page.getByRole('region', { name: 'Faults' });
    await faults.getByLabel('Drop replies', { exact: true }).fill('100');
    await faults.getByLabel('Drop replies', { exact: true }).press('Enter');
    await waitFor('the drop fault in force', async () => (await engine.api('GET', '/sim/state')).json.faults.dropPercent === 100);
    await engine.api('POST', '/timing', { timeoutMs: 300 });
    result = await readFromPage(page, '5');
    await hasText(result.locator('.badge'), 'Time-out');
    const direct = (await engine.api('POST', '/read', { slave: 1, function: 3, address: 5, quantity: 1 })).json;
    expect(direct.kind).toBe('timeout');
    await hasText(result.locator('.problem-error'), direct.error);
    await hasText(result.locator('.problem-hint'), direct.hint);
    expect(direct.hint.length).toBeGreaterThan(0);
    expect((await engine.api('GET', '/sim/state')).json.stats.dropped).toBeGreaterThanOrEqual(2);

    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    await faults.getByLabel('Drop replies', { exact: true }).fill('0');
    await faults.getByLabel('Drop replies', { exact: true }).press('Enter');
    await waitFor('the drop fault off', async () => (await engine.api('GET', '/sim/state')).json.faults.dropPercent === 0);
    await engine.api('POST', '/disconnect', {});
    await page.getByRole('region', { name: 'Simulator settings' }).getByRole('button', { name: '■ Stop' }).click();
    await hasText(page.getByRole('region', { name: 'Simulator settings' }).locator('.pill'), 'Stopped');
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a 65 536-address table goes to its last address; formats span registers; a taken port is refused with the hint', async () => {
    const port = await freePort();
    const { page, context } = await openPage(browser, engine);
    await startSimulatorOnTcp(page, port, { size: '65536' });
    await engine.api('POST', '/sim/write', { table: 'holding', address: 65534, values: [0x4049, 0x0fdb] });
    await page.getByLabel('Go to address').fill('65534');
    await page.getByLabel('Go to address').press('Enter');
    await row(page, 65534).waitFor();
    expect(await page.locator('.vtable tbody tr:not(.spacer-row)').count()).toBeLessThan(80);
    await hasText(row(page, 65534).locator('td.c-raw'), '4049');
    await row(page, 65534).getByRole('button', { name: 'Format of 65534: u16' }).click();
    await row(page, 65534).getByLabel('Format of 65534').selectOption('f32');
    await hasText(row(page, 65534).locator('td.c-addr'), '65534–65535');
    await hasText(row(page, 65534).locator('td.c-value'), '3.14159');
    await hasText(row(page, 65535).locator('td.c-value'), '↳');
    // Typed in the row's format: the float is written as its two registers.
    await row(page, 65534).locator('td.c-value button').click();
    await page.getByLabel('New value for 65534').fill('-2.5');
    await page.getByLabel('New value for 65534').press('Enter');
    await waitFor('the float written', async () =>
      JSON.stringify((await engine.api('GET', '/sim/data?table=holding&start=65534&count=2')).json.values) === JSON.stringify([0xc020, 0]));
    // In 4xxxx notation the box takes register numbers.
    await page.getByRole('button', { name: 'Poll', exact: true }).click();
    await page.getByRole('radio', { name: '4xxxx' }).click();
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    await page.getByLabel('Go to address').fill('30001');
    await page.getByLabel('Go to address').press('Enter');
    await hasText(page.locator('.goto [role="alert"]'), 'Holding registers are numbered 4xxxx; 30001 belongs to another table.');

    // A coil switches with one click. Another table keeps the place in view; coils are 0xxxx.
    await page.getByRole('tab', { name: 'Coils' }).click();
    await row(page, 65534).waitFor();
    await page.getByLabel('Go to address').fill('00003');
    await page.getByLabel('Go to address').press('Enter');
    await page.locator('.vtable tr[data-address="2"] td.c-value button').click();
    await waitFor('coil 2 on', async () => (await engine.api('GET', '/sim/data?table=coils&start=2&count=1')).json.values[0] === 1);
    await hasText(page.locator('.vtable tr[data-address="2"] td.c-value'), 'ON');

    // Another simulator start on a port that is taken keeps the engine's words and hint.
    const settings = page.getByRole('region', { name: 'Simulator settings' });
    const blocker = await import('node:net').then(({ createServer }) => new Promise<import('node:net').Server>((done) => {
      const server = createServer();
      server.listen(0, '127.0.0.1', () => done(server));
    }));
    const taken = (blocker.address() as import('node:net').AddressInfo).port;
    await settings.getByLabel('Simulator TCP port').fill(String(taken));
    await settings.getByLabel('Simulator TCP port').press('Tab');
    await settings.getByRole('button', { name: '⟳ Restart' }).click();
    await hasText(page.locator('#sim-problem .problem-error'), `Port ${taken} is already in use on this PC.`);
    await hasText(page.locator('#sim-problem .problem-hint'), 'Another program is listening there. Pick another port.');
    await hasText(settings.locator('.pill'), 'Stopped');
    blocker.close();
    await context.close();
  });

  test('after the engine restarts, the simulator is stopped with its tables, faults and settings, and Start serves them', async () => {
    const port = await freePort();
    const first = await openPage(browser, engine);
    await startSimulatorOnTcp(first.page, port, { size: '2000' });
    await engine.api('POST', '/sim/write', { table: 'holding', address: 5, values: [4321] });
    expect(await modbusClient(port, 1, 'write-registers', 1999, 77)).toEqual({ ok: true });
    await engine.api('POST', '/sim/faults', { delayMs: 30 });
    await first.context.close();
    // Killed without warning, once the engine's own saver has written the changes.
    await waitFor('the simulator kept on disk', () => {
      const file = kept();
      return file.faults.delayMs === 30 && file.at('holding', 5) === 4321 && file.at('holding', 1999) === 77;
    });
    await engine.stop();
    await engine.start();

    // A page with no simulator settings of its own shows the kept ones.
    const { page, context, errors } = await openPage(browser, engine);
    await page.getByRole('button', { name: 'Simulator', exact: true }).click();
    const settings = page.getByRole('region', { name: 'Simulator settings' });
    await hasText(settings.locator('.pill'), 'Stopped');
    await waitFor('the kept settings in the form', async () => (await settings.getByLabel('Kind of slave').inputValue()) === 'tcp');
    expect(await settings.getByLabel('Simulator TCP port').inputValue()).toBe(String(port));
    expect(await settings.getByLabel('Table size').inputValue()).toBe('2000');
    expect(await page.getByRole('region', { name: 'Faults' }).getByLabel('Reply delay', { exact: true }).inputValue()).toBe('30');
    await hasText(row(page, 5).locator('td.c-value'), '4321');
    await page.getByLabel('Go to address').fill('1999');
    await page.getByLabel('Go to address').press('Enter');
    await hasText(row(page, 1999).locator('td.c-value'), '77');

    await settings.getByRole('button', { name: /Start/ }).click();
    await hasText(settings.locator('.pill'), 'Running');
    expect(await modbusClient(port, 1, 'read', 3, 1999, 1)).toEqual({ ok: true, values: [77] });
    await screenshot(page, 'simulator-kept-after-restart');
    expect(errors).toEqual([]);
    await context.close();
  });

  // The engine is left room for about one more thread (util-linux's prlimit lowers its address
  // space while it runs). Connections are served on the event loop's threads, none is started
  // for them, so new masters get in all the same and the page has nothing to explain.
  test.skipIf(!existsSync('/usr/bin/prlimit'))('goes on taking new masters while the engine has no room for another thread', async () => {
    const port = await freePort();
    const { page, context, errors } = await openPage(browser, engine);
    const settings = await startSimulatorOnTcp(page, port);
    const pid = String(engine.pid);
    const mappedKb = Number(/VmSize:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))![1]);
    const newcomers: Socket[] = [];
    try {
      execFileSync('/usr/bin/prlimit', ['--pid', pid, `--as=${(mappedKb + 16 * 1024) * 1024}:unlimited`]);
      // More than would fit in the room left if each took a thread, whatever its stack size.
      for (let i = 0; i < 40; i++) newcomers.push(connect(port, '127.0.0.1').on('error', () => {}));
      expect(await modbusClient(port, 1, 'read', 3, 0, 1)).toMatchObject({ ok: true });
      await hasText(settings.locator('.pill[data-status="running"]'), 'Running');
      await isGone(settings.locator('#sim-problem'));
      await screenshot(page, 'simulator-taking-masters-without-room-for-a-thread');
    } finally {
      execFileSync('/usr/bin/prlimit', ['--pid', pid, '--as=unlimited:unlimited']);
      for (const socket of newcomers) socket.destroy();
    }
    expect(errors).toEqual([]);
    await context.close();
  });
});
