// Fault rules and connection rules set from the Simulator view and met from outside: a rule
// added on the first server is what the engine keeps, strikes exactly the requests its trigger
// picks when libmodbus (an independent master) reads, and its counter moves on the page; a rule
// the engine refuses shows its sentence by the rule; a seeded percent rule shows the seed the
// engine made up, and a new one; rules move and go. A device's own rules and a TCP server's
// connection rules reach the engine the same way.

import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { type Engine, freePort, hasText, isGone, modbusClient, openPage, screenshot, startRig, startSimulatorOnTcp, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;

beforeAll(async () => ({ engine, browser } = await startRig()));

afterAll(() => stopRig({ engine, browser }, (engine) => engine.api('POST', '/sim/plant/stop', {})));

/** The first server's rules as the engine keeps them. */
async function serverRules(): Promise<Record<string, unknown>[]> {
  return (await engine.api('GET', '/sim/state')).json.faults.rules ?? [];
}

/** Adds a rule from the rules group's "+ Add rule", filled by `fill`, and waits for its row. */
async function addRule(rules: Locator, fill: (form: Locator) => Promise<void>, number: number) {
  await rules.getByRole('button', { name: '+ Add rule' }).click();
  const form = rules.getByRole('form', { name: 'New rule' });
  await fill(form);
  await form.getByRole('button', { name: 'Add rule', exact: true }).click();
  await isGone(form);
  return rules.locator(`li[data-rule="${number}"]`);
}

/** The controls of a card that reach past its right edge. */
function pastTheEdge(card: Locator): Promise<string[]> {
  return card.evaluate((el) => {
    const edge = el.getBoundingClientRect().right;
    return [...el.querySelectorAll('select, input, button')].filter((c) => c.getBoundingClientRect().right > edge + 0.5).map((c) => c.outerHTML.slice(0, 80));
  });
}

async function openSimulator(page: Page) {
  await page.getByRole('button', { name: 'Simulator', exact: true }).click();
  await page.locator('.sim-view').waitFor();
}

describe('fault rules', () => {
  test('a rule on the first server is kept, strikes every 2nd read of libmodbus, and its counter moves; a refused rule shows the sentence by the rule', async () => {
    const port = await freePort();
    const { page, errors } = await openPage(browser, engine);
    await startSimulatorOnTcp(page, port);
    const rules = page.getByRole('group', { name: 'Fault rules of the server' });
    await hasText(rules, 'No rules.');

    // Exception 04 on every 2nd read of holding registers.
    const first = await addRule(rules, async (form) => {
      await form.getByLabel('Fault').selectOption('exception');
      await hasText(form.locator('.rule-hint').first(), 'An exception reply instead of the data');
      await form.getByLabel('Trigger').selectOption('every');
      await form.getByLabel('N', { exact: true }).fill('2');
      await form.getByLabel('Functions').fill('3');
    }, 1);
    await hasText(first.locator('.rule-fault'), 'Exception 04');
    await hasText(first.locator('.rule-sub'), 'every 2nd · FC 3');
    await waitFor('the engine to keep the rule', async () => {
      const kept = await serverRules();
      return kept.length === 1 && kept[0].fault === 'exception' && (kept[0].trigger as { every?: number }).every === 2 ? kept : null;
    });
    expect((await serverRules())[0]).toMatchObject({ fault: 'exception', functions: [3], trigger: { every: 2 } });

    // Requests 1 and 3 are answered; request 2 meets the exception. A read of coils is not selected.
    expect(await modbusClient(port, 1, 'read', 3, 0, 1)).toMatchObject({ ok: true });
    expect(await modbusClient(port, 1, 'read', 3, 0, 1)).toMatchObject({ ok: false });
    expect(await modbusClient(port, 1, 'read', 1, 0, 1)).toMatchObject({ ok: true });
    expect(await modbusClient(port, 1, 'read', 3, 0, 1)).toMatchObject({ ok: true });
    await hasText(first.getByTestId('rule-count'), 'fired 1 of 3');

    // A split whose gap is out of range: the engine's sentence under the rule, the rule as it was.
    await first.locator('.rule-fault').click();
    const editor = rules.getByRole('form', { name: 'Rule 1' });
    await editor.getByLabel('Fault').selectOption('split');
    await hasText(editor.locator('.rule-hint').first(), '3.5-character rule');
    await editor.getByLabel('Gap').fill('0.1');
    await editor.getByRole('button', { name: 'Apply' }).click();
    // The page shows the engine's own sentence, as the engine gives it for that rule.
    const refused = await engine.api('POST', '/sim/faults', { rules: [{ fault: 'split', gapChars: 0.1, functions: [3], trigger: { every: 2 } }] });
    expect(refused.status).toBe(400);
    expect(refused.json.error).toMatch(/^Rule 1: .*gapChars/);
    await hasText(editor.locator('.problem-error'), refused.json.error);
    expect((await serverRules())[0]).toMatchObject({ fault: 'exception' });
    await editor.getByLabel('Gap').press('Escape');
    await isGone(editor);

    // A seeded percent rule without a seed: the engine makes one up and the row shows it.
    const second = await addRule(rules, async (form) => {
      await form.getByLabel('Fault').selectOption('badCrc');
      await form.getByLabel('Trigger').selectOption('percent');
      await form.getByLabel('Percent').fill('25');
      expect(await form.getByLabel('Seed').inputValue()).toBe('');
    }, 2);
    const made = await waitFor('the seed the engine made up', async () => {
      const kept = await serverRules();
      return (kept[1]?.trigger as { seed?: number } | undefined)?.seed;
    });
    await hasText(second.locator('.rule-trigger'), `25% seed ${made}`);
    // Bad CRC means nothing on Modbus TCP: the row says so.
    expect(await second.locator('.rule-moot').getAttribute('title')).toBe('Modbus TCP has no CRC: the reply goes as it is.');

    // A new seed, applied: the engine keeps that one.
    await second.locator('.rule-fault').click();
    const percent = rules.getByRole('form', { name: 'Rule 2' });
    expect(await percent.getByLabel('Seed').inputValue()).toBe(String(made));
    await percent.getByRole('button', { name: 'New seed' }).click();
    const seed = await percent.getByLabel('Seed').inputValue();
    expect(seed).toMatch(/^\d+$/);
    await percent.getByRole('button', { name: 'Apply' }).click();
    await isGone(percent);
    await waitFor('the new seed kept', async () => String(((await serverRules())[1]?.trigger as { seed?: number }).seed) === seed);
    await hasText(second.locator('.rule-trigger'), `25% seed ${seed}`);
    await screenshot(page, 'fault-rules-1280');
    // With the traffic log open the side column is at its narrowest: nothing of the faults card,
    // the exception picker's long names included, reaches past its edge.
    const card = page.getByRole('region', { name: 'Faults', exact: true });
    expect(await pastTheEdge(card)).toEqual([]);

    // Rule 2 moved up: the engine applies it first.
    await rules.getByRole('button', { name: 'Move rule 2 up' }).click();
    await waitFor('the order kept', async () => (await serverRules()).map((r) => r.fault).join() === 'badCrc,exception');
    await hasText(rules.locator('li[data-rule="1"] .rule-fault'), 'Bad CRC');

    // At 980 px the side column is narrower: a rule open there still shows whole.
    await page.setViewportSize({ width: 980, height: 640 });
    await rules.locator('li[data-rule="2"] .rule-fault').click();
    await rules.getByRole('form', { name: 'Rule 2' }).scrollIntoViewIfNeeded();
    await screenshot(page, 'fault-rules-980');
    expect(await pastTheEdge(card)).toEqual([]);
    await rules.getByRole('form', { name: 'Rule 2' }).getByRole('button', { name: 'Cancel' }).click();

    // Removed, with an undo that puts it back. Rule 2, being edited meanwhile, keeps what was
    // typed in its form, now as rule 1.
    await rules.locator('li[data-rule="2"] .rule-fault').click();
    await rules.getByRole('form', { name: 'Rule 2' }).getByLabel('N', { exact: true }).fill('5');
    await rules.getByRole('button', { name: 'Remove rule 1' }).click();
    await waitFor('the rule removed', async () => (await serverRules()).map((r) => r.fault).join() === 'exception');
    const kept = rules.getByRole('form', { name: 'Rule 1' });
    expect(await kept.getByLabel('N', { exact: true }).inputValue()).toBe('5');
    await kept.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Undo' }).click();
    await waitFor('the rule back', async () => (await serverRules()).map((r) => r.fault).join() === 'badCrc,exception');
    expect(errors).toEqual([]);
  });

  test('a TCP server’s connection rules go to the engine; one it refuses shows its sentence', async () => {
    const port = await freePort();
    const { page, errors } = await openPage(browser, engine);
    await startSimulatorOnTcp(page, port);
    await hasText(page.getByTestId('connection-summary'), 'up to 100 · when full, close the idlest');
    await page.locator('.sim-connections-box > summary').click();
    const connections = page.getByRole('group', { name: 'Connection rules' });
    expect(await connections.getByLabel('Beyond max clients').inputValue()).toBe('evict');
    await connections.getByLabel('Max clients', { exact: true }).fill('2');
    await connections.getByLabel('Max clients', { exact: true }).press('Enter');
    await connections.getByLabel('Beyond max clients').selectOption('refuse');
    await connections.getByLabel('Refuse new connections from').fill('0');
    await connections.getByLabel('Refuse new connections to').fill('3000');
    await connections.getByLabel('Refuse new connections to').press('Enter');
    await waitFor('the engine to keep them', async () => {
      const server = (await engine.api('GET', '/sim/plant/state')).json.servers[0];
      return server.maxClients === 2 && server.beyondMax === 'refuse' && server.refuseToMs === 3000;
    });
    await hasText(connections.locator('.rule-hint'), 'New connections refused 0–3000 ms after each start');
    await hasText(page.getByTestId('connection-summary'), 'up to 2 · when full, refuse · no new ones 0–3000 ms after start');
    await screenshot(page, 'connection-rules');

    await connections.getByLabel('Max clients', { exact: true }).fill('0');
    await connections.getByLabel('Max clients', { exact: true }).press('Enter');
    await hasText(connections.locator('.problem-error'), 'maxClients');
    expect(errors).toEqual([]);
  });

  test('a device’s own rule is kept in the plant and its counter moves', async () => {
    const port = await freePort();
    await engine.api('POST', '/sim/plant/server', {
      id: 'bench', mode: 'tcp', tcpPort: port, listen: '127.0.0.1', devices: [{ unit: 1 }, { unit: 2 }],
    });
    await engine.api('POST', '/sim/plant/start', { server: 'bench' });
    const { page, errors } = await openPage(browser, engine);
    await openSimulator(page);
    const bench = page.getByRole('navigation', { name: 'Plant' }).locator('[data-server="bench"]');
    await bench.locator('li[data-unit="2"] .plant-device').click();
    await hasText(page.getByRole('region', { name: 'Device', exact: true }).locator('h3'), 'Unit 2');
    const rules = page.getByRole('group', { name: 'Fault rules of unit 2' });
    const rule = await addRule(rules, async (form) => {
      await form.getByLabel('Fault').selectOption('noReply');
      await form.getByLabel('Trigger').selectOption('only');
      await form.getByLabel('N', { exact: true }).fill('1');
    }, 1);
    await hasText(rule.locator('.rule-sub'), 'only the 1st');
    await waitFor('the plant to keep the rule', async () => {
      const doc = (await engine.api('GET', '/sim/plant')).json;
      const device = doc.servers.find((s: { id: string }) => s.id === 'bench').devices.find((d: { unit: number }) => d.unit === 2);
      return device.faults.rules?.[0]?.fault === 'noReply';
    });

    // The first read of unit 2 goes unanswered; the next is answered; unit 1 never meets it.
    expect(await modbusClient(port, 2, 'read', 3, 0, 1)).toMatchObject({ ok: false });
    expect(await modbusClient(port, 2, 'read', 3, 0, 1)).toMatchObject({ ok: true });
    expect(await modbusClient(port, 1, 'read', 3, 0, 1)).toMatchObject({ ok: true });
    await hasText(rule.getByTestId('rule-count'), 'fired 1 of 2');
    await screenshot(page, 'fault-rules-device');
    expect(errors).toEqual([]);
  });
});
