import { describe, expect, test } from 'vitest';
import {
  countWords, FAULT_GROUPS, FAULTS, faultWords, formOfRule, moved, newRuleForm, newSeed, reachNote, ruleOfError, ruleOfForm, selectionWords,
  triggerWords, withFault,
} from '../../src/views/simulator/faultRules';
import { connectionRulesOf, connectionWords } from '../../src/views/simulator/plantWords';
import type { ConnectionRules, FaultKind, FaultRule, FaultTrigger, PlantServerState, SimMode } from '../../src/types';

describe('a new rule of each fault', () => {
  // What a rule added and applied at once sends: every selected request, the fault's defaults
  // as the engine documents them, and nothing for defaults that depend on the request.
  const cases: { fault: FaultKind; sends: Record<string, unknown> }[] = [
    { fault: 'noReply', sends: {} },
    { fault: 'late', sends: { delayMs: 1000 } },
    { fault: 'exception', sends: { exceptionCode: 4 } },
    { fault: 'badCrc', sends: {} },
    { fault: 'wrongUnit', sends: {} },
    { fault: 'wrongFunction', sends: {} },
    { fault: 'wrongByteCount', sends: { delta: 1 } },
    { fault: 'truncate', sends: { afterBytes: 3 } },
    { fault: 'trailing', sends: { bytes: '00' } },
    { fault: 'leading', sends: { bytes: '00' } },
    { fault: 'echo', sends: {} },
    { fault: 'split', sends: { gapChars: 5 } },
    { fault: 'slowChars', sends: { gapChars: 1 } },
    { fault: 'twice', sends: { gapMs: 0 } },
    { fault: 'wrongTid', sends: { tid: 'next' } },
    { fault: 'wrongProtocol', sends: { protocolId: 1 } },
    { fault: 'wrongLength', sends: { delta: 1 } },
    { fault: 'closeBefore', sends: {} },
    { fault: 'closeAfter', sends: {} },
    { fault: 'reset', sends: {} },
  ];
  test.each(cases)('$fault', ({ fault, sends }) => {
    expect(ruleOfForm(newRuleForm(fault))).toEqual({ fault, trigger: { every: 1 }, ...sends });
  });

  test('every fault the engine has is offered, each once, with a hint', () => {
    expect(cases.map((c) => c.fault).sort()).toEqual(FAULTS.map((f) => f.id).sort());
    expect(FAULT_GROUPS.flatMap((g) => g.faults).sort()).toEqual(FAULTS.map((f) => f.id).sort());
    for (const f of FAULTS) expect(f.hint.length, f.id).toBeGreaterThan(20);
  });

  test('another fault takes its own defaults and keeps the trigger and the selection', () => {
    const form = { ...newRuleForm('late'), trigger: 'every' as const, n: '3', functions: '3', unit: '2' };
    expect(ruleOfForm(withFault(form, 'split'))).toEqual({ fault: 'split', trigger: { every: 3 }, functions: [3], unit: 2, gapChars: 5 });
  });
});

describe('a rule read back from the engine and sent again is the same rule', () => {
  const cases: { name: string; rule: FaultRule }[] = [
    { name: 'seeded percent with a selection', rule: { fault: 'badCrc', functions: [3, 4], addresses: [100, 199], unit: 5, trigger: { percent: 25, seed: 42 } } },
    { name: 'every Nth', rule: { fault: 'noReply', trigger: { every: 3 } } },
    { name: 'only the Nth', rule: { fault: 'reset', trigger: { only: 5 } } },
    { name: 'a sequence', rule: { fault: 'exception', exceptionCode: 6, trigger: { sequence: ['ok', 'ok', 'fault', 'ok'] } } },
    { name: 'a time window', rule: { fault: 'closeAfter', trigger: { fromMs: 1000, toMs: 5000 } } },
    { name: 'a fixed late reply', rule: { fault: 'late', delayMs: 1500, trigger: { every: 1 } } },
    { name: 'a late reply drawn from a range', rule: { fault: 'late', minMs: 200, maxMs: 900, seed: 7, trigger: { percent: 50, seed: 3 } } },
    { name: 'a split at two offsets', rule: { fault: 'split', atBytes: [2, 5], gapChars: 4.5, trigger: { every: 2 } } },
    { name: 'a split at one offset', rule: { fault: 'split', atBytes: 3, gapChars: 5, trigger: { every: 2 } } },
    { name: 'bytes after', rule: { fault: 'trailing', bytes: '00 FF', trigger: { every: 1 } } },
    { name: 'the previous transaction id', rule: { fault: 'wrongTid', tid: 'previous', trigger: { every: 1 } } },
    { name: 'a negative delta', rule: { fault: 'wrongLength', delta: -2, trigger: { every: 1 } } },
    { name: 'one address', rule: { fault: 'echo', addresses: [7, 7], trigger: { every: 1 } } },
    { name: 'a key the page has no field for', rule: { fault: 'noReply', trigger: { every: 1 }, note: 'kept' } },
  ];
  test.each(cases)('$name', ({ rule }) => {
    expect(ruleOfForm(formOfRule(rule))).toEqual(rule);
  });

  test('a late reply switched to a range sends the range and its seed, not the fixed delay', () => {
    const form = formOfRule({ fault: 'late', delayMs: 1000, trigger: { every: 1 } });
    const range = { ...form, params: { ...form.params, draw: 'range', minMs: '100', maxMs: '300', seed: '9' } };
    expect(ruleOfForm(range)).toEqual({ fault: 'late', minMs: 100, maxMs: 300, seed: 9, trigger: { every: 1 } });
  });
});

