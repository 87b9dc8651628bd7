// The line's timing in a popover: applied to the open line at once through /timing, and kept
// for the next connect. A refused value is shown beside the field with the engine's words.

import { signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { api, problem } from '../../api';
import { DraftInput } from '../../components/DraftInput';
import { Problem } from '../../components/Problem';
import { refreshSoon } from '../../state/live';
import { lineDraft } from '../../state/setup';
import type { LineSettings } from '../../types';

type TimingKey = 'timeoutMs' | 'retries' | 'gapMs' | 'echo' | 'noise';

const open = signal(false);
const timingProblem = signal<{ key: TimingKey; error: string; hint: string } | null>(null);

async function apply(key: TimingKey, value: number | boolean) {
  const before = lineDraft.value;
  try {
    await api.timing({ [key]: value } as Partial<LineSettings>);
    lineDraft.value = { ...lineDraft.value, [key]: value };
    timingProblem.value = null;
  } catch (e) {
    lineDraft.value = { ...before };
    timingProblem.value = { key, ...problem(e) };
  }
  refreshSoon();
}

function NumberField({ k, label, unit, step }: { k: TimingKey; label: string; unit: string; step?: string }) {
  const d = lineDraft.value;
  const shown = k === 'noise' ? Math.round((d.noise ?? 0) * 1000) / 10 : (d[k] as number);
  const p = timingProblem.value;
  return (
    <>
      <label class="timing-field">
        <span>{label}</span>
        <DraftInput
          class="num w7"
          inputMode="decimal"
          step={step}
          value={shown}
          aria-invalid={p?.key === k}
          aria-describedby={p?.key === k ? 'timing-problem' : undefined}
          onCommit={(text) => {
            const raw = text.trim();
            const n = raw === '' ? NaN : Number(raw);
            // The engine checks the value and words the refusal; a text that is no number at
            // all is passed on too, so the user sees the same message as any other client.
            void apply(k, k === 'noise' && Number.isFinite(n) ? n / 100 : (Number.isFinite(n) ? n : (raw as unknown as number)));
          }}
        />
        <span class="unit">{unit}</span>
      </label>
      {p?.key === k ? <Problem error={p.error} hint={p.hint} compact id="timing-problem" /> : null}
    </>
  );
}

export function TimingButton() {
  const d = lineDraft.value;
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open.value) return;
    const close = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) open.value = false;
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [open.value]);
  const summary = `${d.timeoutMs} ms · ${d.retries} ${d.retries === 1 ? 'retry' : 'retries'}${d.gapMs ? ` · gap ${d.gapMs}` : ''}${d.echo ? ' · echo' : ''}${d.mode === 'demo' && d.noise ? ` · noise ${Math.round(d.noise * 100)}%` : ''}`;
  return (
    <div class="timing" ref={box} onKeyDown={(e) => e.key === 'Escape' && (open.value = false)}>
      <button type="button" class="ghost" aria-expanded={open.value} aria-controls="timing-panel" onClick={() => (open.value = !open.value)} title="Time-out, retries, gap, echo">
        <span class="muted">Timing</span> {summary}
      </button>
      {open.value && (
        <div class="popover" id="timing-panel" role="group" aria-label="Timing">
          <NumberField k="timeoutMs" label="Time-out" unit="ms" />
          <NumberField k="retries" label="Retries" unit="" />
          <NumberField k="gapMs" label="Gap" unit="ms" />
          <label class="timing-field">
            <span>Echo</span>
            <input type="checkbox" checked={d.echo} onChange={(e) => void apply('echo', e.currentTarget.checked)} />
            <span class="unit">adapter hears itself</span>
          </label>
          {d.mode === 'demo' ? <NumberField k="noise" label="Noise" unit="% of replies" step="0.1" /> : null}
          <p class="muted small-text">Changes apply to the open line at once.</p>
        </div>
      )}
    </div>
  );
}
