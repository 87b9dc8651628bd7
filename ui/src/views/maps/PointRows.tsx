// A mapped block's rows in the Poll view: one per point, by name, with the value and its unit as
// the engine works it out, the enumeration's name or the names of the set bits, and a value
// outside its limits marked beside it with a symbol and words (never by colour alone). A
// read-write point is written by name through its map: a number as shown, an enumeration's
// name from a list, a coil switched with one click.

import { useSignal } from '@preact/signals';
import { api, problem } from '../../api';
import type { RovingGrid } from '../../components/grid';
import { Problem } from '../../components/Problem';
import { polling } from '../../state/engine';
import { refreshSoon } from '../../state/live';
import {
  holdsBits, isWritable, limitMark, namedValues, pointMeaning, pointValueText, pointWhere, typedValue,
} from '../../state/points';
import { type BlockDef, notation, trendSeries } from '../../state/setup';
import { flushBlocks } from '../../state/sync';
import { isTrended, toggleTrend, TREND_COLOURS } from '../../state/trend';
import type { BlockState, MapPoint, PointValue } from '../../types';
import './maps.css';

interface Editing {
  name: string;
  text: string;
  busy: boolean;
}

function ValueEditor({ point, editing, onWrite, onCancel }: {
  point: MapPoint; editing: Editing; onWrite(value: number | string): void; onCancel(): void;
}) {
  const names = namedValues(point.enum);
  const label = `New value for ${point.name}`;
  const keys = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onCancel();
    }
  };
  const focusOnce = (el: HTMLElement | null) => {
    if (el && !editing.busy && document.activeElement !== el && !el.dataset.focused) {
      el.dataset.focused = '1';
      el.focus();
    }
  };
  if (names.length > 0) {
    // A list is never written while moving through it: Enter or the button writes the choice.
    const current = names.find((x) => x.name === editing.text)?.name ?? names[0].name;
    return (
      <span class="point-edit">
        <select aria-label={label} disabled={editing.busy} ref={focusOnce} onKeyDown={(e) => {
          keys(e);
          if (e.key === 'Enter') {
            e.preventDefault();
            onWrite(e.currentTarget.value);
          }
        }}>
          {names.map((x) => <option value={x.name} selected={x.name === current}>{x.name} ({x.value})</option>)}
        </select>
        <button type="button" class="small" disabled={editing.busy}
          onClick={(e) => onWrite((e.currentTarget.previousElementSibling as HTMLSelectElement).value)}>
          Write
        </button>
      </span>
    );
  }
  return (
    <input
      class="value-edit mono"
      defaultValue={editing.text}
      disabled={editing.busy}
      aria-label={label}
      ref={focusOnce}
      onKeyDown={(e) => {
        keys(e);
        if (e.key === 'Enter') onWrite(typedValue(e.currentTarget.value));
      }}
      onBlur={(e) => {
        if (!editing.busy && e.currentTarget.value.trim() === editing.text.trim()) onCancel();
      }}
    />
  );
}

function Mark({ point, value }: { point: MapPoint; value: PointValue | null | undefined }) {
  const mark = limitMark(point, value);
  if (!mark) return null;
  return (
    <span class="limit-mark" title={mark.title} data-outside={value?.outside}>
      <span aria-hidden="true">{mark.symbol}</span> {mark.words}
    </span>
  );
}

