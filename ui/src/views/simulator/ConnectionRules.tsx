// A TCP server's connection rules, in its settings: how many masters it serves at once, what a
// master beyond them meets, when an idle connection is closed, and a window after the start in
// which new connections are refused. Each value goes to the engine when committed (Enter or
// leaving the field); a refusal is the engine's sentence, shown under the fields.

import { useState } from 'preact/hooks';
import { problem } from '../../api';
import { DraftInput } from '../../components/DraftInput';
import { Problem } from '../../components/Problem';
import type { BeyondMax, ConnectionRules as Rules, PlantServerState } from '../../types';
import { connectionRulesOf, connectionWords } from './plantWords';
import { saveConnectionRules } from './ruleActions';

/** A whole number as typed, or the text itself so that the engine's sentence says what is wrong. */
function typed(t: string): number {
  const v = t.trim();
  return /^\d+$/.test(v) ? Number(v) : (v as unknown as number);
}

export function ConnectionRules({ server }: { server: PlantServerState }) {
  const [refusal, setRefusal] = useState<{ error: string; hint: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const send = async (patch: Partial<Rules>) => {
    setBusy(true);
    try {
      await saveConnectionRules(patch);
      setRefusal(null);
    } catch (e) {
      setRefusal(problem(e));
    } finally {
      setBusy(false);
    }
  };
  const r = connectionRulesOf(server);
  const never = r.refuseFromMs === 0 && r.refuseToMs === 0;
  // Closed, the rules read in one line; most runs never change them.
  return (
    <details class="sim-connections-box" open={refusal !== null ? true : undefined}>
      <summary title="How many masters it serves at once, and what the others meet">
        <span class="sim-connections-title">Connections</span> <span class="muted small-text" data-testid="connection-summary">{connectionWords(r)}</span>
      </summary>
    <fieldset class="sim-connections" aria-label="Connection rules">
      <label class="rule-field" title="Masters served at once, 1 to 10 000">
        <span>Max clients</span>
        <DraftInput class="num" inputMode="numeric" value={r.maxClients} aria-label="Max clients"
          onCommit={(t) => void send({ maxClients: typed(t) })} />
      </label>
      <label class="rule-field" title="What a master that connects when the server is full meets">
        <span>When full</span>
        <select value={r.beyondMax} aria-label="Beyond max clients" disabled={busy}
          onChange={(e) => void send({ beyondMax: e.currentTarget.value as BeyondMax })}>
          <option value="evict">close the idlest</option>
          <option value="refuse">refuse the new one</option>
        </select>
      </label>
      <label class="rule-field" title="A connection that sends nothing this long is closed, as many devices do; 0: never">
        <span>Idle close, ms</span>
        <DraftInput class="num" inputMode="numeric" value={r.idleCloseMs} aria-label="Close idle after"
          onCommit={(t) => void send({ idleCloseMs: typed(t) })} />
      </label>
      <span />
      <label class="rule-field" title="New connections are refused from this time after the server's start">
        <span>Refuse from, ms</span>
        <DraftInput class="num" inputMode="numeric" value={r.refuseFromMs} aria-label="Refuse new connections from"
          onCommit={(t) => void send({ refuseFromMs: typed(t) })} />
      </label>
      <label class="rule-field" title="...until this time after the server's start">
        <span>until, ms</span>
        <DraftInput class="num" inputMode="numeric" value={r.refuseToMs} aria-label="Refuse new connections to"
          onCommit={(t) => void send({ refuseToMs: typed(t) })} />
      </label>
      <p class="rule-hint small-text">
        {r.idleCloseMs > 0 ? `A connection idle ${r.idleCloseMs} ms is closed. ` : 'Idle connections stay open (0). '}
        {never
          ? 'New connections are never refused on purpose (both 0).'
          : `New connections refused ${r.refuseFromMs}–${r.refuseToMs} ms after each start, as by a device still booting.`}
      </p>
      {refusal ? <Problem error={refusal.error} hint={refusal.hint} compact /> : null}
    </fieldset>
    </details>
  );
}
