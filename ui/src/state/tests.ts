// The Tests view's state: the plans kept in the workspace's plans folder, the plan being edited
// (its name, its text, the text as last saved, and the faults the engine finds in it while it is
// typed), and the engine's one plan run as the page follows it.
//
// The run is followed from /state's `run` summary (the page's one follower brings it four times a
// second); whenever the summary says more steps were judged than the page holds, the new ones
// are fetched with GET /run?seen=N, at most 500 an answer, until the page has caught up. A run
// of many thousands of steps keeps every step that did not pass and the newest of those that
// did, so that its list stays small while its counts stay whole.

import { effect, signal } from '@preact/signals';
import { api, ApiError, problem } from '../api';
import type { PlanFault, PlanSummary, RunCheck, RunReply, RunStep, RunSummary, Verdict } from '../types';
import { engineRuns, runSummary } from './engine';

export type Trouble = { error: string; hint: string };

// ---------------------------------------------------------------------------------------------
// The text: faults by line, places in the text.

/** The faults of each line that has any, in the order given. */
export function faultsByLine(faults: readonly PlanFault[]): Map<number, PlanFault[]> {
  const out = new Map<number, PlanFault[]>();
  for (const f of faults) {
    const list = out.get(f.line);
    if (list) list.push(f);
    else out.set(f.line, [f]);
  }
  return out;
}

/**
 * Where line `line`, column `column` (both 1-based) is in `text`: past the end of a short line
 * is its end, past the last line is the end of the text.
 */
export function offsetOf(text: string, line: number, column: number): number {
  let start = 0;
  for (let l = 1; l < line; l++) {
    const next = text.indexOf('\n', start);
    if (next < 0) return text.length;
    start = next + 1;
  }
  const end = text.indexOf('\n', start);
  const lineEnd = end < 0 ? text.length : end;
  return Math.min(start + Math.max(0, column - 1), lineEnd);
}

/** The 1-based line that holds `offset`. */
export function lineAt(text: string, offset: number): number {
  let line = 1;
  for (let i = text.indexOf('\n'); i >= 0 && i < offset; i = text.indexOf('\n', i + 1)) line += 1;
  return line;
}

/** How many lines the editor shows for `text` (an empty text is one empty line). */
export function lineCount(text: string): number {
  let n = 1;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) n += 1;
  return n;
}

/** The faults a refusal carries (a faulty plan's 400), or null for any other failure. */
export function faultsOf(e: unknown): PlanFault[] | null {
  if (!(e instanceof ApiError) || !Array.isArray(e.details.faults)) return null;
  return (e.details.faults as unknown[]).filter((f): f is PlanFault => {
    const x = f as Partial<PlanFault> | null;
    return !!x && typeof x.line === 'number' && typeof x.column === 'number' && typeof x.message === 'string';
  }).map((f) => ({ ...f, text: typeof f.text === 'string' ? f.text : `${f.line}:${f.column}: ${f.message}` }));
}

/** A name not among `taken`: the base itself, else "base 2", "base 3"... */
export function freeName(base: string, taken: readonly string[]): string {
  const set = new Set(taken.map((t) => t.toLowerCase()));
  if (!set.has(base.toLowerCase())) return base;
  for (let n = 2; ; n++) if (!set.has(`${base} ${n}`.toLowerCase())) return `${base} ${n}`;
}

/** The page's own check of a plan's name, as the engine's store takes them. */
export const PLAN_NAME = /^[A-Za-z0-9_-][A-Za-z0-9 _.-]{0,63}$/;
export const PLAN_NAME_RULE = "A plan's name is 1 to 64 letters, digits, blanks, '_', '.' or '-', not starting with a '.' or a blank.";

// ---------------------------------------------------------------------------------------------
// The run: steps taken in as they are judged, and what the view says of them.

/** Passing steps beyond this many are let go from the list (oldest first); counts stay whole. */
export const KEEP_STEPS = 5000;

export interface HeldRun {
  /** The run these steps are of; 0 for none. */
  run: number;
  /** The steps kept, in the order run. */
  steps: RunStep[];
  /** The highest step index taken in: the `seen` to ask from next. */
  judged: number;
  passed: number;
  /** Steps that failed or could not run. */
  failed: number;
  /** Passing steps let go from the list. */
  dropped: number;
}

