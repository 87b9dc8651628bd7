import { effect } from '@preact/signals';
import { render } from 'preact';
import { api } from './api';
import { App, keyboardShortcuts } from './app';
import { applyReset, applyState, applyUnreachable } from './state/engine';
import { createFollower } from './state/follower';
import { setFollower } from './state/live';
import { keepSetup, theme } from './state/setup';
import { syncBlocks } from './state/sync';
import { recordSamples } from './state/trend';
import { onBlocks } from './state/engine';
import './styles/tokens.css';
import './styles/app.css';

keepSetup();

// The theme follows the system until the user picks one.
effect(() => {
  const t = theme.value;
  if (t === 'system') document.documentElement.removeAttribute('data-theme');
  else document.documentElement.setAttribute('data-theme', t);
});

onBlocks(recordSamples);
syncBlocks();

const follower = createFollower({
  fetchState: (log, v) => api.state(log, v),
  apply: applyState,
  reset: applyReset,
  unreachable: (_e, _failures, retryMs) => applyUnreachable(retryMs),
});
setFollower(follower);
follower.start();
keyboardShortcuts();

render(<App />, document.getElementById('app')!);
