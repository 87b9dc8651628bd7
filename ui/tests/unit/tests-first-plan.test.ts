import { expect, test, vi } from 'vitest';
import { api } from '../../src/api';
import { openedName, planName, planText, savedText, typeText } from '../../src/state/tests';
import { showFirstPlan } from '../../src/views/tests/actions';

// Its own file: the view shows its first plan once per page, and this module state is the page's.
test('what the user typed before the view first showed a plan stands when the kept plans come in late', async () => {
  const kept = 'name: e2e acceptance\nsteps: []\n';
  vi.spyOn(api, 'plans').mockImplementation(async () => ({ plans: [{ name: 'e2e acceptance', bytes: kept.length, changed: 0 }] }));
  vi.spyOn(api, 'plan').mockImplementation(async (name) => ({ name, text: kept }));
  vi.spyOn(api, 'runCheck').mockImplementation(async () => ({ ok: true, name: 'mine', stepCount: 1 }));
  // The workspace names the plan that was open; the user types before the view's first effect.
  openedName.value = 'e2e acceptance';
  planName.value = 'e2e acceptance';
  typeText('name: mine\nsteps: []\n');

  await showFirstPlan();
  expect(planText.value).toBe('name: mine\nsteps: []\n');
  expect(api.plan).not.toHaveBeenCalled();
  expect(savedText.value).toBeNull();
  expect(await showFirstPlan()).toBe(false);
});
