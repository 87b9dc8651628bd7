// Importing a register map from a CSV file: the file is picked first (the desktop window's Open
// dialog, or the browser's picker), then named and its address notation chosen. The engine takes
// all of it or nothing: a refused file shows every fault with its line, in the engine's words,
// and can be imported again once mended (picked again) or with another notation.

import { signal } from '@preact/signals';
import { problem } from '../../api';
import { Problem } from '../../components/Problem';
import { openFile } from '../../files';
import { counted } from '../../messages';
import { mapList } from '../../state/maps';
import { importNotation, mapNameFromFile } from '../../state/points';
import { notation } from '../../state/setup';
import type { MapFault, MapNotation } from '../../types';
import { importMap } from './actions';

interface Draft {
  fileName: string;
  content: string;
  name: string;
  notation: MapNotation;
  busy: boolean;
  faults: MapFault[] | null;
  hint: string;
  problem: { error: string; hint: string } | null;
}

export const importDraft = signal<Draft | null>(null);
/** What the latest import did, for the view's note. */
export const importNote = signal('');

const NOTATIONS: { id: MapNotation; label: string }[] = [
  { id: '0-based', label: '0-based (as on the wire)' },
  { id: '1-based', label: '1-based (counted from 1)' },
  { id: 'register', label: 'Register (40001, 30001…)' },
];

const VALID_NAME = /^[A-Za-z0-9_.-]{1,64}$/;

/** A failure to read the picked file when no import is open. */
export const importProblem = signal<{ error: string; hint: string } | null>(null);

/** Lets the user pick a CSV file and opens the import for it; a name typed for the last file is kept. */
export async function pickMapFile(): Promise<void> {
  const before = importDraft.value;
  try {
    const file = await openFile(['CSV (*.csv)'], '.csv,text/csv,text/plain');
    if (!file) return;
    const typed = before && before.name !== mapNameFromFile(before.fileName) ? before.name : null;
    importDraft.value = {
      fileName: file.name, content: file.content, name: typed ?? mapNameFromFile(file.name),
      notation: before?.notation ?? importNotation(notation.value), busy: false, faults: null, hint: '', problem: null,
    };
    importNote.value = '';
    importProblem.value = null;
  } catch (e) {
    if (before) importDraft.value = { ...before, faults: null, problem: problem(e) };
    else importProblem.value = problem(e);
  }
}

async function runImport() {
  const d = importDraft.value;
  if (!d || d.busy) return;
  if (!VALID_NAME.test(d.name)) {
    importDraft.value = { ...d, faults: null, problem: { error: "A map's name is 1 to 64 letters, digits, '_', '.' or '-'.", hint: '' } };
    return;
  }
  importDraft.value = { ...d, busy: true, problem: null };
  try {
    const outcome = await importMap(d.name, d.content, d.notation);
    if ('points' in outcome) {
      importDraft.value = null;
      importNote.value = `Imported ${counted(outcome.points, 'point', 'points')} from ${d.fileName} as '${d.name}'.`;
      return;
    }
    importDraft.value = { ...d, busy: false, faults: outcome.faults, hint: outcome.hint, problem: null };
  } catch (e) {
    importDraft.value = { ...d, busy: false, faults: null, problem: problem(e) };
  }
}

function Faults({ draft }: { draft: Draft }) {
  const faults = draft.faults;
  if (!faults) return null;
  return (
    <div class="import-faults" role="alert">
      <p class="problem-error">{counted(faults.length, 'fault', 'faults')} in {draft.fileName}</p>
      {draft.hint ? <p class="problem-hint">{draft.hint}</p> : null}
      <ol class="fault-list" aria-label="Faults">
        {faults.map((f) => (
          <li data-line={f.line} data-column={f.column || undefined}>{f.message}</li>
        ))}
      </ol>
    </div>
  );
}

export function ImportCard() {
  const d = importDraft.value;
  if (!d) return null;
  const lines = d.content === '' ? 0 : d.content.replace(/\n$/, '').split('\n').length;
  const existing = mapList.value?.find((m) => m.name === d.name);
  const set = (patch: Partial<Draft>) => (importDraft.value = { ...d, ...patch });
  return (
    <section class="card import-card" aria-labelledby="import-title">
      <h3 id="import-title">Import <span class="mono">{d.fileName}</span> <span class="muted small-text">{counted(lines, 'line', 'lines')}</span></h3>
      <form
        class="form-row"
        onSubmit={(e) => {
          e.preventDefault();
          void runImport();
        }}
        onKeyDown={(e) => {
          if (e.key === 'Escape') importDraft.value = null;
        }}
      >
        <label class="field">
          <span>Map name</span>
          <input class="w14 mono" value={d.name} spellcheck={false} aria-invalid={!VALID_NAME.test(d.name) || undefined}
            onInput={(e) => set({ name: e.currentTarget.value.trim() })} />
        </label>
        <label class="field">
          <span>Addresses</span>
          <select value={d.notation} onChange={(e) => set({ notation: e.currentTarget.value as MapNotation })}>
            {NOTATIONS.map((x) => <option value={x.id}>{x.label}</option>)}
          </select>
        </label>
        <button type="submit" class="primary" disabled={d.busy}>{d.busy ? 'Importing…' : 'Import'}</button>
        <button type="button" disabled={d.busy} onClick={() => void pickMapFile()}>Choose another file…</button>
        <button type="button" disabled={d.busy} onClick={() => (importDraft.value = null)}>Cancel</button>
      </form>
      {existing ? (
        <p class="warn-text small-text">A map named '{existing.name}' exists: importing replaces its {counted(existing.points, 'point', 'points')}.</p>
      ) : null}
      {d.problem ? <Problem error={d.problem.error} hint={d.problem.hint} compact /> : null}
      <Faults draft={d} />
    </section>
  );
}
