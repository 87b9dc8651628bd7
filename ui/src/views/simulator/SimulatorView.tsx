// The slave simulator: where it listens and as which slave, start and stop with its state, the
// register map it was filled from, the faults it plays (applied at once, also while it runs),
// its counters and latest writes, its four tables, and its own traffic log. With more than one
// server or device the plant is listed in a column at the left, and what is shown on the right
// is the server and device picked there.

import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { api, problem } from '../../api';
import { DraftInput } from '../../components/DraftInput';
import { fmtClock } from '../../components/format';
import { Problem } from '../../components/Problem';
import { offerUndo } from '../../components/Undo';
import { VirtualList } from '../../components/VirtualList';
import { formatAddress } from '../../decode/address';
import { counted, portPlaceholder } from '../../messages';
import { clockOffset } from '../../state/engine';
import { notation } from '../../state/setup';
import { isFirstDevice, plantKnown, plantMode, selectedDevice, selectedServer } from '../../state/plant';
import {
  clearSimLog, faultDraft, faultProblem, followsFirstServer, readCells, refreshSim, serverObject, setFault, severalDevices, SIM_TABLES, simDraft,
  simDraftChanged, simLog, simLogRevision, simState, simTable, writeCells,
} from '../../state/sim';
import type { Port, SimMode, SimSettings } from '../../types';
import { ConnectionRules } from './ConnectionRules';
import { DeviceCard, DeviceFaultsCard } from './DeviceCard';
import { FaultRules } from './FaultRules';
import { EXCEPTIONS } from './exceptions';
import { editor, GeneratorEditor, spanRefusal } from './GeneratorEditor';
import { MapCard } from './MapCard';
import { AddDevice, AddServer, adding, beginAddDevice, beginAddServer, PlantActionProblem, PlantColumn } from './PlantColumn';
import { exportPlant, importPlant, plantNote, removeServer } from './plantActions';
import { listenWords } from './plantWords';
import { serverRulesSaver } from './ruleActions';
import { SimTable } from './SimTable';
import { readTables, stretches, writeTables } from './tables';
import './sim-map.css';
import './plant.css';

const MODES: { id: SimMode; label: string }[] = [
  { id: 'tcp', label: 'Modbus TCP' },
  { id: 'rtu-tcp', label: 'RTU over TCP' },
  { id: 'serial', label: 'Serial (RTU)' },
];

const busy = signal(false);
const startProblem = signal<{ error: string; hint: string } | null>(null);
const settingError = signal('');
const ports = signal<Port[]>([]);
const follow = signal(true);
const zeroing = signal(false);

function update(patch: Partial<SimSettings>) {
  simDraft.value = { ...simDraft.value, ...patch };
}

async function start() {
  busy.value = true;
  startProblem.value = null;
  try {
    if (followsFirstServer()) {
      await api.simStart(simDraft.value);
    } else {
      const server = serverObject(simDraft.value);
      if (!server) throw new Error('The server is not known yet; try again in a moment.');
      await api.plantServer(server);
      await api.plantStart(server.id);
    }
  } catch (e) {
    startProblem.value = problem(e);
  } finally {
    busy.value = false;
    refreshSim();
  }
}

async function stop() {
  busy.value = true;
  try {
    if (followsFirstServer()) await api.simStop();
    else await api.plantStop(selectedServer.value?.id);
    startProblem.value = null;
  } catch (e) {
    startProblem.value = problem(e);
  } finally {
    busy.value = false;
    refreshSim();
  }
}

/** Zeroes the four tables at once, after keeping their values for an undo. */
async function zeroTables() {
  zeroing.value = true;
  try {
    // Nothing is zeroed unless the values to put back are in hand.
    const saved = await readTables(readCells);
    if (isFirstDevice.value) {
      await api.simClear();
    } else {
      // Another device has no clear of its own: its values that are not zero are written over.
      for (const { id } of SIM_TABLES) {
        for (const run of stretches(saved[id] ?? [])) await writeCells(id, run.address, run.values.map(() => 0));
      }
    }
    startProblem.value = null;
    offerUndo(isFirstDevice.value ? 'All four tables set to 0.' : `All four tables of unit ${selectedDevice.value?.unit} set to 0.`, async () => {
      await writeTables(saved, writeCells);
      refreshSim();
    }, { refocus: () => document.querySelector<HTMLElement>('[data-zero-tables]') });
  } catch (e) {
    startProblem.value = problem(e);
  } finally {
    zeroing.value = false;
    refreshSim();
  }
}

