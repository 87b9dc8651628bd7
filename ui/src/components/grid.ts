// Roving focus for a table of controls. The table is a single stop in the Tab order (the control
// last focused in it, at first the first row's value), and the arrow keys move inside it: up and
// down to the same column of the row before or after (rows without that column, such as the
// registers a wide row covers, are passed over), left and right to the row's other controls.
// In a text field left and right move the caret and leave the field only at its ends; Home and
// End jump to the row's first and last control. Up and down never change a select's choice here:
// moving through a grid must not alter formats on the way (Space opens a select, a letter picks).
//
// The cells are the elements marked `data-col="<column>"` inside rows whose key is the row's
// `data-<rowAttr>` attribute. Tab stops are set on the elements themselves and kept right as
// rows come and go (also in a virtual table), so the components stay free of tabindex props.

import { type RefObject } from 'preact';
import { useEffect, useMemo, useRef } from 'preact/hooks';

const CELL = '[data-col]';

export interface RovingGrid<T extends HTMLElement = HTMLElement> {
  /** Goes on the element holding the rows (a table, or a section around a virtual table). */
  ref: RefObject<T | null>;
  onKeyDown(e: KeyboardEvent): void;
  onFocusIn(e: FocusEvent): void;
  /**
   * Makes the cell the table's tab stop and focuses it now or as soon as it is in the page. The
   * focus is moved only when it has nowhere better to be (on the page's body or in this table),
   * unless `force`: what the user went to elsewhere in the meantime keeps it.
   */
  focus(row: string | number, col: string, force?: boolean): void;
}

interface Spot {
  row: string;
  col: string;
}

const usable = (el: HTMLElement) => !(el as HTMLButtonElement).disabled && el.getAttribute('aria-hidden') !== 'true';

function isTextField(el: HTMLElement): el is HTMLInputElement {
  return el instanceof HTMLInputElement && !['checkbox', 'radio', 'range', 'button', 'submit'].includes(el.type);
}

export function useRovingGrid<T extends HTMLElement = HTMLElement>(rowAttr: string): RovingGrid<T> {
  const ref = useRef<T>(null);
  const active = useRef<Spot | null>(null);
  const wanted = useRef<{ spot: Spot; force: boolean } | null>(null);

  const grid = useMemo(() => {
    const keyOf = (el: Element): string | null => el.closest('tr')?.getAttribute(`data-${rowAttr}`) ?? null;

    const cellAt = (spot: Spot): HTMLElement | null => {
      const box = ref.current;
      if (!box) return null;
      const row = box.querySelector(`tr[data-${rowAttr}="${CSS.escape(spot.row)}"]`);
      return row?.querySelector<HTMLElement>(`[data-col="${CSS.escape(spot.col)}"]`) ?? null;
    };

    /** Puts the one tab stop on the active cell (or the first usable value cell), and focuses a wanted cell. */
    const apply = () => {
      const box = ref.current;
      if (!box) return;
      const cells = [...box.querySelectorAll<HTMLElement>(CELL)];
      let stop = active.current ? cellAt(active.current) : null;
      if (stop && !usable(stop)) stop = null;
      stop ??= cells.find((c) => c.dataset.col === 'value' && usable(c)) ?? cells.find(usable) ?? null;
      for (const cell of cells) {
        const want = cell === stop ? 0 : -1;
        if (cell.tabIndex !== want) cell.tabIndex = want;
      }
      const w = wanted.current;
      if (!w) return;
      const target = cellAt(w.spot);
      if (!target) return;
      wanted.current = null;
      const now = document.activeElement;
      if (w.force || now === null || now === document.body || box.contains(now)) target.focus();
    };

    const move = (from: HTMLElement, to: HTMLElement | null | undefined) => {
      if (!to || to === from) return;
      to.focus();
    };

    const vertical = (from: HTMLElement, down: boolean): HTMLElement | null => {
      const col = from.dataset.col!;
      let row = from.closest('tr');
      for (;;) {
        row = (down ? row?.nextElementSibling : row?.previousElementSibling) as HTMLTableRowElement | null;
        if (!row) return null;
        const cell = row.querySelector<HTMLElement>(`[data-col="${CSS.escape(col)}"]`);
        if (cell && usable(cell)) return cell;
      }
    };

    const inRow = (from: HTMLElement) => [...(from.closest('tr')?.querySelectorAll<HTMLElement>(CELL) ?? [])].filter(usable);

    return {
      ref,
      onKeyDown(e: KeyboardEvent) {
        const el = e.target as HTMLElement;
        if (!el.matches?.(CELL) || e.altKey || e.ctrlKey || e.metaKey) return;
        const text = isTextField(el);
        const row = inRow(el);
        const at = row.indexOf(el);
        switch (e.key) {
          case 'ArrowUp':
          case 'ArrowDown':
            e.preventDefault();
            move(el, vertical(el, e.key === 'ArrowDown'));
            return;
          case 'ArrowLeft':
          case 'ArrowRight': {
            const left = e.key === 'ArrowLeft';
            if (text) {
              const { selectionStart: s, selectionEnd: end, value } = el;
              const atEdge = s === end && (left ? s === 0 : end === value.length);
              if (!atEdge) return;
            }
            e.preventDefault();
            move(el, row[at + (left ? -1 : 1)]);
            return;
          }
          case 'Home':
          case 'End':
            if (text) return;
            e.preventDefault();
            move(el, e.key === 'Home' ? row[0] : row[row.length - 1]);
            return;
        }
      },
      onFocusIn(e: FocusEvent) {
        const el = e.target as HTMLElement;
        if (!el.matches?.(CELL)) return;
        const row = keyOf(el);
        if (row === null) return;
        active.current = { row, col: el.dataset.col! };
        apply();
      },
      focus(row: string | number, col: string, force = false) {
        const spot = { row: String(row), col };
        active.current = spot;
        wanted.current = { spot, force };
        apply();
      },
      apply,
    };
  }, [rowAttr]);

  // The stops are put right whenever rows or their controls change, before the page is painted.
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    grid.apply();
    const observer = new MutationObserver(grid.apply);
    observer.observe(box, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
    return () => observer.disconnect();
  }, [grid]);
  return grid;
}
