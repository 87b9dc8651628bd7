// An input whose text is committed on Enter or when it loses focus. Until then the typed text is
// its own: the page re-renders several times a second as the engine's state comes in, and a
// controlled input would be reset to the committed value under the user's fingers.

import { useState } from 'preact/hooks';

interface Props {
  value: string | number;
  /** Returning false keeps the typed text in the field (a refused value, shown as such). */
  onCommit(text: string): void | boolean;
  class?: string;
  list?: string;
  inputMode?: 'numeric' | 'decimal' | 'text';
  placeholder?: string;
  title?: string;
  step?: string;
  'aria-label'?: string;
  'aria-invalid'?: boolean;
  'aria-describedby'?: string;
  /** The column of a grid the field is a cell of (components/grid.ts). */
  'data-col'?: string;
}

export function DraftInput({ value, onCommit, ...rest }: Props) {
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft !== null && draft !== String(value) && onCommit(draft) === false) return;
    setDraft(null);
  };
  return (
    <input
      type="text"
      {...rest}
      value={draft ?? String(value)}
      onInput={(e) => setDraft(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
        else if (e.key === 'Escape') setDraft(null);
      }}
      onBlur={commit}
    />
  );
}