function wholeIn(text: string, low: number, high: number, what: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t) || Number(t) < low || Number(t) > high) {
    settingError.value = `${what} must be a whole number from ${low} to ${high}.`;
    return null;
  }
  settingError.value = '';
  return Number(t);
}

async function setGateway(on: boolean) {
  try {
    const server = serverObject({ gateway: on });
    if (!server) return;
    await api.plantServer(server);
    startProblem.value = null;
  } catch (e) {
    startProblem.value = problem(e);
  } finally {
    refreshSim();
  }
}

const removing = signal<string | null>(null);

function RemoveServer({ id }: { id: string }) {
  return (
    <div class="device-remove">
      {removing.value === id ? (
        <>
          <span class="small-text">Stop and remove {id} with its devices?</span>
          <button type="button" class="small danger" onClick={async () => {
            try {
              await removeServer(id);
              removing.value = null;
            } catch (e) {
              startProblem.value = problem(e);
            }
          }}>Remove</button>
          <button type="button" class="small" onClick={() => (removing.value = null)}>Keep</button>
        </>
      ) : (
        <button type="button" class="small danger" onClick={() => (removing.value = id)}>Remove server…</button>
      )}
    </div>
  );
}

function SettingsCard() {
  const d = simDraft.value;
  const s = simState.value;
  const running = s?.status === 'running';
  // Running, but the engine could take no new connection when it last tried (out of files,
  // memory or threads): masters already connected are still served.
  const refusing = running && s?.accepting === false;
  const changed = simDraftChanged();
  const tcp = d.mode !== 'serial';
  const server = selectedServer.value;
  const first = followsFirstServer();
  // Another server's devices, or several of them, have their slave ID and size in their own card.
  const several = severalDevices() || !first;
  useEffect(() => {
    api.ports().then((r) => (ports.value = r.ports), () => {});
  }, []);
  return (
    <section class="card sim-settings" aria-label="Simulator settings">
      <div class="sim-status">
        {refusing ? (
          <span class="pill warn" data-status="refusing"><span aria-hidden="true">◐</span> Running - no new masters</span>
        ) : running ? (
          <span class="pill good" data-status="running"><span aria-hidden="true">●</span> Running</span>
        ) : (
          <span class="pill closed" data-status="stopped"><span aria-hidden="true">○</span> Stopped</span>
        )}
      </div>
      {running ? <p class="sim-label" data-testid="sim-label">{s!.label}</p> : null}
      {startProblem.value ? <Problem error={startProblem.value.error} hint={startProblem.value.hint} compact id="sim-problem" /> : null}
      {!startProblem.value && s?.error && (!running || refusing) ? <Problem error={s.error} hint={s.hint} compact id="sim-problem" /> : null}
      <form
        class="sim-form"
        onSubmit={(e) => {
          e.preventDefault();
          void start();
        }}
      >
        <label class="field">
          <span>Plays</span>
          <select value={d.mode} aria-label="Kind of slave" onChange={(e) => update({ mode: e.currentTarget.value as SimMode })}>
            {MODES.map((m) => <option value={m.id}>{m.label}</option>)}
          </select>
        </label>
        {tcp ? (
          <>
            <label class="field">
              <span>TCP port</span>
              <DraftInput class="num w6" inputMode="numeric" value={d.tcpPort} aria-label="Simulator TCP port"
                onCommit={(t) => {
                  const v = wholeIn(t, 1, 65535, 'The TCP port');
                  if (v === null) return false;
                  update({ tcpPort: v });
                  return true;
                }} />
            </label>
            <label class="field">
              <span>Listen on</span>
              <select value={d.listen === '127.0.0.1' ? '127.0.0.1' : '0.0.0.0'} aria-label="Listen on" onChange={(e) => update({ listen: e.currentTarget.value })}>
                <option value="127.0.0.1">this computer only</option>
                <option value="0.0.0.0">all interfaces</option>
              </select>
            </label>
          </>
        ) : (
          <>
            <label class="field">
              <span>Port</span>
              <input class="port-input" list="sim-port-list" value={d.port} aria-label="Simulator serial port" spellcheck={false}
                placeholder={portPlaceholder(ports.value)} onInput={(e) => update({ port: e.currentTarget.value })} />
              <datalist id="sim-port-list">
                {ports.value.map((p) => <option value={p.device}>{[p.description, p.manufacturer].filter(Boolean).join(' · ')}</option>)}
              </datalist>
            </label>
            <label class="field">
              <span>Baud</span>
              <DraftInput class="num w7" inputMode="numeric" value={d.baud} aria-label="Simulator baud rate" list="baud-list"
                onCommit={(t) => {
                  const v = wholeIn(t, 1, 4_000_000, 'The baud rate');
                  if (v === null) return false;
                  update({ baud: v });
                  return true;
                }} />
            </label>
            <select class="compact" value={d.parity} aria-label="Simulator parity" title="Parity"
              onChange={(e) => update({ parity: e.currentTarget.value as SimSettings['parity'] })}>
              <option value="N">N</option>
              <option value="E">E</option>
              <option value="O">O</option>
            </select>
            <select class="compact" value={String(d.stopBits)} aria-label="Simulator stop bits" title="Stop bits"
              onChange={(e) => update({ stopBits: Number(e.currentTarget.value) })}>
              <option value="1">1</option>
              <option value="2">2</option>
            </select>
          </>
        )}
        {several ? null : (<>
        <label class="field">
          <span>Slave ID</span>
          <DraftInput class="num w4" inputMode="numeric" value={d.unit} aria-label="Simulator slave ID"
            onCommit={(t) => {
              const v = wholeIn(t, 1, 247, 'The slave ID');
              if (v === null) return false;
              update({ unit: v });
              return true;
            }} />
        </label>
        <label class="field" title="Addresses in each of the four tables; another size starts them empty">
          <span>Table size</span>
          <DraftInput class="num w6" inputMode="numeric" value={d.size} aria-label="Table size"
            onCommit={(t) => {
              const v = wholeIn(t, 1, 65536, 'The table size');
              if (v === null) return false;
              update({ size: v });
              return true;
            }} />
        </label>
        </>)}
        {severalDevices() && d.mode === 'tcp' ? (
          <label class="check" title="Modbus TCP: a request for a slave ID no device has is answered with exception 0B, as a gateway does">
            <input type="checkbox" checked={server?.gateway ?? false} aria-label="Answer as a gateway"
              onChange={(e) => void setGateway(e.currentTarget.checked)} />
            Gateway: 0B for an absent slave ID
          </label>
        ) : null}
        {settingError.value ? <p class="form-error" role="alert">{settingError.value}</p> : null}
        <div class="sim-actions">
          {!running || changed ? (
            <button type="submit" class="primary" disabled={busy.value}>{running ? '⟳ Restart' : '▶ Start'}</button>
          ) : null}
          {running ? <button type="button" disabled={busy.value} onClick={() => void stop()}>■ Stop</button> : null}
          {running && changed ? <span class="muted small-text">Restart to use the changed settings.</span> : null}
        </div>
        {!running || changed ? (
          <p class="sim-where small-text" title="Where a master finds it once started">
            {running ? 'Restarts as ' : 'Starts as '}<span data-testid="sim-where">{listenWords(d)}</span>.
          </p>
        ) : null}
      </form>
      {tcp && server ? <ConnectionRules key={server.id} server={server} /> : null}
      {!first && server ? <RemoveServer id={server.id} /> : null}
    </section>
  );
}

