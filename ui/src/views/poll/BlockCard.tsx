// One polled block: its request and counts in the header, then a row per address with the raw
// register, the decoded value in the row's format, and the row's settings (a block made from a
// register map shows a row per point instead, maps/PointRows.tsx). Holding registers are
// written from their value cell; a coil switches with one click (or Space) on it. The rows are one
// stop in the Tab order, moved through with the arrow keys.

import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { api, problem } from '../../api';
import { formatAddress, tableName } from '../../decode/address';
import { encode, EncodeError } from '../../decode/encode';
import { cell, FORMAT_NAMES, FORMATS, type Format, type Order, ORDERS, WORDS } from '../../decode/values';
import { domId, fmtMs, hex4 } from '../../components/format';
import { DraftInput } from '../../components/DraftInput';
import { useRovingGrid } from '../../components/grid';
import { Problem } from '../../components/Problem';
import { polling } from '../../state/engine';
import { blockFreshness } from '../../state/freshness';
import { refreshSoon } from '../../state/live';
import { type BlockDef, blocks, isBits, newBlockId, notation, rowLayout, rowOf, type RowDef, trendSeries } from '../../state/setup';
import { flushBlocks } from '../../state/sync';
import { isTrended, toggleTrend, TREND_COLOURS } from '../../state/trend';
import type { BlockState, MapPoint } from '../../types';
import { PointRows } from '../maps/PointRows';
import { BlockForm } from './BlockForm';
import { AgeTag, FreshnessNote } from './Freshness';
import { rowFocus } from './jump';
import { removeBlock } from './remove';

function updateBlock(id: string, patch: Partial<BlockDef>) {
  blocks.value = blocks.value.map((b) => (b.id === id ? { ...b, ...patch } : b));
}

function updateRow(block: BlockDef, index: number, patch: Partial<RowDef>) {
  const rows = { ...block.rows, [index]: { ...rowOf(block, index), ...patch } };
  updateBlock(block.id, { rows });
}

function parseOptional(text: string, integer: boolean): number | null | undefined {
  const t = text.trim();
  if (t === '') return null;
  const n = Number(t);
  if (!Number.isFinite(n) || (integer && (!Number.isInteger(n) || n < 0 || n > 12))) return undefined;
  return n;
}

interface Pending {
  index: number;
  text: string;
  busy: boolean;
}

/**
 * A coil being switched. Its row keeps showing the state it had (`from`), marked, until the
 * slave took the write (`written`) and the block's values show the coil as switched, or as a
 * read after the write found it (`found`, when the slave kept its state). Should the values
 * show neither, the wait ends with the second fresh snapshot after that read (`seen`): the first
 * may have been asked for before it.
 */
interface Switching {
  index: number;
  from: number;
  to: 0 | 1;
  written: boolean;
  found?: number;
  seen: number;
  /** The snapshot last counted; null until the first is taken as where counting starts. */
  at: { state: BlockState | undefined } | null;
}

function settled(s: Switching, values: number[] | null): boolean {
  const now = values?.[s.index];
  return s.written && now !== undefined && (now === s.to || now === s.found);
}

const onOff = (text: string) => (text === '' ? '' : text === '1' ? 'ON' : 'OFF');

async function readNow(block: BlockDef, onProblem: (p: { error: string; hint: string } | null) => void) {
  try {
    await flushBlocks();
    await api.readBlock(block.id);
    onProblem(null);
  } catch (e) {
    onProblem(problem(e));
  }
  refreshSoon();
}

