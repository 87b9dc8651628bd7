// The four searches: devices on the line, the line's baud rate and parity, the register ranges
// a device answers, and how many TCP connections a device serves at once. Each tab holds its parameters (the engine's defaults at first, then
// what the user last ran); the search runs in the engine and is followed through /state, with
// its progress, its results, an export, and one click from a finding to a poll block or to the
// connection bar.

import { signal } from '@preact/signals';
import { api, problem } from '../../api';
import { fmtMs, fmtStamp, TABLE_LABELS } from '../../components/format';
import { type Check, NumberField, whole } from '../../components/NumberField';
import { Problem } from '../../components/Problem';
import { AddressError, formatAddress, parseAddress } from '../../decode/address';
import { saveFile } from '../../files';
import { clockOffset, connection, scanJob } from '../../state/engine';
import { refreshSoon } from '../../state/live';
import { BAUDS, PARITIES, readLimit, searchParams, searchTab, setParams, STOP_BITS } from '../../state/search';
import { lineDraft, notation } from '../../state/setup';
import type { ConnectionsFound, DeviceFound, RangeFound, ScanJob, ScanKind, SettingsFound } from '../../types';
import { connect } from '../connection/ConnectionBar';
import { addBlocks } from '../poll/actions';
import {
  blockForDevice, blocksForRange, connectionsOf, currentText, endedText, findingCount, identityEntries, paramOf, rangeCount, rangeText,
  resultsCsv,
} from './results';

const TABS: { id: ScanKind; label: string; title: string }[] = [
  { id: 'devices', label: 'Devices', title: 'Which slave IDs answer on this line' },
  { id: 'settings', label: 'Line settings', title: 'The baud rate, parity and stop bits a device answers at' },
  { id: 'registers', label: 'Registers', title: 'Which addresses of one device can be read' },
  { id: 'connections', label: 'Connections', title: 'How many TCP connections the device serves at once' },
];

const KIND_NAMES: Record<ScanKind, string> = {
  devices: 'device search', settings: 'line-settings search', registers: 'register search', connections: 'connections search',
};

const fieldError = signal<{ id: string; text: string } | null>(null);
const actionProblem = signal<{ error: string; hint: string } | null>(null);
const note = signal('');
const busy = signal(false);

function addressCheck(fn: number): Check {
  return (text) => {
    try {
      return parseAddress(text, fn, notation.value);
    } catch (e) {
      return e instanceof AddressError ? e.message : String(e);
    }
  };
}

function FunctionPicker({ id, value, onChange }: { id: string; value: number; onChange(fn: number): void }) {
  return (
    <label class="field">
      <span>Table</span>
      <select id={id} value={value} aria-label="Table" onChange={(e) => onChange(Number(e.currentTarget.value))}>
        {[1, 2, 3, 4].map((f) => <option value={f}>{TABLE_LABELS[f]}</option>)}
      </select>
    </label>
  );
}

const fieldProps = () => ({ error: fieldError.value, onError: (e: { id: string; text: string } | null) => (fieldError.value = e) });

function DevicesForm() {
  const p = searchParams.value.devices;
  return (
    <>
      <NumberField id="dev-first" label="First ID" value={p.first} check={whole('The first ID', 1, 247)} width="w4" {...fieldProps()}
        onValue={(first) => setParams('devices', { first, last: Math.max(first, p.last) })} />
      <NumberField id="dev-last" label="Last ID" value={p.last} check={whole('The last ID', 1, 247)} width="w4" {...fieldProps()}
        onValue={(last) => setParams('devices', { last, first: Math.min(p.first, last) })} />
      <FunctionPicker id="dev-fn" value={p.function} onChange={(fn) => setParams('devices', { function: fn })} />
      <NumberField id="dev-address" label="Address" value={formatAddress(p.address, p.function, notation.value)} check={addressCheck(p.function)}
        width="w7" {...fieldProps()} onValue={(address) => setParams('devices', { address })} title="The address each probe reads" />
      <NumberField id="dev-timeout" label="Time-out" value={p.timeoutMs} check={whole('The time-out', 20, 10000)} unit="ms" {...fieldProps()}
        onValue={(timeoutMs) => setParams('devices', { timeoutMs })} title="How long each probe waits for an answer" />
      <label class="check" title="Ask each device found for its identification">
        <input type="checkbox" checked={p.identify} onChange={(e) => setParams('devices', { identify: e.currentTarget.checked })} />
        Identify
      </label>
    </>
  );
}

