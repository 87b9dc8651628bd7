// The traffic log beside every view: the engine's log as it grows, filtered by kind and slave,
// with the engine's pause, clear, export, and any frame taken apart in place. Older entries
// than the page holds are fetched as the list is scrolled toward its top.

import { computed, signal } from '@preact/signals';
import { useRef } from 'preact/hooks';
import { api, problem } from '../../api';
import { DecodedFields } from '../../components/Frame';
import { fmtClock, fmtStamp } from '../../components/format';
import { Problem } from '../../components/Problem';
import { saveFile } from '../../files';
import { VirtualList } from '../../components/VirtualList';
import { phrase } from '../../messages';
import { connection } from '../../state/engine';
import { refreshSoon } from '../../state/live';
import { clearLog, heldLog, loadOlder, logRevision, olderLoading, olderProblem } from '../../state/log';
import { setLogShown } from '../../state/setup';
import type { Decoded, LogEntry, LogKind } from '../../types';
import { answeredRange } from './answered';

const ROW = 34;
const KINDS: { kind: LogKind; label: string }[] = [
  { kind: 'tx', label: 'TX' },
  { kind: 'rx', label: 'RX' },
  { kind: 'error', label: 'Error' },
  { kind: 'info', label: 'Info' },
];

const shownKinds = signal<Record<LogKind, boolean>>({ tx: true, rx: true, error: true, info: true });
const slaveFilter = signal('');
const follow = signal(true);
const paused = signal(false);
const selected = signal<LogEntry | null>(null);
const cursor = signal<number | null>(null);
const decoded = signal<{ seq: number; decoded?: Decoded; problem?: { error: string; hint: string } } | null>(null);
const drawerProblem = signal<{ error: string; hint: string } | null>(null);
const exported = signal('');

const visible = computed(() => {
  void logRevision.value;
  const all = heldLog();
  const kinds = shownKinds.value;
  const slaveText = slaveFilter.value.trim();
  const slave = slaveText === '' ? null : Number(slaveText);
  if (kinds.tx && kinds.rx && kinds.error && kinds.info && slave === null) return all;
  return all.filter((e) => kinds[e.kind] && (slave === null || e.slave === slave));
});

/** Where `seq` is in a list ordered by number, or where it would go. */
function positionOf(list: LogEntry[], seq: number): number {
  let low = 0;
  let high = list.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (list[mid].seq < seq) low = mid + 1;
    else high = mid;
  }
  return low;
}

async function select(entry: LogEntry, index: number) {
  selected.value = entry;
  cursor.value = index;
  if (!entry.hex || (entry.kind !== 'tx' && entry.kind !== 'rx')) {
    decoded.value = null;
    return;
  }
  const framing = connection.value?.framing ?? 'rtu';
  const held = heldLog();
  const at = positionOf(held, entry.seq);
  const answered = held[at]?.seq === entry.seq ? answeredRange(held, at, framing) : undefined;
  try {
    decoded.value = { seq: entry.seq, decoded: await api.decode(entry.hex, framing, answered) };
  } catch (e) {
    decoded.value = { seq: entry.seq, problem: problem(e) };
  }
}

async function exportLog(format: 'csv' | 'text') {
  const name = `traffic-${fmtStamp()}.${format === 'csv' ? 'csv' : 'txt'}`;
  const types = format === 'csv' ? ['CSV (*.csv)'] : ['Text (*.txt)'];
  drawerProblem.value = null;
  try {
    const saved = await saveFile(name, types, format === 'csv' ? 'text/csv' : 'text/plain', { log: format, fetch: () => api.logExport(format) });
    exported.value = saved.done ? saved.message : '';
  } catch (e) {
    drawerProblem.value = problem(e);
  }
}

function Row({ entry, index }: { entry: LogEntry; index: number }) {
  const isSelected = selected.value?.seq === entry.seq;
  return (
    <div
      class={`log-row k-${entry.kind}${isSelected ? ' selected' : ''}`}
      role="option"
      aria-selected={isSelected}
      onClick={() => void select(entry, index)}
      data-seq={entry.seq}
    >
      <div class="log-line">
        <span class="log-time mono">{fmtClock(entry.t)}</span>
        <span class="log-kind">{entry.kind.toUpperCase()}</span>
        <span class="log-slave mono">{entry.slave ?? ''}</span>
        <span class="log-text" title={phrase(entry.text)}>{phrase(entry.text)}</span>
        <span class="log-ms mono">{entry.ms !== undefined ? `${entry.ms.toFixed(1)} ms` : ''}</span>
      </div>
      <div class="log-hex mono">{entry.hex ?? ''}</div>
    </div>
  );
}

