// Adding or changing a block: what to read, from whom, how often.

import { useSignal } from '@preact/signals';
import { AddressError, formatAddress, parseAddress, retype, type TypedIn } from '../../decode/address';
import { TABLE_LABELS } from '../../components/format';
import { type BlockDef, notation } from '../../state/setup';

export interface BlockFormProps {
  initial: BlockDef;
  submitLabel: string;
  onSave(block: BlockDef): void;
  onCancel(): void;
}

function whole(text: string): number | null {
  return /^\s*\d+\s*$/.test(text) ? Number(text) : null;
}

export function BlockForm({ initial, submitLabel, onSave, onCancel }: BlockFormProps) {
  const name = useSignal(initial.name);
  const slave = useSignal(String(initial.slave));
  const fn = useSignal(initial.function);
  // The start as typed, with the table and notation it was typed in: a change of either shows
  // the same wire address written anew.
  const typed = useSignal<{ text: string } & TypedIn>({
    text: formatAddress(initial.address, initial.function, notation.value), fn: initial.function, notation: notation.value,
  });
  const address = retype(typed.value.text, typed.value, { fn: fn.value, notation: notation.value });
  const quantity = useSignal(String(initial.quantity));
  const interval = useSignal(String(initial.intervalMs));
  const error = useSignal<{ field: string; text: string } | null>(null);

  function submit(e: Event) {
    e.preventDefault();
    const s = whole(slave.value);
    if (s === null || s < 1 || s > 247) return (error.value = { field: 'slave', text: 'The slave ID must be between 1 and 247.' });
    let a: number;
    try {
      a = parseAddress(address, fn.value, notation.value);
    } catch (err) {
      return (error.value = { field: 'address', text: err instanceof AddressError ? err.message : String(err) });
    }
    const limit = fn.value <= 2 ? 2000 : 125;
    const q = whole(quantity.value);
    if (q === null || q < 1 || q > limit) {
      return (error.value = { field: 'quantity', text: `The quantity must be between 1 and ${limit} for ${fn.value <= 2 ? 'coils and inputs' : 'registers'}.` });
    }
    if (a + q > 65536) return (error.value = { field: 'quantity', text: 'The range runs past address 65535.' });
    const i = Number(interval.value);
    if (!Number.isFinite(i) || i < 10) return (error.value = { field: 'interval', text: 'The interval is at least 10 ms.' });
    error.value = null;
    onSave({ ...initial, name: name.value.trim(), slave: s, function: fn.value, address: a, quantity: q, intervalMs: Math.round(i) });
  }

  const err = (field: string) => (error.value?.field === field ? error.value.text : null);
  const invalid = (field: string) => (error.value?.field === field ? 'true' : undefined);

  return (
    <form class="block-form" onSubmit={submit} onKeyDown={(e) => e.key === 'Escape' && onCancel()} aria-label="Block settings">
      <label class="field">
        <span>Name</span>
        <input class="w14" value={name.value} onInput={(e) => (name.value = e.currentTarget.value)} placeholder="optional" />
      </label>
      <label class="field">
        <span>Slave</span>
        <input class="num w4" inputMode="numeric" value={slave.value} aria-invalid={invalid('slave')} onInput={(e) => (slave.value = e.currentTarget.value)} />
      </label>
      <label class="field">
        <span>Table</span>
        <select
          value={fn.value}
          onChange={(e) => (fn.value = Number(e.currentTarget.value) as BlockDef['function'])}
        >
          {[1, 2, 3, 4].map((f) => <option value={f}>{TABLE_LABELS[f]}</option>)}
        </select>
      </label>
      <label class="field">
        <span>Start</span>
        <input class="num w7" value={address} aria-invalid={invalid('address')}
          onInput={(e) => (typed.value = { text: e.currentTarget.value, fn: fn.value, notation: notation.value })} />
      </label>
      <label class="field">
        <span>Quantity</span>
        <input class="num w5" inputMode="numeric" value={quantity.value} aria-invalid={invalid('quantity')} onInput={(e) => (quantity.value = e.currentTarget.value)} />
      </label>
      <label class="field">
        <span>Every</span>
        <input class="num w6" inputMode="numeric" value={interval.value} aria-invalid={invalid('interval')} onInput={(e) => (interval.value = e.currentTarget.value)} />
        <span class="unit">ms</span>
      </label>
      <button type="submit" class="primary">{submitLabel}</button>
      <button type="button" onClick={onCancel}>Cancel</button>
      {error.value ? <p class="form-error" role="alert">{err(error.value.field)}</p> : null}
    </form>
  );
}