function Slider({ label, k, max, step, unit }: { label: string; k: 'delayMs' | 'dropPercent' | 'exceptionPercent'; max: number; step: number; unit: string }) {
  const engine = simState.value?.faults;
  const value = (faultDraft.value[k] ?? engine?.[k] ?? 0) as number;
  const id = `fault-${k}`;
  return (
    <div class="fault">
      <label for={id}>{label}</label>
      <input id={id} type="range" min={0} max={max} step={step} value={Math.min(value, max)} aria-label={`${label} (slider)`}
        onInput={(e) => setFault({ [k]: Number(e.currentTarget.value) }, 150)} />
      <DraftInput class="num w6" inputMode="decimal" value={value} aria-label={label}
        onCommit={(t) => {
          const n = Number(t.trim());
          // The engine brings values into range; text that is no number is sent as it is, so
          // that the refusal is the engine's.
          setFault({ [k]: t.trim() !== '' && Number.isFinite(n) ? n : (t as unknown as number) });
        }} />
      <span class="unit">{unit}</span>
    </div>
  );
}

function FaultsCard() {
  const f = simState.value?.faults;
  const code = faultDraft.value.exceptionCode ?? f?.exceptionCode ?? 6;
  const anyUnit = faultDraft.value.anyUnit ?? f?.anyUnit ?? false;
  const active = f && (f.delayMs > 0 || f.dropPercent > 0 || f.exceptionPercent > 0 || (f.rules?.length ?? 0) > 0);
  return (
    <section class="card faults" aria-label="Faults">
      <h3>Faults {active ? <span class="badge warn">on</span> : null}</h3>
      <Slider label="Reply delay" k="delayMs" max={2000} step={10} unit="ms" />
      <Slider label="Drop replies" k="dropPercent" max={100} step={1} unit="%" />
      <Slider label="Exceptions" k="exceptionPercent" max={100} step={1} unit="%" />
      <div class="fault code">
        <label for="fault-code">Exception</label>
        <select id="fault-code" class="fault-code" value={EXCEPTIONS.some(([c]) => c === code) ? code : ''} aria-label="Exception code"
          onChange={(e) => setFault({ exceptionCode: Number(e.currentTarget.value) })}>
          {EXCEPTIONS.map(([c, name]) => <option value={c}>{name}</option>)}
          {!EXCEPTIONS.some(([c]) => c === code) ? <option value="">{code}</option> : null}
        </select>
      </div>
      <label class="check" title="Answer every slave ID from 1 to 247, not only its own">
        <input type="checkbox" checked={anyUnit} onChange={(e) => setFault({ anyUnit: e.currentTarget.checked })} />
        Answer any slave ID
      </label>
      {faultProblem.value ? <Problem error={faultProblem.value.error} hint={faultProblem.value.hint} compact /> : null}
      <FaultRules key={selectedServer.value?.id ?? ''} owner="the server" rules={f?.rules ?? []} counts={simState.value?.ruleCounts}
        mode={simState.value?.settings.mode ?? 'tcp'} save={serverRulesSaver()} />
      <p class="muted small-text">Faults apply to the next request, also while the simulator runs.</p>
    </section>
  );
}

