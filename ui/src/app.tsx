// The page: the connection bar on top, the views on the left rail, the traffic log beside them,
// and a status line at the bottom.

import type { ComponentChildren } from 'preact';
import { UNREACHABLE, UNREACHABLE_HINT } from './api';
import { Problem } from './components/Problem';
import { connection, reachable, recordStatus, retryInMs, scanJob, simSummary } from './state/engine';
import { logShown, setLogShown, theme, type Theme, view, type View } from './state/setup';
import { workspaceNotice, workspaceProblem, workspaceReady } from './state/workspace';
import { ConnectionBar } from './views/connection/ConnectionBar';
import { Counters } from './views/connection/Counters';
import { LogDrawer } from './views/log/LogDrawer';
import { PollView } from './views/poll/PollView';
import { RecordView } from './views/record/RecordView';
import { RequestView } from './views/request/RequestView';
import { SearchView } from './views/search/SearchView';
import { SimulatorView } from './views/simulator/SimulatorView';
import { ToolsView } from './views/tools/ToolsView';

const VIEWS: { id: View; label: string; key: string; show(): ComponentChildren }[] = [
  { id: 'poll', label: 'Poll', key: '1', show: () => <PollView /> },
  { id: 'request', label: 'Request', key: '2', show: () => <RequestView /> },
  { id: 'search', label: 'Search', key: '3', show: () => <SearchView /> },
  { id: 'record', label: 'Record', key: '4', show: () => <RecordView /> },
  { id: 'simulator', label: 'Simulator', key: '5', show: () => <SimulatorView /> },
  { id: 'tools', label: 'Tools', key: '6', show: () => <ToolsView /> },
];

/** What runs in the background, each a word that leads to its view. */
function Activity() {
  const r = recordStatus.value;
  const sim = simSummary.value;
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
      {sim?.status === 'running' ? (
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
      <button type="button" class="small" aria-pressed={logShown()} onClick={() => setLogShown(!logShown())}>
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
      </nav>
      <main class="main">
        <WorkspaceNotice />
        {current.show()}
      </main>
      {logShown() ? <LogDrawer /> : null}
      <StatusLine />
    </div>
  );
}

export function keyboardShortcuts() {
  document.addEventListener('keydown', (e) => {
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