export const noRun = (run = 0): HeldRun => ({ run, steps: [], judged: 0, passed: 0, failed: 0, dropped: 0 });

/**
 * What the page must do on a summary: the steps it holds (a new run starts from none), and the
 * `seen` to ask GET /run with, or null when it holds every judged step.
 */
export function followRun(held: HeldRun, summary: RunSummary | null): { held: HeldRun; ask: number | null } {
  // An older run's summary (a stale answer) changes nothing.
  if (!summary || summary.run === 0 || summary.run < held.run) return { held, ask: null };
  const mine = summary.run === held.run ? held : noRun(summary.run);
  // `index` counts every judged step; an answer's `seen` only those up to its last.
  const judged = Math.max(summary.index ?? 0, summary.seen ?? 0);
  return { held: mine, ask: judged > mine.judged ? mine.judged : null };
}

/** Lets the oldest passing steps go until at most `limit` are kept (or only failures are left). */
function trimmed(steps: RunStep[], limit: number): { steps: RunStep[]; dropped: number } {
  if (steps.length <= limit) return { steps, dropped: 0 };
  let over = steps.length - limit;
  const out: RunStep[] = [];
  let dropped = 0;
  for (const s of steps) {
    if (over > 0 && s.verdict === 'pass') {
      over -= 1;
      dropped += 1;
    } else {
      out.push(s);
    }
  }
  return { steps: out, dropped };
}

/** The steps of an answer to GET /run taken in; an answer about another run changes nothing. */
export function takeSteps(held: HeldRun, reply: RunReply, limit = KEEP_STEPS): HeldRun {
  if (reply.run !== held.run) return held;
  const fresh = (reply.steps ?? []).filter((s) => s.index > held.judged).sort((a, b) => a.index - b.index);
  if (fresh.length === 0) return held;
  let passed = held.passed;
  let failed = held.failed;
  for (const s of fresh) {
    if (s.verdict === 'pass') passed += 1;
    else if (s.verdict === 'fail' || s.verdict === 'error') failed += 1;
  }
  const kept = trimmed([...held.steps, ...fresh], limit);
  return {
    run: held.run, steps: kept.steps, judged: fresh[fresh.length - 1].index, passed, failed, dropped: held.dropped + kept.dropped,
  };
}

const stepWord = (n: number) => (n === 1 ? 'step' : 'steps');

/**
 * The run in one line: "Step 3 of 12 - controller follows" while it runs, then "PASS - 12 of 12
 * steps", "FAIL - 2 of 12 steps failed", "STOPPED - after 4 of 12 steps" or "ERROR - ...".
 */
export function runHeadline(summary: RunSummary, held: HeldRun): string {
  const total = summary.stepCount;
  if (summary.status === 'running') {
    const at = Math.min(summary.index + 1, Math.max(total, 1));
    return `Step ${at.toLocaleString('en-US')} of ${total.toLocaleString('en-US')}${summary.current ? ` - ${summary.current}` : ''}`;
  }
  if (summary.status !== 'done') return '';
  const of = `of ${total.toLocaleString('en-US')} ${stepWord(total)}`;
  // The engine's own counts where it gives them; else those of the steps taken in so far.
  const mine = held.run === summary.run;
  const failed = typeof summary.failed === 'number' ? summary.failed : mine ? held.failed : 0;
  const passed = typeof summary.passed === 'number' ? summary.passed : mine ? held.passed : 0;
  switch (summary.verdict) {
    case 'pass':
      return `PASS - ${summary.index.toLocaleString('en-US')} ${of}`;
    case 'fail':
      return `FAIL - ${failed.toLocaleString('en-US')} ${of} failed`;
    case 'stopped': {
      // The step cut short is judged "stopped": it is not one of those done.
      const done = passed + failed;
      return `STOPPED - after ${done.toLocaleString('en-US')} ${of}`;
    }
    case 'error':
      if (summary.error) return `ERROR - ${summary.error}`;
      return failed > 0 ? `ERROR - ${failed.toLocaleString('en-US')} ${of} failed or could not run` : 'ERROR - the plan could not run';
    default:
      return `Done - ${summary.index.toLocaleString('en-US')} ${of}`;
  }
}