describe('the form as typed', () => {
  test('lists apart by commas or spaces, one address alone, empty fields left out', () => {
    const form = { ...newRuleForm('split'), functions: ' 3 4,16 ', addressFrom: '', addressTo: '40', unit: ' ', params: { atBytes: '2, 4', gapChars: '' } };
    expect(ruleOfForm(form)).toEqual({ fault: 'split', functions: [3, 4, 16], addresses: [40, 40], atBytes: [2, 4], trigger: { every: 1 } });
  });

  test('text that is no number goes as typed, for the engine to refuse in its own words', () => {
    const form = { ...newRuleForm('split'), functions: '3, x', params: { gapChars: 'lots' }, trigger: 'percent' as const, percent: 'half', seed: '' };
    expect(ruleOfForm(form)).toEqual({ fault: 'split', functions: [3, 'x'], gapChars: 'lots', trigger: { percent: 'half' } });
  });

  test('a percent without a seed asks the engine for one; a sequence in any case', () => {
    expect(ruleOfForm({ ...newRuleForm(), trigger: 'percent', percent: '10', seed: ' ' }).trigger).toEqual({ percent: 10 });
    expect(ruleOfForm({ ...newRuleForm(), trigger: 'sequence', sequence: 'OK, ok  Fault' }).trigger).toEqual({ sequence: ['ok', 'ok', 'fault'] });
  });

  test('a new seed is a whole number from 1 to 999 999', () => {
    expect(newSeed(() => 0)).toBe(1);
    expect(newSeed(() => 0.999_999_999)).toBe(999_999);
    expect(Number.isInteger(newSeed())).toBe(true);
  });
});