function CountersCard() {
  const s = simState.value;
  const st = s?.stats;
  const now = Date.now() / 1000 + clockOffset.value;
  const n = notation.value;
  const counts: [string, string, number | undefined, boolean][] = [
    ['Requests', 'Requests received', st?.requests, false],
    ['Replies', 'Replies sent', st?.replies, false],
    ['Exceptions', 'Exception replies sent', st?.exceptions, true],
    ['Dropped', 'Requests left unanswered by the drop fault', st?.dropped, true],
    ['Ignored', 'Frames thrown away (bad CRC, noise)', st?.ignored, true],
  ];
  return (
    <section class="card sim-counters" aria-label="Simulator counters">
      <div class="counters">
        {counts.map(([label, title, v, alert]) => (
          <span class={alert && (v ?? 0) > 0 ? 'count alert' : 'count'} title={`${title}, counted since Tolvane started (restarting the simulator keeps them)`}>
            <span class="count-label">{label}</span>
            <span class="count-value">{v ?? 0}</span>
          </span>
        ))}
      </div>
      {s && s.writes.length ? (
        <>
          <h4>Latest writes by a master</h4>
          <ul class="writes">
            {s.writes.slice(0, 5).map((w) => {
              const meta = SIM_TABLES.find((t) => t.id === w.table)!;
              const first = formatAddress(w.address, meta.fn, n);
              const range = w.count > 1 ? `${first}–${formatAddress(w.address + w.count - 1, meta.fn, n)}` : first;
              return (
                <li>
                  <button type="button" class="link" onClick={() => (simTable.value = w.table)} title="Show this table">{meta.label}</button>{' '}
                  <span class="mono">{range}</span> <span class="muted">{Math.max(0, now - w.t) < 60 ? `${Math.round(Math.max(0, now - w.t))} s ago` : fmtClock(w.t).slice(0, 8)}</span>
                </li>
              );
            })}
          </ul>
        </>
      ) : null}
    </section>
  );
}

