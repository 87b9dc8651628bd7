// A frame in hex, with its fields taken apart by the engine's decoder on request, and the
// points of a register map it reads or writes where a map is bound to its slave.

import { useSignal } from '@preact/signals';
import { api, problem } from '../api';
import { formatAddress } from '../decode/address';
import { holdsBits, TABLE_FUNCTION } from '../state/points';
import { notation } from '../state/setup';
import type { Decoded, FramePoint } from '../types';
import { Problem } from './Problem';

const WRITES = new Set([5, 6, 15, 16]);

/** Whether the decoded frame is a write (or its echo), by its function field ("06 Write ..."). */
function writes(decoded: Decoded): boolean {
  const fn = decoded.fields.find(([label]) => label === 'Function')?.[1];
  return fn !== undefined && WRITES.has(parseInt(fn, 10));
}

/** A point's value as read: the text with its unit, the enumeration's name, the set bits, a limit passed. */
function pointValueText(p: FramePoint): string {
  if (p.text === undefined) return '';
  if (holdsBits(p.table)) return p.text === '1' ? 'ON' : p.text === '0' ? 'OFF' : p.text;
  let text = p.unit ? `${p.text} ${p.unit}` : p.text;
  if (p.valueName) text += ` (${p.valueName})`;
  if (p.bitsSet?.length) text += ` [${p.bitsSet.join(', ')}]`;
  if (p.outside) text += ` - ${p.outside === 'low' ? 'below' : 'above'} its limit ${p.limit}`;
  return text;
}

function FramePoints({ points, writing }: { points: FramePoint[]; writing: boolean }) {
  const n = notation.value;
  return (
    <table class="fields frame-points" aria-label="Points">
      <thead>
        <tr>
          <th scope="col">Point</th>
          <th scope="col">Address</th>
          <th scope="col">{writing ? 'Written' : 'Value'}</th>
        </tr>
      </thead>
      <tbody>
        {points.map((p) => (
          <tr data-point={p.name}>
            <th scope="row" class="mono">{p.name}</th>
            <td class="mono muted">{formatAddress(p.address, TABLE_FUNCTION[p.table], n)}</td>
            <td class={p.outside ? 'mono bad-text' : 'mono'}>
              {p.partly ? <span class="muted">({writing ? 'partly written' : 'partly read'})</span> : pointValueText(p)}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function DecodedFields({ decoded }: { decoded: Decoded }) {
  return (
    <div class="decoded">
      <table class="fields">
        <tbody>
          {decoded.fields.map(([label, value]) => (
            <tr>
              <th scope="row">{label}</th>
              <td class="mono">{value}</td>
            </tr>
          ))}
          {decoded.kind ? (
            <tr>
              <th scope="row">Looks like</th>
              <td>{decoded.kind}</td>
            </tr>
          ) : null}
        </tbody>
      </table>
      {decoded.points?.length ? <FramePoints points={decoded.points} writing={writes(decoded)} /> : null}
      {decoded.notes.map((n) => <p class="note">{n}</p>)}
    </div>
  );
}

export function Frame({ label, hex, framing }: { label: string; hex: string; framing: 'rtu' | 'tcp' }) {
  const decoded = useSignal<Decoded | null>(null);
  const failed = useSignal<{ error: string; hint: string } | null>(null);
  const open = useSignal(false);
  if (!hex) {
    return (
      <div class="frame">
        <span class="frame-label">{label}</span>
        <span class="muted">nothing</span>
      </div>
    );
  }
  return (
    <div class="frame">
      <span class="frame-label">{label}</span>
      <code class="hex">{hex}</code>
      <button
        type="button"
        class="small"
        aria-expanded={open.value}
        onClick={async () => {
          open.value = !open.value;
          if (open.value && !decoded.value) {
            try {
              decoded.value = await api.decode(hex, framing);
            } catch (e) {
              failed.value = problem(e);
            }
          }
        }}
      >
        {open.value ? 'Hide fields' : 'Decode'}
      </button>
      {open.value && decoded.value ? <DecodedFields decoded={decoded.value} /> : null}
      {open.value && failed.value ? <Problem error={failed.value.error} hint={failed.value.hint} compact /> : null}
    </div>
  );
}
