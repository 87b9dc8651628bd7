// The plant as a column beside the shown device: every server with where it listens, its
// state and its requests, started and stopped one by one or all together; under each its
// devices, each switched on or off and picked to be shown. New servers and devices are added
// here.

import { signal } from '@preact/signals';
import { problem } from '../../api';
import { Problem } from '../../components/Problem';
import { plantServers, selectedDevice, selectedServer } from '../../state/plant';
import { showDevice } from '../../state/sim';
import type { PlantServerState, PlantStatus } from '../../types';
import { addDevice, addServer, shownOn, startServer, stopServer, switchDevice } from './plantActions';
import { listenWords, nextServerId, nextUnit } from './plantWords';

const columnProblem = signal<{ error: string; hint: string } | null>(null);
const busy = signal(false);
const addingServer = signal<string | null>(null);
const addingDevice = signal<{ server: string; unit: string; name: string } | null>(null);

/** Whether a server or device is being added (its form open). */
export function adding(): boolean {
  return addingServer.value !== null || addingDevice.value !== null;
}

export function beginAddServer() {
  addingDevice.value = null;
  addingServer.value = nextServerId((plantServers.value ?? []).map((s) => s.id));
}

export function beginAddDevice(server: PlantServerState) {
  const free = nextUnit(server.devices.map((x) => x.unit));
  if (free === null) return;
  addingServer.value = null;
  addingDevice.value = { server: server.id, unit: String(free), name: '' };
}

async function act(what: () => Promise<unknown>) {
  busy.value = true;
  try {
    await what();
    columnProblem.value = null;
  } catch (e) {
    columnProblem.value = problem(e);
  } finally {
    busy.value = false;
  }
}

const STATUS: Record<PlantStatus, { icon: string; word: string; cls: string }> = {
  running: { icon: '●', word: 'running', cls: 'good' },
  stopped: { icon: '○', word: 'stopped', cls: 'closed' },
  failed: { icon: '✕', word: 'failed', cls: 'bad' },
};

function StatusMark({ status }: { status: PlantStatus }) {
  const s = STATUS[status] ?? STATUS.stopped;
  return <span class={`plant-status ${s.cls}`} title={s.word} data-status={status}><span aria-hidden="true">{s.icon}</span><span class="sr-only">{s.word}</span></span>;
}

/** Focuses a field the first time it is drawn, with its text picked to be typed over. */
function focusFirstTime(el: HTMLInputElement | null) {
  if (!el || el.dataset.focused) return;
  el.dataset.focused = '1';
  el.focus();
  el.select();
}

/** "+ Server": the id to give it, then added stopped on this computer only. */
export function AddServer({ compact = false }: { compact?: boolean }) {
  const id = addingServer.value;
  if (id === null) {
    return compact ? null : (
      <button type="button" class="small" disabled={busy.value} title="Another server on a port of its own, with devices of its own"
        onClick={beginAddServer}>+ Server</button>
    );
  }
  return (
    <form class={compact ? 'plant-add inline' : 'plant-add'} aria-label="New server" onSubmit={(e) => {
      e.preventDefault();
      void act(async () => {
        await addServer(id.trim());
        addingServer.value = null;
      });
    }}>
      <input class="w8" value={id} aria-label="New server id" spellcheck={false} title="1 to 40 letters, digits, _ - ."
        ref={focusFirstTime}
        onInput={(e) => (addingServer.value = e.currentTarget.value)}
        onKeyDown={(e) => e.key === 'Escape' && (addingServer.value = null)} />
      <button type="submit" class="small primary" disabled={busy.value || id.trim() === ''}>Add server</button>
      <button type="button" class="small" onClick={() => (addingServer.value = null)}>Cancel</button>
    </form>
  );
}

/** "+ Device": the slave ID (the first free one offered) and a name. */
export function AddDevice({ server, compact = false }: { server: PlantServerState; compact?: boolean }) {
  const d = addingDevice.value;
  if (!d || d.server !== server.id) {
    const free = nextUnit(server.devices.map((x) => x.unit));
    return compact ? null : (
      <button type="button" class="small" disabled={busy.value || free === null}
        title={free === null ? 'All 247 slave IDs are taken' : `Another device behind ${server.id}, with a slave ID of its own`}
        aria-label={`Add a device to ${server.id}`}
        onClick={() => beginAddDevice(server)}>+ Device</button>
    );
  }
  return (
    <form class={compact ? 'plant-add inline' : 'plant-add'} aria-label={`New device of ${server.id}`} onSubmit={(e) => {
      e.preventDefault();
      const unit = Number(d.unit.trim());
      void act(async () => {
        // The slave ID goes as typed: the engine words what is wrong with it.
        await addDevice(server.id, /^\d+$/.test(d.unit.trim()) ? unit : (d.unit as unknown as number), d.name);
        addingDevice.value = null;
      });
    }}>
      <input class="num w4" value={d.unit} aria-label="New device slave ID" inputMode="numeric"
        onInput={(e) => (addingDevice.value = { ...d, unit: e.currentTarget.value })}
        onKeyDown={(e) => e.key === 'Escape' && (addingDevice.value = null)} />
      <input class="w10" value={d.name} aria-label="New device name" placeholder={`Unit ${d.unit}`}
        onInput={(e) => (addingDevice.value = { ...d, name: e.currentTarget.value })}
        onKeyDown={(e) => e.key === 'Escape' && (addingDevice.value = null)} />
      <button type="submit" class="small primary" disabled={busy.value}>Add device</button>
      <button type="button" class="small" onClick={() => (addingDevice.value = null)}>Cancel</button>
    </form>
  );
}