function toggled<T>(list: readonly T[], item: T, on: boolean, order: readonly T[]): T[] {
  const next = on ? [...list, item] : list.filter((x) => x !== item);
  return order.filter((x) => next.includes(x));
}

function SettingsForm() {
  const p = searchParams.value.settings;
  const mode = lineDraft.value.mode;
  return (
    <>
      <fieldset class="choices">
        <legend>Baud rates</legend>
        {BAUDS.map((b) => (
          <label class="check">
            <input type="checkbox" checked={p.bauds.includes(b)} disabled={p.bauds.length === 1 && p.bauds[0] === b}
              onChange={(e) => setParams('settings', { bauds: toggled(p.bauds, b, e.currentTarget.checked, BAUDS) })} />
            {b}
          </label>
        ))}
      </fieldset>
      <fieldset class="choices">
        <legend>Parity</legend>
        {PARITIES.map((x) => (
          <label class="check">
            <input type="checkbox" checked={p.parities.includes(x)} disabled={p.parities.length === 1 && p.parities[0] === x}
              onChange={(e) => setParams('settings', { parities: toggled(p.parities, x, e.currentTarget.checked, PARITIES) })} />
            {x}
          </label>
        ))}
      </fieldset>
      <fieldset class="choices">
        <legend>Stop bits</legend>
        {STOP_BITS.map((x) => (
          <label class="check">
            <input type="checkbox" checked={p.stopBits.includes(x)} disabled={p.stopBits.length === 1 && p.stopBits[0] === x}
              onChange={(e) => setParams('settings', { stopBits: toggled(p.stopBits, x, e.currentTarget.checked, STOP_BITS) })} />
            {x}
          </label>
        ))}
      </fieldset>
      <div class="form-row">
        <NumberField id="set-first" label="First ID" value={p.first} check={whole('The first ID', 1, 247)} width="w4" {...fieldProps()}
          onValue={(first) => setParams('settings', { first, last: Math.max(first, p.last) })} />
        <NumberField id="set-last" label="Last ID" value={p.last} check={whole('The last ID', 1, 247)} width="w4" {...fieldProps()}
          onValue={(last) => setParams('settings', { last, first: Math.min(p.first, last) })} />
        <FunctionPicker id="set-fn" value={p.function} onChange={(fn) => setParams('settings', { function: fn })} />
        <NumberField id="set-address" label="Address" value={formatAddress(p.address, p.function, notation.value)} check={addressCheck(p.function)}
          width="w7" {...fieldProps()} onValue={(address) => setParams('settings', { address })} />
        <NumberField id="set-timeout" label="Time-out" value={p.timeoutMs} check={whole('The time-out', 20, 10000)} unit="ms" {...fieldProps()}
          onValue={(timeoutMs) => setParams('settings', { timeoutMs })} />
        <label class="check" title="Try every combination, not only until the first answer">
          <input type="checkbox" checked={p.keepGoing} onChange={(e) => setParams('settings', { keepGoing: e.currentTarget.checked })} />
          Keep going after an answer
        </label>
      </div>
      {mode === 'tcp' || mode === 'rtu-tcp' ? (
        <p class="muted small-text form-row">This search reopens the line at each setting, so it works on a serial line and on the demo line only.</p>
      ) : null}
    </>
  );
}

function RegistersForm() {
  const p = searchParams.value.registers;
  const n = notation.value;
  return (
    <>
      <NumberField id="reg-slave" label="Slave" value={p.slave} check={whole('The slave ID', 1, 247)} width="w4" {...fieldProps()}
        onValue={(slave) => setParams('registers', { slave })} />
      <FunctionPicker id="reg-fn" value={p.function} onChange={(fn) => setParams('registers', { function: fn, step: Math.min(p.step, readLimit(fn)) })} />
      <NumberField id="reg-start" label="From" value={formatAddress(p.start, p.function, n)} check={addressCheck(p.function)} width="w7" {...fieldProps()}
        onValue={(start) => setParams('registers', { start, end: p.end < start ? Math.min(65535, start + 99) : p.end })} />
      <NumberField id="reg-end" label="To" value={formatAddress(p.end, p.function, n)} check={addressCheck(p.function)} width="w7" {...fieldProps()}
        onValue={(end) => setParams('registers', { end, start: Math.min(p.start, end) })} />
      <NumberField id="reg-step" label="Per read" value={p.step} check={whole('The step', 1, readLimit(p.function))} width="w5" {...fieldProps()}
        onValue={(step) => setParams('registers', { step })} title="How many addresses each read asks for; a read that fails is tried address by address" />
      <NumberField id="reg-timeout" label="Time-out" value={p.timeoutMs} check={whole('The time-out', 20, 10000)} unit="ms" {...fieldProps()}
        onValue={(timeoutMs) => setParams('registers', { timeoutMs })} />
    </>
  );
}

