// The plan's text: a plain text area beside a gutter of line numbers, with the lines the engine
// found faults on marked in the gutter and shaded behind the text, and the faults listed below
// as "line:column: message", each a button that puts the cursor there. Lines never wrap, so
// that a line of text is a line of the gutter; only the lines in sight are drawn in the gutter.
// Tab indents by two blanks (Shift+Tab takes them away); after Escape, Tab leaves the editor.

import type { Ref } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { faultsByLine, lineAt, lineCount, offsetOf } from '../../state/tests';
import type { PlanFault } from '../../types';

/** The editor's line height in pixels; the CSS gives the text area the same. */
export const LINE_PX = 20;
/** The text area's padding above the first line. */
const TOP_PX = 6;

/** Puts the cursor at a line and column and brings it into sight, a third down the editor. */
export function goTo(area: HTMLTextAreaElement | null, line: number, column = 1) {
  if (!area) return;
  const at = offsetOf(area.value, line, column);
  area.focus();
  area.setSelectionRange(at, at);
  const y = (line - 1) * LINE_PX;
  if (y < area.scrollTop || y + LINE_PX > area.scrollTop + area.clientHeight) area.scrollTop = Math.max(0, y - area.clientHeight / 3);
}

/** Inserts text at the cursor as typing would (so that Ctrl+Z takes it back). */
function insert(area: HTMLTextAreaElement, text: string) {
  if (!document.execCommand('insertText', false, text)) {
    area.setRangeText(text, area.selectionStart, area.selectionEnd, 'end');
    area.dispatchEvent(new Event('input', { bubbles: true }));
  }
}

/** Takes up to two leading blanks from the cursor's line. */
function outdent(area: HTMLTextAreaElement) {
  const value = area.value;
  const start = value.lastIndexOf('\n', area.selectionStart - 1) + 1;
  const blanks = /^ {0,2}/.exec(value.slice(start))![0].length;
  if (blanks === 0) return;
  const caret = area.selectionStart;
  area.setSelectionRange(start, start + blanks);
  if (!document.execCommand('delete')) {
    area.setRangeText('', start, start + blanks, 'start');
    area.dispatchEvent(new Event('input', { bubbles: true }));
  }
  const back = Math.max(start, caret - blanks);
  area.setSelectionRange(back, back);
}

export interface PlanEditorProps {
  text: string;
  faults: readonly PlanFault[];
  onText(text: string): void;
  areaRef: Ref<HTMLTextAreaElement>;
  /** The line of the step shown in the run's details, marked in the gutter. */
  markLine?: number | null;
}

export function PlanEditor({ text, faults, onText, areaRef, markLine }: PlanEditorProps) {
  const [view, setView] = useState({ top: 0, height: 400 });
  const [cursorLine, setCursorLine] = useState(1);
  const tabLeaves = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  const byLine = faultsByLine(faults);
  const lines = lineCount(text);
  const digits = Math.max(2, String(lines).length);

  useLayoutEffect(() => {
    const el = box.current?.querySelector('textarea');
    if (!el) return;
    const observer = new ResizeObserver(() => setView({ top: el.scrollTop, height: el.clientHeight }));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const first = Math.max(1, Math.floor((view.top - TOP_PX) / LINE_PX) + 1);
  const last = Math.min(lines, Math.ceil((view.top + view.height) / LINE_PX) + 1);
  const numbers = [];
  const bands = [];
  for (let line = first; line <= last; line++) {
    const found = byLine.get(line);
    const y = TOP_PX + (line - 1) * LINE_PX - view.top;
    const cls = ['gutter-line', found ? 'faulty' : '', line === cursorLine ? 'cursor' : '', line === markLine ? 'step' : ''].filter(Boolean).join(' ');
    numbers.push(
      <div class={cls} style={{ top: `${y}px` }} data-line={line} title={found?.map((f) => f.text).join('\n')}>
        {found ? <span class="fault-mark" aria-hidden="true">●</span> : null}
        {line}
      </div>,
    );
    if (found) bands.push(<div class="fault-band" style={{ top: `${y}px` }} />);
  }

  const follow = (el: HTMLTextAreaElement) => {
    setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    setCursorLine(lineAt(el.value, el.selectionStart));
  };

  return (
    <div class="plan-editor" ref={box} style={{ '--gutter': `${digits + 3}ch` }}>
      <div class="gutter" aria-hidden="true">{numbers}</div>
      <div class="editor-text">
        <div class="bands" aria-hidden="true">{bands}</div>
        <textarea
          ref={areaRef}
          value={text}
          wrap="off"
          spellcheck={false}
          autocomplete="off"
          autocapitalize="off"
          aria-label="Plan text (YAML)"
          aria-invalid={faults.length > 0 || undefined}
          aria-describedby="plan-faults"
          onInput={(e) => {
            onText(e.currentTarget.value);
            follow(e.currentTarget);
          }}
          onScroll={(e) => follow(e.currentTarget)}
          onKeyUp={(e) => follow(e.currentTarget)}
          onClick={(e) => follow(e.currentTarget)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              tabLeaves.current = true;
              return;
            }
            if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
              if (tabLeaves.current) return;
              e.preventDefault();
              if (e.shiftKey) outdent(e.currentTarget);
              else insert(e.currentTarget, '  ');
              return;
            }
            if (e.key !== 'Shift') tabLeaves.current = false;
          }}
        />
      </div>
    </div>
  );
}

/** The faults under the editor; choosing one puts the cursor at its place. */
export function FaultList({ faults, area }: { faults: readonly PlanFault[]; area: () => HTMLTextAreaElement | null }) {
  return (
    <ol class="plan-faults" id="plan-faults" aria-label="Faults">
      {faults.map((f) => (
        <li data-line={f.line} data-column={f.column}>
          <button type="button" class="fault-link" onClick={() => goTo(area(), f.line, f.column)} title="Put the cursor there">
            <span class="mono">{f.line}:{f.column}:</span> {f.message}
          </button>
        </li>
      ))}
    </ol>
  );
}
