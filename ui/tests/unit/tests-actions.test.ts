import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { api, ApiError } from '../../src/api';
import { offers, undoLatest } from '../../src/components/Undo';
import {
  checkNow, nameFollowsText, openedName, planFaults, planList, planName, planNote, planProblem, planText, runProblem, savedText, showPlan, typeText,
} from '../../src/state/tests';
import { newPlan, openPlan, runPlan, savePlan } from '../../src/views/tests/actions';

/** The engine's plan folder, as the routes show it. */
let kept: Map<string, string>;

beforeEach(() => {
  kept = new Map([['meter', 'name: meter\nsteps: []\n']]);
  vi.spyOn(api, 'plans').mockImplementation(async () => ({ plans: [...kept.keys()].sort().map((name) => ({ name, bytes: 1, changed: 0 })) }));
  vi.spyOn(api, 'plan').mockImplementation(async (name) => {
    const text = kept.get(name);
    if (text === undefined) throw new ApiError(`There is no plan named '${name}'.`, '', 404);
    return { name, text };
  });
  vi.spyOn(api, 'putPlan').mockImplementation(async (name, text) => {
    kept.set(name, text);
    return { ok: true };
  });
  vi.spyOn(api, 'deletePlan').mockImplementation(async (name) => {
    if (!kept.delete(name)) throw new ApiError(`There is no plan named '${name}'.`, '', 404);
    return { ok: true };
  });
  // The plan's name as the reader takes it from the text.
  vi.spyOn(api, 'runCheck').mockImplementation(async (text) => ({ ok: true, name: /^name: (.*)$/m.exec(text)?.[1] ?? 'plan', stepCount: 1 }));
  planList.value = [{ name: 'meter', bytes: 1, changed: 0 }];
  offers.value = [];
  // Undo looks where the focus is; here there is no page.
  vi.stubGlobal('HTMLElement', class {});
  vi.stubGlobal('document', { activeElement: null, body: {} });
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('keeping plans', () => {
  test('saving under another name renames the plan: kept under the new name, gone under the old', async () => {
    showPlan('meter', 'meter', 'name: meter\nsteps: []\n# edited\n', 'name: meter\nsteps: []\n');
    planName.value = 'meter v2';
    await savePlan();
    expect([...kept.keys()]).toEqual(['meter v2']);
    expect(kept.get('meter v2')).toBe('name: meter\nsteps: []\n# edited\n');
    expect(openedName.value).toBe('meter v2');
    expect(savedText.value).toBe(planText.value);
    expect(planNote.value).toBe("Renamed 'meter' to 'meter v2' and saved it.");
    expect(planList.value?.map((p) => p.name)).toEqual(['meter v2']);
  });

  test('a name the store cannot take sends nothing and says why', async () => {
    showPlan(null, '.hidden', 'steps: []\n', null);
    await savePlan();
    expect(api.putPlan).not.toHaveBeenCalled();
    expect(planProblem.value?.error).toBe("A plan's name is 1 to 64 letters, digits, blanks, '_', '.' or '-', not starting with a '.' or a blank.");
  });

  test('a refused save keeps the text and says it is not saved', async () => {
    vi.mocked(api.putPlan).mockRejectedValueOnce(new ApiError('Could not write the plan: the disk is full.', 'Free some space.', 500));
    showPlan('meter', 'meter', 'name: meter\nsteps: [changed]\n', 'name: meter\nsteps: []\n');
    await savePlan();
    expect(planProblem.value).toEqual({ error: 'Could not write the plan: the disk is full.', hint: 'Free some space.' });
    expect(planText.value).toBe('name: meter\nsteps: [changed]\n');
    expect(savedText.value).toBe('name: meter\nsteps: []\n');
    expect(kept.get('meter')).toBe('name: meter\nsteps: []\n');
  });

  test.each([
    ['opening another plan', () => openPlan('other')],
    ['starting a new plan', async () => newPlan()],
  ])('%s sets unsaved changes aside, and Undo brings them back', async (_what, leave) => {
    kept.set('other', 'name: other\nsteps: []\n');
    showPlan('meter', 'meter', 'name: meter\nsteps: [typed]\n', 'name: meter\nsteps: []\n');
    await leave();
    expect(planText.value).not.toContain('typed');
    expect(offers.value.map((o) => o.text)).toEqual(["Unsaved changes to 'meter' set aside."]);
    expect(undoLatest()).toBe(true);
    await vi.waitFor(() => expect(planText.value).toBe('name: meter\nsteps: [typed]\n'));
    expect(openedName.value).toBe('meter');
    expect(savedText.value).toBe('name: meter\nsteps: []\n');
  });

  test('leaving a plan with nothing unsaved, or a new plan not touched, offers nothing', async () => {
    kept.set('other', 'name: other\nsteps: []\n');
    showPlan('meter', 'meter', 'name: meter\nsteps: []\n', 'name: meter\nsteps: []\n');
    await openPlan('other');
    expect(planText.value).toBe('name: other\nsteps: []\n');
    newPlan();
    expect(planName.value).toBe('demo line check');
    await openPlan('meter');
    expect(planText.value).toBe('name: meter\nsteps: []\n');
    expect(offers.value).toEqual([]);
  });

  test("a new plan's name follows its text's name until one is typed; a kept plan's never does", async () => {
    newPlan();
    expect(planName.value).toBe('demo line check');
    vi.mocked(api.runCheck).mockResolvedValue({ ok: true, name: 'meter acceptance', stepCount: 2 });
    typeText('name: meter acceptance\nsteps: []\n');
    await checkNow();
    expect(planName.value).toBe('meter acceptance');
    // A name the store could not take is not put in the field.
    vi.mocked(api.runCheck).mockResolvedValue({ ok: true, name: '.x', stepCount: 2 });
    await checkNow();
    expect(planName.value).toBe('meter acceptance');
    nameFollowsText.value = false; // as typing in the name field does
    vi.mocked(api.runCheck).mockResolvedValue({ ok: true, name: 'other', stepCount: 2 });
    await checkNow();
    expect(planName.value).toBe('meter acceptance');
    await openPlan('meter');
    await checkNow();
    expect(planName.value).toBe('meter');
  });

  test("a run refused for the plan's faults marks them at their lines", async () => {
    const faults = [{ line: 3, column: 5, message: "'reed' is not a kind of step", text: "3:5: 'reed' is not a kind of step" }];
    vi.spyOn(api, 'run').mockRejectedValueOnce(new ApiError('The plan has 1 fault; nothing was run.', 'Mend the plan at the lines shown and run it again.', 400, { faults }));
    showPlan(null, 'x', 'steps:\n  -\n    reed: {}\n', null);
    planFaults.value = [];
    await runPlan();
    expect(planFaults.value).toEqual(faults);
    expect(runProblem.value).toEqual({ error: 'The plan has 1 fault; nothing was run.', hint: 'Mend the plan at the lines shown and run it again.' });
  });
});
