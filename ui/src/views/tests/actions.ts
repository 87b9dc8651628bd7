// What the Tests view does with plans and runs: open, start anew, save (under another name: a
// rename), delete with the chance to undo, run on the open line, stop, and export the report
// through the same save path as the other exports. Unsaved changes are never thrown away
// silently: leaving them for another plan offers to bring them back.

import { api, problem } from '../../api';
import { offerUndo } from '../../components/Undo';
import { saveFile } from '../../files';
import { refreshSoon } from '../../state/live';
import {
  editorChangeCount, faultsOf, freeName, isUnsaved, loadPlans, openedName, pendingDraft, PLAN_NAME, PLAN_NAME_RULE, planFaults,
  planList, planName, planNote, planProblem, planText, runProblem, savedText, showPlan, startEditor,
} from '../../state/tests';
import type { ReportFormat } from '../../types';
import { TEMPLATE_NAME, templatePlan } from './template';

/** The editor as it stands, to be put back. */
function editorNow() {
  return { opened: openedName.value, name: planName.value, text: planText.value, saved: savedText.value };
}

/** Before the editor shows something else: unsaved changes are offered back for a while. */
function setAsideUnsaved() {
  if (!isUnsaved() || planText.value.trim() === '') return;
  // A new plan not touched yet is the template again at a click: nothing to offer back.
  if (savedText.value === null && planText.value === templatePlan(planName.value)) return;
  const was = editorNow();
  offerUndo(`Unsaved changes to '${was.name || 'the plan'}' set aside.`, () => showPlan(was.opened, was.name, was.text, was.saved));
}

/**
 * The view's first showing: puts the plan the workspace names (with its unsaved draft) in the
 * editor, else the first kept plan, else a new one. False when it was done already. Whatever
 * the user did in the editor first (typing, New plan, opening a plan) stands, counted from the
 * page's opening: on a busy machine the user can type before the view's first effect runs, and
 * the kept plans can come in long after.
 */
export async function showFirstPlan(): Promise<boolean | void> {
  if (!startEditor()) return false;
  const userActed = () => editorChangeCount() !== 0;
  await loadPlans();
  if (userActed()) return;
  const name = openedName.value;
  const draft = pendingDraft.value;
  if (name !== null && planList.value?.some((p) => p.name === name)) {
    try {
      const { text } = await api.plan(name);
      if (userActed()) return;
      pendingDraft.value = null;
      showPlan(name, planName.value || name, draft ?? text, text);
      return;
    } catch (e) {
      planProblem.value = problem(e);
    }
  }
  if (userActed()) return;
  pendingDraft.value = null;
  if (draft !== null) {
    showPlan(null, planName.value, draft, null);
    return;
  }
  const first = planList.value?.[0];
  if (first) {
    try {
      const { text } = await api.plan(first.name);
      if (userActed()) return;
      showPlan(first.name, first.name, text, text);
      return;
    } catch (e) {
      planProblem.value = problem(e);
    }
  }
  if (userActed()) return;
  newPlan();
}

export async function openPlan(name: string) {
  if (name === openedName.value) return;
  try {
    const plan = await api.plan(name);
    setAsideUnsaved();
    showPlan(name, name, plan.text, plan.text);
  } catch (e) {
    planProblem.value = problem(e);
    void loadPlans();
  }
}

/** A new plan from the template, under a name no kept plan has. */
export function newPlan() {
  setAsideUnsaved();
  const name = freeName(TEMPLATE_NAME, (planList.value ?? []).map((p) => p.name));
  showPlan(null, name, templatePlan(name), null, true);
}

/** The reason the name field cannot be saved under, or null. */
export function nameProblem(name: string): string | null {
  return PLAN_NAME.test(name) ? null : PLAN_NAME_RULE;
}

/** Keeps the text under the name field's name; a plan opened under another name is renamed. */
export async function savePlan() {
  const name = planName.value.trim();
  const text = planText.value;
  const wrong = nameProblem(name);
  planNote.value = '';
  if (wrong) {
    planProblem.value = { error: wrong, hint: '' };
    return;
  }
  const before = openedName.value;
  try {
    await api.putPlan(name, text);
    planProblem.value = null;
    if (before !== null && before !== name) {
      try {
        await api.deletePlan(before);
      } catch {
        // Gone already (another page, a script): the rename is done either way.
      }
    }
    openedName.value = name;
    planName.value = name;
    savedText.value = text;
    planNote.value = before !== null && before !== name ? `Renamed '${before}' to '${name}' and saved it.` : `Saved '${name}'.`;
  } catch (e) {
    planProblem.value = problem(e);
  }
  await loadPlans();
}

/** Deletes the open plan at once, offering to put it back as it was in the editor. */
export async function deletePlan() {
  const name = openedName.value;
  if (name === null) return;
  const was = editorNow();
  const kept = savedText.value ?? planText.value;
  try {
    await api.deletePlan(name);
  } catch (e) {
    planProblem.value = problem(e);
    await loadPlans();
    return;
  }
  await loadPlans();
  const next = (planList.value ?? []).find((p) => p.name !== name);
  if (next) {
    try {
      const plan = await api.plan(next.name);
      showPlan(next.name, next.name, plan.text, plan.text);
    } catch {
      showPlan(null, '', '', null);
    }
  } else {
    showPlan(null, '', '', null);
  }
  offerUndo(`Plan '${name}' deleted.`, async () => {
    await api.putPlan(name, kept);
    await loadPlans();
    setAsideUnsaved();
    showPlan(name, was.name, was.text, kept);
  }, {
    focus: true,
    refocus: () => document.querySelector<HTMLElement>('.plan-editor textarea'),
  });
}

/** Runs the text in the editor on the open line; a faulty plan's faults show at their lines. */
export async function runPlan() {
  runProblem.value = null;
  try {
    await api.run(planText.value);
  } catch (e) {
    const faults = faultsOf(e);
    if (faults) planFaults.value = faults;
    runProblem.value = problem(e);
  }
  refreshSoon();
}

export async function stopRun() {
  try {
    await api.runStop();
    runProblem.value = null;
  } catch (e) {
    runProblem.value = problem(e);
  }
  refreshSoon();
}

const REPORTS: Record<Exclude<ReportFormat, 'json'>, { ext: string; type: string; mime: string; label: string }> = {
  junit: { ext: 'xml', type: 'JUnit XML (*.xml)', mime: 'application/xml', label: 'JUnit XML' },
  html: { ext: 'html', type: 'HTML (*.html)', mime: 'text/html', label: 'HTML' },
  text: { ext: 'txt', type: 'Text (*.txt)', mime: 'text/plain', label: 'Text' },
};

export const REPORT_FORMATS = Object.entries(REPORTS).map(([id, r]) => ({ id: id as keyof typeof REPORTS, label: r.label }));

/** The last finished run's report, saved where the user says (or downloaded); what was done, in a sentence. */
export async function exportReport(format: keyof typeof REPORTS, plan: string): Promise<string> {
  const r = REPORTS[format];
  const report = await api.runReport(format);
  const name = report.name ?? `${plan || 'plan'}.${r.ext}`;
  const saved = await saveFile(name, [r.type], r.mime, { content: report.text });
  return saved.done ? saved.message : '';
}