describe("a rule's row in words", () => {
  const triggers: { trigger: FaultTrigger; words: string }[] = [
    { trigger: { every: 1 }, words: 'every request' },
    { trigger: { every: 2 }, words: 'every 2nd' },
    { trigger: { every: 3 }, words: 'every 3rd' },
    { trigger: { every: 11 }, words: 'every 11th' },
    { trigger: { every: 21 }, words: 'every 21st' },
    { trigger: { every: 112 }, words: 'every 112th' },
    { trigger: { only: 5 }, words: 'only the 5th' },
    { trigger: { only: 1 }, words: 'only the 1st' },
    { trigger: { percent: 25, seed: 42 }, words: '25% seed 42' },
    { trigger: { percent: 25 }, words: '25% (seed made up on saving)' },
    { trigger: { sequence: ['ok', 'ok', 'fault'] }, words: 'ok ok fault' },
    { trigger: { sequence: ['ok', 'ok', 'ok', 'ok', 'ok', 'ok', 'ok', 'fault', 'ok', 'fault'] }, words: 'ok ok ok ok ok ok ok fault … (10)' },
    { trigger: { fromMs: 1000, toMs: 5000 }, words: '1000–5000 ms after start' },
  ];
  test.each(triggers)('$words', ({ trigger, words }) => {
    expect(triggerWords(trigger)).toBe(words);
  });

  test('the selection, the fault with its parameters, the counters', () => {
    expect(selectionWords({ fault: 'noReply', trigger: { every: 1 } })).toBe('all requests');
    expect(selectionWords({ fault: 'noReply', functions: [3, 4], addresses: [100, 199], unit: 5, trigger: { every: 1 } })).toBe('FC 3, 4 · addr 100–199 · unit 5');
    expect(selectionWords({ fault: 'noReply', addresses: [7, 7], trigger: { every: 1 } })).toBe('addr 7');
    const words: [FaultRule, string][] = [
      [{ fault: 'late', delayMs: 1500, trigger: { every: 1 } }, 'Late reply 1500 ms'],
      [{ fault: 'late', minMs: 100, maxMs: 300, trigger: { every: 1 } }, 'Late reply 100–300 ms'],
      [{ fault: 'exception', exceptionCode: 11, trigger: { every: 1 } }, 'Exception 0B'],
      [{ fault: 'split', trigger: { every: 1 } }, 'Split with gaps, 5 chars'],
      [{ fault: 'wrongByteCount', delta: -1, trigger: { every: 1 } }, 'Wrong byte count -1'],
      [{ fault: 'wrongLength', delta: 2, trigger: { every: 1 } }, 'Wrong MBAP length +2'],
      [{ fault: 'trailing', bytes: '00 FF', trigger: { every: 1 } }, 'Bytes after: 00 FF'],
      [{ fault: 'wrongTid', tid: 'previous', trigger: { every: 1 } }, 'Wrong transaction ID (−1)'],
      [{ fault: 'badCrc', trigger: { every: 1 } }, 'Bad CRC'],
    ];
    for (const [rule, text] of words) expect(faultWords(rule)).toBe(text);
    expect(countWords({ matched: 12, fired: 3 })).toBe('fired 3 of 12');
    expect(countWords(undefined)).toBe('');
  });

  test('faults that mean nothing on the server’s line say so', () => {
    const cases: [FaultKind, SimMode, boolean][] = [
      ['badCrc', 'tcp', true], ['badCrc', 'rtu-tcp', false], ['badCrc', 'serial', false],
      ['wrongTid', 'tcp', false], ['wrongTid', 'rtu-tcp', true], ['wrongLength', 'serial', true],
      ['reset', 'serial', true], ['reset', 'rtu-tcp', false], ['closeAfter', 'tcp', false], ['split', 'tcp', false],
    ];
    for (const [fault, mode, moot] of cases) expect(reachNote(fault, mode) !== null, `${fault} on ${mode}`).toBe(moot);
  });
});

describe('the list', () => {
  test('the rule a refusal names', () => {
    expect(ruleOfError('Rule 2: gapChars must be between 0.5 and 1000.')).toBe(2);
    expect(ruleOfError('At most 100 rules.')).toBeNull();
  });

  test('a rule moved up or down; past either end nothing moves', () => {
    expect(moved(['a', 'b', 'c'], 2, -1)).toEqual(['a', 'c', 'b']);
    expect(moved(['a', 'b', 'c'], 0, 1)).toEqual(['b', 'a', 'c']);
    expect(moved(['a', 'b', 'c'], 0, -1)).toEqual(['a', 'b', 'c']);
    expect(moved(['a', 'b', 'c'], 2, 1)).toEqual(['a', 'b', 'c']);
  });
});

describe("a TCP server's connection rules in one line", () => {
  const base: ConnectionRules = { maxClients: 100, beyondMax: 'evict', idleCloseMs: 0, refuseFromMs: 0, refuseToMs: 0 };
  const cases: { name: string; rules: Partial<ConnectionRules>; words: string }[] = [
    { name: 'the defaults', rules: {}, words: 'up to 100 · when full, close the idlest' },
    { name: 'refusing beyond two', rules: { maxClients: 2, beyondMax: 'refuse' }, words: 'up to 2 · when full, refuse' },
    { name: 'idle close', rules: { idleCloseMs: 5000 }, words: 'up to 100 · when full, close the idlest · idle close 5000 ms' },
    { name: 'a refusal window', rules: { refuseFromMs: 0, refuseToMs: 3000 }, words: 'up to 100 · when full, close the idlest · no new ones 0–3000 ms after start' },
  ];
  test.each(cases)('$name', ({ rules, words }) => {
    expect(connectionWords({ ...base, ...rules })).toBe(words);
  });

  test('an engine that sends no connection rules shows its defaults', () => {
    const server = { maxClients: 7 } as PlantServerState;
    expect(connectionRulesOf(server)).toEqual({ ...base, maxClients: 7 });
  });
});
