// A table of the shown device as a CSV file: exported as the engine writes it, and imported
// whole or not at all. A refused file lists the engine's faults, each with its line, so that
// the spreadsheet can be mended where it is wrong.

import { signal } from '@preact/signals';
import { api, ApiError, problem } from '../../api';
import { Problem } from '../../components/Problem';
import { openFile, saveFile } from '../../files';
import { counted } from '../../messages';
import { deviceAddress } from '../../state/plant';
import { refreshSim, SIM_TABLES } from '../../state/sim';
import type { SimTableName, TableFault } from '../../types';

/** What the last import or export came to: a note, a refusal with its faults, or a failure. */
export const tableFileOutcome = signal<
  { note: string } | { error: string; hint: string; faults: TableFault[]; file: string } | null
>(null);
const busy = signal(false);

async function exportTable(table: SimTableName) {
  const at = deviceAddress();
  if (!at) return;
  busy.value = true;
  try {
    const { text, name } = await api.plantTable(at.server, at.unit, table);
    const saved = await saveFile(name ?? `${at.server}-unit${at.unit}-${table}.csv`, ['CSV (*.csv)'], 'text/csv', { content: text });
    tableFileOutcome.value = saved.done ? { note: saved.message } : null;
  } catch (e) {
    tableFileOutcome.value = { ...problem(e), faults: [], file: '' };
  } finally {
    busy.value = false;
  }
}

async function importTable(table: SimTableName) {
  const at = deviceAddress();
  if (!at) return;
  busy.value = true;
  try {
    const opened = await openFile(['CSV (*.csv)', 'All files (*)'], '.csv,text/csv,text/plain');
    if (!opened) return;
    try {
      await api.putPlantTable(at.server, at.unit, table, opened.content);
      const label = SIM_TABLES.find((t) => t.id === table)!.label;
      tableFileOutcome.value = { note: `${label} of unit ${at.unit} now hold ${opened.name || 'the file'}.` };
    } catch (e) {
      const faults = e instanceof ApiError && Array.isArray(e.details.faults) ? (e.details.faults as TableFault[]) : [];
      tableFileOutcome.value = { ...problem(e), faults, file: opened.name };
    }
  } catch (e) {
    tableFileOutcome.value = { ...problem(e), faults: [], file: '' };
  } finally {
    busy.value = false;
    refreshSim();
  }
}

function closeMenu(e: Event) {
  (e.currentTarget as HTMLElement).closest('details')!.open = false;
}

export function TableFiles({ table }: { table: SimTableName }) {
  return (
    <details class="menu table-files">
      <summary class="small-button" title="This table as a CSV file">CSV</summary>
      <div class="menu-items" role="menu">
        <button type="button" role="menuitem" class="small" disabled={busy.value} title="Save this table as a CSV file (address, value)"
          onClick={(e) => {
            closeMenu(e);
            void exportTable(table);
          }}>Export this table…</button>
        <button type="button" role="menuitem" class="small" disabled={busy.value}
          title="Put a CSV file in this table: all of it, or nothing when a line is wrong"
          onClick={(e) => {
            closeMenu(e);
            void importTable(table);
          }}>Import into this table…</button>
      </div>
    </details>
  );
}

/** The outcome under the table's head: a note, or the refusal with every fault by its line. */
export function TableFileOutcome() {
  const o = tableFileOutcome.value;
  if (!o) return null;
  if ('note' in o) {
    return (
      <p class="table-file-note small-text" role="status">
        {o.note} <button type="button" class="link" onClick={() => (tableFileOutcome.value = null)}>OK</button>
      </p>
    );
  }
  const dismiss = <button type="button" class="small" onClick={() => (tableFileOutcome.value = null)}>Dismiss</button>;
  if (o.faults.length === 0) {
    return (
      <div class="table-file-failed" role="alert" aria-label="Import refused">
        <Problem error={o.file ? `${o.file}: ${o.error}` : o.error} hint={o.hint} compact />
        {dismiss}
      </div>
    );
  }
  return (
    <div class="table-faults" role="alert" aria-label="Import refused">
      <div class="table-faults-head small-text">
        <span aria-hidden="true">✕</span>
        <strong>{o.file || 'The file'} was not imported: {counted(o.faults.length, 'fault', 'faults')}.</strong>
        <span class="spacer" />
        {dismiss}
      </div>
      <ul class="fault-list" aria-label="Faults of the file">
        {o.faults.map((f) => (
          // The engine's sentence names its line and column itself.
          <li data-line={f.line}>{f.message}</li>
        ))}
      </ul>
      {o.hint ? <p class="muted small-text">{o.hint}</p> : null}
    </div>
  );
}
