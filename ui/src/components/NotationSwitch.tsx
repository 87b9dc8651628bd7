// The address notation, one choice for the whole page: every view that shows or takes an
// address uses it, so the switch sits in the header of each of those views.

import { NOTATIONS } from '../decode/address';
import { notation } from '../state/setup';

export function NotationSwitch({ id }: { id: string }) {
  return (
    <>
      <span class="muted small-text" id={id}>Addresses</span>
      <div class="segmented" role="radiogroup" aria-labelledby={id}>
        {NOTATIONS.map((o) => (
          <button type="button" role="radio" aria-checked={notation.value === o.id} class={notation.value === o.id ? 'on' : ''} title={o.title} onClick={() => (notation.value = o.id)}>
            {o.label}
          </button>
        ))}
      </div>
    </>
  );
}
