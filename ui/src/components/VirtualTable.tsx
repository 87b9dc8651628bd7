// A table of fixed-height rows of which only those in view (and a few around them) are in the
// page, between a spacer row above and one below, so that 65 536 rows scroll at frame rate. The
// header sticks to the top; rows are placed by the spacers, never moved with transforms, which
// would carry them over a sticky header.

import type { ComponentChildren, VNode } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface VirtualTableProps {
  count: number;
  rowHeight: number;
  columns: number;
  /** The <col> elements: fixed widths keep the layout from being worked out again per frame. */
  colgroup: ComponentChildren;
  header: ComponentChildren;
  renderRow(index: number): VNode;
  /** Brings this row into view when `seq` changes (go to address). */
  scrollTo?: { index: number; seq: number } | null;
  /** The rows now in the page, first to last (exclusive), for fetching what they show. */
  onRange?(first: number, last: number): void;
  label: string;
  class?: string;
}

const OVERSCAN = 6;
/** Height of the sticky header, kept out of the rows' share of the box. */
const HEADER = 26;

export function VirtualTable({ count, rowHeight, columns, colgroup, header, renderRow, scrollTo, onRange, label, ...rest }: VirtualTableProps) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 480 });

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setView({ top: el.scrollTop, height: el.clientHeight }));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !scrollTo) return;
    // The row is put a third of the way down, with the rows before it in sight.
    const y = Math.max(0, scrollTo.index * rowHeight - Math.floor((el.clientHeight - HEADER) / 3));
    el.scrollTop = y;
    setView({ top: el.scrollTop, height: el.clientHeight });
  }, [scrollTo?.seq]);

  const first = Math.min(count, Math.max(0, Math.floor(view.top / rowHeight) - OVERSCAN));
  const last = Math.min(count, Math.ceil((view.top + view.height) / rowHeight) + OVERSCAN);

  const rangeListener = useRef(onRange);
  rangeListener.current = onRange;
  useEffect(() => rangeListener.current?.(first, last), [first, last, count]);

  const rows: VNode[] = [];
  for (let i = first; i < last; i++) rows.push(renderRow(i));

  return (
    <div
      class={`vtable ${rest.class ?? ''}`}
      ref={box}
      role="region"
      aria-label={label}
      onScroll={(e) => {
        const el = e.currentTarget;
        setView({ top: el.scrollTop, height: el.clientHeight });
      }}
    >
      <table>
        <colgroup>{colgroup}</colgroup>
        <thead>{header}</thead>
        <tbody>
          {first > 0 ? (
            <tr class="spacer-row" aria-hidden="true">
              <td colSpan={columns} style={{ height: `${first * rowHeight}px` }} />
            </tr>
          ) : null}
          {rows}
          {last < count ? (
            <tr class="spacer-row" aria-hidden="true">
              <td colSpan={columns} style={{ height: `${(count - last) * rowHeight}px` }} />
            </tr>
          ) : null}
        </tbody>
      </table>
    </div>
  );
}
