// The Tests view against the real engine on the demo line: a plan typed into the editor is
// checked while it is typed (a mistyped key marked at its line, the cursor put there from the
// fault list), run with Ctrl+Enter, its failing step shown with what was expected and what was
// observed and its frames, its report exported and read back, the plan kept (in the list after
// a reload), and a long run stopped with Escape.

import { readFileSync, rmdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { ARTEFACTS, connectDemo, DATA, Engine, hasText, isGone, openPage, screenshot, startRig, stopRig, waitFor } from './support';

let engine: Engine;
let browser: Browser;
const PLAN = 'e2e acceptance';
const LONG = 'e2e long wait';
const planFile = (name: string) => join(DATA, 'plans', `${name}.yaml`);

beforeAll(async () => {
  for (const name of [PLAN, LONG]) rmSync(planFile(name), { force: true });
  ({ engine, browser } = await startRig());
});

afterAll(async () => {
  await stopRig({ engine, browser });
  for (const name of [PLAN, LONG]) rmSync(planFile(name), { force: true });
  // The folder goes too when these were all it held.
  try {
    rmdirSync(join(DATA, 'plans'));
  } catch {
    // Not empty (someone's own plans), or not there.
  }
});

// Typed as a user types it: the second step's `expect` is mistyped at line 8, column 5. The
// demo controller's setpoint (slave 2, holding 1) is 650 (65.0 °C), so the mended step fails.
const TYPED = [
  `name: ${PLAN}`,
  'steps:',
  '  - name: L1 voltage in range',
  '    read: {slave: 1, table: inputs, address: 0, format: f32}',
  '    expect: {between: [207, 253]}',
  '  - name: setpoint is 70.0',
  '    read: {slave: 2, table: holding, address: 1}',
  '    expext: {equals: 700}',
  '',
].join('\n');

async function openTests(page: Page) {
  await page.keyboard.press('Alt+8');
  await page.locator('.tests-view').waitFor();
}

const editor = (page: Page) => page.getByLabel('Plan text (YAML)');

/** Replaces the editor's text by typing it. */
async function typePlan(page: Page, text: string) {
  await editor(page).click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type(text);
}

describe('the Tests view', () => {
  test('a plan is checked while typed, run, its failure shown with expected and observed values, its report exported, and kept', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await openTests(page);
    // Not connected: Run says why it cannot be pressed.
    const run = page.getByRole('button', { name: '▶ Run' });
    await hasText(page.getByTestId('run-reason'), 'Connect first: a plan runs on the open line.');
    expect(await run.isDisabled()).toBe(true);
    // A first visit starts a new plan from the template, which the engine finds no fault in.
    await hasText(page.getByTestId('check-state'), 'no faults');
    await connectDemo(page);
    await isGone(page.getByTestId('run-reason'));

    await typePlan(page, TYPED);
    const fault = page.getByRole('list', { name: 'Faults' }).locator('li[data-line="8"]');
    await hasText(fault, "8:5: 'expext' is not a key of a read step - did you mean 'expect'?");
    await page.locator('.gutter-line.faulty[data-line="8"]').waitFor();
    expect(await page.locator('.gutter-line.faulty').count()).toBe(1);
    await hasText(page.getByTestId('check-state'), '1 fault');
    await screenshot(page, 'tests-fault');

    // The fault leads to its place: the mistyped word is replaced where the cursor was put.
    await fault.getByRole('button').click();
    const at = await editor(page).evaluate((el: HTMLTextAreaElement) => el.selectionStart);
    expect(TYPED.slice(at, at + 6)).toBe('expext');
    for (let i = 0; i < 6; i++) await page.keyboard.press('Delete');
    await page.keyboard.type('expect');
    await hasText(page.getByTestId('check-state'), '✓ 2 steps, no faults');
    await isGone(page.locator('.gutter-line.faulty'));
    // A new plan takes the name its text gives it, until one is typed in the field.
    const name = page.getByLabel('Plan name');
    await waitFor('the name field to follow the text', async () => (await name.inputValue()) === PLAN);

    await page.keyboard.press('Control+Enter');
    const headline = page.getByTestId('run-headline');
    await hasText(headline, 'FAIL - 1 of 2 steps failed');
    const steps = page.getByRole('listbox', { name: 'Steps' });
    expect(await steps.locator('[data-step="1"] .verdict').innerText()).toBe('PASS');
    expect(await steps.locator('[data-step="2"] .verdict').innerText()).toBe('FAIL');
    // The failure is shown at once, with what was expected beside what was observed.
    const details = page.getByRole('region', { name: 'Step details' });
    await hasText(details.locator('h3'), 'Step 2 · setpoint is 70.0');
    await hasText(details.getByRole('list', { name: 'Checks' }), 'equals: expected 700, observed 650');
    await details.locator('.step-frames > summary').click();
    const hex = await details.locator('.step-frames code.hex').first().innerText();
    expect(hex).toMatch(/^02 03 00 01 00 01 [0-9A-F]{2} [0-9A-F]{2}$/);
    await screenshot(page, 'tests-fail-with-log');
    await page.locator('[data-log-toggle]').click();
    await screenshot(page, 'tests-fail');
    await page.locator('[data-log-toggle]').click();

    // The report, saved as the browser's download (no desktop window here).
    await page.getByText('Export report').click();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('menuitem', { name: 'JUnit XML' }).click(),
    ]);
    const saved = join(ARTEFACTS, 'tests-report.xml');
    await download.saveAs(saved);
    const xml = readFileSync(saved, 'utf8');
    rmSync(saved, { force: true });
    expect(xml).toContain('<testsuite');
    expect(xml).toContain('setpoint is 70.0');
    expect(xml).toMatch(/failures="1"/);
    expect(download.suggestedFilename()).toMatch(/\.xml$/);
    await hasText(page.locator('.tests-view > .view-note'), `Downloaded ${download.suggestedFilename()}`);

    // Kept under its name, as typed; after a reload it is in the list and opens as it was.
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await hasText(page.locator('.plan-status'), `Saved '${PLAN}'.`);
    const kept = await engine.api('GET', `/plans/${encodeURIComponent(PLAN)}`);
    expect(kept.json.text).toBe(await editor(page).inputValue());
    await page.reload();
    await page.locator('.app[data-live="yes"]').waitFor();
    await openTests(page);
    const item = page.getByRole('list', { name: 'Plans' }).locator(`li[data-plan="${PLAN}"] button`);
    await item.click();
    await waitFor('the kept plan in the editor', async () => (await editor(page).inputValue()).includes('expect: {equals: 700}'));
    expect(await name.inputValue()).toBe(PLAN);
    // The last run is still shown, from the engine.
    await hasText(page.getByTestId('run-headline'), 'FAIL - 1 of 2 steps failed');

    // Deleted at once, and put back by Undo as it was.
    const text = await editor(page).inputValue();
    await page.getByRole('button', { name: `Delete the plan ${PLAN}` }).click();
    await isGone(item);
    expect((await engine.api('GET', `/plans/${encodeURIComponent(PLAN)}`)).status).toBe(404);
    await page.locator('.undo-toast').getByRole('button', { name: 'Undo' }).click();
    await item.waitFor();
    expect((await engine.api('GET', `/plans/${encodeURIComponent(PLAN)}`)).json.text).toBe(text);
    await waitFor('the plan back in the editor', async () => (await editor(page).inputValue()) === text);
    expect(errors).toEqual([]);
    await context.close();
  });

  test("a new plan passes on the demo line as it comes, and its text report says so", async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    await openTests(page);
    await page.getByRole('button', { name: 'New plan' }).click();
    await hasText(page.getByTestId('check-state'), '✓ 6 steps, no faults');
    await page.getByRole('button', { name: '▶ Run' }).click();
    try {
      await hasText(page.getByTestId('run-headline'), 'PASS - 6 of 6 steps');
    } catch (e) {
      await screenshot(page, 'tests-run-not-passed');
      const shown = await page.locator('.problem, .run-reason').allInnerTexts();
      const state = await engine.api('GET', '/state');
      throw new Error(`${String(e)}; shown: ${shown.join(' | ')}; engine's run: ${JSON.stringify(state.json.run)}`);
    }
    expect(await page.locator('.step-row .verdict').allInnerTexts()).toEqual(['PASS', 'PASS', 'PASS', 'PASS', 'PASS', 'PASS']);
    // The setpoint it wrote is put back.
    expect((await engine.api('POST', '/read', { slave: 2, function: 3, address: 1, quantity: 1 })).json.values).toEqual([650]);

    await page.getByText('Export report').click();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('menuitem', { name: 'Text' }).click()]);
    const saved = join(ARTEFACTS, 'tests-report.txt');
    await download.saveAs(saved);
    const text = readFileSync(saved, 'utf8');
    rmSync(saved, { force: true });
    expect(download.suggestedFilename()).toMatch(/\.txt$/);
    expect(text).toContain('PASS');
    expect(text).toContain('controller shows the setpoint');
    expect(errors).toEqual([]);
    await context.close();
  });

  test('a run is stopped with Escape after the step under way, and said so', async () => {
    const { page, context, errors } = await openPage(browser, engine);
    await connectDemo(page);
    await openTests(page);
    await typePlan(page, `name: ${LONG}\nsteps:\n  - read: {slave: 1, table: inputs, address: 0, format: f32}\n  - wait: 45s\n  - read: {slave: 1, table: inputs, address: 2, format: f32}\n`);
    try {
      await hasText(page.getByTestId('check-state'), '✓ 3 steps, no faults');
    } catch (e) {
      const faults = await page.getByRole('list', { name: 'Faults' }).allInnerTexts();
      throw new Error(`${String(e)}; text: ${JSON.stringify(await editor(page).inputValue())}; faults: ${faults.join(' | ')}`);
    }
    await page.keyboard.press('Control+Enter');
    const headline = page.getByTestId('run-headline');
    await hasText(headline, 'Step 2 of 3 - wait 45 s');
    await page.getByRole('button', { name: '■ Stop' }).waitFor();
    await page.keyboard.press('Escape');
    await hasText(headline, 'STOPPED - after 1 of 3 steps');
    await page.getByRole('button', { name: '▶ Run' }).waitFor();
    expect(errors).toEqual([]);
    await context.close();
  });
});
