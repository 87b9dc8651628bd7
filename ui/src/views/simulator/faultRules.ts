// The fault rules editor's form as plain data: the faults with the parameters each takes and
// the words that explain them, a rule's form made from the engine's JSON and JSON made from
// the form, and the short texts of a rule's row (its fault, trigger, selection and counters).
// Numbers go to the engine as typed when they are no numbers, so that the refusal and its
// sentence ("Rule 2: gapChars must be between 0.5 and 1000.") are the engine's.

import type { FaultKind, FaultRule, FaultTrigger, RuleCount, SimMode } from '../../types';

export interface ParamDef {
  key: string;
  label: string;
  /** number: a decimal as typed; hex: bytes as hex text; offsets: one number or several apart by commas; tid: next or previous. */
  type: 'number' | 'hex' | 'offsets' | 'tid';
  unit?: string;
  /** Shown in the empty field: left empty, the engine's default applies. */
  optional?: string;
}

/** Where a fault means something: on any line, on RTU framing only, on MBAP framing only, on a TCP connection only. */
export type Reach = 'any' | 'rtu' | 'mbap' | 'connection';

export interface FaultDef {
  id: FaultKind;
  label: string;
  /** One line on what the master meets and what it tests. */
  hint: string;
  params: ParamDef[];
  /** What a new rule of this fault starts with. */
  defaults: Record<string, string>;
  reach: Reach;
}

const ms = { unit: 'ms' };
const chars = { unit: 'chars' };

