// One map in the Maps view: the slave IDs it is bound to, polling it on a slave (all points, or
// the ones ticked), export and delete, and its points in a virtual table with a filter (by name,
// description, unit, table or address) so that a map of thousands of points stays quick.

import { signal } from '@preact/signals';
import { problem } from '../../api';
import { useRovingGrid } from '../../components/grid';
import { Problem } from '../../components/Problem';
import { VirtualTable } from '../../components/VirtualTable';
import { counted } from '../../messages';
import { bindDevice, chosenPoints, devices, mapOfSlave, setChosen, slavesOf, unbindDevice } from '../../state/maps';
import {
  holdsBits, isWritable, limitsText, namedValues, pointMatches, pointWhere, pointWidth,
} from '../../state/points';
import { notation } from '../../state/setup';
import type { DeviceMap, MapPoint } from '../../types';
import { deleteMap, exportMap, pollByMap } from './actions';

const ROW = 24;

/** What the panel's fields hold, by map: typed text, checked when used. */
interface Fields {
  slave: string;
  every: string;
  gap: string;
}

const fields = signal<Record<string, Fields>>({});
const filter = signal('');
export const panelNote = signal('');
export const panelProblem = signal<{ error: string; hint: string } | null>(null);
const busy = signal(false);

function fieldsOf(map: string): Fields {
  return fields.value[map] ?? { slave: String(slavesOf(map)[0] ?? 1), every: '1000', gap: '' };
}

function setFields(map: string, patch: Partial<Fields>) {
  fields.value = { ...fields.value, [map]: { ...fieldsOf(map), ...patch } };
}

/** The fields as numbers, or the sentence saying which is wrong. */
function readFields(f: Fields): { slave: number; every: number; gap: number | null } | { error: string } {
  const slave = /^\s*\d+\s*$/.test(f.slave) ? Number(f.slave) : NaN;
  if (!(slave >= 1 && slave <= 247)) return { error: 'The slave ID must be between 1 and 247.' };
  const every = /^\s*\d+\s*$/.test(f.every) ? Number(f.every) : NaN;
  if (!(every >= 10)) return { error: 'The interval is at least 10 ms.' };
  if (f.gap.trim() === '') return { slave, every, gap: null };
  const gap = /^\s*\d+\s*$/.test(f.gap) ? Number(f.gap) : NaN;
  if (!(gap >= 0 && gap <= 125)) return { error: 'The gap is a whole number of registers from 0 to 125, or empty for 8.' };
  return { slave, every, gap };
}

async function act(what: () => Promise<string | void>) {
  busy.value = true;
  panelProblem.value = null;
  panelNote.value = '';
  try {
    const note = await what();
    if (note) panelNote.value = note;
  } catch (e) {
    panelProblem.value = problem(e);
  } finally {
    busy.value = false;
  }
}

function poll(map: DeviceMap, chosen: string[] | null) {
  const read = readFields(fieldsOf(map.name));
  if ('error' in read) {
    panelProblem.value = { error: read.error, hint: '' };
    return;
  }
  void act(() => pollByMap(map.name, { slave: read.slave, points: chosen, intervalMs: read.every, maxGap: read.gap }));
}

