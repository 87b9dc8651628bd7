// One-shot requests: read any table once, write coils and registers, mask-write, or ask a
// device who it is. The answer comes back with its reply time, its frames and the decoded
// values, or with the engine's message and hint.

import { signal } from '@preact/signals';
import { api, problem } from '../../api';
import { AddressError, formatAddress, parseAddress, retype, tableName, type TypedIn } from '../../decode/address';
import { cell, FORMATS, type Format, type Order, ORDERS, WORDS } from '../../decode/values';
import { hex4 } from '../../components/format';
import { NotationSwitch } from '../../components/NotationSwitch';
import { Problem } from '../../components/Problem';
import { ResultCard } from '../../components/ResultCard';
import { connection } from '../../state/engine';
import { refreshSoon } from '../../state/live';
import { notation } from '../../state/setup';
import type { IdentifyReply, Result } from '../../types';

const FUNCTIONS: { fn: number; label: string }[] = [
  { fn: 1, label: '01 Read coils' },
  { fn: 2, label: '02 Read discrete inputs' },
  { fn: 3, label: '03 Read holding registers' },
  { fn: 4, label: '04 Read input registers' },
  { fn: 5, label: '05 Write single coil' },
  { fn: 6, label: '06 Write single register' },
  { fn: 15, label: '15 Write multiple coils' },
  { fn: 16, label: '16 Write multiple registers' },
  { fn: 22, label: '22 Mask write register' },
  { fn: 43, label: '43 / 17 Identify device' },
];

const form = signal({ fn: 3, slave: '1', quantity: '10', values: '', coil: '1', and: '0xFFFF', or: '0x0000' });
/**
 * The address as typed, with the function and notation it was typed in: the page's notation can
 * change in another view, and the field then shows the same wire address in the new notation.
 */
const typed = signal<{ text: string } & TypedIn>({ text: '0', fn: 3, notation: 'wire' });
const shown = signal<{ format: Format; order: Order }>({ format: 'u16', order: 'ABCD' });
const busy = signal(false);
const outcome = signal<
  | { type: 'result'; result: Result; fn: number; slave: number; address: number; count: number }
  | { type: 'identify'; reply: IdentifyReply }
  | { type: 'problem'; error: string; hint: string }
  | null
>(null);

function set(patch: Partial<typeof form.value>) {
  form.value = { ...form.value, ...patch };
}

class Invalid extends Error {}

/** The function whose table the address field names (a mask write works on holding registers). */
const addressFn = (fn: number) => (fn === 22 ? 6 : fn);

/** The address field's text in the page's notation now. */
function addressText(fn: number): string {
  return retype(typed.value.text, typed.value, { fn: addressFn(fn), notation: notation.value });
}

function whole(text: string, what: string): number {
  const t = text.trim();
  if (/^[+-]?\d+$/.test(t)) return Number(t);
  if (/^0x[0-9a-f]+$/i.test(t)) return parseInt(t, 16);
  throw new Invalid(`${what} must be a whole number.`);
}

function valueList(text: string): number[] {
  const parts = text.split(/[\s,;]+/).filter(Boolean);
  if (parts.length === 0) throw new Invalid('Type the values to write, separated by spaces or commas.');
  return parts.map((p) => whole(p, `'${p}'`));
}

async function send() {
  const f = form.value;
  busy.value = true;
  try {
    const slave = whole(f.slave, 'The slave ID');
    if (f.fn === 43) {
      outcome.value = { type: 'identify', reply: await api.identify(slave) };
      return;
    }
    const address = parseAddress(addressText(f.fn), addressFn(f.fn), notation.value);
    let result: Result;
    let count = 1;
    if (f.fn <= 4) {
      count = whole(f.quantity, 'The quantity');
      result = await api.read(slave, f.fn, address, count);
    } else if (f.fn === 5) {
      result = await api.write(slave, 5, address, [Number(f.coil)]);
    } else if (f.fn === 22) {
      result = await api.write(slave, 22, address, [whole(f.and, 'The AND mask'), whole(f.or, 'The OR mask')]);
    } else {
      const values = valueList(f.values);
      if (f.fn !== 6) count = values.length;
      result = await api.write(slave, f.fn, address, f.fn === 6 ? values.slice(0, 1) : values);
    }
    outcome.value = { type: 'result', result, fn: f.fn, slave, address, count };
  } catch (e) {
    outcome.value = e instanceof Invalid || e instanceof AddressError ? { type: 'problem', error: e.message, hint: '' } : { type: 'problem', ...problem(e) };
  } finally {
    busy.value = false;
    refreshSoon();
  }
}