export const FAULTS: FaultDef[] = [
  {
    id: 'noReply', label: 'No reply', reach: 'any', params: [], defaults: {},
    hint: 'The request is heard and never answered (a write is not made) - tests the master’s time-out and retries.',
  },
  {
    id: 'late', label: 'Late reply', reach: 'any', defaults: { draw: 'fixed', delayMs: '1000' },
    params: [
      { key: 'delayMs', label: 'Delay', type: 'number', ...ms },
      { key: 'minMs', label: 'At least', type: 'number', ...ms },
      { key: 'maxMs', label: 'At most', type: 'number', ...ms },
      { key: 'seed', label: 'Draw seed', type: 'number', optional: '1' },
    ],
    hint: 'The reply comes after a delay - tests the time-out, and that a late reply is never taken as the next request’s answer.',
  },
  {
    id: 'exception', label: 'Exception', reach: 'any', defaults: { exceptionCode: '4' },
    params: [{ key: 'exceptionCode', label: 'Code', type: 'number' }],
    hint: 'An exception reply instead of the data (a write is not made).',
  },
  {
    id: 'badCrc', label: 'Bad CRC', reach: 'rtu', params: [], defaults: {},
    hint: 'The reply’s CRC is spoilt - the master must count a CRC error and retry.',
  },
  {
    id: 'wrongUnit', label: 'Wrong slave ID', reach: 'any', defaults: {},
    params: [{ key: 'unitId', label: 'Slave ID', type: 'number', optional: 'request’s + 1' }],
    hint: 'The reply carries another slave ID, as a second slave answering on the line would.',
  },
  {
    id: 'wrongFunction', label: 'Wrong function', reach: 'any', defaults: {},
    params: [{ key: 'functionCode', label: 'Function', type: 'number', optional: 'request’s + 1' }],
    hint: 'The reply carries another function code than the request’s.',
  },
  {
    id: 'wrongByteCount', label: 'Wrong byte count', reach: 'any', defaults: { delta: '1' },
    params: [{ key: 'delta', label: 'Added to it', type: 'number' }],
    hint: 'The reply’s byte count disagrees with the data it carries.',
  },
  {
    id: 'truncate', label: 'Cut short', reach: 'any', defaults: { afterBytes: '3' },
    params: [{ key: 'afterBytes', label: 'After', type: 'number', unit: 'bytes' }],
    hint: 'The reply stops after so many bytes, as a line that drops out mid-frame.',
  },
  {
    id: 'trailing', label: 'Bytes after', reach: 'any', defaults: { bytes: '00' },
    params: [{ key: 'bytes', label: 'Bytes (hex)', type: 'hex' }],
    hint: 'Bytes sent after the reply, as noise or a frame run on.',
  },
  {
    id: 'leading', label: 'Bytes before', reach: 'any', defaults: { bytes: '00' },
    params: [{ key: 'bytes', label: 'Bytes (hex)', type: 'hex' }],
    hint: 'Bytes sent before the reply, as noise when a driver turns on.',
  },
  {
    id: 'echo', label: 'Echo', reach: 'any', params: [], defaults: {},
    hint: 'The request’s own bytes before the reply, as an RS-485 adapter that hears itself - the master swallows them only with echo set.',
  },
  {
    id: 'split', label: 'Split with gaps', reach: 'any', defaults: { gapChars: '5' },
    params: [
      { key: 'atBytes', label: 'Cut at byte', type: 'offsets', optional: 'half the reply' },
      { key: 'gapChars', label: 'Gap', type: 'number', ...chars },
    ],
    hint: 'Reply sent in parts with a gap between them - tests the master’s 3.5-character rule.',
  },
  {
    id: 'slowChars', label: 'Slow characters', reach: 'any', defaults: { gapChars: '1' },
    params: [{ key: 'gapChars', label: 'Gap after each', type: 'number', ...chars }],
    hint: 'A gap after every character, as a slow or buffering converter.',
  },
  {
    id: 'twice', label: 'Sent twice', reach: 'any', defaults: { gapMs: '0' },
    params: [{ key: 'gapMs', label: 'Gap', type: 'number', ...ms }],
    hint: 'The same reply twice - the second must not be taken as the next request’s answer.',
  },
  {
    id: 'wrongTid', label: 'Wrong transaction ID', reach: 'mbap', defaults: { tid: 'next' },
    params: [{ key: 'tid', label: 'Transaction ID', type: 'tid' }],
    hint: 'The reply’s transaction ID is one off - the master must not match it to the request.',
  },
  {
    id: 'wrongProtocol', label: 'Wrong protocol ID', reach: 'mbap', defaults: { protocolId: '1' },
    params: [{ key: 'protocolId', label: 'Protocol ID', type: 'number' }],
    hint: 'The reply’s protocol ID is not 0, so it is no Modbus reply.',
  },
  {
    id: 'wrongLength', label: 'Wrong MBAP length', reach: 'mbap', defaults: { delta: '1' },
    params: [{ key: 'delta', label: 'Added to it', type: 'number' }],
    hint: 'The length in the reply’s header disagrees with the bytes that follow.',
  },
  {
    id: 'closeBefore', label: 'Close instead', reach: 'connection', params: [], defaults: {},
    hint: 'The connection is closed instead of a reply - tests the master’s reconnect.',
  },
  {
    id: 'closeAfter', label: 'Close after reply', reach: 'connection', params: [], defaults: {},
    hint: 'The reply is sent, then the connection is closed.',
  },
  {
    id: 'reset', label: 'Reset connection', reach: 'connection', params: [], defaults: {},
    hint: 'The connection is reset (RST) instead of a reply, as a gateway that restarts.',
  },
];

/** The faults as the picker groups them. */
export const FAULT_GROUPS: { label: string; faults: FaultKind[] }[] = [
  { label: 'No answer', faults: ['noReply', 'exception'] },
  { label: 'Timing', faults: ['late', 'split', 'slowChars', 'twice'] },
  { label: 'Spoilt frame', faults: ['badCrc', 'wrongUnit', 'wrongFunction', 'wrongByteCount', 'truncate', 'trailing', 'leading', 'echo'] },
  { label: 'Modbus TCP header', faults: ['wrongTid', 'wrongProtocol', 'wrongLength'] },
  { label: 'Connection', faults: ['closeBefore', 'closeAfter', 'reset'] },
];

export function faultDef(fault: string): FaultDef {
  return FAULTS.find((f) => f.id === fault) ?? FAULTS[0];
}

