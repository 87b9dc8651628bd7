// The connection bar: what line to open and how, the line's timing, whether it is open, and the
// counters. Always on screen.

import { signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { api, problem } from '../../api';
import { DraftInput } from '../../components/DraftInput';
import { Problem } from '../../components/Problem';
import { portPlaceholder } from '../../messages';
import { connection, polling, reachable } from '../../state/engine';
import { refreshSoon } from '../../state/live';
import { blocks, lineDraft, pollingWanted } from '../../state/setup';
import { flushBlocks } from '../../state/sync';
import type { LineSettings, Mode, Port } from '../../types';
import { StatusPill } from './StatusPill';
import { TimingButton } from './Timing';
import { unappliedKeys } from './unapplied';

const MODES: { id: Mode; label: string }[] = [
  { id: 'serial', label: 'Serial (RTU)' },
  { id: 'tcp', label: 'Modbus TCP' },
  { id: 'rtu-tcp', label: 'RTU over TCP' },
  { id: 'demo', label: 'Demo line' },
];
const BAUDS = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200];

/** A problem with the last connect or timing change, until the next one. */
export const barProblem = signal<{ error: string; hint: string } | null>(null);
const ports = signal<Port[] | null>(null);
const busy = signal(false);

async function refreshPorts() {
  try {
    ports.value = (await api.ports()).ports;
  } catch (e) {
    barProblem.value = problem(e);
  }
}

function update(patch: Partial<LineSettings>) {
  lineDraft.value = { ...lineDraft.value, ...patch };
}

function differsFromOpenLine(): boolean {
  const c = connection.value;
  if (!c || c.status === 'closed') return false;
  return unappliedKeys(lineDraft.value, c.settings).length > 0;
}

export async function connect() {
  busy.value = true;
  barProblem.value = null;
  try {
    await api.connect(lineDraft.value);
    if (pollingWanted.value && blocks.value.some((b) => b.enabled)) {
      await flushBlocks();
      await api.polling(true);
    }
  } catch (e) {
    barProblem.value = problem(e);
  } finally {
    busy.value = false;
    refreshSoon();
  }
}

async function disconnect() {
  busy.value = true;
  barProblem.value = null;
  try {
    await api.disconnect();
  } catch (e) {
    barProblem.value = problem(e);
  } finally {
    busy.value = false;
    refreshSoon();
  }
}

function useDraftFromEngine() {
  // The first state tells what the engine is connected to; a page that has no line of its own
  // yet takes it, so a reload shows the open line's settings.
  const taken = useRef(false);
  useEffect(() => {
    if (taken.current) return;
    const c = connection.value;
    if (c && c.status !== 'closed') {
      lineDraft.value = { ...c.settings };
      taken.current = true;
    } else if (c) {
      taken.current = true;
    }
  }, [connection.value]);
}

