import { describe, expect, test } from 'vitest';
import { ApiError, attachmentName } from '../../src/api';
import { applyState, runSummary } from '../../src/state/engine';
import {
  checkText, createRunFollower, faultsByLine, faultsOf, followRun, freeName, type HeldRun, lineAt, lineCount, noRun, offsetOf,
  PLAN_NAME, runHeadline, takeSteps, verdictLook,
} from '../../src/state/tests';
import type { PlanFault, RunReply, RunStep, RunSummary, StateReply, Verdict } from '../../src/types';
import { runBlocked } from '../../src/views/tests/TestsView';
import { restore, snapshot } from '../../src/state/workspace';
import { openedName, pendingDraft, planName } from '../../src/state/tests';

const fault = (line: number, column: number, message: string): PlanFault => ({ line, column, message, text: `${line}:${column}: ${message}` });

function step(index: number, verdict: Verdict = 'pass'): RunStep {
  return { index, name: `step ${index}`, kind: 'read', line: index + 2, verdict, message: '', checks: [], frames: [], observed: null, started: 0, ms: 1 };
}

function summary(over: Partial<RunSummary> = {}): RunSummary {
  return { run: 1, status: 'running', plan: 'p', stepCount: 12, index: 0, current: '', seen: 0, ...over };
}

describe('the plan text', () => {
  test('faults are grouped by their line, in the order given', () => {
    const byLine = faultsByLine([fault(14, 7, 'a'), fault(3, 1, 'b'), fault(14, 2, 'c')]);
    expect([...byLine.keys()]).toEqual([14, 3]);
    expect(byLine.get(14)!.map((f) => f.message)).toEqual(['a', 'c']);
    expect(byLine.get(5)).toBeUndefined();
  });

  const text = 'name: x\nsteps:\n  - read: {}\n';
  test.each([
    [1, 1, 0],
    [2, 1, 8],
    [3, 5, 19],
    [2, 99, 14], // past the end of a short line: its end
    [4, 1, 28], // the empty line after the last line break
    [9, 3, 28], // past the last line: the end of the text
  ])('line %i column %i is offset %i', (line, column, offset) => {
    expect(offsetOf(text, line, column)).toBe(offset);
    if (line <= 4) expect(lineAt(text, offset)).toBe(line);
  });

  test.each([
    ['', 1],
    ['one', 1],
    ['one\n', 2],
    ['a\nb\nc', 3],
  ])('%j shows as %i lines', (t, n) => expect(lineCount(t)).toBe(n));

  test("a faulty plan's refusal gives its faults; any other failure gives none", () => {
    const refusal = new ApiError('The plan has 2 faults; nothing was run.', 'Mend the plan at the lines shown and run it again.', 400, {
      faults: [
        { line: 14, column: 7, message: "'expext' is not a key of a read step - did you mean 'expect'?", text: "14:7: 'expext' is not a key of a read step - did you mean 'expect'?" },
        { line: 2, column: 1, message: 'no text given' },
        { line: 'x', column: 1, message: 'not a fault' },
      ],
    });
    expect(faultsOf(refusal)).toEqual([
      fault(14, 7, "'expext' is not a key of a read step - did you mean 'expect'?"),
      fault(2, 1, 'no text given'),
    ]);
    expect(faultsOf(new ApiError('A plan is running already - stop it first.', '', 409))).toBeNull();
    expect(faultsOf(new Error('offline'))).toBeNull();
  });

  test.each([
    ['demo line check', [], 'demo line check'],
    ['demo line check', ['Demo Line Check'], 'demo line check 2'],
    ['demo line check', ['demo line check', 'demo line check 2'], 'demo line check 3'],
  ])('a new plan named after %j among %j is %j', (base, taken, name) => expect(freeName(base, taken)).toBe(name));

  test.each([
    ['energy meter acceptance', true],
    ['a', true],
    ['x'.repeat(64), true],
    ['x'.repeat(65), false],
    ['.hidden', false],
    [' blank first', false],
    ['a/b', false],
    ['', false],
  ])("%j is a plan's name: %s", (name, ok) => expect(PLAN_NAME.test(name)).toBe(ok));
});

