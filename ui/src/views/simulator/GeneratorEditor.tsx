// The generator editor: what makes a point (or a few picked registers) of the shown device
// move. Kind and its parameters, the span's format, order and scale, and what a master's write
// does; a chart of the next minute, redrawn a moment after each change, as the engine would
// make it. The engine's sentences are shown unchanged beside the field they name.

import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { api, problem } from '../../api';
import { Problem } from '../../components/Problem';
import { formatAddress } from '../../decode/address';
import { deviceAddress, deviceGenerators, followGenerators, selectedDevice } from '../../state/plant';
import { notation, theme } from '../../state/setup';
import { refreshSim, SIM_TABLES, simMap } from '../../state/sim';
import type { GeneratorConfig, GeneratorKind, SimTableName } from '../../types';
import { configOf, fieldOfError, formOf, type GeneratorForm, kindDef, KINDS, newForm, withKind } from './generatorForm';
import { GENERATOR_FORMATS, isBitTable, spanFor, spanWidth } from './generatorSpan';
import { pointsByAddress } from './mapRows';
import { PreviewChart } from './PreviewChart';

interface Editing {
  form: GeneratorForm;
  /** The generator the form started from, when there was one. */
  existing: GeneratorConfig | null;
  at: { server: string; unit: number };
}

export const editor = signal<Editing | null>(null);
/** Why the picked rows take no generator, shown where the editor would be. */
export const spanRefusal = signal('');
const failure = signal<{ field: string | null; error: string; hint: string } | null>(null);
const preview = signal<[number, number][]>([]);
const busy = signal(false);
let previewTimer: ReturnType<typeof setTimeout> | null = null;
let previewSeq = 0;

/** Opens the editor for the addresses `first` to `last` of `table` of the shown device. */
export function openGenerator(table: SimTableName, first: number, last: number) {
  const at = deviceAddress();
  if (!at) return;
  const points = pointsByAddress(simMap.value?.points ?? [], table);
  const found = spanFor(table, first, last, (a) => points.get(a), deviceGenerators.value);
  failure.value = null;
  if ('error' in found) {
    editor.value = null;
    spanRefusal.value = found.error;
    return;
  }
  spanRefusal.value = '';
  const form = found.existing ? formOf(found.existing) : newForm(found.span);
  editor.value = { form, existing: found.existing ?? null, at };
  schedulePreview(0);
}

export function closeGenerator() {
  editor.value = null;
  spanRefusal.value = '';
  failure.value = null;
}

function change(patch: Partial<GeneratorForm>) {
  const e = editor.value;
  if (!e) return;
  editor.value = { ...e, form: { ...e.form, ...patch } };
  schedulePreview();
}

function setValue(key: string, value: string | boolean) {
  const e = editor.value;
  if (!e) return;
  change({ values: { ...e.form.values, [key]: value } });
}

/** Asks for the next minute once typing rests; an answer to an older form is dropped. */
function schedulePreview(delayMs = 350) {
  if (previewTimer) clearTimeout(previewTimer);
  previewTimer = setTimeout(async () => {
    previewTimer = null;
    const e = editor.value;
    if (!e) return;
    const seq = ++previewSeq;
    try {
      const reply = await api.plantPreview(e.at.server, e.at.unit, configOf(e.form), 60, 120);
      if (seq !== previewSeq) return;
      preview.value = reply.points;
      failure.value = null;
    } catch (err) {
      if (seq !== previewSeq) return;
      const p = problem(err);
      preview.value = [];
      failure.value = { field: fieldOfError(p.error, e.form), ...p };
    }
  }, delayMs);
}

/** The device's generators with this one in place of the one it was opened on. */
function listWith(e: Editing, config: GeneratorConfig | null): GeneratorConfig[] {
  const rest = deviceGenerators.value.filter((g) => !(e.existing && g.table === e.existing.table && g.address === e.existing.address));
  return config ? [...rest, config] : rest;
}

async function save(config: GeneratorConfig | null) {
  const e = editor.value;
  if (!e) return;
  busy.value = true;
  try {
    await api.plantDevice({ server: e.at.server, unit: e.at.unit, generators: listWith(e, config) });
    await followGenerators(true);
    closeGenerator();
  } catch (err) {
    const p = problem(err);
    failure.value = { field: fieldOfError(p.error, e.form), ...p };
  } finally {
    busy.value = false;
    refreshSim();
  }
}

async function restart() {
  const e = editor.value;
  if (!e?.existing) return;
  busy.value = true;
  try {
    await api.plantRestart(e.at.server, e.at.unit, { table: e.existing.table, address: e.existing.address });
    failure.value = null;
    schedulePreview(0);
  } catch (err) {
    failure.value = { field: null, ...problem(err) };
  } finally {
    busy.value = false;
    refreshSim();
  }
}

/** The editor's first field takes the focus once, as it opens. */
function focusOnOpen(el: HTMLSelectElement | null) {
  if (!el || el.dataset.focused) return;
  el.dataset.focused = '1';
  el.focus();
}

function FieldError({ field }: { field: string }) {
  const f = failure.value;
  return f && f.field === field ? <span class="field-error" role="alert">{f.error}</span> : null;
}