export function ConnectionBar() {
  useDraftFromEngine();
  useEffect(() => void refreshPorts(), []);
  const d = lineDraft.value;
  const c = connection.value;
  const open = c !== null && c.status !== 'closed';
  const changed = differsFromOpenLine();
  const serial = d.mode === 'serial';
  const tcp = d.mode === 'tcp' || d.mode === 'rtu-tcp';
  const list = ports.value;
  const showPortsHint = serial && list !== null && list.length === 0 && !open;
  const notice = barProblem.value
    ?? (c && c.error && c.status !== 'connected' ? { error: c.error, hint: c.hint } : null);

  return (
    <header class="bar" aria-label="Connection">
      <form
        class="bar-line"
        onSubmit={(e) => {
          e.preventDefault();
          void connect();
        }}
      >
        <div class="bar-group">
        <span class="brand">Tolvane</span>
        <label class="field">
          <span>Line</span>
          <select value={d.mode} onChange={(e) => update({ mode: e.currentTarget.value as Mode })} aria-label="Kind of line">
            {MODES.map((m) => <option value={m.id}>{m.label}</option>)}
          </select>
        </label>
        {serial && (
          <label class="field">
            <span>Port</span>
            <input
              class="port-input"
              list="port-list"
              value={d.port}
              placeholder={portPlaceholder(list)}
              onInput={(e) => update({ port: e.currentTarget.value })}
              aria-label="Serial port"
              spellcheck={false}
            />
            <datalist id="port-list">
              {(list ?? []).map((p) => <option value={p.device}>{[p.description, p.manufacturer].filter(Boolean).join(' · ')}</option>)}
            </datalist>
            <button type="button" class="icon" onClick={() => void refreshPorts()} aria-label="Refresh the port list" title="Refresh the port list">⟳</button>
          </label>
        )}
        {!tcp && (
          <>
            <label class="field">
              <span>Baud</span>
              <DraftInput class="num w7" list="baud-list" inputMode="numeric" value={d.baud} aria-label="Baud rate"
                onCommit={(text) => update({ baud: Number(text) })} />
              <datalist id="baud-list">{BAUDS.map((b) => <option value={b} />)}</datalist>
            </label>
            {serial && (
              <select class="compact" value={d.dataBits} aria-label="Data bits" title="Data bits"
                onChange={(e) => update({ dataBits: Number(e.currentTarget.value) })}>
                <option value={8}>8</option>
                <option value={7}>7</option>
              </select>
            )}
            <select class="compact" value={d.parity} aria-label="Parity" title="Parity"
              onChange={(e) => update({ parity: e.currentTarget.value as LineSettings['parity'] })}>
              <option value="N">N</option>
              <option value="E">E</option>
              <option value="O">O</option>
            </select>
            <select class="compact" value={String(d.stopBits)} aria-label="Stop bits" title="Stop bits"
              onChange={(e) => update({ stopBits: Number(e.currentTarget.value) })}>
              <option value="1">1</option>
              <option value="1.5">1.5</option>
              <option value="2">2</option>
            </select>
          </>
        )}
        {tcp && (
          <>
            <label class="field">
              <span>Host</span>
              <input class="w12" value={d.host} onInput={(e) => update({ host: e.currentTarget.value })} aria-label="Host" spellcheck={false} />
            </label>
            <label class="field">
              <span>Port</span>
              <DraftInput class="num w5" inputMode="numeric" value={d.tcpPort} aria-label="TCP port"
                onCommit={(text) => update({ tcpPort: Number(text) })} />
            </label>
          </>
        )}
        <TimingButton />
        </div>
        <div class={open && changed ? 'bar-group actions offering' : 'bar-group actions'}>
        {/* Beside the settings and the button that applies them; in this group it never widens
            the settings' line, which must fit a 980-pixel window. */}
        {changed ? (
          <span class="unapplied" role="status" title={`The open line still runs as ${c?.label || 'before'}. Reconnect to use the settings shown.`}>
            ● Not applied yet
          </span>
        ) : null}
        {!open || changed ? (
          <button type="submit" class="primary" disabled={busy.value || !reachable.value}>
            {open ? 'Reconnect with these settings' : 'Connect'}
          </button>
        ) : null}
        {open ? (
          <button type="button" onClick={() => void disconnect()} disabled={busy.value}>Disconnect</button>
        ) : null}
        <StatusPill />
        {polling.value ? <span class="polling-dot" title="Polling runs">Polling</span> : null}
        </div>
      </form>
      {(notice || showPortsHint) && (
        <div class="bar-notice">
          {notice ? <Problem error={notice.error} hint={notice.hint} compact id="connection-problem" /> : null}
          {!notice && showPortsHint ? (
            <p class="hint-line">
              No serial ports found. Plug in the USB adapter and refresh the list, or try the{' '}
              <button type="button" class="link" onClick={() => update({ mode: 'demo' })}>demo line</button>, where six simulated instruments answer.
            </p>
          ) : null}
        </div>
      )}
    </header>
  );
}
