import { connection, reachable } from '../../state/engine';

// The state of the line in a word with a symbol beside the colour, and the line's label.
export function StatusPill() {
  const c = connection.value;
  let cls = 'pill closed';
  let symbol = '○';
  let word = 'Closed';
  let label = '';
  if (!reachable.value) {
    cls = 'pill bad';
    symbol = '✕';
    word = 'Engine not answering';
  } else if (c?.status === 'connected') {
    cls = 'pill good';
    symbol = '●';
    word = 'Connected';
    label = c.label;
  } else if (c?.status === 'lost') {
    cls = 'pill warn';
    symbol = '◐';
    word = 'Lost - reconnecting';
    label = c.label;
  }
  return (
    <span class={cls} role="status" aria-live="polite" data-status={reachable.value ? c?.status ?? 'closed' : 'unreachable'} title={label || undefined}>
      <span aria-hidden="true">{symbol}</span> {word}
      {label ? <span class="pill-label" title={label}>{label}</span> : null}
    </span>
  );
}
