// A list of fixed-height rows of which only those in view (and a few around them) are in the
// page, between two spacers. With `follow` it stays at the newest row until the user scrolls
// away from the bottom, and comes back when they scroll down to it again.

import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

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
}

const OVERSCAN = 8;

export function VirtualList({ count, rowHeight, renderRow, follow, onFollowChange, revision, label, onKeyDown, scrollTo }: VirtualListProps) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 400 });
  const programmatic = useRef(false);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setView({ top: el.scrollTop, height: el.clientHeight }));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !follow) return;
    const bottom = Math.max(0, count * rowHeight - el.clientHeight);
    if (Math.abs(el.scrollTop - bottom) > 1) {
      programmatic.current = true;
      el.scrollTop = bottom;
      setView({ top: bottom, height: el.clientHeight });
    }
  }, [revision, count, follow]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || scrollTo === null || scrollTo === undefined) return;
    const y = scrollTo * rowHeight;
    if (y < el.scrollTop) el.scrollTop = y;
    else if (y + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = y + rowHeight - el.clientHeight;
  }, [scrollTo]);

  const first = Math.max(0, Math.floor(view.top / rowHeight) - OVERSCAN);
  const last = Math.min(count, Math.ceil((view.top + view.height) / rowHeight) + OVERSCAN);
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
        setView({ top: el.scrollTop, height: el.clientHeight });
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
