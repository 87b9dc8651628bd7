// A labelled field for one number, committed on Enter or leaving the field. A text the check
// refuses is kept in the field, marked, and its sentence shown by the form (through `onError`),
// while the value in force stays what it was.

import { DraftInput } from './DraftInput';

/** The value, or the sentence that says why the text is not one. */
export type Check = (text: string) => number | string;

export function whole(what: string, low: number, high: number): Check {
  return (text) => {
    const t = text.trim();
    if (!/^[+-]?\d+$/.test(t)) return `${what} must be a whole number.`;
    const n = Number(t);
    return n < low || n > high ? `${what} must be between ${low} and ${high}.` : n;
  };
}

interface Props {
  id: string;
  label: string;
  value: number | string;
  check: Check;
  onValue(n: number): void;
  error: { id: string; text: string } | null;
  onError(e: { id: string; text: string } | null): void;
  unit?: string;
  width?: string;
  title?: string;
}

export function NumberField({ id, label, value, check, onValue, error, onError, unit, width, title }: Props) {
  const wrong = error?.id === id;
  return (
    <label class="field" title={title}>
      <span>{label}</span>
      <DraftInput
        class={`num ${width ?? 'w5'}`}
        inputMode="numeric"
        value={value}
        aria-label={label}
        aria-invalid={wrong}
        aria-describedby={wrong ? `${id}-error` : undefined}
        onCommit={(text) => {
          const r = check(text);
          if (typeof r === 'string') {
            onError({ id, text: r });
            return false;
          }
          if (wrong) onError(null);
          onValue(r);
          return true;
        }}
      />
      {unit ? <span class="unit">{unit}</span> : null}
    </label>
  );
}
