// Frame tools: the CRC of typed bytes, a frame taken apart field by field, and a raw frame
// sent as typed with the answer decoded.

import { signal } from '@preact/signals';
import { api, problem } from '../../api';
import { DecodedFields } from '../../components/Frame';
import { Problem } from '../../components/Problem';
import { ResultCard } from '../../components/ResultCard';
import { connection } from '../../state/engine';
import { refreshSoon } from '../../state/live';
import type { CrcReply, Decoded, RawResult } from '../../types';

type Trouble = { error: string; hint: string } | null;

const crcInput = signal('01 03 00 00 00 0A');
const crcOut = signal<CrcReply | null>(null);
const crcTrouble = signal<Trouble>(null);

const decInput = signal('01 03 00 00 00 0A C5 CD');
const decFraming = signal<'rtu' | 'tcp'>('rtu');
/** For a read reply: the first address of the request it answers, as typed (empty for none). */
const decAddress = signal('');
const decOut = signal<Decoded | null>(null);
const decTrouble = signal<Trouble>(null);

const rawInput = signal('01 03 00 00 00 02');
const rawCrc = signal(true);
const rawHeader = signal(true);
const rawTimeout = signal('');
const rawOut = signal<RawResult | null>(null);
const rawTrouble = signal<Trouble>(null);
const rawBusy = signal(false);

const hex2 = (n: number) => n.toString(16).toUpperCase().padStart(2, '0');

function CrcTool() {
  const out = crcOut.value;
  return (
    <section class="card tool" aria-labelledby="crc-title">
      <h3 id="crc-title">CRC-16/MODBUS</h3>
      <form
        onSubmit={async (e) => {
          e.preventDefault();
          try {
            crcOut.value = await api.crc(crcInput.value);
            crcTrouble.value = null;
          } catch (err) {
            crcOut.value = null;
            crcTrouble.value = problem(err);
          }
        }}
      >
        <label class="stack">
          <span>Bytes in hex</span>
          <input class="mono" value={crcInput.value} onInput={(e) => (crcInput.value = e.currentTarget.value)} spellcheck={false} />
        </label>
        <button type="submit" class="primary">Compute</button>
      </form>
      {crcTrouble.value ? <Problem error={crcTrouble.value.error} hint={crcTrouble.value.hint} compact /> : null}
      {out ? (
        <table class="fields" aria-label="CRC">
          <tbody>
            <tr>
              <th scope="row">CRC</th>
              <td class="mono" data-testid="crc-value">0x{out.crc.toString(16).toUpperCase().padStart(4, '0')} ({out.crc})</td>
            </tr>
            <tr>
              <th scope="row">On the wire</th>
              <td class="mono" data-testid="crc-bytes">{hex2(out.lo)} {hex2(out.hi)} <span class="muted">(low byte first)</span></td>
            </tr>
            <tr>
              <th scope="row">Frame</th>
              <td class="mono" data-testid="crc-frame">{out.frame}</td>
            </tr>
          </tbody>
        </table>
      ) : null}
    </section>
  );
}

