// The page: the connection bar on top, the views on the left rail, the traffic log beside them,
// and a status line at the bottom; over them the jump box and the offers to undo.

import type { ComponentChildren } from 'preact';
import { UNREACHABLE, UNREACHABLE_HINT } from './api';
import { CommandPalette, type JumpChoices, type JumpOption, openPalette, paletteOpen } from './components/CommandPalette';
import { focusSoon } from './components/focus';
import { Problem } from './components/Problem';
import { undoLatest, UndoToasts } from './components/Undo';
import { formatAddress } from './decode/address';
import { connection, plantSummary, reachable, recordStatus, retryInMs, scanJob, simSummary } from './state/engine';
import { blocks, logShown, notation, rowOf, setLogShown, theme, type Theme, view, type View } from './state/setup';
import { workspaceNotice, workspaceProblem, workspaceReady } from './state/workspace';
import { ConnectionBar } from './views/connection/ConnectionBar';
import { Counters } from './views/connection/Counters';
import { LogDrawer } from './views/log/LogDrawer';
import { MapsView } from './views/maps/MapsView';
import { describe, readWanted, rowFocus, rowsShowing, titleOf } from './views/poll/jump';
import { PollView, startAdding } from './views/poll/PollView';
import { RecordView } from './views/record/RecordView';
import { RequestView } from './views/request/RequestView';
import { SearchView } from './views/search/SearchView';
import { SimulatorView } from './views/simulator/SimulatorView';
import { TestsView } from './views/tests/TestsView';
import { ToolsView } from './views/tools/ToolsView';

const VIEWS: { id: View; label: string; key: string; show(): ComponentChildren }[] = [
  { id: 'poll', label: 'Poll', key: '1', show: () => <PollView /> },
  // After Poll on the rail; its key comes after the others' so that theirs stay as they were.
  { id: 'maps', label: 'Maps', key: '7', show: () => <MapsView /> },
  { id: 'request', label: 'Request', key: '2', show: () => <RequestView /> },
  { id: 'search', label: 'Search', key: '3', show: () => <SearchView /> },
  { id: 'record', label: 'Record', key: '4', show: () => <RecordView /> },
  { id: 'simulator', label: 'Simulator', key: '5', show: () => <SimulatorView /> },
  { id: 'tools', label: 'Tools', key: '6', show: () => <ToolsView /> },
  { id: 'tests', label: 'Tests', key: '8', show: () => <TestsView /> },
];

/** What runs in the background, each a word that leads to its view. */
function Activity() {
  const r = recordStatus.value;
  const sim = simSummary.value;
  const plant = plantSummary.value;
  const job = scanJob.value;
  return (
    <>
      {job?.running ? (
        <button type="button" class="status-chip" onClick={() => (view.value = 'search')} title="Show the search">
          ⟳ Searching {job.done}/{job.total}
        </button>
      ) : null}
      {r?.active ? (
        <button type="button" class="status-chip rec" onClick={() => (view.value = 'record')} title={r.path}>
          ● Recording · <span class="num">{r.rows}</span> row{r.rows === 1 ? '' : 's'}
        </button>
      ) : null}
      {plant && plant.length > 1 && plant.some((s) => s.status === 'running') ? (
        <button type="button" class="status-chip sim" onClick={() => (view.value = 'simulator')}
          title={plant.filter((s) => s.status === 'running').map((s) => `${s.id}: ${s.label}`).join('\n')}>
          Simulator · {plant.filter((s) => s.status === 'running').length} of {plant.length} servers ·{' '}
          <span class="num">{plant.reduce((n, s) => n + s.requests, 0)}</span> requests
        </button>
      ) : sim?.status === 'running' ? (
        <button type="button" class="status-chip sim" onClick={() => (view.value = 'simulator')} title={sim.label}>
          Simulator · <span class="num">{sim.requests}</span> request{sim.requests === 1 ? '' : 's'}
        </button>
      ) : null}
    </>
  );
}

function StatusLine() {
  const c = connection.value;
  const lost = c?.status === 'lost';
  const saving = workspaceProblem.value;
  return (
    <footer class="statusline">
      <Counters />
      <Activity />
      <span class="spacer" />
      {!reachable.value ? (
        <Problem error={UNREACHABLE} hint={`${UNREACHABLE_HINT} Next try in ${(retryInMs.value / 1000).toFixed(1)} s.`} compact />
      ) : lost ? (
        <span class="warn-text status-text">Line lost - reconnecting</span>
      ) : saving ? (
        <span class="warn-text status-text" title={`${saving.error} ${saving.hint}`}>The workspace was not saved: {saving.error}</span>
      ) : null}
      <select value={theme.value} onChange={(e) => (theme.value = e.currentTarget.value as Theme)} aria-label="Theme" title="Theme: the system's choice until you pick one">
        <option value="system">◐ System</option>
        <option value="light">☀ Light</option>
        <option value="dark">☾ Dark</option>
      </select>
      <button type="button" class="small" aria-pressed={logShown()} data-log-toggle onClick={() => setLogShown(!logShown())}>
        Traffic log
      </button>
    </footer>
  );
}

function WorkspaceNotice() {
  const text = workspaceNotice.value;
  if (!text) return null;
  return (
    <div class="notice" role="status">
      <span>{text}</span>
      <button type="button" class="small" onClick={() => (workspaceNotice.value = null)}>OK</button>
    </div>
  );
}

/**
 * Until the saved workspace is in place there is nothing of the user's to show; and until the
 * engine's first state is in, the views would be drawn once empty and at once again with values.
 */