/** An expectation beside what was seen: "equals: expected 700, observed 650". */
export function checkText(c: RunCheck): string {
  return `${c.what}: expected ${c.expected}, observed ${c.observed}`;
}

/** The word a verdict pill shows and the colour class it takes. */
export function verdictLook(v: Verdict | null | undefined): { word: string; tone: 'good' | 'bad' | 'warn' | 'grey' } {
  switch (v) {
    case 'pass':
      return { word: 'PASS', tone: 'good' };
    case 'fail':
      return { word: 'FAIL', tone: 'bad' };
    case 'error':
      return { word: 'ERROR', tone: 'warn' };
    case 'stopped':
      return { word: 'STOPPED', tone: 'grey' };
    case 'skipped':
      return { word: 'SKIPPED', tone: 'grey' };
    default:
      return { word: '…', tone: 'grey' };
  }
}

// ---------------------------------------------------------------------------------------------
// Following the run.

export const heldRun = signal<HeldRun>(noRun());

export interface RunFollowerDeps {
  fetch(seen: number): Promise<RunReply>;
  read(): HeldRun;
  write(held: HeldRun): void;
}

/**
 * Catches up with the run a summary describes: asks for the judged steps the page lacks, as
 * often as it takes, one question at a time. A summary that comes while a question is out is
 * looked at once it is answered; a failed question is asked again with the next summary.
 */
export function createRunFollower(deps: RunFollowerDeps) {
  let busy = false;
  let again = false;
  let latest: RunSummary | null = null;
  async function catchUp() {
    busy = true;
    again = false;
    let summary = latest;
    try {
      for (;;) {
        const { held, ask } = followRun(deps.read(), summary);
        if (held !== deps.read()) deps.write(held);
        if (ask === null) break;
        const reply = await deps.fetch(ask);
        const before = deps.read();
        const next = takeSteps(before, reply);
        // An answer with nothing new about this run is not asked again until the next summary;
        // one about a newer run starts that run's list.
        if (next === before && reply.run <= before.run) break;
        if (next !== before) deps.write(next);
        summary = reply;
      }
    } catch {
      // Asked again with the next summary.
    } finally {
      busy = false;
    }
    if (again) void catchUp();
  }
  return {
    /** A new summary from /state. */
    see(summary: RunSummary | null) {
      latest = summary;
      if (busy) again = true;
      else void catchUp();
    },
  };
}

let stopFollowing: (() => void) | null = null;

/** Follows the engine's runs from /state's summaries for as long as the page is open. */
export function followRuns() {
  if (stopFollowing) return;
  const follower = createRunFollower({
    fetch: (seen) => api.runState(seen),
    read: () => heldRun.value,
    write: (held) => (heldRun.value = held),
  });
  let runs = engineRuns.peek();
  stopFollowing = effect(() => {
    // A restarted engine counts its runs afresh: what the page held is of the old one.
    if (engineRuns.value !== runs) {
      runs = engineRuns.value;
      heldRun.value = noRun();
    }
    follower.see(runSummary.value);
  });
}

// ---------------------------------------------------------------------------------------------
// The plan being edited, and the plans kept.

/** The plans kept, by name; null until first asked. */
export const planList = signal<PlanSummary[] | null>(null);
export const plansProblem = signal<Trouble | null>(null);
/** The name the plan was opened or last saved under; null for a plan never saved. */
export const openedName = signal<string | null>(null);
/** The name field: saving under another name than `openedName` renames the plan. */
export const planName = signal('');
export const planText = signal('');
/** The text as kept under `openedName`; null for a plan never saved (or not read yet). */
export const savedText = signal<string | null>(null);
/** The engine's check of the text: its faults, or its name and step count when it has none. */
export const planFaults = signal<PlanFault[]>([]);
export const planChecked = signal<{ name: string; stepCount: number } | null>(null);
/** The check could not be asked (the engine is away, say). */
export const checkProblem = signal<Trouble | null>(null);
/** What the last action on the plan did, or why it failed. */
export const planNote = signal('');
export const planProblem = signal<Trouble | null>(null);
/** Why the last Run or Stop was refused. */
export const runProblem = signal<Trouble | null>(null);
/** For a plan never saved: the name field takes the text's `name:` until a name is typed in it. */
export const nameFollowsText = signal(false);
/** A draft kept in the workspace, put in place when the view first opens the plan. */
export const pendingDraft = signal<string | null>(null);