function Devices({ map }: { map: string }) {
  const f = fieldsOf(map);
  const bound = slavesOf(map);
  const slave = /^\s*\d+\s*$/.test(f.slave) ? Number(f.slave) : NaN;
  const other = Number.isInteger(slave) ? mapOfSlave(slave) : null;
  void devices.value;
  return (
    <div class="form-row map-device">
      <label class="field">
        <span>Slave</span>
        <input class="num w4" inputMode="numeric" value={f.slave} aria-label="Slave ID" onInput={(e) => setFields(map, { slave: e.currentTarget.value })} />
      </label>
      <button
        type="button"
        class="small"
        disabled={busy.value || bound.includes(slave)}
        title={other && other !== map ? `Slave ${slave} is bound to '${other}' now: binding lets that go` : 'The traffic log and the frame decoder then name its points'}
        onClick={() => {
          const read = readFields(f);
          if ('error' in read) {
            panelProblem.value = { error: read.error, hint: '' };
            return;
          }
          void act(async () => {
            await bindDevice(map, read.slave);
            return `'${map}' is bound to slave ${read.slave}.`;
          });
        }}
      >
        Bind to this slave
      </button>
      <span class="bound-list">
        {bound.length === 0 ? <span class="muted small-text">Bound to no slave</span> : <span class="muted small-text">Bound to</span>}
        {bound.map((s) => (
          <span class="bound-chip">
            slave <span class="num">{s}</span>
            <button type="button" class="icon small" aria-label={`Unbind slave ${s}`} title={`Unbind slave ${s}`} disabled={busy.value}
              onClick={() => void act(async () => {
                await unbindDevice(s);
                return `Slave ${s} is bound to no map now.`;
              })}>
              ×
            </button>
          </span>
        ))}
      </span>
      {other && other !== map ? <span class="small-text warn-text">Slave {slave} is bound to '{other}'.</span> : null}
    </div>
  );
}

function PollRow({ map }: { map: DeviceMap }) {
  const f = fieldsOf(map.name);
  const chosen = (chosenPoints.value[map.name] ?? []).filter((name) => map.points.some((p) => p.name === name));
  return (
    <div class="form-row map-poll">
      <label class="field">
        <span>Every</span>
        <input class="num w6" inputMode="numeric" value={f.every} aria-label="Poll every (ms)" onInput={(e) => setFields(map.name, { every: e.currentTarget.value })} />
        <span class="unit">ms</span>
      </label>
      <label class="field" title="Registers read along between two points rather than asking twice; 0 for devices that refuse addresses they lack">
        <span>Bridge gaps up to</span>
        <input class="num w4" inputMode="numeric" value={f.gap} placeholder="8" aria-label="Bridge gaps up to (registers)"
          onInput={(e) => setFields(map.name, { gap: e.currentTarget.value })} />
        <span class="unit">registers</span>
      </label>
      <button type="button" class="primary" disabled={busy.value || map.points.length === 0} onClick={() => poll(map, null)}>
        Poll all points
      </button>
      <button type="button" disabled={busy.value || chosen.length === 0} onClick={() => poll(map, chosen)}
        title={chosen.length === 0 ? 'Tick points in the table first' : undefined}>
        Poll chosen points ({chosen.length})
      </button>
    </div>
  );
}

function kindOf(p: MapPoint): string {
  if (holdsBits(p.table)) return 'bit';
  const format = p.format ?? 'u16';
  const order = pointWidth(p) > 1 && p.order && p.order !== 'ABCD' ? ` ${p.order}` : '';
  const scale = typeof p.scale === 'number' && p.scale !== 1 ? ` ×${p.scale}` : '';
  return `${format}${order}${scale}`;
}

/** The names a point gives its values or bits, as a line. */
function namesText(p: MapPoint): string {
  if (p.enum) return namedValues(p.enum).map((x) => `${x.value} ${x.name}`).join(', ');
  if (p.bits) return namedValues(p.bits).map((x) => `bit ${x.value} ${x.name}`).join(', ');
  return '';
}