export function BlockCard({ block, state }: { block: BlockDef; state: BlockState | undefined }) {
  const editing = useSignal(false);
  const pending = useSignal<Pending | null>(null);
  const rowProblem = useSignal<{ index: number; error: string; hint: string; kind?: string } | null>(null);
  const cardProblem = useSignal<{ error: string; hint: string } | null>(null);
  const switching = useSignal<Switching | null>(null);
  const grid = useRovingGrid<HTMLTableElement>('row');
  const bits = isBits(block.function);
  const writable = block.function === 1 || block.function === 3;
  const layout = rowLayout(block);
  const values = state?.values ?? null;
  const last = state?.last ?? null;
  const failing = last !== null && !last.ok;
  const fresh = blockFreshness(block, state);
  const stale = fresh.stale !== null;
  const n = notation.value;
  const first = formatAddress(block.address, block.function, n);
  const lastAddress = formatAddress(block.address + block.quantity - 1, block.function, n);
  const title = block.name || `Slave ${block.slave} · ${tableName(block.function)}`;
  const headingId = `block-${domId(block.id)}`;

  async function write(index: number, text: string) {
    const row = rowOf(block, index);
    let registers: number[];
    try {
      registers = encode(text, { ...row, bits });
    } catch (e) {
      rowProblem.value = { index, error: e instanceof EncodeError ? e.message : String(e), hint: '' };
      return;
    }
    pending.value = { index, text, busy: true };
    const address = block.address + index;
    try {
      const fn = bits ? 5 : registers.length === 1 ? 6 : 16;
      const result = await api.write(block.slave, fn, address, registers);
      if (!result.ok) {
        rowProblem.value = { index, error: result.error ?? 'The write failed.', hint: result.hint ?? '', kind: result.kind };
        pending.value = { index, text, busy: false };
        return;
      }
      rowProblem.value = null;
      pending.value = null;
      grid.focus(index, 'value');
      // A running poller re-reads the written range by itself; otherwise read the block now.
      if (!polling.value) await readNow(block, (p) => (cardProblem.value = p));
    } catch (e) {
      rowProblem.value = { index, ...problem(e) };
      pending.value = { index, text, busy: false };
    }
    refreshSoon();
  }

  async function toggleCoil(index: number, on: boolean) {
    if (switching.value) return;
    const from = on ? 1 : 0;
    const to = on ? 0 : 1;
    rowProblem.value = null;
    switching.value = { index, from, to, written: false, seen: 0, at: null };
    try {
      const result = await api.write(block.slave, 5, block.address + index, [to]);
      if (!result.ok) {
        rowProblem.value = { index, error: result.error ?? 'The write failed.', hint: result.hint ?? '', kind: result.kind };
        switching.value = null;
      } else {
        switching.value = { index, from, to, written: true, seen: 0, at: null };
        // The write's answer says the slave took it; what the coil is now, a read after it says.
        await flushBlocks();
        const read = await api.readBlock(block.id).catch(() => null);
        const found = read?.ok ? read.values?.[index] : undefined;
        if (switching.value?.index === index) switching.value = found === undefined ? null : { ...switching.value, found };
      }
    } catch (e) {
      rowProblem.value = { index, ...problem(e) };
      switching.value = null;
    }
    refreshSoon();
  }

  // The mark goes as soon as the values are settled (in what is drawn at once, and from the
  // state right after).
  const sw = switching.value;
  const marked = sw && !settled(sw, values) ? sw : null;
  useEffect(() => {
    const s = switching.value;
    if (!s) return;
    if (settled(s, values)) switching.value = null;
    else if (s.found === undefined) return;
    else if (s.at === null) switching.value = { ...s, at: { state } };
    else if (state !== s.at.state) switching.value = s.seen + 1 >= 2 ? null : { ...s, seen: s.seen + 1, at: { state } };
  }, [state, switching.value]);

  // A row asked for from the jump box gets the focus.
  const wantedRow = rowFocus.value;
  useEffect(() => {
    if (!wantedRow || wantedRow.blockId !== block.id) return;
    rowFocus.value = null;
    grid.focus(wantedRow.index, 'value', true);
  }, [wantedRow]);

  return (
    <section class={`block${failing ? ' failing' : ''}${stale ? ' stale' : ''}`} aria-labelledby={headingId} data-block={block.id}>
      <header class="block-head">
        <h3 id={headingId}>{title}</h3>
        <span class="block-meta mono" title="Slave, table, addresses">
          slave {block.slave} · {String(block.function).padStart(2, '0')} · {first}–{lastAddress} · {block.intervalMs} ms
        </span>
        <label class="check">
          <input type="checkbox" checked={block.enabled} onChange={(e) => updateBlock(block.id, { enabled: e.currentTarget.checked })} />
          Polled
        </label>
        <span class="block-counts" title="Polls, good, failed, and the last reply time">
          <span class="num">{state?.polls ?? 0}</span> {state?.polls === 1 ? 'poll' : 'polls'} · <span class="num">{state?.good ?? 0}</span> good ·{' '}
          <span class={state?.failed ? 'num bad-text' : 'num'}>{state?.failed ?? 0}</span> failed ·{' '}
          <span class="num">{fmtMs(last?.ms ?? null)}</span> ms
        </span>
        <FreshnessNote fresh={fresh} />
        <span class="block-actions">
          <button type="button" class="small" onClick={() => void readNow(block, (p) => (cardProblem.value = p))}>Read now</button>
          <button type="button" class="small" aria-expanded={editing.value} onClick={() => (editing.value = !editing.value)}>Edit</button>
          <button
            type="button"
            class="small"
            onClick={() => {
              const copy = { ...block, id: newBlockId(), name: block.name ? `${block.name} (copy)` : '' };
              const list = [...blocks.value];
              list.splice(list.findIndex((b) => b.id === block.id) + 1, 0, copy);
              blocks.value = list;
            }}
          >
            Duplicate
          </button>
          <button
            type="button"
            class="small danger"
            aria-label={`Remove ${title}`}
            onClick={() => removeBlock(block.id)}
          >
            Remove
          </button>
        </span>
      </header>
      {editing.value ? (
        <BlockForm
          initial={block}
          submitLabel="Save"
          onSave={(b) => {
            updateBlock(block.id, b);
            editing.value = false;
          }}
          onCancel={() => (editing.value = false)}
        />
      ) : null}
      {cardProblem.value ? <Problem error={cardProblem.value.error} hint={cardProblem.value.hint} compact /> : null}
      {failing && last ? <Problem error={last.error ?? 'The last poll failed.'} hint={last.hint} kind={last.kind} compact /> : null}
      {block.points ? (
        <PointRows block={block as BlockDef & { points: MapPoint[] }} state={state} stale={stale} grid={grid} />
      ) : (
        <table class={`grid${bits ? ' bits' : ''}${stale ? ' stale' : ''}`} ref={grid.ref} onKeyDown={grid.onKeyDown} onFocusIn={grid.onFocusIn}>
          <thead>
            <tr>
              <th class="c-trend" title="Plot in the trend"><span class="sr-only">Trend</span>⌇</th>
              <th class="c-addr">Address</th>
              {!bits && <th class="c-raw">Raw</th>}
              <th class="c-value">Value<AgeTag fresh={fresh} /></th>
              {!bits && <th class="c-format">Format</th>}
              {!bits && <th class="c-order">Order</th>}
              <th class="c-label">Label</th>
              {!bits && <th class="c-scale">Scale</th>}
              {!bits && <th class="c-dec">Dec.</th>}
            </tr>
          </thead>
          <tbody>
            {layout.map(({ start, words }, i) => {
              const address = formatAddress(block.address + i, block.function, n);
              const raw = values && i < values.length ? values[i] : null;
              const covered = i !== start;
              const row = rowOf(block, start);
              const span = Math.min(words, block.quantity - start);
              let text = '';
              if (!covered && values) {
                text = start + span <= values.length ? cell(values.slice(start, start + span), { ...row, bits }) : '';
              }
              const trendIndex = trendSeries.value.findIndex((s) => s.blockId === block.id && s.index === i);
              const editingThis = pending.value?.index === i;
              const problemHere = rowProblem.value?.index === i ? rowProblem.value : null;
              const rowLabelId = `${domId(block.id)}-r${i}`;
              return (
                <>
                  <tr class={covered ? 'covered' : undefined} data-row={i}>
                    <td class="c-trend">
                      {!covered ? (
                        <input
                          type="checkbox"
                          data-col="trend"
                          checked={isTrended(block.id, i)}
                          onChange={() => toggleTrend(block.id, i)}
                          aria-label={`Plot ${row.label || address}`}
                          style={trendIndex >= 0 ? { accentColor: TREND_COLOURS[trendIndex % TREND_COLOURS.length] } : undefined}
                        />
                      ) : null}
                    </td>
                    <td class="c-addr mono" id={rowLabelId}>
                      {span > 1 && !covered ? `${address}–${formatAddress(block.address + start + span - 1, block.function, n)}` : address}
                    </td>
                    {!bits && <td class="c-raw mono">{raw === null ? '' : hex4(raw)}</td>}
                    <td class="c-value mono">
                      {covered ? (
                        <span class="muted" title={`Part of ${formatAddress(block.address + start, block.function, n)}`}>↳</span>
                      ) : editingThis ? (
                        <input
                          class="value-edit mono"
                          value={pending.value!.text}
                          disabled={pending.value!.busy}
                          aria-label={`New value for ${row.label || address}`}
                          aria-describedby={problemHere ? `${rowLabelId}-problem` : undefined}
                          ref={(el) => {
                            if (el && !pending.value?.busy && document.activeElement !== el) el.focus();
                          }}
                          onInput={(e) => (pending.value = { index: i, text: e.currentTarget.value, busy: false })}
                          onKeyDown={(e) => {
                            if (e.key === 'Enter') void write(i, e.currentTarget.value);
                            if (e.key === 'Escape') {
                              pending.value = null;
                              rowProblem.value = null;
                              grid.focus(i, 'value');
                            }
                          }}
                          onBlur={() => {
                            if (!pending.value?.busy && !rowProblem.value) pending.value = null;
                          }}
                        />
                      ) : bits && writable ? (
                        <button
                          type="button"
                          role="switch"
                          class={marked?.index === i ? 'value-btn coil-switch switching' : 'value-btn coil-switch'}
                          data-col="value"
                          aria-checked={text === '1'}
                          aria-busy={marked?.index === i ? true : undefined}
                          aria-label={row.label || address}
                          disabled={text === ''}
                          title={marked?.index === i ? `Switching ${marked.to ? 'on' : 'off'}…` : `Switch ${text === '1' ? 'off' : 'on'}`}
                          onClick={() => void toggleCoil(i, text === '1')}
                        >
                          {marked?.index === i ? <span class="switching-mark" aria-hidden="true">switching…</span> : null}
                          {marked?.index === i ? onOff(String(marked.from)) : onOff(text)}
                        </button>
                      ) : writable ? (
                        <button
                          type="button"
                          class="value-btn"
                          data-col="value"
                          title="Write a new value"
                          aria-label={`${row.label || address}: ${text || 'no value yet'}. Write a new value`}
                          onClick={() => {
                            rowProblem.value = null;
                            pending.value = { index: i, text, busy: false };
                          }}
                        >
                          {text}
                        </button>
                      ) : (
                        <span class="value-ro" data-col="value">{bits ? onOff(text) : text}</span>
                      )}
                    </td>
                    {!bits && (
                      <td class="c-format">
                        {!covered ? (
                          <select value={row.format} data-col="format" aria-label={`Format of ${address}`} onChange={(e) => updateRow(block, i, { format: e.currentTarget.value as Format })}>
                            {FORMATS.map((f) => <option value={f} title={FORMAT_NAMES[f]}>{f}</option>)}
                          </select>
                        ) : null}
                      </td>
                    )}
                    {!bits && (
                      <td class="c-order">
                        {!covered && WORDS[row.format] > 1 ? (
                          <select value={row.order} data-col="order" aria-label={`Byte order of ${address}`} onChange={(e) => updateRow(block, i, { order: e.currentTarget.value as Order })}>
                            {ORDERS.map((o) => <option value={o}>{o}</option>)}
                          </select>
                        ) : null}
                      </td>
                    )}
                    <td class="c-label">
                      {!covered ? (
                        <DraftInput class="label-input" data-col="label" value={row.label} placeholder="label" aria-label={`Label of ${address}`}
                          onCommit={(text) => updateRow(block, i, { label: text })} />
                      ) : null}
                    </td>
                    {!bits && (
                      <td class="c-scale">
                        {!covered ? (
                          <DraftInput class="num" data-col="scale" value={row.scale ?? ''} placeholder="1" aria-label={`Scale of ${address}`}
                            title="Multiplier for the value; empty for none"
                            onCommit={(text) => {
                              const v = parseOptional(text, false);
                              if (v !== undefined) updateRow(block, i, { scale: v });
                            }} />
                        ) : null}
                      </td>
                    )}
                    {!bits && (
                      <td class="c-dec">
                        {!covered ? (
                          <DraftInput class="num" data-col="dec" value={row.decimals ?? ''} placeholder="–" aria-label={`Decimals of ${address}`}
                            title="Digits after the point, 0 to 12; empty for as many as needed"
                            onCommit={(text) => {
                              const v = parseOptional(text, true);
                              if (v !== undefined) updateRow(block, i, { decimals: v });
                            }} />
                        ) : null}
                      </td>
                    )}
                  </tr>
                  {problemHere ? (
                    <tr class="row-problem">
                      <td colSpan={bits ? 4 : 9}>
                        <Problem error={problemHere.error} hint={problemHere.hint} kind={problemHere.kind} compact id={`${rowLabelId}-problem`} />
                      </td>
                    </tr>
                  ) : null}
                </>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}