export function LogDrawer() {
  const list = visible.value;
  const entry = selected.value;
  const d = decoded.value;
  // Rows that older entries put in front of the list since the last render: those before the
  // entry that was first, if it is still there (not after a clear or an engine restart).
  const firstShown = useRef<LogEntry | null>(null);
  const was = firstShown.current;
  const wasAt = was && list[0] !== was ? positionOf(list, was.seq) : 0;
  const prepended = list[wasAt] === was ? wasAt : 0;
  firstShown.current = list[0] ?? null;
  return (
    <aside class="drawer" aria-label="Traffic log" onKeyDown={(e) => e.key === 'Escape' && setLogShown(false)}>
      <header class="drawer-head">
        <h2>Traffic</h2>
        <span class="muted small-text num" aria-live="off">{list.length.toLocaleString('en-US')} shown</span>
        <span class="spacer" />
        <button
          type="button"
          class="small"
          aria-pressed={paused.value}
          title="While paused the engine keeps errors and notes, not frames"
          onClick={async () => {
            try {
              paused.value = (await api.logPause(!paused.value)).paused;
              drawerProblem.value = null;
            } catch (e) {
              drawerProblem.value = problem(e);
            }
          }}
        >
          {paused.value ? '▶ Resume' : '❚❚ Pause'}
        </button>
        <button
          type="button"
          class="small"
          onClick={async () => {
            try {
              await api.logClear();
              clearLog();
              selected.value = null;
              decoded.value = null;
              drawerProblem.value = null;
            } catch (e) {
              drawerProblem.value = problem(e);
            }
            refreshSoon();
          }}
        >
          Clear
        </button>
        <details class="menu">
          <summary class="small-button">Export</summary>
          <div class="menu-items" role="menu">
            <button type="button" role="menuitem" class="small" onClick={(e) => { (e.currentTarget.closest('details') as HTMLDetailsElement).open = false; void exportLog('csv'); }}>As CSV</button>
            <button type="button" role="menuitem" class="small" onClick={(e) => { (e.currentTarget.closest('details') as HTMLDetailsElement).open = false; void exportLog('text'); }}>As text</button>
          </div>
        </details>
        <button type="button" class="icon" aria-label="Close the traffic log" onClick={() => setLogShown(false)}>×</button>
      </header>
      <div class="drawer-filters" role="group" aria-label="Filter">
        {KINDS.map(({ kind, label }) => (
          <label class={`chip k-${kind}`}>
            <input
              type="checkbox"
              checked={shownKinds.value[kind]}
              onChange={(e) => (shownKinds.value = { ...shownKinds.value, [kind]: e.currentTarget.checked })}
            />
            {label}
          </label>
        ))}
        <label class="field">
          <span>Slave</span>
          <input class="num w4" inputMode="numeric" value={slaveFilter.value} placeholder="all" aria-label="Show only this slave"
            onInput={(e) => (slaveFilter.value = e.currentTarget.value.replace(/[^0-9]/g, ''))} />
        </label>
        {!follow.value ? (
          <button type="button" class="small" onClick={() => (follow.value = true)}>↓ Newest</button>
        ) : null}
      </div>
      {drawerProblem.value ? <Problem error={drawerProblem.value.error} hint={drawerProblem.value.hint} compact /> : null}
      {olderProblem.value ? <Problem error={olderProblem.value.error} hint={olderProblem.value.hint} compact /> : null}
      {exported.value ? <p class="muted small-text drawer-note" role="status">{exported.value}</p> : null}
      <div class="log-list">
        {olderLoading.value ? <p class="log-older" role="status">Fetching older entries…</p> : null}
        <VirtualList
          count={list.length}
          rowHeight={ROW}
          revision={logRevision.value}
          follow={follow.value}
          onFollowChange={(f) => (follow.value = f)}
          label="Log entries"
          scrollTo={cursor.value}
          prepended={prepended}
          onNearTop={() => void loadOlder()}
          renderRow={(i) => <Row key={list[i].seq} entry={list[i]} index={i} />}
          onKeyDown={(e) => {
            if (list.length === 0) return;
            // From the selected entry, which older entries put in front may have moved down.
            const shown = entry ? positionOf(list, entry.seq) : -1;
            const at = shown >= 0 && list[shown]?.seq === entry?.seq ? shown : Math.min(cursor.value ?? list.length - 1, list.length - 1);
            let next = at;
            if (e.key === 'ArrowDown') next = Math.min(list.length - 1, at + 1);
            else if (e.key === 'ArrowUp') next = Math.max(0, at - 1);
            else if (e.key === 'End') next = list.length - 1;
            else if (e.key === 'Home') next = 0;
            else return;
            e.preventDefault();
            follow.value = next === list.length - 1 && e.key === 'End';
            void select(list[next], next);
          }}
        />
      </div>
      {entry ? (
        <section class="log-detail" aria-label="Selected entry">
          <p>
            <span class="mono">{fmtClock(entry.t)}</span> <strong>{entry.kind.toUpperCase()}</strong> {phrase(entry.text)}
            {entry.ms !== undefined ? <span class="mono"> · {entry.ms.toFixed(1)} ms</span> : null}
            {entry.err ? <span class="bad-text"> · {entry.err}</span> : null}
          </p>
          {entry.hex ? <code class="hex">{entry.hex}</code> : null}
          {d && d.seq === entry.seq && d.decoded ? <DecodedFields decoded={d.decoded} /> : null}
          {d && d.seq === entry.seq && d.problem ? <Problem error={d.problem.error} hint={d.problem.hint} compact /> : null}
        </section>
      ) : null}
    </aside>
  );
}