describe('the run as the page follows it', () => {
  test('/state carries the run without its steps; an answer without it clears it', () => {
    const base = {
      connection: { status: 'connected', label: '', error: '', hint: '', framing: 'rtu', settings: {} },
      stats: {}, log: [], logSeq: 0, logReset: false, now: 1,
    } as unknown as StateReply;
    applyState({ ...base, run: summary({ run: 4, index: 2, seen: 2 }) }, true);
    expect(runSummary.value).toMatchObject({ run: 4, index: 2 });
    applyState(base);
    expect(runSummary.value).toBeNull();
  });

  test('a summary asks for the steps the page lacks; a new run starts from none; an older one changes nothing', () => {
    const held: HeldRun = { ...noRun(3), steps: [step(1), step(2)], judged: 2, passed: 2 };
    expect(followRun(held, summary({ run: 3, seen: 2 }))).toEqual({ held, ask: null });
    expect(followRun(held, summary({ run: 3, seen: 5 }))).toEqual({ held, ask: 2 });
    expect(followRun(held, summary({ run: 4, seen: 1 }))).toEqual({ held: noRun(4), ask: 0 });
    expect(followRun(held, summary({ run: 4, seen: 0 }))).toEqual({ held: noRun(4), ask: null });
    expect(followRun(held, summary({ run: 2, seen: 9 }))).toEqual({ held, ask: null });
    expect(followRun(held, null)).toEqual({ held, ask: null });
    // An answer to GET /run: its `seen` is its last step, its `index` all judged so far.
    expect(followRun(held, summary({ run: 3, seen: 2, index: 700 }))).toEqual({ held, ask: 2 });
  });

  test('steps are taken once each, counted, and the oldest passing ones let go beyond the limit', () => {
    const reply = (run: number, steps: RunStep[]): RunReply => ({ ...summary({ run }), steps });
    let held = takeSteps(noRun(1), reply(1, [step(1), step(2, 'fail'), step(3), step(4, 'error'), step(5, 'stopped')]), 3);
    expect(held.steps.map((s) => s.index)).toEqual([2, 4, 5]);
    expect(held).toMatchObject({ judged: 5, passed: 2, failed: 2, dropped: 2 });
    // Again the same steps, and steps of another run: nothing changes.
    expect(takeSteps(held, reply(1, [step(4), step(5)]), 3)).toBe(held);
    expect(takeSteps(held, reply(2, [step(6)]), 3)).toBe(held);
    held = takeSteps(held, reply(1, [step(6, 'fail'), step(5)]), 3);
    // Only steps that did not pass are left: none of them is let go.
    expect(held.steps.map((s) => s.index)).toEqual([2, 4, 5, 6]);
    expect(held).toMatchObject({ judged: 6, passed: 2, failed: 3 });
  });

  /** A scripted engine holding `total` judged steps of `run`, 500 an answer; each call recorded. */
  function engine(run: number, total: number, verdictOf: (i: number) => Verdict = () => 'pass') {
    const asked: number[] = [];
    let fail = false;
    return {
      asked,
      failNext: () => (fail = true),
      fetch: async (seen: number): Promise<RunReply> => {
        asked.push(seen);
        if (fail) {
          fail = false;
          throw new Error('The engine does not answer.');
        }
        const steps: RunStep[] = [];
        for (let i = seen + 1; i <= Math.min(total, seen + 500); i++) steps.push(step(i, verdictOf(i)));
        // As the engine answers: `index` counts every judged step, `seen` those up to the last sent.
        return { ...summary({ run, stepCount: total, index: total, seen: Math.min(total, seen + 500), status: 'done', verdict: 'fail' }), steps };
      },
    };
  }

  async function settled() {
    for (let i = 0; i < 20; i++) await Promise.resolve();
    await new Promise((r) => setImmediate(r));
  }

  test('a run of 1 200 steps is fetched 500 at a time until the page holds all of them', async () => {
    const eng = engine(7, 1200, (i) => (i % 100 === 0 ? 'fail' : 'pass'));
    let held = noRun();
    const follower = createRunFollower({ fetch: eng.fetch, read: () => held, write: (h) => (held = h) });
    follower.see(summary({ run: 7, seen: 1200, index: 1200, status: 'done' }));
    await settled();
    expect(eng.asked).toEqual([0, 500, 1000]);
    expect(held).toMatchObject({ run: 7, judged: 1200, passed: 1188, failed: 12 });
    expect(held.steps.length).toBe(1200);
    // The same summary again asks nothing.
    follower.see(summary({ run: 7, seen: 1200, index: 1200, status: 'done' }));
    await settled();
    expect(eng.asked).toEqual([0, 500, 1000]);
  });

  test('a failed question is asked again with the next summary; a newer run replaces the steps held', async () => {
    const first = engine(1, 3);
    let held = noRun();
    let fetch = first.fetch;
    const follower = createRunFollower({ fetch: (seen) => fetch(seen), read: () => held, write: (h) => (held = h) });
    first.failNext();
    follower.see(summary({ run: 1, seen: 3 }));
    await settled();
    expect(held).toMatchObject({ run: 1, judged: 0 });
    follower.see(summary({ run: 1, seen: 3 }));
    await settled();
    expect(first.asked).toEqual([0, 0]);
    expect(held).toMatchObject({ run: 1, judged: 3, passed: 3 });

    const second = engine(2, 2, () => 'fail');
    fetch = second.fetch;
    follower.see(summary({ run: 2, seen: 2 }));
    await settled();
    expect(second.asked).toEqual([0]);
    expect(held.steps.map((s) => [s.index, s.verdict])).toEqual([[1, 'fail'], [2, 'fail']]);
  });

  test('a summary that comes while a question is out is followed once it is answered', async () => {
    let held = noRun();
    const asked: number[] = [];
    let answer: ((r: RunReply) => void) | null = null;
    const follower = createRunFollower({
      fetch: (seen) => {
        asked.push(seen);
        return new Promise<RunReply>((r) => (answer = r));
      },
      read: () => held,
      write: (h) => (held = h),
    });
    follower.see(summary({ run: 1, seen: 1 }));
    follower.see(summary({ run: 1, seen: 2 }));
    expect(asked).toEqual([0]);
    answer!({ ...summary({ run: 1, seen: 1 }), steps: [step(1)] });
    await settled();
    expect(asked).toEqual([0, 1]);
    answer!({ ...summary({ run: 1, seen: 2 }), steps: [step(2, 'fail')] });
    await settled();
    expect(held).toMatchObject({ judged: 2, passed: 1, failed: 1 });
  });
});