/** Whether the text or the name differ from what is kept. */
export function isUnsaved(): boolean {
  return savedText.value !== planText.value || openedName.value !== planName.value;
}

/** Whether the view has put the kept plan (or a new one) in the editor since the page opened. */
let editorReady = false;

/** True the first time only: the caller then puts the kept plan and its draft in the editor. */
export function startEditor(): boolean {
  if (editorReady) return false;
  editorReady = true;
  return true;
}

/**
 * The draft to keep in the workspace: the text while it is not as saved, else null. Until the
 * view has shown the plan, the draft read from the workspace is kept as it came.
 */
export function draftToKeep(): string | null {
  if (!editorReady) return pendingDraft.value;
  if (savedText.value === planText.value) return null;
  return planText.value.length <= 200_000 ? planText.value : null;
}

let plansAsked: Promise<void> | null = null;

export function loadPlans(): Promise<void> {
  if (plansAsked) return plansAsked;
  plansAsked = (async () => {
    try {
      planList.value = (await api.plans()).plans;
      plansProblem.value = null;
    } catch (e) {
      plansProblem.value = problem(e);
    } finally {
      plansAsked = null;
    }
  })();
  return plansAsked;
}

// The check while typing: one question ~400 ms after the last key, answers to older texts dropped.
const CHECK_DELAY_MS = 400;
let checkTimer: ReturnType<typeof setTimeout> | null = null;
let checkSeq = 0;

export async function checkNow(text = planText.value): Promise<void> {
  if (checkTimer) clearTimeout(checkTimer);
  checkTimer = null;
  const seq = ++checkSeq;
  if (text.trim() === '') {
    planFaults.value = [];
    planChecked.value = null;
    checkProblem.value = null;
    return;
  }
  try {
    const ok = await api.runCheck(text);
    if (seq !== checkSeq) return;
    planFaults.value = [];
    planChecked.value = { name: ok.name, stepCount: ok.stepCount };
    checkProblem.value = null;
    if (nameFollowsText.value && openedName.value === null && PLAN_NAME.test(ok.name)) planName.value = ok.name;
  } catch (e) {
    if (seq !== checkSeq) return;
    const faults = faultsOf(e);
    planChecked.value = null;
    if (faults) {
      planFaults.value = faults;
      checkProblem.value = null;
    } else {
      checkProblem.value = problem(e);
    }
  }
}

/**
 * Counts what has been put in the editor, by the user or by the page. The view's first showing
 * loads the kept plan while the user may already type or press New plan: what the user did
 * first wins, and the load then leaves the editor alone.
 */
let editorChanges = 0;
export const editorChangeCount = () => editorChanges;

/** The text as typed: kept at once, checked a moment after the typing stops. */
export function typeText(text: string) {
  editorChanges += 1;
  planText.value = text;
  planNote.value = '';
  // A refused run's sentence is about the text as it was; the fault list follows the new one.
  runProblem.value = null;
  if (checkTimer) clearTimeout(checkTimer);
  checkTimer = setTimeout(() => void checkNow(), CHECK_DELAY_MS);
}

/**
 * Puts a plan in the editor: its name, its text, and what is kept of it. `follow`: the name field
 * takes the text's own name as it is checked (a new plan whose name nobody typed yet).
 */
export function showPlan(name: string | null, fieldName: string, text: string, saved: string | null, follow = false) {
  editorChanges += 1;
  nameFollowsText.value = follow;
  openedName.value = name;
  planName.value = fieldName;
  planText.value = text;
  savedText.value = saved;
  planNote.value = '';
  planProblem.value = null;
  runProblem.value = null;
  void checkNow(text);
}
