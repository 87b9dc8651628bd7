// The run as it goes and once it is over: a headline ("Step 3 of 12 - controller follows", then
// "PASS - 12 of 12 steps" or "FAIL - 2 of 12 steps failed"), the judged steps with their
// verdicts, and the chosen step's details (the first failure until another is chosen): its
// message, its checks as "equals: expected 700, observed 650", and its frames on expanding.

import { signal } from '@preact/signals';
import { Frame } from '../../components/Frame';
import { VirtualList } from '../../components/VirtualList';
import { counted, phrase } from '../../messages';
import { connection, runSummary } from '../../state/engine';
import { checkText, heldRun, runHeadline, verdictLook } from '../../state/tests';
import type { RunStep, RunSummary, Verdict } from '../../types';
import { PLAN_HELP } from './template';

const ROW = 26;

/** The step whose details show, by run and index; none (or another run's) for the first failure. */
const chosenStep = signal<{ run: number; index: number } | null>(null);

/** The index of the step chosen in `run`, or null. */
export function chosenIn(run: number): number | null {
  const c = chosenStep.value;
  return c && c.run === run ? c.index : null;
}
const follow = signal(true);

export function Pill({ verdict }: { verdict: Verdict | null | undefined }) {
  const look = verdictLook(verdict);
  return <span class={`verdict ${look.tone}`} data-verdict={verdict ?? undefined}>{look.word}</span>;
}

/** The step the details show: the one chosen, else the first that did not pass. */
export function shownStep(steps: readonly RunStep[], chosen: number | null): RunStep | null {
  if (chosen !== null) {
    const s = steps.find((x) => x.index === chosen);
    if (s) return s;
  }
  return steps.find((x) => x.verdict === 'fail' || x.verdict === 'error') ?? null;
}

function Headline({ summary }: { summary: RunSummary }) {
  const held = heldRun.value;
  const text = phrase(runHeadline(summary, held));
  const running = summary.status === 'running';
  const mine = held.run === summary.run;
  const passed = summary.passed ?? (mine ? held.passed : 0);
  const failed = summary.failed ?? (mine ? held.failed : 0);
  const tone = running ? 'running' : verdictLook(summary.verdict).tone;
  return (
    <div class={`run-head ${tone}`}>
      <p class="run-headline" role="status" data-testid="run-headline">
        {running ? <span class="spinner" aria-hidden="true">⟳</span> : null}
        {text}
      </p>
      {running && summary.stepCount > 0 ? (
        <progress max={summary.stepCount} value={summary.index} aria-label="Steps judged" />
      ) : null}
      <p class="muted small-text run-sub">
        <span class="mono">{summary.plan}</span>
        {passed + failed > 0 ? ` · ${counted(passed, 'step', 'steps')} passed` : ''}
        {failed > 0 ? `, ${failed.toLocaleString('en-US')} failed` : ''}
        {held.dropped > 0 ? ` · ${counted(held.dropped, 'passing step', 'passing steps')} not listed` : ''}
      </p>
      {summary.error && summary.hint ? <p class="problem-hint small-text">{phrase(summary.hint)}</p> : null}
    </div>
  );
}

function StepRow({ step, on, onChoose }: { step: RunStep; on: boolean; onChoose(): void }) {
  return (
    <div class={on ? 'step-row on' : 'step-row'} role="option" aria-selected={on} data-step={step.index} data-verdict={step.verdict} onClick={onChoose}>
      <Pill verdict={step.verdict} />
      <span class="step-index num">{step.index}</span>
      <span class="step-name" title={step.name}>{step.name}</span>
      <span class="step-message muted" title={phrase(step.message)}>{phrase(step.message)}</span>
      <span class="step-ms num muted">{step.ms >= 1000 ? `${(step.ms / 1000).toFixed(1)} s` : `${Math.round(step.ms)} ms`}</span>
    </div>
  );
}