function ValuesTable({ values, fn, address }: { values: number[]; fn: number; address: number }) {
  const bits = fn === 1 || fn === 2;
  const { format, order } = shown.value;
  const words = bits ? 1 : WORDS[format];
  const rows: { i: number; text: string }[] = [];
  for (let i = 0; i < values.length; i += words) {
    const slice = values.slice(i, i + words);
    rows.push({ i, text: slice.length === words ? cell(slice, { format, order, bits }) : '' });
  }
  return (
    <div class="values">
      {!bits && (
        <div class="values-head">
          <label class="field">
            <span>Show as</span>
            <select value={format} onChange={(e) => (shown.value = { ...shown.value, format: e.currentTarget.value as Format })}>
              {FORMATS.map((x) => <option value={x}>{x}</option>)}
            </select>
          </label>
          {WORDS[format] > 1 ? (
            <label class="field">
              <span>Order</span>
              <select value={order} onChange={(e) => (shown.value = { ...shown.value, order: e.currentTarget.value as Order })}>
                {ORDERS.map((x) => <option value={x}>{x}</option>)}
              </select>
            </label>
          ) : null}
        </div>
      )}
      <table class="grid compact-grid">
        <thead>
          <tr>
            <th class="c-addr">Address</th>
            {!bits && <th class="c-raw">Raw</th>}
            <th class="c-value">Value</th>
          </tr>
        </thead>
        <tbody>
          {rows.map(({ i, text }) => (
            <tr>
              <td class="c-addr mono">{formatAddress(address + i, fn, notation.value)}</td>
              {!bits && <td class="c-raw mono">{values.slice(i, i + words).map(hex4).join(' ')}</td>}
              <td class="c-value mono">{bits ? (text === '1' ? 'ON' : 'OFF') : text}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** What the address field sends: the wire address, or why the text is none. */
function WireNote({ fn }: { fn: number }) {
  try {
    const a = parseAddress(addressText(fn), fn, notation.value);
    return <span class="muted small-text" id="request-wire">On the wire: address {a} (0x{hex4(a)})</span>;
  } catch (e) {
    const why = e instanceof AddressError ? e.message : String(e);
    return <span class="warn-text small-text" id="request-wire">On the wire: no address yet. {why}</span>;
  }
}

/** The addresses a request used, in the page's notation: "Holding registers 40001–40010". */
function spanText(fn: number, address: number, count: number): string {
  const table = addressFn(fn);
  const first = formatAddress(address, table, notation.value);
  if (count <= 1) return `${tableName(table).replace(/s$/, '')} ${first}`;
  return `${tableName(table)} ${first}–${formatAddress(address + count - 1, table, notation.value)}`;
}

function IdentifyCard({ reply }: { reply: IdentifyReply }) {
  return (
    <section class="result" aria-label="Identification" aria-live="polite">
      <header class="result-head">
        <span class="result-request">Slave {reply.slave}: device identification (43) and server ID (17)</span>
      </header>
      <h4>Device identification</h4>
      {reply.deviceId ? (
        <table class="fields">
          <tbody>
            {Object.entries(reply.deviceId).map(([name, value]) => (
              <tr>
                <th scope="row">{name}</th>
                <td>{value}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <Problem error={reply.deviceIdError ?? 'No answer.'} compact />
      )}
      <h4>Server ID</h4>
      {reply.serverId ? (
        <table class="fields">
          <tbody>
            <tr>
              <th scope="row">Text</th>
              <td>{reply.serverId.text}</td>
            </tr>
            <tr>
              <th scope="row">Bytes</th>
              <td class="mono">{reply.serverId.bytes.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ')}</td>
            </tr>
          </tbody>
        </table>
      ) : (
        <Problem error={reply.serverIdError ?? 'No answer.'} compact />
      )}
    </section>
  );
}

export function RequestView() {
  const f = form.value;
  const isRead = f.fn <= 4;
  const framing = connection.value?.framing ?? 'rtu';
  const o = outcome.value;
  const tableFn = addressFn(f.fn);
  return (
    <div class="view request-view">
      <div class="toolbar">
        <h2>Request</h2>
        <span class="muted small-text">One request, sent once, outside the poll schedule.</span>
        <span class="spacer" />
        <NotationSwitch id="request-notation-label" />
      </div>
      <div class="view-scroll">
        <form
          class="card request-form"
          aria-label="Request"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <label class="field">
            <span>Function</span>
            <select value={f.fn} onChange={(e) => set({ fn: Number(e.currentTarget.value) })}>
              {FUNCTIONS.map((x) => <option value={x.fn}>{x.label}</option>)}
            </select>
          </label>
          <label class="field">
            <span>Slave</span>
            <input class="num w4" inputMode="numeric" value={f.slave} onInput={(e) => set({ slave: e.currentTarget.value })} />
          </label>
          {f.fn !== 43 && (
            <label class="field">
              <span>Address</span>
              <input class="num w7" value={addressText(f.fn)} aria-describedby="request-wire"
                onInput={(e) => (typed.value = { text: e.currentTarget.value, fn: tableFn, notation: notation.value })}
                title={`${tableName(tableFn)}, in the page's address notation`} />
            </label>
          )}
          {isRead && (
            <label class="field">
              <span>Quantity</span>
              <input class="num w5" inputMode="numeric" value={f.quantity} onInput={(e) => set({ quantity: e.currentTarget.value })} />
            </label>
          )}
          {f.fn === 5 && (
            <label class="field">
              <span>Value</span>
              <select value={f.coil} onChange={(e) => set({ coil: e.currentTarget.value })}>
                <option value="1">ON</option>
                <option value="0">OFF</option>
              </select>
            </label>
          )}
          {(f.fn === 6 || f.fn === 15 || f.fn === 16) && (
            <label class="field grow">
              <span>{f.fn === 6 ? 'Value' : 'Values'}</span>
              <input class="mono grow" value={f.values} onInput={(e) => set({ values: e.currentTarget.value })}
                placeholder={f.fn === 15 ? '1 0 1 1' : f.fn === 16 ? '100, 200, -1, 0x00FF' : '650'} />
            </label>
          )}
          {f.fn === 22 && (
            <>
              <label class="field">
                <span>AND mask</span>
                <input class="mono w7" value={f.and} onInput={(e) => set({ and: e.currentTarget.value })} />
              </label>
              <label class="field">
                <span>OR mask</span>
                <input class="mono w7" value={f.or} onInput={(e) => set({ or: e.currentTarget.value })} />
              </label>
            </>
          )}
          <button type="submit" class="primary" disabled={busy.value}>{busy.value ? 'Sending…' : 'Send'}</button>
          {f.fn !== 43 && <WireNote fn={tableFn} />}
        </form>
        {o?.type === 'problem' ? <Problem error={o.error} hint={o.hint} /> : null}
        {o?.type === 'identify' ? <IdentifyCard reply={o.reply} /> : null}
        {o?.type === 'result' ? (
          <ResultCard result={o.result} framing={framing}>
            {notation.value !== 'wire' ? <p class="result-span muted small-text">{spanText(o.fn, o.address, o.count)}</p> : null}
            {o.result.values && o.result.values.length > 0 ? <ValuesTable values={o.result.values} fn={o.fn} address={o.address} /> : null}
          </ResultCard>
        ) : null}
      </div>
    </div>
  );
}