function ServerBlock({ server, first }: { server: PlantServerState; first: boolean }) {
  const shown = selectedServer.value?.id === server.id;
  const shownUnit = selectedDevice.value?.unit;
  const running = server.status === 'running';
  return (
    <li class={shown ? 'plant-server shown' : 'plant-server'} data-server={server.id}>
      <div class="plant-server-head">
        <StatusMark status={server.status} />
        <button type="button" class="link plant-server-name" title={first ? 'The first server: the simulator’s own routes act on it' : undefined}
          onClick={() => showDevice({ server: server.id, unit: server.devices[0]?.unit ?? 1 })}>{server.id}</button>
        <span class="spacer" />
        <span class="num muted small-text" title="Requests this server heard">{server.stats.requests}</span>
        {running ? (
          <button type="button" class="small icon" disabled={busy.value} aria-label={`Stop ${server.id}`} title="Stop this server"
            onClick={() => void act(() => stopServer(server.id))}>■</button>
        ) : (
          <button type="button" class="small icon" disabled={busy.value} aria-label={`Start ${server.id}`} title={`Start: ${listenWords(server.settings)}`}
            onClick={() => void act(() => startServer(server.id))}>▶</button>
        )}
      </div>
      <div class="plant-where small-text" title={running ? server.label : `Would listen on: ${listenWords(server.settings)}`}>
        {running ? server.label : listenWords(server.settings)}
      </div>
      {server.status === 'failed' && server.error ? <div class="plant-failed bad-text small-text">{server.error}</div> : null}
      <ul class="plant-devices" aria-label={`Devices of ${server.id}`}>
        {server.devices.map((d) => {
          const here = shown && d.unit === shownUnit;
          return (
            <li class={[here ? 'shown' : '', d.on ? '' : 'off'].filter(Boolean).join(' ') || undefined} data-unit={d.unit}>
              <input type="checkbox" checked={shownOn(server.id, d.unit, d.on)} aria-label={`Unit ${d.unit} of ${server.id} on`}
                title={d.on ? 'On: it answers. Switch it off to make it silent, as a dead device' : 'Off: silent, as a dead device'}
                onChange={(e) => void act(() => switchDevice(server.id, d.unit, e.currentTarget.checked))} />
              <button type="button" class="plant-device" aria-current={here ? 'true' : undefined}
                onClick={() => showDevice({ server: server.id, unit: d.unit })}>
                <span class="mono plant-unit">{d.unit}</span>
                <span class="plant-device-name">{d.name}</span>
                {d.map ? <span class="muted plant-device-map" title={`Named by the map ${d.map}`}>{d.map}</span> : null}
                {d.generators.some((g) => g.paused) ? <span class="plant-paused" title="A generator is paused">❚❚</span> : d.generators.length ? <span class="muted" title="Generators make its values move">∿</span> : null}
              </button>
              <span class="num muted small-text" title="Requests this device answered or was asked">{d.requests}</span>
            </li>
          );
        })}
      </ul>
      <div class="plant-server-foot"><AddDevice server={server} /></div>
    </li>
  );
}

export function PlantColumn() {
  const servers = plantServers.value ?? [];
  const anyRunning = servers.some((s) => s.status === 'running');
  const anyStopped = servers.some((s) => s.status !== 'running');
  return (
    <nav class="plant-col card" aria-label="Plant">
      <header class="plant-head">
        <h3>Plant</h3>
        <span class="spacer" />
        <button type="button" class="small" disabled={busy.value || !anyStopped} onClick={() => void act(() => startServer())}
          title="Start every server that is not running">▶ Start all</button>
        <button type="button" class="small" disabled={busy.value || !anyRunning} onClick={() => void act(() => stopServer())}
          title="Stop every server">■ Stop all</button>
      </header>
      {columnProblem.value ? <Problem error={columnProblem.value.error} hint={columnProblem.value.hint} compact /> : null}
      <ul class="plant-servers">
        {servers.map((s, i) => <ServerBlock server={s} first={i === 0} />)}
      </ul>
      <div class="plant-foot"><AddServer /></div>
    </nav>
  );
}

/** The plant's problems shown outside the column (when the toolbar adds a server or device). */
export function PlantActionProblem() {
  return columnProblem.value ? <Problem error={columnProblem.value.error} hint={columnProblem.value.hint} compact /> : null;
}