function StepDetails({ step, onLine }: { step: RunStep; onLine(line: number): void }) {
  const framing = connection.value?.framing ?? 'rtu';
  return (
    <section class="step-detail" aria-label="Step details" data-step={step.index}>
      <header class="step-detail-head">
        <Pill verdict={step.verdict} />
        <h3>Step {step.index} · {step.name}</h3>
        <span class="spacer" />
        {step.line > 0 ? (
          <button type="button" class="small" onClick={() => onLine(step.line)} title="Show the step in the plan">Line {step.line}</button>
        ) : null}
      </header>
      {step.message ? <p class="step-detail-message">{phrase(step.message)}</p> : null}
      {step.checks.length > 0 ? (
        <ul class="checks" aria-label="Checks">
          {step.checks.map((c) => (
            <li class={c.held ? 'held' : 'missed'}>
              <span class="check-mark" aria-hidden="true">{c.held ? '✓' : '✗'}</span>
              <span class="mono">{checkText(c)}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {step.frames.length > 0 ? (
        <details class="step-frames">
          <summary>{counted(step.frames.length, 'frame', 'frames')} of the transaction</summary>
          {step.frames.map((f) => (f.kind === 'tx' || f.kind === 'rx'
            ? <Frame label={f.kind === 'tx' ? 'TX' : 'RX'} hex={f.hex} framing={framing} />
            : <p class="frame-note"><span class="frame-label">{f.kind.toUpperCase()}</span> {phrase(f.text)} {f.hex ? <code class="hex">{f.hex}</code> : null}</p>))}
        </details>
      ) : null}
    </section>
  );
}

export function PlanHelp() {
  return (
    <section class="plan-help" aria-label="How a plan is written">
      <h3>How a plan is written</h3>
      <dl>
        {PLAN_HELP.map((h) => (
          <>
            <dt class="mono">{h.key}</dt>
            <dd>{h.text}</dd>
          </>
        ))}
      </dl>
      <p class="muted small-text">Ctrl+Enter runs the plan on the open line, Escape stops it. Faults are marked at their lines while you type.</p>
    </section>
  );
}

export function RunPanel({ onLine }: { onLine(line: number): void }) {
  const summary = runSummary.value;
  const held = heldRun.value;
  if (!summary || summary.run === 0) {
    return (
      <section class="card run-panel" aria-label="Run">
        <PlanHelp />
      </section>
    );
  }
  const steps = held.run === summary.run ? held.steps : [];
  const shown = shownStep(steps, chosenIn(summary.run));
  const at = shown ? steps.indexOf(shown) : -1;
  const choose = (i: number) => {
    const s = steps[Math.max(0, Math.min(steps.length - 1, i))];
    if (s) chosenStep.value = { run: summary.run, index: s.index };
  };
  return (
    <section class="card run-panel" aria-label="Run">
      <Headline summary={summary} />
      {steps.length > 0 ? (
        <div class="step-list" style={{ '--rows': steps.length }}>
          <VirtualList
            count={steps.length}
            rowHeight={ROW}
            follow={follow.value && summary.status === 'running'}
            onFollowChange={(f) => (follow.value = f)}
            revision={held.judged}
            label="Steps"
            scrollTo={at >= 0 ? at : null}
            onKeyDown={(e) => {
              if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                e.preventDefault();
                choose((at < 0 ? -1 : at) + (e.key === 'ArrowDown' ? 1 : -1));
              } else if (e.key === 'Enter' && shown && shown.line > 0) {
                onLine(shown.line);
              }
            }}
            renderRow={(i) => <StepRow step={steps[i]} on={steps[i] === shown} onChoose={() => (chosenStep.value = { run: summary.run, index: steps[i].index })} />}
          />
        </div>
      ) : summary.status === 'running' ? <p class="muted">Waiting for the first step…</p> : null}
      {shown ? <StepDetails step={shown} onLine={onLine} /> : null}
    </section>
  );
}
