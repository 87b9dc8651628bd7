// The jump box: one field over the page (Ctrl+K, or / outside text fields) that lists where the
// typed text can lead, best first. Up and down pick, Enter goes, Escape or a click beside it
// closes it and gives the focus back to where it was.

import { signal } from '@preact/signals';
import { useRef } from 'preact/hooks';

export interface JumpOption {
  label: string;
  /** A word on what it is or does, shown muted beside it. */
  detail?: string;
  run(): void;
}

/** What the typed text offers; `note` explains when it offers nothing that works. */
export interface JumpChoices {
  options: JumpOption[];
  note?: string;
}

export const paletteOpen = signal(false);
const text = signal('');
const picked = signal(0);
let returnTo: HTMLElement | null = null;

export function openPalette() {
  if (paletteOpen.value) return;
  returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  text.value = '';
  picked.value = 0;
  paletteOpen.value = true;
}

function close(giveBack: boolean) {
  paletteOpen.value = false;
  if (giveBack && returnTo?.isConnected) returnTo.focus();
  returnTo = null;
}

export function CommandPalette({ choices, placeholder }: { choices(text: string): JumpChoices; placeholder: string }) {
  const list = useRef<HTMLUListElement>(null);
  if (!paletteOpen.value) return null;
  const { options, note } = choices(text.value);
  const at = Math.min(picked.value, Math.max(0, options.length - 1));
  const go = (option: JumpOption | undefined) => {
    if (!option) return;
    close(false);
    option.run();
  };
  return (
    <div class="jump-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close(true)}>
      <div class="jump" role="dialog" aria-modal="true" aria-label="Jump to">
        <input
          class="jump-input"
          role="combobox"
          aria-expanded={options.length > 0}
          aria-controls="jump-options"
          aria-activedescendant={options.length ? `jump-option-${at}` : undefined}
          aria-label="Jump to a view or an address"
          placeholder={placeholder}
          spellcheck={false}
          autocomplete="off"
          value={text.value}
          ref={(el) => {
            if (el && document.activeElement !== el) el.focus();
          }}
          onInput={(e) => {
            text.value = e.currentTarget.value;
            picked.value = 0;
          }}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              const n = options.length;
              if (n) picked.value = (at + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
              list.current?.querySelector(`#jump-option-${picked.value}`)?.scrollIntoView({ block: 'nearest' });
            } else if (e.key === 'Enter') {
              e.preventDefault();
              go(options[at]);
            } else if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              close(true);
            } else if (e.key === 'Tab') {
              // The box is the only thing to work with while it is open.
              e.preventDefault();
            }
          }}
          onBlur={(e) => {
            if (!(e.relatedTarget instanceof Node && e.currentTarget.closest('.jump')?.contains(e.relatedTarget))) close(false);
          }}
        />
        {options.length ? (
          <ul class="jump-options" id="jump-options" role="listbox" aria-label="Places" ref={list}>
            {options.map((o, i) => (
              <li
                id={`jump-option-${i}`}
                role="option"
                aria-selected={i === at}
                class={i === at ? 'on' : undefined}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => go(o)}
                onMouseMove={() => i !== at && (picked.value = i)}
              >
                <span class="jump-label">{o.label}</span>
                {o.detail ? <span class="jump-detail">{o.detail}</span> : null}
              </li>
            ))}
          </ul>
        ) : null}
        {note ? <p class="jump-note" role="status">{note}</p> : null}
      </div>
    </div>
  );
}
