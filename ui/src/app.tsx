// The page: the connection bar on top, the views on the left rail, the traffic log beside them,
// and a status line at the bottom.

import { UNREACHABLE, UNREACHABLE_HINT } from './api';
import { Problem } from './components/Problem';
import { connection, reachable, retryInMs } from './state/engine';
import { logShown, setLogShown, theme, type Theme, view, type View } from './state/setup';
import { ConnectionBar } from './views/connection/ConnectionBar';
import { Counters } from './views/connection/Counters';
import { LogDrawer } from './views/log/LogDrawer';
import { PollView } from './views/poll/PollView';
import { RequestView } from './views/request/RequestView';
import { ToolsView } from './views/tools/ToolsView';

const VIEWS: { id: View; label: string; key: string }[] = [
  { id: 'poll', label: 'Poll', key: '1' },
  { id: 'request', label: 'Request', key: '2' },
  { id: 'tools', label: 'Tools', key: '3' },
];

function StatusLine() {
  const c = connection.value;
  const lost = c?.status === 'lost';
  return (
    <footer class="statusline">
      <Counters />
      <span class="spacer" />
      {!reachable.value ? (
        <Problem error={UNREACHABLE} hint={`${UNREACHABLE_HINT} Next try in ${(retryInMs.value / 1000).toFixed(1)} s.`} compact />
      ) : lost ? (
        <span class="warn-text status-text">Line lost - reconnecting</span>
      ) : null}
      <select value={theme.value} onChange={(e) => (theme.value = e.currentTarget.value as Theme)} aria-label="Theme">
        <option value="system">System theme</option>
        <option value="light">Light theme</option>
        <option value="dark">Dark theme</option>
      </select>
      <button type="button" class="small" aria-pressed={logShown()} onClick={() => setLogShown(!logShown())}>
        Traffic log
      </button>
    </footer>
  );
}

export function App() {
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
        {view.value === 'poll' ? <PollView /> : view.value === 'request' ? <RequestView /> : <ToolsView />}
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