/** Why a fault does nothing on a server of this mode, or null when it does something. */
export function reachNote(fault: FaultKind, mode: SimMode): string | null {
  const reach = faultDef(fault).reach;
  if (reach === 'rtu' && mode === 'tcp') return 'Modbus TCP has no CRC: the reply goes as it is.';
  if (reach === 'mbap' && mode !== 'tcp') return 'Only Modbus TCP has this header: on RTU the reply goes as it is.';
  if (reach === 'connection' && mode === 'serial') return 'A serial line has no connection to close: the reply goes as usual.';
  return null;
}

export type TriggerKind = 'percent' | 'every' | 'only' | 'sequence' | 'window';

export const TRIGGERS: { id: TriggerKind; label: string; hint: string }[] = [
  { id: 'every', label: 'Every Nth', hint: 'Selected requests N, 2N, 3N...' },
  { id: 'only', label: 'Only the Nth', hint: 'Selected request N, never again (until the server starts again).' },
  { id: 'percent', label: 'Percent (seeded)', hint: 'A draw per selected request; the same seed gives the same faults on the same requests.' },
  { id: 'sequence', label: 'Sequence', hint: 'ok or fault per selected request, in turn; the sequence repeats.' },
  { id: 'window', label: 'Time window', hint: 'Selected requests between these times, counted from the server’s start.' },
];

/** A rule as the form holds it: every value as typed. */
export interface RuleForm {
  fault: FaultKind;
  /** Function codes apart by commas or spaces; empty: any. */
  functions: string;
  /** Address range; both empty: any, one alone: that address. */
  addressFrom: string;
  addressTo: string;
  /** Empty: any unit. */
  unit: string;
  trigger: TriggerKind;
  percent: string;
  /** Empty: the engine makes one up and shows it. */
  seed: string;
  /** N of every and only. */
  n: string;
  /** ok and fault apart by spaces or commas. */
  sequence: string;
  fromMs: string;
  toMs: string;
  /** The fault's parameters, and for a late reply `draw`: "fixed" or "range". */
  params: Record<string, string>;
  /** Keys of the rule the form has no field for, sent back as they came. */
  extra: Record<string, unknown>;
}

export function newRuleForm(fault: FaultKind = 'noReply'): RuleForm {
  return {
    fault, functions: '', addressFrom: '', addressTo: '', unit: '',
    trigger: 'every', percent: '10', seed: '', n: '1', sequence: 'ok ok fault', fromMs: '0', toMs: '10000',
    params: { ...faultDef(fault).defaults }, extra: {},
  };
}

/** The form with another fault: the new fault's defaults, the selection and trigger kept. */
export function withFault(form: RuleForm, fault: FaultKind): RuleForm {
  return { ...form, fault, params: { ...faultDef(fault).defaults } };
}

/** A late reply's draw when it is a range; else the fixed delay's text. */
function lateRange(params: Record<string, string>): boolean {
  return params.draw === 'range';
}

/** A random seed short enough to note down, and exact as a JSON number. */
export function newSeed(random: () => number = Math.random): number {
  return 1 + Math.floor(random() * 999_999);
}

function text(v: unknown): string {
  if (Array.isArray(v)) return v.join(', ');
  return v === undefined || v === null ? '' : String(v);
}

const RULE_KEYS = new Set(['fault', 'functions', 'addresses', 'unit', 'trigger']);
const PARAM_KEYS = new Set(FAULTS.flatMap((f) => f.params.map((p) => p.key)));