function DecoderTool() {
  return (
    <section class="card tool" aria-labelledby="decoder-title">
      <h3 id="decoder-title">Frame decoder</h3>
      <form
        onSubmit={async (e) => {
          e.preventDefault();
          try {
            const address = decAddress.value.trim();
            // The engine checks the number: text that is none is sent as typed, for its own refusal.
            const answered = address === '' ? {} : { address: /^\d+$/.test(address) ? Number(address) : (address as unknown as number) };
            decOut.value = await api.decode(decInput.value, decFraming.value, answered);
            decTrouble.value = null;
          } catch (err) {
            decOut.value = null;
            decTrouble.value = problem(err);
          }
        }}
      >
        <label class="stack">
          <span>Frame in hex</span>
          <textarea class="mono" rows={2} value={decInput.value} onInput={(e) => (decInput.value = e.currentTarget.value)} spellcheck={false} />
        </label>
        <label class="field">
          <span>Framing</span>
          <select value={decFraming.value} onChange={(e) => (decFraming.value = e.currentTarget.value as 'rtu' | 'tcp')}>
            <option value="rtu">RTU (slave … CRC)</option>
            <option value="tcp">Modbus TCP (MBAP header)</option>
          </select>
        </label>
        <label class="field" title="A read reply does not say where its values start: give the first address its request read, 0-based, to name its points">
          <span>Reply read from</span>
          <input class="num w6" inputMode="numeric" value={decAddress.value} placeholder="0-based" aria-label="Address the request read from"
            onInput={(e) => (decAddress.value = e.currentTarget.value)} />
        </label>
        <button type="submit" class="primary">Decode</button>
      </form>
      {decTrouble.value ? <Problem error={decTrouble.value.error} hint={decTrouble.value.hint} compact /> : null}
      {decOut.value ? <DecodedFields decoded={decOut.value} /> : null}
      {decOut.value?.points?.length === 0 && decOut.value.kind === 'reply' && decAddress.value.trim() === '' ? (
        <p class="muted small-text">A map is bound to this slave: give the address its request read from to name this reply's points.</p>
      ) : null}
    </section>
  );
}

function RawTool() {
  const framing = connection.value?.framing ?? 'rtu';
  return (
    <section class="card tool" aria-labelledby="raw-title">
      <h3 id="raw-title">Raw frame</h3>
      <form
        onSubmit={async (e) => {
          e.preventDefault();
          rawBusy.value = true;
          try {
            const t = rawTimeout.value.trim();
            rawOut.value = await api.raw(rawInput.value, rawCrc.value, rawHeader.value, t === '' ? null : Number(t));
            rawTrouble.value = null;
          } catch (err) {
            rawOut.value = null;
            rawTrouble.value = problem(err);
          } finally {
            rawBusy.value = false;
            refreshSoon();
          }
        }}
      >
        <label class="stack">
          <span>Slave ID, function and data in hex</span>
          <input class="mono" value={rawInput.value} onInput={(e) => (rawInput.value = e.currentTarget.value)} spellcheck={false} />
        </label>
        <div class="row-fields">
          {framing === 'tcp' ? (
            <label class="check">
              <input type="checkbox" checked={rawHeader.value} onChange={(e) => (rawHeader.value = e.currentTarget.checked)} /> Add the MBAP header
            </label>
          ) : (
            <label class="check">
              <input type="checkbox" checked={rawCrc.value} onChange={(e) => (rawCrc.value = e.currentTarget.checked)} /> Add the CRC
            </label>
          )}
          <label class="field">
            <span>Wait</span>
            <input class="num w6" inputMode="numeric" placeholder="default" title="How long to wait for an answer; empty for the line's time-out" value={rawTimeout.value} onInput={(e) => (rawTimeout.value = e.currentTarget.value)} />
            <span class="unit">ms</span>
          </label>
          <button type="submit" class="primary" disabled={rawBusy.value}>{rawBusy.value ? 'Sending…' : 'Send'}</button>
        </div>
      </form>
      {rawTrouble.value ? <Problem error={rawTrouble.value.error} hint={rawTrouble.value.hint} compact /> : null}
      {rawOut.value ? (
        <ResultCard result={{ ...rawOut.value, tx: rawOut.value.sent }} framing={framing}>
          {rawOut.value.decoded ? (
            <>
              <h4>The answer, decoded</h4>
              <DecodedFields decoded={rawOut.value.decoded} />
            </>
          ) : null}
        </ResultCard>
      ) : null}
    </section>
  );
}

export function ToolsView() {
  return (
    <div class="view tools-view">
      <div class="toolbar">
        <h2>Tools</h2>
      </div>
      <div class="view-scroll tools-grid">
        <CrcTool />
        <DecoderTool />
        <RawTool />
      </div>
    </div>
  );
}