export function GeneratorEditor() {
  const e = editor.value;
  const refusal = spanRefusal.value;
  useEffect(() => () => {
    if (previewTimer) clearTimeout(previewTimer);
  }, []);
  if (!e && !refusal) return null;
  const now = deviceAddress();
  if (e && (!now || now.server !== e.at.server || now.unit !== e.at.unit)) {
    // Another device was picked: this one's editor has nothing to show there.
    queueMicrotask(closeGenerator);
    return null;
  }
  if (!e) {
    return (
      <section class="card gen-editor" aria-label="Generator">
        <header class="gen-head">
          <h3>Generator</h3>
          <span class="spacer" />
          <button type="button" class="small" onClick={closeGenerator}>Close</button>
        </header>
        <p class="form-error" role="alert">{refusal}</p>
      </section>
    );
  }
  const f = e.form;
  const meta = SIM_TABLES.find((t) => t.id === f.table)!;
  const bits = isBitTable(f.table);
  const width = spanWidth(f.table, f.format);
  const n = notation.value;
  const where = width > 1
    ? `${formatAddress(f.address, meta.fn, n)}–${formatAddress(f.address + width - 1, meta.fn, n)}`
    : formatAddress(f.address, meta.fn, n);
  const state = selectedDevice.value?.generators.find((g) => g.table === f.table && g.address === f.address);
  const paused = e.existing !== null && state?.paused === true;
  const general = failure.value && failure.value.field === null ? failure.value : null;
  const themeKey = `${theme.value}`;
  return (
    <section class="card gen-editor" aria-label="Generator" onKeyDown={(ev) => {
      // An open picker takes its own Escape; one that reaches here leaves the editor.
      if (ev.key === 'Escape') {
        closeGenerator();
        document.querySelector<HTMLElement>('[data-generator-button]')?.focus();
      }
    }}>
      <header class="gen-head">
        <h3>Generator · {meta.label} {where} · unit {e.at.unit}</h3>
        {paused ? <span class="badge warn" data-paused>❚❚ paused: a master wrote it</span> : null}
        <span class="spacer" />
        <button type="button" class="small" onClick={closeGenerator} aria-label="Close the generator editor">Close</button>
      </header>
      <div class="gen-body">
        <form class="gen-form" onSubmit={(ev) => {
          ev.preventDefault();
          void save(configOf(f));
        }}>
          <label class="gen-field">
            <span>Kind</span>
            <select value={f.kind} aria-label="Generator kind" ref={focusOnOpen} onChange={(ev) => {
              editor.value = { ...e, form: withKind(f, ev.currentTarget.value as GeneratorKind) };
              schedulePreview(0);
            }}>
              {KINDS.map((k) => <option value={k.id}>{k.label}</option>)}
            </select>
            <FieldError field="kind" />
          </label>
          {kindDef(f.kind).fields.map((field) => (
            <label class={field.type === 'check' ? 'gen-field check' : 'gen-field'}>
              <span>{field.label}{field.unit ? <span class="muted"> ({field.unit})</span> : null}</span>
              {field.type === 'check' ? (
                <input type="checkbox" checked={f.values[field.key] === true} aria-label={field.label}
                  onChange={(ev) => setValue(field.key, ev.currentTarget.checked)} />
              ) : field.type === 'table' ? (
                <select value={String(f.values[field.key] ?? 'holding')} aria-label={field.label}
                  onChange={(ev) => setValue(field.key, ev.currentTarget.value)}>
                  {SIM_TABLES.map((t) => <option value={t.id}>{t.label}</option>)}
                </select>
              ) : (
                <input class="num" value={String(f.values[field.key] ?? '')} aria-label={field.label} spellcheck={false}
                  placeholder={field.optional ?? ''} aria-invalid={failure.value?.field === field.key}
                  onInput={(ev) => setValue(field.key, ev.currentTarget.value)} />
              )}
              <FieldError field={field.key} />
            </label>
          ))}
          {bits ? null : (
            <>
              <label class="gen-field">
                <span>Format</span>
                <select value={f.format} aria-label="Generator format" onChange={(ev) => change({ format: ev.currentTarget.value })}>
                  {GENERATOR_FORMATS.map((x) => <option value={x}>{x}</option>)}
                </select>
                <FieldError field="format" />
              </label>
              {spanWidth(f.table, f.format) > 1 ? (
                <label class="gen-field">
                  <span>Order</span>
                  <select value={f.order} aria-label="Generator byte order" onChange={(ev) => change({ order: ev.currentTarget.value })}>
                    {['ABCD', 'CDAB', 'BADC', 'DCBA'].map((x) => <option value={x}>{x}</option>)}
                  </select>
                  <FieldError field="order" />
                </label>
              ) : null}
              <label class="gen-field">
                <span>Scale</span>
                <input class="num" value={f.scale} aria-label="Generator scale" title="Registers hold value ÷ scale"
                  onInput={(ev) => change({ scale: ev.currentTarget.value })} />
                <FieldError field="scale" />
              </label>
            </>
          )}
          <label class="gen-field">
            <span>A master's write</span>
            <select value={f.onWrite} aria-label="On a master's write" onChange={(ev) => change({ onWrite: ev.currentTarget.value as 'pause' | 'ignore' })}>
              <option value="pause" title="It holds what the master wrote until restarted">pauses it</option>
              <option value="ignore" title="The next read shows a generated value again">is overwritten</option>
            </select>
          </label>
          {general ? <div class="gen-problem"><Problem error={general.error} hint={general.hint} compact /></div> : null}
          <div class="gen-actions">
            <button type="submit" class="primary" disabled={busy.value}>{e.existing ? 'Apply' : 'Add generator'}</button>
            {e.existing ? (
              <>
                <button type="button" disabled={busy.value} onClick={() => void restart()}
                  title="Start it afresh from its first value, unpaused">⟳ Restart generator</button>
                <button type="button" class="danger" disabled={busy.value} onClick={() => void save(null)}
                  title="The registers keep their last value and hold still">Remove generator</button>
              </>
            ) : null}
          </div>
        </form>
        <div class="gen-preview">
          <span class="muted small-text">The next minute</span>
          <PreviewChart points={preview.value} width={280} height={120} themeKey={themeKey} />
        </div>
      </div>
    </section>
  );
}