function ConnectionsForm() {
  const p = searchParams.value.connections;
  const mode = lineDraft.value.mode;
  return (
    <>
      <NumberField id="con-max" label="Connections" value={p.max} check={whole('The number of connections', 1, 1000)} width="w5"
        {...fieldProps()} onValue={(max) => setParams('connections', { max })} title="The most connections to open, one more at a time" />
      <NumberField id="con-slave" label="Slave" value={p.slave} check={whole('The slave ID', 1, 247)} width="w4" {...fieldProps()}
        onValue={(slave) => setParams('connections', { slave })} title="Each connection reads holding register 0 of this slave" />
      <p class="muted small-text form-row">
        {mode === 'tcp' || mode === 'rtu-tcp'
          ? 'Each connection reads holding register 0 with the line\'s time-out. The open line is one more connection the device holds.'
          : 'This search opens TCP connections to the device of the line, so it works on a Modbus TCP or RTU over TCP line only.'}
      </p>
    </>
  );
}

async function start(kind: ScanKind) {
  busy.value = true;
  actionProblem.value = null;
  note.value = '';
  // The last search's findings go at once: they must not pass for the new one's.
  const before = scanJob.value;
  if (before && !before.running) scanJob.value = null;
  try {
    scanJob.value = (await api.scan(kind, { ...searchParams.value[kind] })).scan;
  } catch (e) {
    if (scanJob.value === null) scanJob.value = before;
    actionProblem.value = problem(e);
  } finally {
    busy.value = false;
    refreshSoon();
  }
}

async function act(what: () => Promise<unknown>) {
  try {
    await what();
    actionProblem.value = null;
  } catch (e) {
    actionProblem.value = problem(e);
  }
  refreshSoon();
}

async function exportResults(job: ScanJob) {
  note.value = '';
  try {
    const saved = await saveFile(`${job.kind}-${fmtStamp()}.csv`, ['CSV (*.csv)'], 'text/csv', { content: resultsCsv(job, notation.value) });
    note.value = saved.done ? saved.message : '';
    actionProblem.value = null;
  } catch (e) {
    actionProblem.value = problem(e);
  }
}

function elapsed(job: ScanJob): string {
  const end = job.finished ?? Date.now() / 1000 + clockOffset.value;
  return `${Math.max(0, end - job.started).toFixed(1)} s`;
}

function JobStatus({ job }: { job: ScanJob }) {
  const pct = job.total > 0 ? Math.min(100, (job.done / job.total) * 100) : 0;
  let state: preact.ComponentChildren;
  if (job.running) state = <span class="badge info">Searching</span>;
  else if (job.stopped) state = <span class="badge warn">Stopped</span>;
  else if (job.error) state = <span class="badge bad">✕ Failed</span>;
  else state = <span class="badge good">✓ Finished</span>;
  return (
    <div class="scan-status" aria-label="Search progress">
      <div class="scan-line">
        {state}
        <progress max={job.total || 1} value={job.done} aria-label={`${job.done} of ${job.total} done`} />
        <span class="mono scan-count">{job.done} / {job.total}</span>
        <span class="muted mono">{elapsed(job)}</span>
        <span class="scan-current" title={currentText(job, notation.value)}>{job.running ? currentText(job, notation.value) : endedText(job)}</span>
        <span class="spacer" />
        {job.running ? (
          <button type="button" onClick={() => void act(api.scanStop)}>■ Stop</button>
        ) : (
          <button type="button" onClick={() => void act(api.scanClear)}>Clear</button>
        )}
        <button type="button" disabled={findingCount(job) === 0} onClick={() => void exportResults(job)}>Export CSV</button>
      </div>
      <div class="sr-only" role="status">{job.running ? `${Math.round(pct)} percent` : ''}</div>
      {job.error ? <Problem error={job.error} compact /> : null}
    </div>
  );
}

function answerBadge(d: DeviceFound) {
  if (d.ok) return <span class="badge good">✓ Data</span>;
  if (d.kind === 'exception') return <span class="badge warn">Exception</span>;
  return <span class="badge bad">Garbled</span>;
}

