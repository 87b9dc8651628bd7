// A frame in hex, with its fields taken apart by the engine's decoder on request.

import { useSignal } from '@preact/signals';
import { api, problem } from '../api';
import type { Decoded } from '../types';
import { Problem } from './Problem';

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
