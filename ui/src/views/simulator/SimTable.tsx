// The simulator's four tables in one virtual table: every address of the table (up to 65 536)
// can be scrolled to, edited in place in its row's format, and is marked for a few seconds
// after a master wrote it. The rows are one stop in the Tab order, moved through with the arrow
// keys; a finished edit gives the focus back to its row.

import { computed, signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { problem } from '../../api';
import { DraftInput } from '../../components/DraftInput';
import { type RovingGrid, useRovingGrid } from '../../components/grid';
import { hex4 } from '../../components/format';
import { Problem } from '../../components/Problem';
import { VirtualTable } from '../../components/VirtualTable';
import { AddressError, formatAddress, parseAddress, retype, type TypedIn } from '../../decode/address';
import { encode, EncodeError } from '../../decode/encode';
import { counted } from '../../messages';
import { cell, FORMAT_NAMES, FORMATS, type Format, type Order, ORDERS, WORDS } from '../../decode/values';
import { clockOffset } from '../../state/engine';
import { DEFAULT_ROW, notation, type RowDef } from '../../state/setup';
import { deviceGenerators, plantKnown, selectedDevice, selection } from '../../state/plant';
import {
  dataProblem, dataRevision, holdWritten, ownerOf, refreshSim, shownSize, SIM_TABLES, simMap, simRows, simState, simTable, valueAt, wantRange,
  writeCells,
} from '../../state/sim';
import type { MapPoint, SimTableName } from '../../types';
import { openGenerator } from './GeneratorEditor';
import { spanWidth } from './generatorSpan';
import { type PointAt, pointsByAddress, withPointRows } from './mapRows';
import { TableFileOutcome, TableFiles } from './TableFiles';

const ROW = 24;
/** How long a master's write stays marked, in seconds. */
const MARK_SECONDS = 6;

const editing = signal<{ table: SimTableName; address: number; text: string; busy: boolean } | null>(null);
const picking = signal<{ address: number; what: 'format' | 'order' } | null>(null);
const editProblem = signal<{ address: number; error: string; hint: string } | null>(null);
const goTo = signal<{ index: number; seq: number } | null>(null);
/** The go-to box as typed, with the table and notation it was typed in (shown anew when they change). */
const goTyped = signal<{ text: string } & TypedIn>({ text: '', fn: 3, notation: 'wire' });
const goProblem = signal('');
const flash = signal<{ table: SimTableName; address: number; until: number } | null>(null);

function focusOnce(el: HTMLElement | null) {
  if (el && document.activeElement !== el) el.focus();
}

/** The addresses of the shown table that the simulator's map names. */
const pointIndex = computed(() => pointsByAddress(simMap.value?.points ?? [], simTable.value));
/** The addresses of the shown table that generators drive, each read as its generator encodes it. */
const generatorIndex = computed(() => {
  const table = simTable.value;
  const spans: MapPoint[] = deviceGenerators.value.filter((g) => g.table === table).map((g) => ({
    name: g.kind, table, address: g.address, format: g.format, order: g.order, scale: Number(g.scale ?? 1) === 1 ? undefined : Number(g.scale),
  }));
  return pointsByAddress(spans, table);
});
/** The shown table's rows: the map's where it has points, the generators' where they drive, the user's elsewhere. */
const shownRows = computed(() => withPointRows(withPointRows(simRows.value[simTable.value], generatorIndex.value), pointIndex.value));

/** The rows picked for a generator: a click picks one, a shift-click stretches to another. */
export const picked = signal<{ table: SimTableName; first: number; last: number } | null>(null);

/** How the focus is moving: with Shift held, and whether a pointer (not a key) moved it. */
const keys = { shift: false, pointer: false };

function pick(table: SimTableName, address: number, stretch: boolean) {
  const p = picked.value;
  picked.value = stretch && p && p.table === table ? { ...p, last: address } : { table, first: address, last: address };
}

/** The generator marks of the shown table: each driven address with its kind, and whether it is paused. */
const generatorMarks = computed(() => {
  const table = simTable.value;
  const marks = new Map<number, { kind: string; paused: boolean; first: boolean }>();
  for (const g of selectedDevice.value?.generators ?? []) {
    if (g.table !== table) continue;
    const whole = deviceGenerators.value.find((c) => c.table === table && c.address === g.address);
    const width = whole ? spanWidth(table, whole.format) : 1;
    for (let k = 0; k < width; k++) marks.set(g.address + k, { kind: g.kind, paused: g.paused, first: k === 0 });
  }
  return marks;
});

const KIND_WORDS: Record<string, string> = {
  constant: 'a constant', ramp: 'a ramp', sine: 'a sine', square: 'a square wave', randomWalk: 'a random walk', noise: 'noise',
  counter: 'a counter', time: 'the clock', follow: 'a follow',
};

function GeneratorMark({ kind, paused, onOpen }: { kind: string; paused: boolean; onOpen: () => void }) {
  const words = KIND_WORDS[kind] ?? kind;
  return (
    <button type="button" class={paused ? 'gen-mark paused' : 'gen-mark'} tabIndex={-1} onClick={(e) => {
      e.stopPropagation();
      onOpen();
    }}
      title={paused ? `Made by ${words}, paused: a master wrote it. Open to restart it.` : `Made by ${words}. Open to change it.`}
      aria-label={paused ? `Generator paused (${kind})` : `Generator (${kind})`}>
      {paused ? '❚❚' : '∿'}
    </button>
  );
}

function rowsOf(table: SimTableName) {
  return table === simTable.value ? shownRows.value : simRows.value[table];
}

/** The point's name at its first address (with its unit), a mark of continuation after it. */
function PointCell({ at }: { at: PointAt | undefined }) {
  if (!at) return null;
  const { point, first } = at;
  const about = point.description ? `${point.name}: ${point.description}` : point.name;
  if (!first) return <span class="muted point-more" title={`Part of ${point.name}`}>↳ {point.name}</span>;
  return (
    <span class="point-name" title={about}>
      {point.name}
      {point.unit ? <span class="muted point-unit"> {point.unit}</span> : null}
    </span>
  );
}

/** Changes the user's own row; the map's rows are never kept as the user's. */
function setRow(table: SimTableName, address: number, patch: Partial<RowDef>) {
  const rows = simRows.value[table];
  const next = { ...(rows[address] ?? DEFAULT_ROW), ...patch };
  simRows.value = { ...simRows.value, [table]: { ...rows, [address]: next } };
}

async function writeValue(table: SimTableName, address: number, text: string, bits: boolean, row: RowDef, done: () => void) {
  let values: number[];
  try {
    values = encode(text, { ...row, bits });
  } catch (e) {
    editProblem.value = { address, error: e instanceof EncodeError ? e.message : String(e), hint: '' };
    return;
  }
  editing.value = { table, address, text, busy: true };
  try {
    await writeCells(table, address, values);
    holdWritten(table, address, values);
    editing.value = null;
    editProblem.value = null;
    done();
  } catch (e) {
    editing.value = { table, address, text, busy: false };
    editProblem.value = { address, ...problem(e) };
  }
  refreshSim();
}

async function toggleBit(table: SimTableName, address: number, on: boolean) {
  try {
    await writeCells(table, address, [on ? 0 : 1]);
    holdWritten(table, address, [on ? 0 : 1]);
    editProblem.value = null;
  } catch (e) {
    editProblem.value = { address, ...problem(e) };
  }
  refreshSim();
}

function GoTo({ fn, size }: { fn: number; size: number }) {
  const text = retype(goTyped.value.text, goTyped.value, { fn, notation: notation.value });
  return (
    <form
      class="goto"
      onSubmit={(e) => {
        e.preventDefault();
        try {
          const a = parseAddress(text, fn, notation.value);
          if (a >= size) throw new AddressError(`This table holds addresses up to ${formatAddress(size - 1, fn, notation.value)}.`);
          goProblem.value = '';
          goTo.value = { index: a, seq: (goTo.value?.seq ?? 0) + 1 };
          flash.value = { table: simTable.value, address: a, until: Date.now() + 2500 };
        } catch (err) {
          goProblem.value = err instanceof AddressError ? err.message : String(err);
        }
      }}
    >
      <label class="field">
        <span>Go to</span>
        <input class="num w7" value={text} placeholder={formatAddress(0, fn, notation.value)} aria-label="Go to address"
          aria-invalid={goProblem.value !== ''} onInput={(e) => (goTyped.value = { text: e.currentTarget.value, fn, notation: notation.value })} spellcheck={false} />
      </label>
      <button type="submit" class="small">Go</button>
      {goProblem.value ? <span class="bad-text small-text" role="alert">{goProblem.value}</span> : null}
    </form>
  );
}

function ValueEditor({ table, address, label, grid }: { table: SimTableName; address: number; label: string; grid: RovingGrid }) {
  const e = editing.value!;
  const rows = rowsOf(table);
  const back = () => grid.focus(address, 'value');
  return (
    <input
      class="value-edit mono"
      value={e.text}
      disabled={e.busy}
      aria-label={`New value for ${label}`}
      ref={(el) => {
        if (el && !e.busy && document.activeElement !== el) el.focus();
      }}
      onInput={(ev) => (editing.value = { table, address, text: ev.currentTarget.value, busy: false })}
      onKeyDown={(ev) => {
        if (ev.key === 'Enter') void writeValue(table, address, ev.currentTarget.value, false, rows[address] ?? DEFAULT_ROW, back);
        if (ev.key === 'Escape') {
          editing.value = null;
          editProblem.value = null;
          back();
        }
      }}
      onBlur={() => {
        if (!editing.value?.busy && !editProblem.value) editing.value = null;
      }}
    />
  );
}

export function SimTable() {
  const state = simState.value;
  const table = simTable.value;
  const meta = SIM_TABLES.find((t) => t.id === table)!;
  const size = shownSize();
  const rows = rowsOf(table);
  const n = notation.value;
  void dataRevision.value;
  // The rows in the page are asked for as the table scrolls, straight from the scroll's render:
  // kept as state they would render the whole view a second time on every frame of a scroll.
  const range = useRef({ first: 0, last: 0 });
  const grid = useRovingGrid<HTMLElement>('address');
  const version = state?.version ?? -1;
  useEffect(() => wantRange(table, range.current.first, range.current.last), [table, version]);

  // Addresses a master wrote lately, with how long ago, from the engine's list of writes.
  const now = Date.now() / 1000 + clockOffset.value;
  const marked = new Map<number, number>();
  const unit = selectedDevice.value?.unit;
  for (const w of state?.writes ?? []) {
    const age = now - w.t;
    if (w.table !== table || age > MARK_SECONDS) continue;
    // A server of several devices says which one was written; the first is meant otherwise.
    if (w.unit !== undefined ? unit !== undefined && w.unit !== unit : selection.value !== null) continue;
    for (let a = w.address; a < w.address + w.count; a++) if (!marked.has(a)) marked.set(a, age);
  }
  const f = flash.value;
  const flashAt = f && f.table === table && f.until > Date.now() ? f.address : -1;

  const bits = meta.bits;
  const mapped = simMap.value !== null;
  const points = pointIndex.value;
  const e = editing.value;
  const p = picking.value;
  const problemHere = editProblem.value;
  const marks = generatorMarks.value;
  const pick0 = picked.value?.table === table ? picked.value : null;
  const pickLow = pick0 ? Math.min(pick0.first, pick0.last) : -1;
  const pickHigh = pick0 ? Math.max(pick0.first, pick0.last) : -2;

  const renderRow = (a: number) => {
    const owner = bits ? a : ownerOf(rows, a);
    const covered = owner !== a;
    const row = rows[owner] ?? DEFAULT_ROW;
    const raw = valueAt(table, a);
    const words = bits ? 1 : Math.min(WORDS[row.format], size - owner);
    let text = '';
    if (!covered && raw !== undefined) {
      const regs: number[] = [];
      for (let k = 0; k < words; k++) {
        const v = valueAt(table, a + k);
        if (v === undefined) break;
        regs.push(v);
      }
      text = regs.length === WORDS[row.format] || bits ? cell(regs, { ...row, bits }) : '';
    }
    const address = formatAddress(a, meta.fn, n);
    const age = marked.get(a);
    const mark = marks.get(a);
    const cls = [covered ? 'covered' : '', age !== undefined ? (age < 1.5 ? 'written fresh' : 'written') : '', a === flashAt ? 'flash' : '',
      mark ? (mark.paused ? 'generated paused' : 'generated') : '', a >= pickLow && a <= pickHigh ? 'picked' : '']
      .filter(Boolean).join(' ');
    const at = points.get(a);
    const label = row.label || (at?.first ? at.point.name : '') || address;
    return (
      <tr key={a} class={cls || undefined} data-address={a} onClick={(ev) => {
        keys.pointer = false;
        pick(table, a, ev.shiftKey);
      }}>
        <td class="c-addr mono">{!covered && words > 1 ? `${address}–${formatAddress(a + words - 1, meta.fn, n)}` : address}</td>
        {mapped && <td class="c-point"><PointCell at={at} /></td>}
        {!bits && <td class="c-raw mono">{raw === undefined ? '' : hex4(raw)}</td>}
        <td class="c-value mono">
          {mark?.first && !covered ? <GeneratorMark kind={mark.kind} paused={mark.paused} onOpen={() => openGenerator(table, a, a)} /> : null}
          {covered ? (
            <span class="muted" title={`Part of ${formatAddress(owner, meta.fn, n)}`}>↳</span>
          ) : e && e.table === table && e.address === a ? (
            <ValueEditor table={table} address={a} label={label} grid={grid} />
          ) : bits ? (
            <button type="button" class="value-btn" data-col="value" aria-label={`${address}: ${raw === undefined ? 'not read yet' : raw ? 'ON' : 'OFF'}. Switch it`}
              disabled={raw === undefined} onClick={() => void toggleBit(table, a, raw === 1)}>
              {raw === undefined ? '' : raw ? 'ON' : 'OFF'}
            </button>
          ) : (
            <button type="button" class="value-btn" data-col="value" title="Type a new value" aria-label={`${label}: ${text || 'not read yet'}. Type a new value`}
              onClick={() => {
                editProblem.value = null;
                editing.value = { table, address: a, text, busy: false };
              }}>
              {text}
            </button>
          )}
        </td>
        {!bits && (
          <td class="c-format">
            {covered ? null : at ? (
              <span class="pick-fixed mono" title={`As the map ${simMap.value?.name ?? ''} reads ${at.point.name}`}>
                {row.format}{WORDS[row.format] > 1 ? ` ${row.order}` : ''}
              </span>
            ) : (
              <span class="format-pair">
                {p && p.address === a && p.what === 'format' ? (
                  <select value={row.format} aria-label={`Format of ${address}`} ref={focusOnce}
                    onChange={(ev) => {
                      setRow(table, a, { format: ev.currentTarget.value as Format });
                      picking.value = null;
                      grid.focus(a, 'format');
                    }}
                    onBlur={() => (picking.value = null)}
                    onKeyDown={(ev) => ev.key === 'Escape' && ((picking.value = null), grid.focus(a, 'format'))}>
                    {FORMATS.map((x) => <option value={x} title={FORMAT_NAMES[x]}>{x}</option>)}
                  </select>
                ) : (
                  <button type="button" class="pick-btn" data-col="format" title={FORMAT_NAMES[row.format]} aria-label={`Format of ${address}: ${row.format}`}
                    onClick={() => (picking.value = { address: a, what: 'format' })}>
                    {row.format}
                  </button>
                )}
                {WORDS[row.format] === 1 ? null : p && p.address === a && p.what === 'order' ? (
                  <select value={row.order} aria-label={`Byte order of ${address}`} ref={focusOnce}
                    onChange={(ev) => {
                      setRow(table, a, { order: ev.currentTarget.value as Order });
                      picking.value = null;
                      grid.focus(a, 'order');
                    }}
                    onBlur={() => (picking.value = null)}
                    onKeyDown={(ev) => ev.key === 'Escape' && ((picking.value = null), grid.focus(a, 'order'))}>
                    {ORDERS.map((x) => <option value={x}>{x}</option>)}
                  </select>
                ) : (
                  <button type="button" class="pick-btn" data-col="order" title="Byte order" aria-label={`Byte order of ${address}: ${row.order}`}
                    onClick={() => (picking.value = { address: a, what: 'order' })}>
                    {row.order}
                  </button>
                )}
              </span>
            )}
          </td>
        )}
        {!bits && (
          <td class="c-label">
            {covered ? null : (
              <DraftInput class="label-input" data-col="label" value={row.label} title="A label of your own for this address" aria-label={`Label of ${address}`}
                onCommit={(t) => setRow(table, a, { label: t })} />
            )}
          </td>
        )}
      </tr>
    );
  };

  return (
    <section class="sim-table card" aria-label="Tables" ref={grid.ref}
      onKeyDown={(ev) => {
        keys.shift = ev.shiftKey;
        grid.onKeyDown(ev);
      }}
      onPointerDown={() => (keys.pointer = true)}
      onClick={() => (keys.pointer = false)}
      onFocusIn={(ev) => {
        grid.onFocusIn(ev);
        // A row reached from the keyboard is picked (with Shift, the pick stretches to it);
        // a click picks in its own handler.
        const tr = (ev.target as HTMLElement).closest('tr[data-address]');
        if (tr && !keys.pointer) pick(table, Number(tr.getAttribute('data-address')), keys.shift);
      }}>
      <div class="sim-table-head">
        <div class="segmented" role="tablist" aria-label="Table">
          {SIM_TABLES.map((t) => (
            <button type="button" role="tab" aria-selected={table === t.id} class={table === t.id ? 'on' : ''} aria-label={t.label} title={t.label}
              onClick={() => {
                simTable.value = t.id;
                editing.value = null;
                editProblem.value = null;
              }}>
              {t.short}
            </button>
          ))}
        </div>
        {/* Before the go-to box, so that Tab goes from the box straight into the rows; the
            file buttons are drawn at the far right. */}
        {plantKnown.value ? (
          <button type="button" class="small" data-generator-button disabled={!pick0}
            title={pick0 ? 'Make the picked registers move: a ramp, a sine, a counter…' : 'Pick a row first (shift-click to pick several)'}
            onClick={() => pick0 && openGenerator(table, pick0.first, pick0.last)}>
            ∿ Generator…
          </button>
        ) : null}
        {plantKnown.value ? <TableFiles table={table} /> : null}
        <GoTo fn={meta.fn} size={size} />
        <span class="spacer" />
        <span class="muted small-text">{counted(size, 'address', 'addresses')}</span>
      </div>
      <TableFileOutcome />
      {problemHere ? (
        <Problem error={`${formatAddress(problemHere.address, meta.fn, n)}: ${problemHere.error}`} hint={problemHere.hint} compact />
      ) : null}
      {dataProblem.value ? <Problem error={dataProblem.value.error} hint={dataProblem.value.hint} compact /> : null}
      <VirtualTable
        class={[bits ? 'bits' : '', mapped ? 'mapped' : ''].filter(Boolean).join(' ')}
        count={size}
        rowHeight={ROW}
        columns={(bits ? 2 : 5) + (mapped ? 1 : 0)}
        label={`${meta.label} of the simulator`}
        scrollTo={goTo.value}
        onRange={(first, last) => {
          range.current = { first, last };
          wantRange(table, first, last);
        }}
        colgroup={bits ? (
          <>
            <col class="c-addr" />
            {mapped && <col class="c-point" />}
            <col class="c-value" />
          </>
        ) : (
          <>
            <col class="c-addr" />
            {mapped && <col class="c-point" />}
            <col class="c-raw" />
            <col class="c-value" />
            <col class="c-format" />
            <col class="c-label" />
          </>
        )}
        header={(
          <tr>
            <th class="c-addr">Address</th>
            {mapped && <th class="c-point">Point</th>}
            {!bits && <th class="c-raw">Raw</th>}
            <th class="c-value">Value</th>
            {!bits && <th class="c-format">Format</th>}
            {!bits && <th class="c-label">Label</th>}
          </tr>
        )}
        renderRow={renderRow}
      />
    </section>
  );
}