function DevicesTable({ job }: { job: ScanJob }) {
  const found = job.found as DeviceFound[];
  return (
    <table class="grid results" aria-label="Devices found">
      <thead>
        <tr>
          <th class="r-slave">Slave</th>
          <th class="r-answer">Answer</th>
          <th class="r-ms">Reply</th>
          <th>Identity</th>
          <th class="r-actions"><span class="sr-only">Actions</span></th>
        </tr>
      </thead>
      <tbody>
        {found.map((d) => {
          const identity = identityEntries(d.identity);
          return (
            <tr data-slave={d.slave}>
              <td class="r-slave mono">{d.slave}</td>
              <td class="r-answer" title={d.detail}>{answerBadge(d)}</td>
              <td class="r-ms mono">{d.ms === null ? '' : `${fmtMs(d.ms)} ms`}</td>
              <td class="r-identity">
                {identity.length ? (
                  <span class="identity" title={identity.map(([k, v]) => `${k}: ${v}`).join('\n')}>
                    <strong class="identity-name">{identity[0][1]}</strong>
                    {/* Each part keeps its dot: a wrapped line starts with one, never ends with it. */}
                    {identity.slice(1).map(([, v]) => <> <span class="identity-part">·&nbsp;{v}</span></>)}
                  </span>
                ) : null}
                <span class="identity-detail muted">{d.detail}</span>
              </td>
              <td class="r-actions">
                <button type="button" class="small" title="A new poll block reading what the probe read"
                  aria-label={`Poll slave ${d.slave}`} onClick={() => addBlocks([blockForDevice(job, d)], true)}>
                  Poll this
                </button>
                <button type="button" class="small" aria-label={`Map the registers of slave ${d.slave}`}
                  onClick={() => {
                    setParams('registers', { slave: d.slave, function: paramOf(job, 'function', 3) });
                    searchTab.value = 'registers';
                  }}>
                  Map registers
                </button>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function SettingsTable({ job }: { job: ScanJob }) {
  const found = job.found as SettingsFound[];
  return (
    <table class="grid results" aria-label="Settings found">
      <thead>
        <tr>
          <th class="r-baud">Baud</th>
          <th class="r-small">Parity</th>
          <th class="r-small">Stop bits</th>
          <th class="r-slave">Slave</th>
          <th class="r-ms">Reply</th>
          <th>Answer</th>
          <th class="r-actions one"><span class="sr-only">Actions</span></th>
        </tr>
      </thead>
      <tbody>
        {found.map((s) => (
          <tr>
            <td class="r-baud mono">{s.baud}</td>
            <td class="r-small mono">{s.parity}</td>
            <td class="r-small mono">{s.stopBits}</td>
            <td class="r-slave mono">{s.slave}</td>
            <td class="r-ms mono">{s.ms === null ? '' : `${fmtMs(s.ms)} ms`}</td>
            <td class="wrap">{s.detail}</td>
            <td class="r-actions one">
              <button type="button" class="small primary" aria-label={`Connect at ${s.baud} ${s.parity} ${s.stopBits}`}
                title="Put these settings in the connection bar and connect with them"
                onClick={() => {
                  lineDraft.value = { ...lineDraft.value, baud: s.baud, parity: s.parity, stopBits: s.stopBits };
                  note.value = `Connecting at ${s.baud} 8${s.parity}${s.stopBits}.`;
                  void connect();
                }}>
                Use these settings
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function RegistersTable({ job }: { job: ScanJob }) {
  const found = job.found as RangeFound[];
  const n = notation.value;
  return (
    <table class="grid results" aria-label="Ranges found">
      <thead>
        <tr>
          <th class="r-range">Addresses</th>
          <th class="r-count">Count</th>
          <th>Values</th>
          <th class="r-actions one"><span class="sr-only">Actions</span></th>
        </tr>
      </thead>
      <tbody>
        {found.map((r) => {
          const shown = r.values.slice(0, 12).join(' ');
          return (
            <tr>
              <td class="r-range mono">{rangeText(job, r, n)}</td>
              <td class="r-count">{rangeCount(r)}</td>
              <td class="mono r-values" title={r.values.length > 12 ? r.values.join(' ') : undefined}>
                {shown}{r.values.length > 12 ? ' …' : ''}
              </td>
              <td class="r-actions one">
                <button type="button" class="small" aria-label={`Poll ${rangeText(job, r, n)}`}
                  title="New poll blocks over this range (one per read the range needs)"
                  onClick={() => addBlocks(blocksForRange(job, r), true)}>
                  Poll this
                </button>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

const BEYOND: Record<NonNullable<ConnectionsFound['beyond']>, { text: string; tone: string }> = {
  none: { text: '✓ none: all accepted', tone: 'good' },
  refused: { text: 'refused', tone: 'warn' },
  closed: { text: 'closed', tone: 'warn' },
  evicted: { text: 'evicted an older one', tone: 'warn' },
};

function ConnectionsResult({ found }: { found: ConnectionsFound }) {
  const beyond = found.beyond ? BEYOND[found.beyond] : null;
  const old = found.oldStillWork;
  return (
    <div class="connections-result">
      {found.summary ? <p class="connections-summary">{found.summary}</p> : null}
      <dl class="facts" aria-label="Connections found">
        <dt>Accepted</dt>
        <dd class="mono">{found.accepted}</dd>
        <dt>The next one</dt>
        <dd>{beyond ? <span class={`badge ${beyond.tone}`}>{beyond.text}</span> : '–'}</dd>
        <dt>Old ones still work</dt>
        <dd>{old === null ? '–' : old ? <span class="badge good">✓ yes</span> : <span class="badge bad">✕ no</span>}</dd>
      </dl>
    </div>
  );
}

const EMPTY: Record<Exclude<ScanKind, 'connections'>, string> = {
  devices: 'Nothing answered in that range of slave IDs.',
  settings: 'No combination got an answer.',
  registers: 'No readable address in that range.',
};

function Findings({ job }: { job: ScanJob }) {
  const connections = connectionsOf(job);
  if (connections) return <ConnectionsResult found={connections} />;
  if (job.kind === 'connections') return null;
  if (findingCount(job) === 0) return !job.running && !job.error ? <p class="muted">{EMPTY[job.kind]}</p> : null;
  if (job.kind === 'devices') return <DevicesTable job={job} />;
  return job.kind === 'settings' ? <SettingsTable job={job} /> : <RegistersTable job={job} />;
}

export function SearchView() {
  const tab = searchTab.value;
  const job = scanJob.value;
  const open = connection.value?.status === 'connected';
  const running = job?.running ?? false;
  const mine = job && job.kind === tab ? job : null;
  return (
    <div class="view search-view">
      <div class="toolbar">
        <h2>Search</h2>
        <div class="segmented" role="tablist" aria-label="Kind of search">
          {TABS.map((t) => (
            <button type="button" role="tab" aria-selected={tab === t.id} class={tab === t.id ? 'on' : ''} title={t.title}
              onClick={() => {
                searchTab.value = t.id;
                fieldError.value = null;
              }}>
              {t.label}
              {job && job.running && job.kind === t.id ? ' ⟳' : ''}
            </button>
          ))}
        </div>
      </div>
      <div class="view-scroll">
        <form
          class="card search-form"
          aria-label={`${TABS.find((t) => t.id === tab)!.label} search`}
          onSubmit={(e) => {
            e.preventDefault();
            void start(tab);
          }}
        >
          <div class="form-row">
            {tab === 'devices' ? <DevicesForm /> : tab === 'settings' ? <SettingsForm /> : tab === 'registers' ? <RegistersForm /> : <ConnectionsForm />}
          </div>
          {fieldError.value ? <p class="form-error" role="alert" id={`${fieldError.value.id}-error`}>{fieldError.value.text}</p> : null}
          <div class="form-row">
            <button type="submit" class="primary" disabled={busy.value || running}>▶ Start</button>
            {!open ? <span class="muted small-text">Connect first: the search runs on the open line.</span> : null}
            {running && job && job.kind !== tab ? (
              <span class="muted small-text">
                A {KIND_NAMES[job.kind]} is running.{' '}
                <button type="button" class="link" onClick={() => (searchTab.value = job.kind)}>Show it</button>
              </span>
            ) : null}
            <span class="muted small-text">Polling pauses while a search runs.</span>
          </div>
        </form>
        {actionProblem.value ? <Problem error={actionProblem.value.error} hint={actionProblem.value.hint} compact /> : null}
        {note.value ? <p class="view-note" role="status">{note.value}</p> : null}
        {mine ? (
          <section class="card results-card" aria-label="Search results">
            <JobStatus job={mine} />
            <Findings job={mine} />
          </section>
        ) : null}
      </div>
    </div>
  );
}