describe('what the view says of a run', () => {
  const held = (passed: number, failed: number): HeldRun => ({ ...noRun(1), judged: passed + failed, passed, failed });
  test.each<[Partial<RunSummary>, HeldRun, string]>([
    [{ status: 'running', index: 2, current: 'controller follows' }, held(2, 0), 'Step 3 of 12 - controller follows'],
    [{ status: 'running', index: 0, current: '' }, held(0, 0), 'Step 1 of 12'],
    [{ status: 'running', index: 1200, stepCount: 12000, current: 'poll' }, held(1200, 0), 'Step 1,201 of 12,000 - poll'],
    [{ status: 'done', verdict: 'pass', index: 12 }, held(12, 0), 'PASS - 12 of 12 steps'],
    [{ status: 'done', verdict: 'pass', index: 1, stepCount: 1 }, held(1, 0), 'PASS - 1 of 1 step'],
    [{ status: 'done', verdict: 'fail', index: 12 }, held(10, 2), 'FAIL - 2 of 12 steps failed'],
    [{ status: 'done', verdict: 'stopped', index: 5 }, held(3, 1), 'STOPPED - after 4 of 12 steps'],
    [{ status: 'done', verdict: 'error', index: 0, error: 'The line is not open.' }, held(0, 0), 'ERROR - The line is not open.'],
    [{ status: 'done', verdict: 'error', index: 3 }, held(2, 1), 'ERROR - 1 of 12 steps failed or could not run'],
    [{ status: 'idle' }, held(0, 0), ''],
  ])('%j reads %j', (over, h, text) => expect(runHeadline(summary(over), h)).toBe(text));

  test("the engine's counts come first; another run's are not told as this one's", () => {
    expect(runHeadline(summary({ run: 2, status: 'done', verdict: 'fail', index: 12 }), held(10, 2))).toBe('FAIL - 0 of 12 steps failed');
    expect(runHeadline(summary({ status: 'done', verdict: 'fail', index: 12, passed: 9, failed: 3 }), held(10, 2))).toBe('FAIL - 3 of 12 steps failed');
    expect(runHeadline(summary({ status: 'done', verdict: 'stopped', index: 6, passed: 5, failed: 0 }), held(0, 0))).toBe('STOPPED - after 5 of 12 steps');
  });

  test.each<[Verdict, string, string]>([
    ['pass', 'PASS', 'good'],
    ['fail', 'FAIL', 'bad'],
    ['error', 'ERROR', 'warn'],
    ['stopped', 'STOPPED', 'grey'],
    ['skipped', 'SKIPPED', 'grey'],
  ])('a %s pill reads %s in %s', (v, word, tone) => expect(verdictLook(v)).toEqual({ word, tone }));

  test('a check reads as the expectation beside what was seen', () => {
    expect(checkText({ what: 'equals', expected: '700', observed: '650', held: false })).toBe('equals: expected 700, observed 650');
  });

  test.each([
    ['connected', false, 'name: x', null],
    ['closed', false, 'name: x', 'Connect first: a plan runs on the open line.'],
    ['lost', false, 'name: x', 'Connect first: a plan runs on the open line.'],
    [undefined, false, 'name: x', 'Connect first: a plan runs on the open line.'],
    ['connected', false, '  \n', 'Write a plan first.'],
    ['connected', true, 'name: x', 'A plan is running - stop it first.'],
  ])('Run on a %s line (running %s) with %j: %j', (status, running, text, reason) => {
    expect(runBlocked(status, running, text)).toBe(reason);
  });

  test.each([
    ['attachment; filename="energy meter acceptance.xml"', 'energy meter acceptance.xml'],
    ["attachment; filename=\"a.txt\"; filename*=UTF-8''%C3%A9nergie.txt", 'énergie.txt'],
    ['attachment; filename=plain.html', 'plain.html'],
    ['attachment; filename="quo\\"te.txt"', 'quo"te.txt'],
    ['attachment', null],
    [null, null],
  ])('the report from %j is saved as %j', (header, name) => expect(attachmentName(header)).toBe(name));
});

describe('the plan in the workspace', () => {
  test('the open plan and its unsaved draft are kept as they came until the view shows them', () => {
    restore({ tests: { plan: 'meter check', name: 'meter check v2', draft: 'name: meter check\nsteps: []\n' } });
    expect(openedName.value).toBe('meter check');
    expect(planName.value).toBe('meter check v2');
    expect(pendingDraft.value).toBe('name: meter check\nsteps: []\n');
    // The page has not shown the plan yet: saving the workspace keeps the draft, not the empty editor.
    expect(snapshot().tests).toEqual({ plan: 'meter check', name: 'meter check v2', draft: 'name: meter check\nsteps: []\n' });
  });

  test.each([
    [{ plan: 7, name: ['x'], draft: 12 }, { plan: null, name: '', draft: null }],
    ['junk', { plan: null, name: '', draft: null }],
    [{ plan: 'p'.repeat(65), draft: 'x'.repeat(200_001) }, { plan: null, name: '', draft: null }],
  ])('a damaged part %j starts empty', (raw, kept) => {
    restore({ tests: raw });
    expect(snapshot().tests).toEqual(kept);
  });
});
