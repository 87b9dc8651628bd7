// The fault rules of a server or of a device: one compact row per rule (its fault, its trigger,
// the requests it selects, and how often it fired), in the order they apply, each opening into
// a form to change it. Every change sends the whole list, as the engine takes it; a refusal
// names the rule ("Rule 2: ...") and is shown beside that rule, in the engine's words.

import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { problem as problemOf } from '../../api';
import { Problem } from '../../components/Problem';
import { offerUndo } from '../../components/Undo';
import type { FaultKind, FaultRule, RuleCount, SimMode } from '../../types';
import { EXCEPTIONS } from './exceptions';
import {
  countWords, FAULT_GROUPS, faultDef, faultWords, formOfRule, moved, newRuleForm, newSeed, reachNote, type RuleForm, ruleOfError, ruleOfForm,
  selectionWords, TRIGGERS, type TriggerKind, triggerWords, withFault,
} from './faultRules';
import './fault-rules.css';

interface Props {
  /** Names the rules' owner in labels: "the server" or "unit 2". */
  owner: string;
  rules: FaultRule[];
  counts: RuleCount[] | undefined;
  /** The server's mode, for the faults that mean nothing on it. */
  mode: SimMode;
  /** Sends the whole list; throws the engine's refusal. */
  save(rules: FaultRule[]): Promise<void>;
}

interface Shown {
  /** The rule the refusal names, from 1; null for the list as a whole. */
  rule: number | null;
  error: string;
  hint: string;
}

export function FaultRules({ owner, rules, counts, mode, save }: Props) {
  // The rule open for editing (rules.length: a new one at the end) and its form.
  const [open, setOpen] = useState<number | null>(null);
  const [form, setForm] = useState<RuleForm | null>(null);
  const [busy, setBusy] = useState(false);
  const [shown, setShown] = useState<Shown | null>(null);

  const close = () => {
    setOpen(null);
    setForm(null);
    setShown(null);
  };

  /** Sends a list; true when the engine took it, else its refusal is shown. */
  const send = async (list: FaultRule[]): Promise<boolean> => {
    setBusy(true);
    try {
      await save(list);
      setShown(null);
      return true;
    } catch (e) {
      const p = problemOf(e);
      setShown({ rule: ruleOfError(p.error), ...p });
      return false;
    } finally {
      setBusy(false);
    }
  };

  const edit = (i: number) => {
    if (open === i) return close();
    setOpen(i);
    setForm(i < rules.length ? formOfRule(rules[i]) : newRuleForm());
    setShown(null);
  };

  const apply = async () => {
    if (open === null || !form) return;
    const list = rules.slice();
    list.splice(open, 1, ruleOfForm(form));
    if (await send(list)) close();
  };

  const remove = async (i: number) => {
    const before = rules;
    const gone = faultWords(rules[i]);
    if (open === i) close();
    if (await send(rules.filter((_, j) => j !== i))) {
      // Another rule being edited keeps its form, one place up when it was below.
      if (open !== null && open > i) setOpen(open - 1);
      offerUndo(`Rule ${i + 1} (${gone}) removed.`, () => save(before));
    }
  };

  const move = async (i: number, by: number) => {
    if (await send(moved(rules, i, by)) && open !== null) {
      // The open form follows its rule.
      if (open === i) setOpen(i + by);
      else if (open === i + by) setOpen(i);
    }
  };

  // Where the refusal shows: in the open form when it names that rule (or no rule), else under
  // the rule it names, else above the list.
  const where: 'editor' | 'top' | number | null = !shown
    ? null
    : open !== null && (shown.rule === null || shown.rule === open + 1)
      ? 'editor'
      : shown.rule !== null && shown.rule <= rules.length ? shown.rule - 1 : 'top';
  const shownHere = (at: 'editor' | 'top' | number) => (shown && where === at ? <Problem error={shown.error} hint={shown.hint} compact /> : null);

  const adding = open !== null && open >= rules.length;
  return (
    <div class="fault-rules" aria-label={`Fault rules of ${owner}`} role="group">
      <header class="rules-head">
        <h4 title="Each request meets the rules in this order; every rule that fires strikes">Fault rules</h4>
        <span class="spacer" />
        <button type="button" class="small" disabled={busy || adding} onClick={() => edit(rules.length)}
          title="A fault on exactly the requests you pick: by function, address and unit, every Nth, a seeded percent, a sequence or a time window">
          + Add rule
        </button>
      </header>
      {rules.length === 0 && !adding ? (
        <p class="muted small-text rules-empty">No rules. Add one to inject a fault - a bad CRC, a split or late reply, a reset - on exactly the requests you pick.</p>
      ) : null}
      {shownHere('top')}
      <ol class="rule-list">
        {rules.map((rule, i) => {
          const note = reachNote(rule.fault, mode);
          return (
            <li class={open === i ? 'rule open' : 'rule'} data-rule={i + 1} key={i}>
              <div class="rule-row">
                <span class="rule-n num" aria-hidden="true">{i + 1}</span>
                <button type="button" class="rule-fault link" aria-expanded={open === i} title={`${faultWords(rule)}: ${faultDef(rule.fault).hint}`}
                  aria-label={`Rule ${i + 1}: ${faultWords(rule)}, ${triggerWords(rule.trigger)}, ${selectionWords(rule)}${note ? ` (${note})` : ''}`} onClick={() => edit(i)}>
                  {note ? <span class="rule-moot" title={note} aria-hidden="true">⚠ </span> : null}
                  {faultWords(rule)}
                </button>
                <span class="rule-count num" data-testid="rule-count" title="Requests this rule struck, of those it selected">{countWords(counts?.[i])}</span>
              </div>
              <div class="rule-sub small-text">
                <span class="rule-what">
                  <span class="rule-trigger">{triggerWords(rule.trigger)}</span>
                  <span class="muted"> · </span>
                  <span class="rule-selection muted">{selectionWords(rule)}</span>
                </span>
                <span class="rule-moves">
                  <button type="button" class="icon" disabled={busy || i === 0} aria-label={`Move rule ${i + 1} up`} title="Earlier: rules apply in order" onClick={() => void move(i, -1)}>↑</button>
                  <button type="button" class="icon" disabled={busy || i === rules.length - 1} aria-label={`Move rule ${i + 1} down`} title="Later: rules apply in order" onClick={() => void move(i, 1)}>↓</button>
                  <button type="button" class="icon danger" disabled={busy} aria-label={`Remove rule ${i + 1}`} title="Remove (with an undo)" onClick={() => void remove(i)}>✕</button>
                </span>
              </div>
              {open === i && form ? (
                <RuleEditor form={form} mode={mode} busy={busy} number={i + 1} problem={shownHere('editor')} onChange={setForm} onApply={() => void apply()} onCancel={close} />
              ) : null}
              {shownHere(i)}
            </li>
          );
        })}
        {adding && form ? (
          <li class="rule open new" data-rule={rules.length + 1}>
            <RuleEditor form={form} mode={mode} busy={busy} number={rules.length + 1} isNew problem={shownHere('editor')} onChange={setForm} onApply={() => void apply()} onCancel={close} />
          </li>
        ) : null}
      </ol>
    </div>
  );
}

