import { effect } from '@preact/signals';
import { render } from 'preact';
import { api } from './api';
import { App, keyboardShortcuts } from './app';
import { applyReset, applyState, applyUnreachable, onBlocks } from './state/engine';
import { createFollower } from './state/follower';
import { setFollower } from './state/live';
import { FIRST_LOG_LIMIT } from './state/log';
import { theme, view, watchNarrow } from './state/setup';
import { followSim } from './state/sim';
import { syncBlocks } from './state/sync';
import { followRuns } from './state/tests';
import { recordSamples } from './state/trend';
import { keepWorkspace, openWorkspace } from './state/workspace';
import './styles/tokens.css';
import './styles/app.css';

watchNarrow();

// The theme follows the system until the user picks one.
effect(() => {
  const t = theme.value;
  if (t === 'system') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', t);
});

onBlocks(recordSamples);

// The first /state goes out before anything else, with only the newest few log entries: it
// carries the connection and the polled values, which are what the page is opened for.
const follower = createFollower({
  fetchState: (log, v, logLimit) => api.state(log, v, logLimit),
  apply: applyState,
  reset: applyReset,
  unreachable: (_e, _failures, retryMs) => applyUnreachable(retryMs),
}, { firstLogLimit: FIRST_LOG_LIMIT });
setFollower(follower);
follower.start();
keyboardShortcuts();
render(<App />, document.getElementById('app')!);

// The blocks go to the engine only once the saved ones are in place: before that the page
// holds none, and sending that would empty the engine's list.
void openWorkspace().then(() => {
  keepWorkspace();
  syncBlocks();
  followSim(() => view.value === 'simulator');
});
followRuns();