export function PointRows({ block, state, stale, grid }: {
  block: BlockDef & { points: MapPoint[] }; state: BlockState | undefined; stale: boolean; grid: RovingGrid<HTMLTableElement>;
}) {
  const editing = useSignal<Editing | null>(null);
  const rowProblem = useSignal<{ name: string; error: string; hint: string; kind?: string } | null>(null);
  const values = state?.points ?? null;
  const n = notation.value;
  const map = block.map ?? '';

  async function write(point: MapPoint, value: number | string, offset: number) {
    if (value === '') {
      rowProblem.value = { name: point.name, error: 'Type a value to write.', hint: '' };
      return;
    }
    editing.value = editing.value && { ...editing.value, busy: true };
    try {
      const result = await api.mapWrite(map, block.slave, point.name, value);
      if (!result.ok) {
        rowProblem.value = { name: point.name, error: result.error ?? 'The write failed.', hint: result.hint ?? '', kind: result.kind };
        editing.value = editing.value && { ...editing.value, busy: false };
        return;
      }
      rowProblem.value = null;
      editing.value = null;
      grid.focus(offset, 'value');
      // A running poller reads the point again by itself; otherwise it is read now.
      if (!polling.value) {
        await flushBlocks();
        await api.readBlock(block.id).catch(() => null);
      }
    } catch (e) {
      rowProblem.value = { name: point.name, ...problem(e) };
      editing.value = editing.value && { ...editing.value, busy: false };
    }
    refreshSoon();
  }

  return (
    <table class={`grid points${stale ? ' stale' : ''}`} ref={grid.ref} onKeyDown={grid.onKeyDown} onFocusIn={grid.onFocusIn}>
      <thead>
        <tr>
          <th class="c-trend" title="Plot in the trend"><span class="sr-only">Trend</span>⌇</th>
          <th class="c-point">Point</th>
          <th class="c-where">Address</th>
          <th class="c-value">Value</th>
          <th class="c-mark"><span class="sr-only">Limits</span></th>
          <th class="c-meaning">Meaning</th>
        </tr>
      </thead>
      <tbody>
        {block.points.map((point) => {
          const offset = point.address - block.address;
          const value = values?.[point.name];
          const text = pointValueText(point, value);
          const trendIndex = trendSeries.value.findIndex((s) => s.blockId === block.id && s.index === offset);
          const e = editing.value?.name === point.name ? editing.value : null;
          const problemHere = rowProblem.value?.name === point.name ? rowProblem.value : null;
          const writable = isWritable(point);
          const bits = holdsBits(point.table);
          const outside = value?.outside;
          return (
            <>
              <tr data-row={offset} data-point={point.name} class={outside ? 'outside' : undefined}>
                <td class="c-trend">
                  <input type="checkbox" data-col="trend" checked={isTrended(block.id, offset)} onChange={() => toggleTrend(block.id, offset)}
                    aria-label={`Plot ${point.name}`}
                    style={trendIndex >= 0 ? { accentColor: TREND_COLOURS[trendIndex % TREND_COLOURS.length] } : undefined} />
                </td>
                <td class="c-point" title={point.description || undefined}>{point.name}</td>
                <td class="c-where mono">{pointWhere(point, n)}</td>
                <td class="c-value mono">
                  {e ? (
                    <ValueEditor point={point} editing={e}
                      onWrite={(v) => void write(point, v, offset)}
                      onCancel={() => {
                        editing.value = null;
                        rowProblem.value = null;
                        grid.focus(offset, 'value');
                      }} />
                  ) : writable && bits ? (
                    <button type="button" role="switch" class="value-btn coil-switch" data-col="value" aria-checked={text === 'ON'}
                      aria-label={point.name} disabled={text === ''} title={`Switch ${text === 'ON' ? 'off' : 'on'}`}
                      onClick={() => {
                        rowProblem.value = null;
                        void write(point, text === 'ON' ? 0 : 1, offset);
                      }}>
                      {text}
                    </button>
                  ) : writable ? (
                    <button type="button" class="value-btn" data-col="value" title="Write a new value"
                      aria-label={`${point.name}: ${text || 'no value yet'}. Write a new value`}
                      onClick={() => {
                        rowProblem.value = null;
                        editing.value = { name: point.name, text: value?.name ?? value?.text ?? '', busy: false };
                      }}>
                      {text}
                    </button>
                  ) : (
                    <span class="value-ro" data-col="value">{text}</span>
                  )}
                </td>
                <td class="c-mark"><Mark point={point} value={value} /></td>
                <td class="c-meaning">{pointMeaning(point, value)}</td>
              </tr>
              {problemHere ? (
                <tr class="row-problem">
                  <td colSpan={6}>
                    <Problem error={problemHere.error} hint={problemHere.hint} kind={problemHere.kind} compact />
                  </td>
                </tr>
              ) : null}
            </>
          );
        })}
      </tbody>
    </table>
  );
}
