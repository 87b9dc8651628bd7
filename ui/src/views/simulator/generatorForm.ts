// The generator editor's form as plain data: the nine kinds with the fields each takes, the
// form made from a generator and a generator made from the form. Numbers go to the engine as
// typed (it reads decimal text and names the key of any it refuses), so the page never words
// a rule of its own about them.

import type { GeneratorConfig, GeneratorKind, SimTableName } from '../../types';
import type { Span } from './generatorSpan';

export interface FieldDef {
  key: string;
  label: string;
  /** number: a decimal as typed; list: numbers apart by commas; check: true or absent; table: a table's name. */
  type: 'number' | 'list' | 'check' | 'table';
  /** Shown as the empty field's placeholder: left empty, the engine's default applies. */
  optional?: string;
  unit?: string;
}

export interface KindDef {
  id: GeneratorKind;
  label: string;
  fields: FieldDef[];
  /** What a new generator of this kind starts with. */
  defaults: Record<string, string | boolean>;
}

const ms: Pick<FieldDef, 'unit'> = { unit: 'ms' };

export const KINDS: KindDef[] = [
  { id: 'constant', label: 'Constant', fields: [{ key: 'value', label: 'Value', type: 'number' }], defaults: { value: '0' } },
  {
    id: 'ramp', label: 'Ramp',
    fields: [{ key: 'from', label: 'From', type: 'number' }, { key: 'to', label: 'To', type: 'number' }, { key: 'periodMs', label: 'Period', type: 'number', ...ms }],
    defaults: { from: '0', to: '100', periodMs: '60000' },
  },
  {
    id: 'sine', label: 'Sine',
    fields: [{ key: 'centre', label: 'Centre', type: 'number' }, { key: 'amplitude', label: 'Amplitude', type: 'number' }, { key: 'periodMs', label: 'Period', type: 'number', ...ms }],
    defaults: { centre: '50', amplitude: '10', periodMs: '30000' },
  },
  {
    id: 'square', label: 'Square (steps)',
    fields: [{ key: 'values', label: 'Values', type: 'list' }, { key: 'dwellMs', label: 'Each for', type: 'number', ...ms }],
    defaults: { values: '0, 1', dwellMs: '5000' },
  },
  {
    id: 'randomWalk', label: 'Random walk',
    fields: [
      { key: 'start', label: 'Start', type: 'number' }, { key: 'step', label: 'Step', type: 'number' },
      { key: 'low', label: 'Low', type: 'number' }, { key: 'high', label: 'High', type: 'number' },
      { key: 'seed', label: 'Seed', type: 'number', optional: 'by address' },
    ],
    defaults: { start: '50', step: '1', low: '0', high: '100' },
  },
  {
    id: 'noise', label: 'Noise',
    fields: [{ key: 'value', label: 'Value', type: 'number' }, { key: 'spread', label: 'Spread (±)', type: 'number' }, { key: 'seed', label: 'Seed', type: 'number', optional: 'by address' }],
    defaults: { value: '50', spread: '2' },
  },
  {
    id: 'counter', label: 'Counter',
    fields: [
      { key: 'start', label: 'Start', type: 'number' }, { key: 'ratePerSecond', label: 'Per second', type: 'number' },
      { key: 'perRead', label: 'One per read', type: 'check' }, { key: 'wrap', label: 'Wraps after', type: 'number', optional: 'the format’s top' },
    ],
    defaults: { start: '0', ratePerSecond: '1' },
  },
  { id: 'time', label: 'Clock (Unix seconds)', fields: [], defaults: {} },
  {
    id: 'follow', label: 'Follow another register',
    fields: [
      { key: 'source.table', label: 'Source table', type: 'table' }, { key: 'source.address', label: 'Source address', type: 'number' },
      { key: 'gain', label: 'Gain', type: 'number', optional: '1' }, { key: 'offset', label: 'Offset', type: 'number', optional: '0' },
      { key: 'lagMs', label: 'Lag', type: 'number', ...ms, optional: '0' }, { key: 'start', label: 'Start', type: 'number', optional: 'its target' },
    ],
    defaults: { 'source.table': 'holding', 'source.address': '0', lagMs: '2000' },
  },
];