function Opening() {
  return (
    <div class="opening">
      <p>Opening the workspace…</p>
      {!reachable.value ? <Problem error={UNREACHABLE} hint={UNREACHABLE_HINT} /> : null}
    </div>
  );
}

export function App() {
  if (!workspaceReady.value || (connection.value === null && reachable.value)) return <Opening />;
  const current = VIEWS.find((v) => v.id === view.value) ?? VIEWS[0];
  return (
    <div class={logShown() ? 'app log-open' : 'app'} data-live={connection.value ? 'yes' : 'no'}>
      <ConnectionBar />
      <nav class="rail" aria-label="Views">
        {VIEWS.map((v) => (
          <button
            type="button"
            class={view.value === v.id ? 'rail-item on' : 'rail-item'}
            aria-current={view.value === v.id ? 'page' : undefined}
            title={`${v.label} (Alt+${v.key})`}
            onClick={() => (view.value = v.id)}
          >
            {v.label}
          </button>
        ))}
        <button type="button" class="rail-item rail-jump" title="Go to a view or an address (Ctrl+K, or / outside a text field)" onClick={openPalette}>
          Jump… <kbd>Ctrl K</kbd>
        </button>
      </nav>
      <main class="main">
        <WorkspaceNotice />
        {current.show()}
      </main>
      {logShown() ? <LogDrawer /> : null}
      <StatusLine />
      <UndoToasts />
      <CommandPalette choices={jumpChoices} placeholder={`A view, or an address such as ${formatAddress(9, 3, notation.value)}`} />
    </div>
  );
}

/** Where the jump box's text can lead: the rows showing an address (or a new block for it), then views. */
function jumpChoices(input: string): JumpChoices {
  const t = input.trim().toLowerCase();
  const options: JumpOption[] = [];
  let note: string | undefined;
  const n = notation.value;
  const wanted = readWanted(input, n);
  if (wanted && 'error' in wanted) {
    note = wanted.error;
  } else if (wanted) {
    const rows = rowsShowing(wanted, blocks.value);
    for (const { block, index } of rows) {
      options.push({
        label: `Go to ${formatAddress(block.address + index, block.function, n)} in ${titleOf(block)}`,
        detail: rowOf(block, index).label || undefined,
        run: () => {
          view.value = 'poll';
          rowFocus.value = { blockId: block.id, index };
        },
      });
    }
    if (rows.length === 0) {
      options.push({
        label: `Add a block for ${describe(wanted, n)}`,
        detail: 'No block shows it yet',
        run: () => {
          view.value = 'poll';
          startAdding({ function: wanted.fn ?? 3, address: wanted.address, quantity: Math.min(10, 65536 - wanted.address) });
        },
      });
    }
  }
  for (const v of VIEWS) {
    if (t !== '' && !v.label.toLowerCase().includes(t)) continue;
    options.push({ label: v.label, detail: `View · Alt+${v.key}`, run: () => (view.value = v.id) });
  }
  if (t !== '' && 'traffic log'.includes(t)) {
    options.push({ label: logShown() ? 'Hide the traffic log' : 'Show the traffic log', detail: 'Alt+L', run: () => setLogShown(!logShown()) });
  }
  if (options.length === 0 && !note) {
    note = `Nothing goes by '${input.trim()}'. Type a view's name, or an address such as ${formatAddress(9, 3, n)}.`;
  }
  return { options, note };
}

function isTyping(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.isContentEditable || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  return el instanceof HTMLInputElement && !['checkbox', 'radio', 'range', 'button', 'submit', 'reset', 'color', 'file'].includes(el.type);
}

/** Closes the open menus; true when there was one. The focus goes back to a menu it was in. */
function closeMenus(): boolean {
  const open = [...document.querySelectorAll<HTMLDetailsElement>('details.menu[open]')];
  for (const menu of open) {
    const hadFocus = menu.contains(document.activeElement);
    menu.open = false;
    if (hadFocus) menu.querySelector<HTMLElement>('summary')?.focus();
  }
  return open.length > 0;
}

export function keyboardShortcuts() {
  // Escape closes the innermost thing first: an open menu before the drawer it sits in (the
  // drawer closes on Escape from inside it), so menus are seen before anything else has the key.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !paletteOpen.value && closeMenus()) {
      e.preventDefault();
      e.stopPropagation();
    }
  }, true);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && e.target instanceof Element && e.target.closest('.drawer') && !logShown()) {
      // The drawer closed under the focus: it goes to the button that opens it again.
      focusSoon(() => document.querySelector<HTMLElement>('[data-log-toggle]'));
      return;
    }
    const ctrl = e.ctrlKey || e.metaKey;
    if (ctrl && !e.altKey && !e.shiftKey && (e.key === 'k' || e.key === 'K')) {
      e.preventDefault();
      openPalette();
      return;
    }
    if (e.key === '/' && !ctrl && !e.altKey && !isTyping(e.target)) {
      e.preventDefault();
      openPalette();
      return;
    }
    if (ctrl && !e.altKey && !e.shiftKey && (e.key === 'z' || e.key === 'Z') && !isTyping(e.target) && !paletteOpen.value) {
      if (undoLatest()) e.preventDefault();
      return;
    }
    if (!e.altKey || e.ctrlKey || e.metaKey) return;
    const v = VIEWS.find((x) => x.key === e.key);
    if (v) {
      view.value = v.id;
      e.preventDefault();
    } else if (e.key === 'l' || e.key === 'L') {
      setLogShown(!logShown());
      e.preventDefault();
    }
  });
}