interface EditorProps {
  form: RuleForm;
  mode: SimMode;
  busy: boolean;
  number: number;
  isNew?: boolean;
  /** The engine's refusal of this rule, shown under its buttons. */
  problem: ComponentChildren;
  onChange(form: RuleForm): void;
  onApply(): void;
  onCancel(): void;
}

function Field({ label, value, onInput, unit, placeholder, wide, inputMode = 'decimal' }: {
  label: string; value: string; onInput(v: string): void; unit?: string; placeholder?: string; wide?: boolean; inputMode?: 'decimal' | 'text' | 'numeric';
}) {
  return (
    <label class={wide ? 'rule-field wide' : 'rule-field'}>
      <span>{label}{unit ? <span class="unit"> ({unit})</span> : null}</span>
      <input type="text" value={value} inputMode={inputMode} placeholder={placeholder} aria-label={label} spellcheck={false}
        onInput={(e) => onInput(e.currentTarget.value)} />
    </label>
  );
}

function RuleEditor({ form, mode, busy, number, isNew, problem, onChange, onApply, onCancel }: EditorProps) {
  const def = faultDef(form.fault);
  const note = reachNote(form.fault, mode);
  const set = (patch: Partial<RuleForm>) => onChange({ ...form, ...patch });
  const param = (key: string, v: string) => onChange({ ...form, params: { ...form.params, [key]: v } });
  const range = form.params.draw === 'range';
  return (
    <form class="rule-editor" aria-label={isNew ? 'New rule' : `Rule ${number}`}
      onSubmit={(e) => {
        e.preventDefault();
        onApply();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          onCancel();
        }
      }}>
      <label class="rule-field wide">
        <span>Fault</span>
        <select value={form.fault} aria-label="Fault" onChange={(e) => onChange(withFault(form, e.currentTarget.value as FaultKind))}>
          {FAULT_GROUPS.map((g) => (
            <optgroup label={g.label}>
              {g.faults.map((f) => <option value={f}>{faultDef(f).label}</option>)}
            </optgroup>
          ))}
        </select>
      </label>
      <p class="rule-hint small-text">{def.hint}</p>
      {note ? <p class="rule-note small-text" role="note">⚠ {note}</p> : null}
      {form.fault === 'late' ? (
        <label class="rule-field wide">
          <span>Delay</span>
          <select value={range ? 'range' : 'fixed'} aria-label="Delay kind"
            onChange={(e) => {
              const draw = e.currentTarget.value;
              onChange({ ...form, params: draw === 'range' ? { minMs: '500', maxMs: '2000', ...form.params, draw } : { delayMs: '1000', ...form.params, draw } });
            }}>
            <option value="fixed">always the same</option>
            <option value="range">drawn between two values</option>
          </select>
        </label>
      ) : null}
      {def.params.map((p) => {
        if (form.fault === 'late' && (p.key === 'delayMs') === range) return null;
        if (p.type === 'tid') {
          return (
            <label class="rule-field">
              <span>{p.label}</span>
              <select value={form.params[p.key] || 'next'} aria-label={p.label} onChange={(e) => param(p.key, e.currentTarget.value)}>
                <option value="next">one more</option>
                <option value="previous">one less</option>
              </select>
            </label>
          );
        }
        if (form.fault === 'exception') {
          const code = form.params[p.key] ?? '';
          const known = EXCEPTIONS.some(([c]) => String(c) === code.trim());
          return (
            <label class="rule-field wide">
              <span>{p.label}</span>
              <select value={known ? code.trim() : ''} aria-label="Exception code" onChange={(e) => param(p.key, e.currentTarget.value)}>
                {EXCEPTIONS.map(([c, name]) => <option value={String(c)}>{name}</option>)}
                {!known ? <option value="">{code || 'default (04)'}</option> : null}
              </select>
            </label>
          );
        }
        return <Field label={p.label} unit={p.unit} value={form.params[p.key] ?? ''} placeholder={p.optional}
          inputMode={p.type === 'hex' ? 'text' : 'decimal'} onInput={(v) => param(p.key, v)} />;
      })}
      <fieldset class="rule-part">
        <legend>When</legend>
        <label class="rule-field wide">
          <span>Trigger</span>
          <select value={form.trigger} aria-label="Trigger" onChange={(e) => set({ trigger: e.currentTarget.value as TriggerKind })}>
            {TRIGGERS.map((t) => <option value={t.id}>{t.label}</option>)}
          </select>
        </label>
        <p class="rule-hint small-text">{TRIGGERS.find((t) => t.id === form.trigger)?.hint}</p>
        {form.trigger === 'percent' ? (
          <>
            <Field label="Percent" unit="%" value={form.percent} onInput={(v) => set({ percent: v })} />
            <div class="rule-field wide rule-seed">
              <label>
                <span>Seed</span>
                <input type="text" inputMode="numeric" value={form.seed} placeholder="made up" aria-label="Seed"
                  title="The same seed draws the same faults on the same requests: note it to repeat a run"
                  onInput={(e) => set({ seed: e.currentTarget.value })} />
              </label>
              <button type="button" class="small" onClick={() => set({ seed: String(newSeed()) })}>New seed</button>
            </div>
          </>
        ) : form.trigger === 'every' || form.trigger === 'only' ? (
          <Field label="N" value={form.n} inputMode="numeric" onInput={(v) => set({ n: v })} />
        ) : form.trigger === 'sequence' ? (
          <Field label="Sequence" wide value={form.sequence} inputMode="text" placeholder="ok ok fault" onInput={(v) => set({ sequence: v })} />
        ) : (
          <>
            <Field label="From" unit="ms" value={form.fromMs} onInput={(v) => set({ fromMs: v })} />
            <Field label="To" unit="ms" value={form.toMs} onInput={(v) => set({ toMs: v })} />
          </>
        )}
      </fieldset>
      <fieldset class="rule-part">
        <legend>Which requests <span class="muted">(empty: any)</span></legend>
        <Field label="Functions" wide value={form.functions} inputMode="text" placeholder="any, or 3, 4" onInput={(v) => set({ functions: v })} />
        <Field label="Addresses from" value={form.addressFrom} inputMode="numeric" placeholder="any" onInput={(v) => set({ addressFrom: v })} />
        <Field label="to" value={form.addressTo} inputMode="numeric" placeholder="any" onInput={(v) => set({ addressTo: v })} />
        <Field label="Unit" value={form.unit} inputMode="numeric" placeholder="any" onInput={(v) => set({ unit: v })} />
      </fieldset>
      <div class="rule-actions">
        <button type="submit" class="primary small" disabled={busy}>{isNew ? 'Add rule' : 'Apply'}</button>
        <button type="button" class="small" onClick={onCancel}>Cancel</button>
        <span class="muted small-text">{triggerWords(ruleOfForm(form).trigger)}</span>
      </div>
      {problem}
    </form>
  );
}
