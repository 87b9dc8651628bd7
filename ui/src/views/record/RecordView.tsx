// Recording polled values to a CSV file: the poll rows picked as columns (each written as its
// row shows it; a block made from a register map offers its points), a row after every poll or
// on a fixed interval, start and stop, and the recording's live state as the engine reports it.

import { signal } from '@preact/signals';
import { api, problem } from '../../api';
import { DraftInput } from '../../components/DraftInput';
import { fmtClock } from '../../components/format';
import { Problem } from '../../components/Problem';
import { formatAddress } from '../../decode/address';
import { cell, WORDS } from '../../decode/values';
import { blockStates, polling, recordStatus } from '../../state/engine';
import { refreshSoon } from '../../state/live';
import {
  blockTitle, describeColumn, isRecorded, moveColumn, recordColumns, recordEveryMs, recordMode, recordName, resolveColumn,
  toggleRecorded,
} from '../../state/record';
import { holdsBits, pointLabel, pointValueText } from '../../state/points';
import { type BlockDef, blocks, isBits, notation, rowLayout, rowOf, view } from '../../state/setup';
import { dataFolder } from '../../state/workspace';
import type { MapPoint, RecordColumn } from '../../types';
import { setPolling } from '../poll/actions';

const busy = signal(false);
const trouble = signal<{ error: string; hint: string } | null>(null);
const note = signal('');
const everyError = signal('');

async function startRecording() {
  busy.value = true;
  trouble.value = null;
  note.value = '';
  const columns = recordColumns.value.map((c) => describeColumn(c)).filter((c): c is RecordColumn => c !== null);
  try {
    const reply = await api.recordStart(columns, recordMode.value === 'poll' ? 0 : recordEveryMs.value, recordName.value.trim());
    if (!reply.ok && reply.cancelled) note.value = 'Cancelled: nothing is being recorded.';
    if (reply.record) recordStatus.value = reply.record;
  } catch (e) {
    trouble.value = problem(e);
  } finally {
    busy.value = false;
    refreshSoon();
  }
}

async function stopRecording() {
  busy.value = true;
  try {
    recordStatus.value = (await api.recordStop()).record;
    trouble.value = null;
  } catch (e) {
    trouble.value = problem(e);
  } finally {
    busy.value = false;
    refreshSoon();
  }
}

/** The folder part of a path, whichever separator the system uses. */
const folderOf = (path: string) => path.replace(/[\\/][^\\/]*$/, '') || path;

async function reveal(path: string) {
  note.value = '';
  try {
    // Without a desktop session the engine starts no file manager and says so.
    const { shown } = await api.recordReveal();
    trouble.value = null;
    note.value = shown ? 'Asked the file manager to show the file.' : `The recording is in ${folderOf(path)}.`;
  } catch (e) {
    trouble.value = problem(e);
  }
}

function StatusCard() {
  const r = recordStatus.value;
  if (!r || (!r.active && !r.path)) return null;
  return (
    <section class="card record-status" aria-label="Recording">
      <div class="record-head">
        {r.active ? <span class="badge bad rec">● Recording</span> : <span class="badge">Stopped</span>}
        <span><span class="num mono" data-testid="record-rows">{r.rows}</span> row{r.rows === 1 ? '' : 's'} written</span>
        {r.started !== null ? <span class="muted">since {fmtClock(r.started).slice(0, 8)}</span> : null}
        <span class="muted">{r.every > 0 ? `a row every ${r.every} s` : 'a row after every poll'}</span>
      </div>
      <div class="record-file">
        <span class="muted">File</span>
        <code class="path" data-testid="record-path">{r.path}</code>
        <button type="button" class="small" onClick={() => void reveal(r.path)}>Show the file</button>
        <button type="button" class="small" title="Copy the path" onClick={() => void navigator.clipboard?.writeText(r.path)}>Copy path</button>
      </div>
      {r.error ? <Problem error={r.error} compact /> : null}
    </section>
  );
}

