// The Tests view: the plans kept in the workspace on the left, the plan's text in the middle
// (checked by the engine while it is typed), and the run on the right (below, in a narrow view):
// run on the open line with Ctrl+Enter, stopped with Escape, its report exported.

import { signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { problem } from '../../api';
import { Problem } from '../../components/Problem';
import { counted } from '../../messages';
import { connection, runSummary } from '../../state/engine';
import {
  checkNow, checkProblem, isUnsaved, nameFollowsText, loadPlans, openedName, planChecked, planFaults, planList, planName, planNote,
  planProblem, plansProblem, planText, runProblem, savedText, typeText,
} from '../../state/tests';
import { deletePlan, exportReport, nameProblem, newPlan, openPlan, REPORT_FORMATS, runPlan, savePlan, showFirstPlan, stopRun } from './actions';
import { FaultList, goTo, PlanEditor } from './PlanEditor';
import { chosenIn, PlanHelp, RunPanel, shownStep } from './RunPanel';
import { heldRun } from '../../state/tests';
import './tests.css';

const exported = signal('');
const exportProblem = signal<{ error: string; hint: string } | null>(null);
const helpShown = signal(false);

/** Why Run cannot be pressed now, or null when it can. */
export function runBlocked(status: string | undefined, running: boolean, text: string): string | null {
  if (running) return 'A plan is running - stop it first.';
  if (status !== 'connected') return 'Connect first: a plan runs on the open line.';
  if (text.trim() === '') return 'Write a plan first.';
  return null;
}

/** When a plan was saved, short: the time today, else the day and the time. */
export function changedText(seconds: number, now = new Date()): string {
  const t = new Date(seconds * 1000);
  const time = t.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit' });
  if (t.toDateString() === now.toDateString()) return `today ${time}`;
  const day = t.toLocaleDateString('en-GB', { day: 'numeric', month: 'short', ...(t.getFullYear() !== now.getFullYear() ? { year: 'numeric' } : {}) });
  return `${day} ${time}`;
}

function PlanList() {
  const list = planList.value;
  const open = openedName.value;
  const unsavedNew = open === null && planText.value.trim() !== '';
  if (list === null) return <p class="muted">Asking the engine for its plans…</p>;
  return (
    <ul class="plan-list" aria-label="Plans">
      {unsavedNew ? (
        <li data-plan="">
          <button type="button" class="plan-item on" aria-pressed="true">
            <span class="plan-name">{planName.value || 'new plan'}</span>
            <span class="muted small-text">not saved yet</span>
          </button>
        </li>
      ) : null}
      {list.map((p) => (
        <li data-plan={p.name}>
          <button type="button" class={p.name === open ? 'plan-item on' : 'plan-item'} aria-pressed={p.name === open} onClick={() => void openPlan(p.name)}>
            <span class="plan-name" title={p.name}>{p.name}</span>
            <span class="muted small-text plan-changed" title={`Saved ${new Date(p.changed * 1000).toLocaleString()}`}>{changedText(p.changed)}</span>
          </button>
        </li>
      ))}
      {list.length === 0 && !unsavedNew ? <li class="muted small-text">No plans kept yet. New starts one that passes on the demo line.</li> : null}
    </ul>
  );
}

function CheckState() {
  const faults = planFaults.value;
  const ok = planChecked.value;
  if (checkProblem.value) return <span class="warn-text small-text" title={checkProblem.value.hint}>Not checked: {checkProblem.value.error}</span>;
  if (faults.length > 0) return <span class="bad-text small-text" data-testid="check-state">✗ {counted(faults.length, 'fault', 'faults')}</span>;
  if (ok) return <span class="good-text small-text" data-testid="check-state">✓ {counted(ok.stepCount, 'step', 'steps')}, no faults</span>;
  return null;
}

function ExportMenu({ ready, plan }: { ready: boolean; plan: string }) {
  return (
    <details class="menu">
      <summary class={ready ? 'small-button' : 'small-button disabled'} aria-disabled={!ready || undefined}
        title={ready ? 'Save the last finished run\'s report' : 'No run has finished yet'}
        onClick={(e) => {
          if (!ready) e.preventDefault();
        }}>
        Export report
      </summary>
      <div class="menu-items" role="menu">
        {REPORT_FORMATS.map((f) => (
          <button type="button" role="menuitem" class="small" onClick={async (e) => {
            (e.currentTarget.closest('details') as HTMLDetailsElement).open = false;
            exportProblem.value = null;
            exported.value = '';
            try {
              exported.value = await exportReport(f.id, plan);
            } catch (err) {
              exportProblem.value = problem(err);
            }
          }}>
            {f.label}
          </button>
        ))}
      </div>
    </details>
  );
}

export function TestsView() {
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    // Coming back to the view: the list is asked afresh (a plan may have been dropped in the
    // folder), and the text checked again (the maps it names may have changed).
    void showFirstPlan().then((first) => {
      if (first === false) {
        void loadPlans();
        if (planText.value !== '') void checkNow();
      }
    });
  }, []);
  const summary = runSummary.value;
  const running = summary?.status === 'running';
  const blocked = runBlocked(connection.value?.status, running, planText.value);
  const name = planName.value;
  const wrongName = name.trim() === '' ? null : nameProblem(name.trim());
  const replacing = planList.value?.find((p) => p.name === name.trim() && p.name !== openedName.value);
  const unsaved = isUnsaved();
  const held = heldRun.value;
  const steps = summary && held.run === summary.run ? held.steps : [];
  const shown = summary ? shownStep(steps, chosenIn(summary.run)) : null;
  const showLine = (line: number) => goTo(area.current, line);
  return (
    <div
      class="view tests-view"
      onKeyDown={(e) => {
        if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && !e.altKey) {
          e.preventDefault();
          if (!blocked) void runPlan();
        } else if (e.key === 'Escape' && running) {
          e.preventDefault();
          void stopRun();
        }
      }}
    >
      <div class="toolbar">
        <h2>Tests</h2>
        <button type="button" onClick={() => newPlan()} title="A new plan from a template that passes on the demo line">New plan</button>
        <span class="spacer" />
        {blocked && !running ? <span class="muted small-text run-reason" data-testid="run-reason">{blocked}</span> : null}
        {running ? (
          <button type="button" class="danger" onClick={() => void stopRun()} title="Stop after the current transaction (Escape)">■ Stop</button>
        ) : (
          <button type="button" class="primary" disabled={blocked !== null} onClick={() => void runPlan()} title={blocked ?? 'Run the plan on the open line (Ctrl+Enter)'}>
            ▶ Run
          </button>
        )}
        <ExportMenu ready={summary?.status === 'done'} plan={summary?.plan ?? ''} />
        <button type="button" class="small" aria-pressed={helpShown.value} onClick={() => (helpShown.value = !helpShown.value)}>Help</button>
      </div>
      {runProblem.value ? <Problem error={runProblem.value.error} hint={runProblem.value.hint} compact /> : null}
      {exportProblem.value ? <Problem error={exportProblem.value.error} hint={exportProblem.value.hint} compact /> : null}
      {exported.value ? <p class="view-note" role="status">{exported.value}</p> : null}
      <div class="tests-body">
        <section class="card plans-side" aria-label="Kept plans">
          {plansProblem.value ? <Problem error={plansProblem.value.error} hint={plansProblem.value.hint} compact /> : null}
          <PlanList />
        </section>
        <section class="card plan-pane" aria-label="Plan">
          <form class="plan-head" onSubmit={(e) => {
            e.preventDefault();
            void savePlan();
          }}>
            <label class="field grow">
              <span>Name</span>
              <input class="grow" value={name} spellcheck={false} aria-label="Plan name" aria-invalid={wrongName !== null || undefined}
                onInput={(e) => {
                  planName.value = e.currentTarget.value;
                  nameFollowsText.value = false;
                }} />
            </label>
            <button type="submit" disabled={name.trim() === ''} title="Keep the plan in the workspace, faults and all (a draft)">
              {openedName.value !== null && name.trim() !== openedName.value && name.trim() !== '' ? 'Rename and save' : 'Save'}
            </button>
            <button type="button" class="danger" disabled={openedName.value === null} onClick={() => void deletePlan()}
              aria-label={openedName.value ? `Delete the plan ${openedName.value}` : 'Delete the plan'}>
              Delete
            </button>
          </form>
          <div class="plan-status small-text">
            {unsaved ? <span class="warn-text" data-testid="unsaved">● {savedText.value === null ? 'Not saved yet' : 'Unsaved changes'}</span> : <span class="muted">Saved</span>}
            <CheckState />
            {planNote.value ? <span class="muted" role="status">{planNote.value}</span> : null}
          </div>
          {wrongName ? <p class="bad-text small-text">{wrongName}</p> : null}
          {replacing ? <p class="warn-text small-text">A plan named '{replacing.name}' is kept: saving replaces it.</p> : null}
          {planProblem.value ? <Problem error={planProblem.value.error} hint={planProblem.value.hint} compact /> : null}
          <PlanEditor text={planText.value} faults={planFaults.value} onText={typeText} areaRef={area} markLine={shown?.line ?? null} />
          {planFaults.value.length > 0 ? <FaultList faults={planFaults.value} area={() => area.current} /> : null}
        </section>
        {helpShown.value ? (
          <section class="card run-panel" aria-label="Help">
            <PlanHelp />
          </section>
        ) : (
          <RunPanel onLine={showLine} />
        )}
      </div>
    </div>
  );
}
