// A list of fixed-height rows of which only those in view (and a few around them) are in the
// page, between two spacers. With `follow` it stays at the newest row until the user scrolls
// away from the bottom, and comes back when they scroll down to it again. Rows put in front of
// the list (older entries fetched later) leave the rows in view where they are.

import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface VirtualListProps {
  count: number;
  rowHeight: number;
  renderRow(index: number): ComponentChildren;
  follow: boolean;
  onFollowChange(follow: boolean): void;
  revision: number;
  label: string;
  onKeyDown?(e: KeyboardEvent): void;
  scrollTo?: number | null;
  /** How many rows the change that made `revision` put in front of the first one. */
  prepended?: number;
  /** Called after a render that leaves the view within two screens of the first row. */
  onNearTop?(): void;
}

const OVERSCAN = 8;

export function VirtualList({
  count, rowHeight, renderRow, follow, onFollowChange, revision, label, onKeyDown, scrollTo, prepended = 0, onNearTop,
}: VirtualListProps) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 400 });
  const programmatic = useRef(false);
  // A view that did not move renders nothing again (a scroll event after our own scrolling).
  const show = (top: number, height: number) => setView((v) => (v.top === top && v.height === height ? v : { top, height }));

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => show(el.scrollTop, el.clientHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // While following, the rows are already those at the bottom (see `top` below): scrolling
  // there needs no second render and no second layout.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !follow) return;
    const bottom = Math.max(0, count * rowHeight - el.clientHeight);
    if (Math.abs(el.scrollTop - bottom) > 1) {
      programmatic.current = true;
      el.scrollTop = bottom;
    }
  }, [revision, count, follow]);

  // Before the paint, so the rows in view never show shifted.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || follow || prepended <= 0) return;
    programmatic.current = true;
    el.scrollTop += prepended * rowHeight;
    show(el.scrollTop, el.clientHeight);
  }, [revision]);

  // After the paint: reading the position then costs no extra layout.
  useEffect(() => {
    const el = box.current;
    if (el && onNearTop && el.scrollTop < 2 * el.clientHeight) onNearTop();
  });

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || scrollTo === null || scrollTo === undefined) return;
    const y = scrollTo * rowHeight;
    if (y < el.scrollTop) el.scrollTop = y;
    else if (y + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = y + rowHeight - el.clientHeight;
  }, [scrollTo]);

  const top = follow ? Math.max(0, count * rowHeight - view.height) : view.top;
  const first = Math.max(0, Math.floor(top / rowHeight) - OVERSCAN);
  const last = Math.min(count, Math.ceil((top + view.height) / rowHeight) + OVERSCAN);
  const rows: ComponentChildren[] = [];
  for (let i = first; i < last; i++) rows.push(renderRow(i));

  return (
    <div
      class="vlist"
      ref={box}
      role="listbox"
      aria-label={label}
      tabIndex={0}
      onKeyDown={onKeyDown}
      onScroll={(e) => {
        const el = e.currentTarget;
        show(el.scrollTop, el.clientHeight);
        if (programmatic.current) {
          programmatic.current = false;
          return;
        }
        const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - rowHeight;
        if (atBottom !== follow) onFollowChange(atBottom);
      }}
    >
      <div style={{ height: `${first * rowHeight}px` }} />
      {rows}
      <div style={{ height: `${(count - last) * rowHeight}px` }} />
    </div>
  );
}