/** The form that shows a rule the engine has. */
export function formOfRule(rule: FaultRule): RuleForm {
  const form = newRuleForm(rule.fault);
  form.functions = text(rule.functions);
  if (rule.addresses) [form.addressFrom, form.addressTo] = rule.addresses.map(text);
  form.unit = text(rule.unit);
  const t = rule.trigger as Record<string, unknown>;
  if ('percent' in t) {
    form.trigger = 'percent';
    form.percent = text(t.percent);
    form.seed = text(t.seed);
  } else if ('every' in t) {
    form.trigger = 'every';
    form.n = text(t.every);
  } else if ('only' in t) {
    form.trigger = 'only';
    form.n = text(t.only);
  } else if ('sequence' in t) {
    form.trigger = 'sequence';
    form.sequence = (Array.isArray(t.sequence) ? t.sequence : []).join(' ');
  } else if ('fromMs' in t || 'toMs' in t) {
    form.trigger = 'window';
    form.fromMs = text(t.fromMs);
    form.toMs = text(t.toMs);
  }
  const params: Record<string, string> = {};
  for (const p of faultDef(rule.fault).params) if (p.key in rule) params[p.key] = text(rule[p.key]);
  if (rule.fault === 'late') params.draw = 'minMs' in rule || 'maxMs' in rule ? 'range' : 'fixed';
  form.params = params;
  for (const [k, v] of Object.entries(rule)) if (!RULE_KEYS.has(k) && !PARAM_KEYS.has(k)) form.extra[k] = v;
  return form;
}

/** A number when the text is one; else the text as typed, for the engine to refuse. */
function num(t: string): number | string {
  const v = t.trim();
  return v !== '' && Number.isFinite(Number(v)) ? Number(v) : v;
}

/** Items apart by commas or spaces. */
function items(t: string): string[] {
  return t.split(/[\s,;]+/).filter((x) => x !== '');
}

function trigger(form: RuleForm): FaultTrigger {
  switch (form.trigger) {
    case 'percent':
      return form.seed.trim() === '' ? { percent: num(form.percent) as number } : { percent: num(form.percent) as number, seed: num(form.seed) as number };
    case 'every':
      return { every: num(form.n) as number };
    case 'only':
      return { only: num(form.n) as number };
    case 'sequence':
      return { sequence: items(form.sequence).map((x) => x.toLowerCase()) };
    case 'window':
      return { fromMs: num(form.fromMs) as number, toMs: num(form.toMs) as number };
  }
}

/** The fault's parameters that the form sets: those left empty take the engine's default. */
function parameters(form: RuleForm): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const range = lateRange(form.params);
  for (const p of faultDef(form.fault).params) {
    if (form.fault === 'late' && (p.key === 'delayMs') === range) continue;
    const t = (form.params[p.key] ?? '').trim();
    if (t === '') continue;
    if (p.type === 'number') out[p.key] = num(t);
    else if (p.type === 'offsets') {
      const list = items(t).map(num);
      out[p.key] = list.length === 1 ? list[0] : list;
    } else out[p.key] = t;
  }
  return out;
}

/** The rule the form describes, as the engine reads it. */
export function ruleOfForm(form: RuleForm): FaultRule {
  const rule: FaultRule = { fault: form.fault, trigger: trigger(form) };
  if (form.functions.trim() !== '') rule.functions = items(form.functions).map(num) as number[];
  const from = form.addressFrom.trim();
  const to = form.addressTo.trim();
  if (from !== '' || to !== '') rule.addresses = [num(from || to), num(to || from)] as [number, number];
  if (form.unit.trim() !== '') rule.unit = num(form.unit) as number;
  return { ...form.extra, ...rule, ...parameters(form) };
}

/** 1st, 2nd, 3rd, 4th ... 11th, 12th, 13th ... 21st. */
export function ordinal(n: number): string {
  const tens = n % 100;
  const suffix = tens >= 11 && tens <= 13 ? 'th' : ({ 1: 'st', 2: 'nd', 3: 'rd' } as Record<number, string>)[n % 10] ?? 'th';
  return `${n}${suffix}`;
}

const SEQUENCE_SHOWN = 8;

