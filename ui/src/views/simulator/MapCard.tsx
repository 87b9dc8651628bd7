// Filling the simulator from a register map: every point's initial value put in the tables at
// once, and the map's names shown beside the addresses from then on, until the map is forgotten.

import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { api, problem } from '../../api';
import { Problem } from '../../components/Problem';
import { counted } from '../../messages';
import { loadMaps, mapList, mapsProblem } from '../../state/maps';
import { followSimMap, refreshSim, simMap, simState } from '../../state/sim';

const choice = signal('');
const busy = signal(false);
const note = signal('');
const failed = signal<{ error: string; hint: string } | null>(null);

async function fill(name: string) {
  busy.value = true;
  note.value = '';
  const sizeBefore = simState.value?.size;
  try {
    const filled = await api.simMap(name);
    failed.value = null;
    const grown = sizeBefore !== undefined && filled.size > sizeBefore;
    note.value = `${counted(filled.points, 'point')} of ${name} put in the tables${
      grown ? `, which grew to ${counted(filled.size, 'address', 'addresses')} to hold them` : ''}.`;
    followSimMap(name, true);
  } catch (e) {
    failed.value = problem(e);
  } finally {
    busy.value = false;
    refreshSim();
  }
}

async function forget() {
  busy.value = true;
  note.value = '';
  try {
    await api.simMap(null);
    failed.value = null;
    followSimMap(null);
  } catch (e) {
    failed.value = problem(e);
  } finally {
    busy.value = false;
    refreshSim();
  }
}

export function MapCard() {
  const bound = simMap.value;
  const list = mapList.value;
  useEffect(() => {
    void loadMaps();
  }, []);
  const picked = choice.value || bound?.name || '';
  return (
    <section class="card sim-map" aria-label="Register map">
      <h3>Register map</h3>
      <form
        class="sim-map-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (picked) void fill(picked);
        }}
      >
        <select value={picked} aria-label="Fill from map" onFocus={() => void loadMaps()}
          onChange={(e) => (choice.value = e.currentTarget.value)}>
          <option value="">{list === null ? 'Asking for the maps…' : list.length ? 'Choose a map…' : 'No maps kept'}</option>
          {(list ?? []).map((m) => <option value={m.name} title={counted(m.points, 'point')}>{m.name}</option>)}
        </select>
        <button type="submit" class="primary" disabled={!picked || busy.value}
          title="Put every point's initial value in the tables, and name their addresses">
          Fill
        </button>
      </form>
      {bound ? (
        <p class="small-text sim-map-bound">
          Addresses named by <strong data-testid="sim-map-name">{bound.name}</strong>
          {bound.points ? <span class="muted"> · {counted(bound.points.length, 'point')}</span> : null}{' '}
          <button type="button" class="link" disabled={busy.value} onClick={() => void forget()}
            title="Stop naming the addresses; the tables keep their values">Forget</button>
        </p>
      ) : (
        <p class="muted small-text">Puts each point's initial value in the tables and names the addresses it fills.</p>
      )}
      {note.value ? <p class="small-text" role="status">{note.value}</p> : null}
      {bound?.problem ? <Problem error={bound.problem.error} hint={bound.problem.hint} compact /> : null}
      {failed.value ? <Problem error={failed.value.error} hint={failed.value.hint} compact /> : null}
      {!failed.value && mapsProblem.value ? <Problem error={mapsProblem.value.error} hint={mapsProblem.value.hint} compact /> : null}
    </section>
  );
}