function ColumnsCard() {
  const refs = recordColumns.value;
  const n = notation.value;
  return (
    <section class="card" aria-labelledby="columns-title">
      <h3 id="columns-title">Columns, in file order</h3>
      {refs.length === 0 ? (
        <p class="muted">No columns yet. Tick the rows to record below; each column is written as its row shows its value.</p>
      ) : (
        <table class="grid columns" aria-label="Columns">
          <thead>
            <tr>
              <th class="k-n">#</th>
              <th>Header</th>
              <th class="k-block">Block</th>
              <th class="k-addr">Address</th>
              <th class="k-format">Format</th>
              <th class="k-move"><span class="sr-only">Order</span></th>
            </tr>
          </thead>
          <tbody>
            {refs.map((ref, i) => {
              const at = resolveColumn(ref);
              const column = describeColumn(ref);
              const gone = !at || !column;
              return (
                <tr class={gone ? 'gone' : undefined}>
                  <td class="k-n mono">{i + 1}</td>
                  <td>{column ? column.label : <span class="warn-text">This row is gone: it is left out.</span>}</td>
                  <td class="k-block">{at ? blockTitle(at.block) : ''}</td>
                  <td class="k-addr mono">
                    {at ? formatAddress(at.block.address + ref.index, at.block.function, n) : ''}
                    {at && column && column.words > 1 ? `–${formatAddress(at.block.address + ref.index + column.words - 1, at.block.function, n)}` : ''}
                  </td>
                  <td class="k-format mono">{column ? (column.bits ? 'bit' : column.format + (column.words > 1 ? ` ${column.order}` : '')) : ''}</td>
                  <td class="k-move">
                    <button type="button" class="icon small" aria-label={`Move column ${i + 1} up`} disabled={i === 0} onClick={() => moveColumn(i, -1)}>↑</button>
                    <button type="button" class="icon small" aria-label={`Move column ${i + 1} down`} disabled={i === refs.length - 1} onClick={() => moveColumn(i, 1)}>↓</button>
                    <button type="button" class="icon small" aria-label={`Remove column ${i + 1}`} onClick={() => toggleRecorded(ref.blockId, ref.index)}>×</button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

function HowCard() {
  const folder = dataFolder.value;
  return (
    <section class="card record-how" aria-label="How to record">
      <div class="form-row">
        <label class="check">
          <input type="radio" name="record-mode" checked={recordMode.value === 'poll'} onChange={() => (recordMode.value = 'poll')} />
          A row after every poll
        </label>
        <label class="check">
          <input type="radio" name="record-mode" checked={recordMode.value === 'interval'} onChange={() => (recordMode.value = 'interval')} />
          A row every
        </label>
        <DraftInput class="num w6" inputMode="numeric" value={recordEveryMs.value} aria-label="Row interval in ms"
          aria-invalid={everyError.value !== ''}
          onCommit={(text) => {
            const v = Number(text.trim());
            if (!/^\d+$/.test(text.trim()) || v < 10) {
              everyError.value = 'The interval is a whole number of milliseconds, at least 10.';
              return false;
            }
            everyError.value = '';
            recordEveryMs.value = v;
            recordMode.value = 'interval';
            return true;
          }} />
        <span class="unit">ms, with the newest values</span>
      </div>
      {everyError.value ? <p class="form-error" role="alert">{everyError.value}</p> : null}
      <div class="form-row">
        <label class="field grow">
          <span>File name</span>
          <input class="grow" value={recordName.value} placeholder="modbus-log-YYYYMMDD-HHMMSS.csv" aria-label="File name"
            onInput={(e) => (recordName.value = e.currentTarget.value)} spellcheck={false} />
        </label>
      </div>
      <p class="muted small-text">
        In the desktop window you choose where the file goes; in a browser it goes to the recordings folder
        {folder ? <> in <code>{folder}</code></> : null}. A block whose last read failed leaves its cells empty.
      </p>
    </section>
  );
}

/** A mapped block's columns, chosen by point: each recorded as its point says, headed "name [unit]". */
function PointPicks({ block, points }: { block: BlockDef; points: MapPoint[] }) {
  const values = blockStates.value[block.id]?.points ?? null;
  const n = notation.value;
  return (
    <>
      {points.map((p) => {
        const index = p.address - block.address;
        const label = pointLabel(p);
        return (
          <label class="pick-row">
            <input type="checkbox" checked={isRecorded(block.id, index)} onChange={() => toggleRecorded(block.id, index)}
              aria-label={`Record ${label}`} />
            <span class="mono pick-addr">{formatAddress(p.address, block.function, n)}</span>
            <span class="pick-label" title={p.description || undefined}>{label}</span>
            <span class="mono muted pick-format">{holdsBits(p.table) ? 'bit' : p.format ?? 'u16'}</span>
            <span class="mono pick-value">{pointValueText(p, values?.[p.name])}</span>
          </label>
        );
      })}
    </>
  );
}

function RowsPicker() {
  const list = blocks.value;
  const states = blockStates.value;
  const n = notation.value;
  if (list.length === 0) {
    return (
      <section class="card">
        <p class="muted">
          There are no poll blocks yet. Values are recorded from the rows of the poll view:{' '}
          <button type="button" class="link" onClick={() => (view.value = 'poll')}>add a block there</button>.
        </p>
      </section>
    );
  }
  return (
    <section class="card" aria-labelledby="rows-title">
      <h3 id="rows-title">Poll rows</h3>
      <div class="pick-blocks">
        {list.map((b) => {
          const bits = isBits(b.function);
          const values = states[b.id]?.values ?? null;
          return (
            <fieldset class="pick-block" aria-label={`Rows of ${blockTitle(b)}`}>
              <legend>
                {blockTitle(b)} <span class="muted mono small-text">slave {b.slave} · {formatAddress(b.address, b.function, n)}–{formatAddress(b.address + b.quantity - 1, b.function, n)}</span>
              </legend>
              <div class="pick-rows">
                {b.points ? <PointPicks block={b} points={b.points} /> : rowLayout(b).map(({ start }, i) => {
                  if (start !== i) return null;
                  const row = rowOf(b, i);
                  const words = bits ? 1 : WORDS[row.format];
                  const address = formatAddress(b.address + i, b.function, n);
                  const value = values && i + words <= values.length ? cell(values.slice(i, i + words), { ...row, bits }) : '';
                  return (
                    <label class="pick-row">
                      <input type="checkbox" checked={isRecorded(b.id, i)} onChange={() => toggleRecorded(b.id, i)}
                        aria-label={`Record ${row.label || `${blockTitle(b)} ${address}`}`} />
                      <span class="mono pick-addr">{address}</span>
                      <span class="pick-label">{row.label || <span class="muted">no label</span>}</span>
                      <span class="mono muted pick-format">{bits ? 'bit' : row.format}</span>
                      <span class="mono pick-value">{value}</span>
                    </label>
                  );
                })}
              </div>
            </fieldset>
          );
        })}
      </div>
    </section>
  );
}

export function RecordView() {
  const r = recordStatus.value;
  const active = r?.active ?? false;
  return (
    <div class="view record-view">
      <div class="toolbar">
        <h2>Record</h2>
        {active ? (
          <button type="button" disabled={busy.value} onClick={() => void stopRecording()}>■ Stop recording</button>
        ) : (
          <button type="button" class="primary" disabled={busy.value} onClick={() => void startRecording()}>● Start recording</button>
        )}
        {active ? <span class="muted small-text">Changes to the columns apply to the next recording.</span> : null}
        <span class="spacer" />
        {polling.value === false ? (
          <span class="small-text warn-text">
            Polling is off, so no rows come.{' '}
            <button type="button" class="small" onClick={() => void setPolling(true)}>▶ Start polling</button>
          </span>
        ) : null}
      </div>
      <div class="view-scroll">
        {trouble.value ? <Problem error={trouble.value.error} hint={trouble.value.hint} compact /> : null}
        {note.value ? <p class="view-note" role="status">{note.value}</p> : null}
        <StatusCard />
        <ColumnsCard />
        <HowCard />
        <RowsPicker />
      </div>
    </div>
  );
}