function Points({ map }: { map: DeviceMap }) {
  const n = notation.value;
  const query = filter.value;
  const shown = query.trim() === '' ? map.points : map.points.filter((p) => pointMatches(p, query, n));
  const chosen = new Set(chosenPoints.value[map.name] ?? []);
  const allShownChosen = shown.length > 0 && shown.every((p) => chosen.has(p.name));
  const grid = useRovingGrid<HTMLDivElement>('point');
  const toggle = (name: string) => {
    const next = new Set(chosen);
    if (next.has(name)) next.delete(name);
    else next.add(name);
    setChosen(map.name, map.points.filter((p) => next.has(p.name)).map((p) => p.name));
  };
  const toggleShown = () => {
    const next = new Set(chosen);
    for (const p of shown) {
      if (allShownChosen) next.delete(p.name);
      else next.add(p.name);
    }
    setChosen(map.name, map.points.filter((p) => next.has(p.name)).map((p) => p.name));
  };
  return (
    <div class="map-points" ref={grid.ref} onKeyDown={grid.onKeyDown} onFocusIn={grid.onFocusIn}>
      <div class="form-row">
        <label class="field grow">
          <span>Filter</span>
          <input class="grow" type="search" value={query} placeholder="name, description, unit, table or address" aria-label="Filter the points"
            onInput={(e) => (filter.value = e.currentTarget.value)} spellcheck={false} />
        </label>
        <span class="muted small-text" data-testid="points-shown">
          {query.trim() === '' ? counted(map.points.length, 'point', 'points') : `${shown.length} of ${counted(map.points.length, 'point', 'points')}`}
          {chosen.size > 0 ? ` · ${chosen.size} ticked` : ''}
        </span>
      </div>
      {shown.length === 0 ? (
        <p class="muted">{map.points.length === 0 ? 'This map has no points.' : `No point answers '${query.trim()}'.`}</p>
      ) : (
        <VirtualTable
          class="point-table"
          count={shown.length}
          rowHeight={ROW}
          columns={8}
          label={`Points of ${map.name}`}
          colgroup={(
            <>
              <col class="p-pick" />
              <col class="p-name" />
              <col class="p-where" />
              <col class="p-kind" />
              <col class="p-unit" />
              <col class="p-access" />
              <col class="p-limits" />
              <col class="p-text" />
            </>
          )}
          header={(
            <tr>
              <th class="p-pick">
                <input type="checkbox" checked={allShownChosen} onChange={toggleShown}
                  aria-label={query.trim() === '' ? 'Tick all points' : 'Tick all points shown'} />
              </th>
              <th>Name</th>
              <th>Address</th>
              <th>Format</th>
              <th>Unit</th>
              <th title="Access: r read only, rw read and write">R/W</th>
              <th>Limits</th>
              <th title="The description, and the names of values or bits">Description</th>
            </tr>
          )}
          renderRow={(i) => {
            const p = shown[i];
            const names = namesText(p);
            const text = [p.description ?? '', names].filter((x) => x !== '').join(' · ');
            return (
              <tr key={p.name} data-point={p.name}>
                <td class="p-pick">
                  <input type="checkbox" data-col="pick" checked={chosen.has(p.name)} onChange={() => toggle(p.name)} aria-label={`Choose ${p.name}`} />
                </td>
                <td class="mono" title={p.name}>{p.name}</td>
                <td class="mono" title={pointWhere(p, n)}>{pointWhere(p, n)}</td>
                <td class="mono" title={kindOf(p)}>{kindOf(p)}</td>
                <td>{p.unit ?? ''}</td>
                <td title={isWritable(p) ? 'read-write' : 'read'}>{isWritable(p) ? 'rw' : 'r'}</td>
                <td class="mono" title={limitsText(p) || undefined}>{limitsText(p)}</td>
                <td title={text || undefined}>{text}</td>
              </tr>
            );
          }}
        />
      )}
    </div>
  );
}

export function MapPanel({ name, map, count }: { name: string; map: DeviceMap | null; count: number }) {
  return (
    <section class="card map-panel" aria-labelledby="map-title" data-testid="map-panel">
      <header class="map-head">
        <h3 id="map-title" class="mono">{name}</h3>
        <span class="muted small-text">{counted(count, 'point', 'points')}</span>
        <span class="spacer" />
        <button type="button" class="small" disabled={busy.value} onClick={() => void act(async () => {
          const saved = await exportMap(name);
          return saved.done ? saved.message : '';
        })}>
          Export CSV…
        </button>
        <button type="button" class="small danger" disabled={busy.value} aria-label={`Delete the map ${name}`}
          onClick={() => void act(() => deleteMap(name))}>
          Delete
        </button>
      </header>
      {panelProblem.value ? <Problem error={panelProblem.value.error} hint={panelProblem.value.hint} compact /> : null}
      {panelNote.value ? <p class="view-note" role="status">{panelNote.value}</p> : null}
      <Devices map={name} />
      {map ? <PollRow map={map} /> : null}
      {map ? <Points map={map} /> : <p class="muted">Reading the map…</p>}
    </section>
  );
}