/** The trigger in a few words: "every 3rd", "25% seed 42", "ok ok fault", "only the 5th". */
export function triggerWords(t: FaultTrigger): string {
  const r = t as Record<string, unknown>;
  if ('percent' in r) return r.seed === undefined || r.seed === '' ? `${r.percent}% (seed made up on saving)` : `${r.percent}% seed ${r.seed}`;
  if ('every' in r) return Number(r.every) === 1 ? 'every request' : typeof r.every === 'number' ? `every ${ordinal(r.every)}` : `every ${r.every}`;
  if ('only' in r) return typeof r.only === 'number' ? `only the ${ordinal(r.only)}` : `only ${r.only}`;
  if ('sequence' in r) {
    const s = Array.isArray(r.sequence) ? (r.sequence as string[]) : [];
    return s.length > SEQUENCE_SHOWN ? `${s.slice(0, SEQUENCE_SHOWN).join(' ')} … (${s.length})` : s.join(' ');
  }
  if ('fromMs' in r) return `${r.fromMs}–${r.toMs} ms after start`;
  return '';
}

/** Which requests the rule looks at: "FC 3, 4 · addr 100–199 · unit 5", or "all requests". */
export function selectionWords(rule: FaultRule): string {
  const parts: string[] = [];
  if (rule.functions?.length) parts.push(`FC ${rule.functions.join(', ')}`);
  if (rule.addresses) {
    const [low, high] = rule.addresses;
    parts.push(low === high ? `addr ${low}` : `addr ${low}–${high}`);
  }
  if (rule.unit !== undefined) parts.push(`unit ${rule.unit}`);
  return parts.length ? parts.join(' · ') : 'all requests';
}

function hex2(n: unknown): string {
  return typeof n === 'number' ? n.toString(16).toUpperCase().padStart(2, '0') : String(n);
}

/** The fault with its parameters in a few words: "Late reply 1000 ms", "Exception 04", "Split with gaps, 5 chars". */
export function faultWords(rule: FaultRule): string {
  const def = faultDef(rule.fault);
  const p = rule as Record<string, unknown>;
  const d = (key: string) => p[key] ?? def.defaults[key];
  switch (rule.fault) {
    case 'late':
      return 'minMs' in p || 'maxMs' in p ? `${def.label} ${p.minMs}–${p.maxMs} ms` : `${def.label} ${d('delayMs')} ms`;
    case 'exception':
      return `${def.label} ${hex2(d('exceptionCode'))}`;
    case 'wrongUnit':
      return p.unitId !== undefined ? `${def.label} ${p.unitId}` : def.label;
    case 'wrongFunction':
      return p.functionCode !== undefined ? `${def.label} ${p.functionCode}` : def.label;
    case 'wrongByteCount':
    case 'wrongLength': {
      const delta = Number(d('delta'));
      return `${def.label} ${delta > 0 ? '+' : ''}${d('delta')}`;
    }
    case 'truncate':
      return `${def.label} after ${d('afterBytes')} bytes`;
    case 'trailing':
    case 'leading':
      return `${def.label}: ${d('bytes')}`;
    case 'split':
      return `${def.label}, ${d('gapChars')} chars`;
    case 'slowChars':
      return `${def.label}, ${d('gapChars')} chars`;
    case 'twice':
      return Number(d('gapMs')) > 0 ? `${def.label}, ${d('gapMs')} ms apart` : def.label;
    case 'wrongTid':
      return `${def.label} (${d('tid') === 'previous' ? '−1' : '+1'})`;
    case 'wrongProtocol':
      return `${def.label} ${d('protocolId')}`;
    default:
      return def.label;
  }
}

/** A rule's counters in words: "fired 3 of 12". */
export function countWords(count: RuleCount | undefined): string {
  return count ? `fired ${count.fired} of ${count.matched}` : '';
}

/** The rule (from 1) that the engine's refusal names ("Rule 2: ..."), or null for the list as a whole. */
export function ruleOfError(message: string): number | null {
  const m = /^Rule (\d+):/.exec(message);
  return m ? Number(m[1]) : null;
}

/** The list with rule `index` moved by `by` places (−1 up, +1 down); the same list past either end. */
export function moved<T>(list: T[], index: number, by: number): T[] {
  const to = index + by;
  if (index < 0 || index >= list.length || to < 0 || to >= list.length) return list;
  const out = list.slice();
  const [item] = out.splice(index, 1);
  out.splice(to, 0, item);
  return out;
}