export function kindDef(kind: GeneratorKind): KindDef {
  return KINDS.find((k) => k.id === kind) ?? KINDS[0];
}

/** The editor's form: the span, the kind, and the kind's fields as typed. */
export interface GeneratorForm {
  kind: GeneratorKind;
  table: SimTableName;
  address: number;
  format: string;
  order: string;
  scale: string;
  onWrite: 'pause' | 'ignore';
  values: Record<string, string | boolean>;
}

export function newForm(span: Span, kind: GeneratorKind = 'ramp'): GeneratorForm {
  return {
    kind, table: span.table, address: span.address, format: span.format, order: span.order, scale: String(span.scale),
    onWrite: 'pause', values: { ...kindDef(kind).defaults },
  };
}

function text(v: unknown): string {
  if (Array.isArray(v)) return v.join(', ');
  return v === undefined || v === null ? '' : String(v);
}

/** The form that shows a generator the engine has. */
export function formOf(config: GeneratorConfig): GeneratorForm {
  const values: Record<string, string | boolean> = {};
  for (const f of kindDef(config.kind).fields) {
    if (f.key.startsWith('source.')) {
      values[f.key] = text((config.source as Record<string, unknown> | undefined)?.[f.key.slice(7)]);
    } else if (f.type === 'check') {
      values[f.key] = config[f.key] === true;
    } else {
      values[f.key] = text(config[f.key]);
    }
  }
  return {
    kind: config.kind, table: config.table, address: config.address, format: config.format ?? 'u16', order: config.order ?? 'ABCD',
    scale: text(config.scale ?? 1), onWrite: config.onWrite ?? 'pause', values,
  };
}

/** The form switched to another kind: fields of the same name keep what was typed. */
export function withKind(form: GeneratorForm, kind: GeneratorKind): GeneratorForm {
  const def = kindDef(kind);
  const values: Record<string, string | boolean> = {};
  for (const f of def.fields) values[f.key] = form.values[f.key] ?? def.defaults[f.key] ?? (f.type === 'check' ? false : '');
  return { ...form, kind, values };
}

/** A plain decimal goes as a number; anything else as typed, for the engine to word. */
function asTyped(t: string): number | string {
  return /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t) && Number.isFinite(Number(t)) ? Number(t) : t;
}

/**
 * The generator the form describes, as the engine reads it. Empty fields are left out (the
 * engine's default, or its sentence about a key that is missing); a list is cut at its commas.
 */
export function configOf(form: GeneratorForm): GeneratorConfig {
  const out: GeneratorConfig = {
    kind: form.kind, table: form.table, address: form.address, format: form.format, order: form.order,
    scale: form.scale.trim() === '' ? 1 : asTyped(form.scale.trim()), onWrite: form.onWrite,
  };
  const source: Record<string, unknown> = {};
  for (const f of kindDef(form.kind).fields) {
    const v = form.values[f.key];
    if (f.type === 'check') {
      if (v === true) out[f.key] = true;
      continue;
    }
    const t = typeof v === 'string' ? v.trim() : '';
    if (t === '') continue;
    const value = f.type === 'list' ? t.split(/\s*[,;]\s*/).filter((x) => x !== '').map(asTyped) : f.type === 'table' ? t : asTyped(t);
    if (f.key.startsWith('source.')) source[f.key.slice(7)] = value;
    else out[f.key] = value;
  }
  if (form.kind === 'follow') out.source = source;
  return out;
}

/**
 * The form's field an engine sentence is about: the first quoted name in it that is a field
 * of the form ("'periodMs' must be ...", "Server 'main', unit 1, holding 10: 'to' is
 * missing ..."); null when it names none.
 */
export function fieldOfError(message: string, form: GeneratorForm): string | null {
  const common = ['format', 'order', 'scale', 'onWrite', 'address', 'table', 'kind'];
  for (const m of message.matchAll(/'([A-Za-z.]+)'/g)) {
    const named = m[1];
    if (common.includes(named) || kindDef(form.kind).fields.some((f) => f.key === named)) return named;
  }
  return null;
}
