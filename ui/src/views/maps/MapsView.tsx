// The Maps view: the register maps the engine keeps (each a kind of device's points by name),
// importing one from CSV, and the chosen map's bindings, polling and points.

import { useEffect } from 'preact/hooks';
import { NotationSwitch } from '../../components/NotationSwitch';
import { Problem } from '../../components/Problem';
import { counted } from '../../messages';
import { chooseMap, chosenMap, loadMaps, mapList, mapsProblem, openMap, openMapProblem, slavesOf } from '../../state/maps';
import { ImportCard, importDraft, importNote, importProblem, pickMapFile } from './ImportCard';
import { MapPanel } from './MapPanel';
import './maps.css';

function MapList() {
  const list = mapList.value;
  const chosen = chosenMap.value;
  if (list === null) return <p class="muted">Asking the engine for its maps…</p>;
  if (list.length === 0) {
    return (
      <p class="muted">
        No maps yet. A map names a kind of device's points once; bound to a slave, it is polled and recorded by name. Import a
        CSV file with a row per point: name, table, address, format, unit…
      </p>
    );
  }
  return (
    <ul class="map-list" aria-label="Maps">
      {list.map((m) => {
        const slaves = slavesOf(m.name);
        return (
          <li data-map={m.name}>
            <button type="button" class={m.name === chosen ? 'map-item on' : 'map-item'} aria-pressed={m.name === chosen}
              onClick={() => void chooseMap(m.name)}>
              <span class="map-name mono">{m.name}</span>
              <span class="map-count muted small-text">
                {counted(m.points, 'point', 'points')}
                {slaves.length > 0 ? ` · slave ${slaves.join(', ')}` : ''}
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

export function MapsView() {
  useEffect(() => {
    void loadMaps().then(() => {
      // The map shown last time is fetched afresh: another page or a script may have replaced it.
      const name = chosenMap.value ?? mapList.value?.[0]?.name ?? null;
      if (name !== null) void chooseMap(name);
    });
  }, []);
  const name = chosenMap.value;
  const summary = mapList.value?.find((m) => m.name === name);
  return (
    <div class="view maps-view">
      <div class="toolbar">
        <h2>Maps</h2>
        <button type="button" class="primary" disabled={importDraft.value?.busy} onClick={() => void pickMapFile()}>Import CSV…</button>
        <span class="spacer" />
        <NotationSwitch id="maps-notation" />
      </div>
      {mapsProblem.value ? <Problem error={mapsProblem.value.error} hint={mapsProblem.value.hint} compact /> : null}
      {importProblem.value ? <Problem error={importProblem.value.error} hint={importProblem.value.hint} compact /> : null}
      {importNote.value ? <p class="view-note maps-note" role="status">{importNote.value}</p> : null}
      <ImportCard />
      <div class="maps-body">
        <section class="card maps-side" aria-label="Register maps">
          <MapList />
        </section>
        {name !== null && summary ? (
          openMapProblem.value ? (
            <section class="card map-panel"><Problem error={openMapProblem.value.error} hint={openMapProblem.value.hint} compact /></section>
          ) : (
            <MapPanel name={name} map={openMap.value?.name === name ? openMap.value : null} count={summary.points} />
          )
        ) : (
          <section class="card map-panel empty-panel">
            <p class="muted">{mapList.value?.length ? 'Choose a map to see its points.' : 'Import a map to see its points here.'}</p>
          </section>
        )}
      </div>
    </div>
  );
}