function SimLogCard() {
  void simLogRevision.value;
  const list = simLog;
  return (
    <section class="card sim-log" aria-label="Simulator log">
      <header class="sim-log-head">
        <h3>Simulator log</h3>
        <span class="muted small-text num">{counted(list.length, 'entry', 'entries')}</span>
        <span class="spacer" />
        {!follow.value ? <button type="button" class="small" onClick={() => (follow.value = true)}>↓ Newest</button> : null}
        <button type="button" class="small" onClick={async () => {
          try {
            await api.simLogClear();
            clearSimLog();
          } catch (e) {
            startProblem.value = problem(e);
          }
          refreshSim();
        }}>Clear</button>
      </header>
      <VirtualList
        count={list.length}
        rowHeight={22}
        revision={simLogRevision.value}
        follow={follow.value}
        onFollowChange={(f) => (follow.value = f)}
        label="Simulator log entries"
        renderRow={(i) => {
          const e = list[i];
          return (
            <div class={`sim-log-row k-${e.kind}`} key={e.seq} data-seq={e.seq} role="option" title={e.hex ?? e.text}>
              <span class="log-time mono">{fmtClock(e.t)}</span>
              <span class="log-kind">{e.kind.toUpperCase()}</span>
              <span class="log-text">{e.text}</span>
              {e.hex ? <span class="log-hex mono">{e.hex}</span> : null}
            </div>
          );
        }}
      />
    </section>
  );
}

function closeMenu(e: Event) {
  (e.currentTarget as HTMLElement).closest('details')!.open = false;
}

/** The plant as a whole: more devices and servers (while there is one of each), and its file. */
function PlantMenu({ single }: { single: boolean }) {
  const server = selectedServer.value;
  return (
    <details class="menu plant-menu">
      <summary class="small-button" title="Devices and servers beside this one; the whole plant as a file">Plant</summary>
      <div class="menu-items" role="menu">
        {single && server ? (
          <>
            <button type="button" role="menuitem" class="small" title="Another device behind this server, with a slave ID of its own"
              onClick={(e) => {
                closeMenu(e);
                beginAddDevice(server);
              }}>Add a device…</button>
            <button type="button" role="menuitem" class="small" title="Another server on a port of its own, with devices of its own"
              onClick={(e) => {
                closeMenu(e);
                beginAddServer();
              }}>Add a server…</button>
          </>
        ) : null}
        <button type="button" role="menuitem" class="small" title="Save every server and device, tables and generators, as one JSON file"
          onClick={(e) => {
            closeMenu(e);
            void exportPlant();
          }}>Export plant…</button>
        <button type="button" role="menuitem" class="small" title="Put a plant file in place of the whole plant (every server stops)"
          onClick={(e) => {
            closeMenu(e);
            void importPlant();
          }}>Import plant…</button>
      </div>
    </details>
  );
}

function PlantNote() {
  const o = plantNote.value;
  if (!o) return <PlantActionProblem />;
  return (
    <div class="plant-note" role={'note' in o ? 'status' : 'alert'}>
      {'note' in o ? <span class="small-text">{o.note}</span> : <Problem error={o.error} hint={o.hint} compact />}
      <button type="button" class="link small-text" onClick={() => (plantNote.value = null)}>Dismiss</button>
    </div>
  );
}

export function SimulatorView() {
  const known = plantKnown.value;
  const several = plantMode.value;
  const server = selectedServer.value;
  const device = selectedDevice.value;
  const first = isFirstDevice.value;
  const editing = editor.value !== null || spanRefusal.value !== '';
  return (
    <div class="view sim-view">
      <div class="toolbar">
        <h2>Simulator</h2>
        <span class="muted small-text sim-about">{several ? 'Modbus slaves for testing masters against.' : 'A Modbus slave on a port of its own, for testing another master against it.'}</span>
        <span class="spacer" />
        {known ? <PlantMenu single={!several} /> : null}
        <button type="button" class="small" data-zero-tables title="Every address of the four tables back to 0 (with an undo)"
          disabled={zeroing.value} onClick={() => void zeroTables()}>
          Zero all tables
        </button>
      </div>
      {known && !several && server && adding() ? (
        <div class="plant-adding">
          <AddDevice server={server} compact />
          <AddServer compact />
        </div>
      ) : null}
      <PlantNote />
      <div class={several ? 'sim-body with-plant' : 'sim-body'}>
        {several ? <PlantColumn /> : null}
        <div class="sim-side">
          <SettingsCard />
          {several || (device?.generators.length ?? 0) > 0 ? <DeviceCard /> : null}
          {first ? <MapCard /> : null}
          <FaultsCard />
          {several && (server?.devices.length ?? 0) > 1 ? <DeviceFaultsCard /> : null}
          <CountersCard />
        </div>
        <div class={editing ? 'sim-main editing' : 'sim-main'}>
          <SimTable />
          {editing ? <GeneratorEditor /> : <SimLogCard />}
        </div>
      </div>
    </div>
  );
}
