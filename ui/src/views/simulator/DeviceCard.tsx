// The shown device of the plant: its name, slave ID, size, on/off and bound map, its counters,
// its generators (paused ones with a way to restart them), and the faults it plays on its own
// beside those of its server.

import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { problem } from '../../api';
import { DraftInput } from '../../components/DraftInput';
import { Problem } from '../../components/Problem';
import { formatAddress } from '../../decode/address';
import { counted } from '../../messages';
import { loadMaps, mapList } from '../../state/maps';
import { deviceAddress, deviceFaults, isFirstDevice, selectedDevice, selectedServer } from '../../state/plant';
import { notation } from '../../state/setup';
import { SIM_TABLES, simTable } from '../../state/sim';
import type { DeviceFaults } from '../../types';
import { openGenerator } from './GeneratorEditor';
import { changeDevice, removeDevice, restartGenerators, shownOn, switchDevice } from './plantActions';
import { EXCEPTIONS } from './exceptions';
import { FaultRules } from './FaultRules';
import { saveDeviceRules } from './ruleActions';

const deviceProblem = signal<{ error: string; hint: string } | null>(null);
const busy = signal(false);
const confirmRemove = signal<string | null>(null);

async function act(what: () => Promise<unknown>) {
  busy.value = true;
  try {
    await what();
    deviceProblem.value = null;
  } catch (e) {
    deviceProblem.value = problem(e);
  } finally {
    busy.value = false;
  }
}

/** A whole number as typed, or the text itself so that the engine's sentence says what is wrong. */
function typed(t: string): number {
  const v = t.trim();
  return /^\d+$/.test(v) ? Number(v) : (v as unknown as number);
}

export function DeviceCard() {
  const device = selectedDevice.value;
  const server = selectedServer.value;
  const at = deviceAddress();
  useEffect(() => {
    void loadMaps();
  }, []);
  if (!device || !server || !at) return null;
  const key = `${server.id}/${device.unit}`;
  const n = notation.value;
  const maps = mapList.value ?? [];
  return (
    <section class="card device-card" aria-label="Device">
      <header class="device-head">
        <h3>Unit {device.unit} <span class="muted">· {server.id}</span></h3>
        <span class="spacer" />
        <label class="check" title={device.on ? 'It answers; off, it is silent as a dead device' : 'Silent, as a dead device'}>
          <input type="checkbox" checked={shownOn(at.server, at.unit, device.on)} aria-label="Device on"
            onChange={(e) => void act(() => switchDevice(at.server, at.unit, e.currentTarget.checked))} />
          {shownOn(at.server, at.unit, device.on) ? 'On' : 'Off'}
        </label>
      </header>
      <div class="device-fields">
        <label class="field">
          <span>Name</span>
          <DraftInput class="w12" value={device.name} aria-label="Device name"
            onCommit={(t) => void act(() => changeDevice({ ...at, name: t }))} />
        </label>
        <label class="field" title="Addresses in each of its four tables; values past a smaller size are dropped">
          <span>Addresses</span>
          <DraftInput class="num w6" inputMode="numeric" value={device.size} aria-label="Addresses per table"
            onCommit={(t) => void act(() => changeDevice({ ...at, size: typed(t) }))} />
        </label>
        {isFirstDevice.value ? null : (
          <label class="field" title="The map whose point names show beside its addresses">
            <span>Map</span>
            <select value={device.map ?? ''} aria-label="Device map" onFocus={() => void loadMaps()}
              onChange={(e) => void act(() => changeDevice({ ...at, map: e.currentTarget.value || null }))}>
              <option value="">none</option>
              {maps.map((m) => <option value={m.name}>{m.name}</option>)}
              {device.map && !maps.some((m) => m.name === device.map) ? <option value={device.map}>{device.map}</option> : null}
            </select>
          </label>
        )}
      </div>
      <div class="device-counts small-text">
        <span title="Requests that reached this device">{counted(device.requests, 'request', 'requests')}</span>
        <span>· {device.replies} replied</span>
        <span class={device.exceptions ? 'warn-text' : undefined}>· {device.exceptions} exceptions</span>
        <span class={device.dropped ? 'warn-text' : undefined}>· {device.dropped} dropped</span>
      </div>
      {device.generators.length ? (
        <div class="device-gens">
          <h4>Generators</h4>
          <ul>
            {device.generators.map((g) => {
              const meta = SIM_TABLES.find((t) => t.id === g.table)!;
              return (
                <li data-generator={`${g.table}:${g.address}`}>
                  <button type="button" class="link" title="Show it and change it" onClick={() => {
                    simTable.value = g.table;
                    openGenerator(g.table, g.address, g.address);
                  }}>{meta.short} {formatAddress(g.address, meta.fn, n)}</button>
                  <span class="muted">{g.kind}</span>
                  {g.paused ? <span class="badge warn" title="A master wrote it: it holds that value until restarted">❚❚ paused</span> : null}
                </li>
              );
            })}
          </ul>
          <button type="button" class="small" disabled={busy.value}
            title="Every generator of this device afresh from its first value, unpaused"
            onClick={() => void act(() => restartGenerators(at.server, at.unit))}>
            ⟳ Restart generators
          </button>
        </div>
      ) : (
        <p class="muted small-text">Pick a row in the table and choose ∿ Generator… to make its value move.</p>
      )}
      {deviceProblem.value ? <Problem error={deviceProblem.value.error} hint={deviceProblem.value.hint} compact /> : null}
      {server.devices.length > 1 ? (
        <div class="device-remove">
          {confirmRemove.value === key ? (
            <>
              <span class="small-text">Remove unit {device.unit} and its tables?</span>
              <button type="button" class="small danger" disabled={busy.value}
                onClick={() => void act(async () => {
                  await removeDevice(at.server, at.unit);
                  confirmRemove.value = null;
                })}>Remove</button>
              <button type="button" class="small" onClick={() => (confirmRemove.value = null)}>Keep</button>
            </>
          ) : (
            <button type="button" class="small danger" onClick={() => (confirmRemove.value = key)}>Remove device…</button>
          )}
        </div>
      ) : null}
    </section>
  );
}

// The device's own faults, laid over its server's: sent a moment after a slider rests.
const faultDraft = signal<Partial<DeviceFaults>>({});
const faultProblem = signal<{ error: string; hint: string } | null>(null);
let faultTimer: ReturnType<typeof setTimeout> | null = null;

function setDeviceFault(patch: Partial<DeviceFaults>, delayMs = 0) {
  const at = deviceAddress();
  if (!at) return;
  faultDraft.value = { ...faultDraft.value, ...patch };
  if (faultTimer) clearTimeout(faultTimer);
  faultTimer = setTimeout(async () => {
    faultTimer = null;
    const send = faultDraft.value;
    const whole = { delayMs: 0, dropPercent: 0, exceptionPercent: 0, exceptionCode: 6, ...(deviceFaults.value ?? {}), ...send };
    try {
      await changeDevice({ ...at, faults: whole });
      deviceFaults.value = whole;
      faultProblem.value = null;
    } catch (e) {
      faultProblem.value = problem(e);
    }
    const after = { ...faultDraft.value };
    for (const k of Object.keys(send) as (keyof DeviceFaults)[]) if (after[k] === send[k]) delete after[k];
    faultDraft.value = after;
  }, delayMs);
}

function DeviceSlider({ label, k, max, step, unit }: { label: string; k: 'delayMs' | 'dropPercent' | 'exceptionPercent'; max: number; step: number; unit: string }) {
  const value = (faultDraft.value[k] ?? deviceFaults.value?.[k] ?? 0) as number;
  const id = `device-fault-${k}`;
  return (
    <div class="fault">
      <label for={id}>{label}</label>
      <input id={id} type="range" min={0} max={max} step={step} value={Math.min(value, max)} aria-label={`${label} (slider)`}
        onInput={(e) => setDeviceFault({ [k]: Number(e.currentTarget.value) }, 150)} />
      <DraftInput class="num w6" inputMode="decimal" value={value} aria-label={label}
        onCommit={(t) => {
          const v = Number(t.trim());
          setDeviceFault({ [k]: t.trim() !== '' && Number.isFinite(v) ? v : (t as unknown as number) });
        }} />
      <span class="unit">{unit}</span>
    </div>
  );
}

export function DeviceFaultsCard() {
  const device = selectedDevice.value;
  const server = selectedServer.value;
  const at = deviceAddress();
  if (!device || !server || !at) return null;
  const f = deviceFaults.value;
  const code = faultDraft.value.exceptionCode ?? f?.exceptionCode ?? 6;
  const active = f && (f.delayMs > 0 || f.dropPercent > 0 || f.exceptionPercent > 0 || (f.rules?.length ?? 0) > 0);
  return (
    <section class="card faults device-faults" aria-label="Device faults">
      <h3>Faults of unit {device.unit} {active ? <span class="badge warn">on</span> : null}</h3>
      <DeviceSlider label="Reply delay" k="delayMs" max={2000} step={10} unit="ms" />
      <DeviceSlider label="Drop replies" k="dropPercent" max={100} step={1} unit="%" />
      <DeviceSlider label="Exceptions" k="exceptionPercent" max={100} step={1} unit="%" />
      <div class="fault code">
        <label for="device-fault-code">Exception</label>
        <select id="device-fault-code" class="fault-code" value={EXCEPTIONS.some(([c]) => c === code) ? code : ''} aria-label="Exception code"
          onChange={(e) => setDeviceFault({ exceptionCode: Number(e.currentTarget.value) })}>
          {EXCEPTIONS.map(([c, name]) => <option value={c}>{name}</option>)}
          {!EXCEPTIONS.some(([c]) => c === code) ? <option value="">{code}</option> : null}
        </select>
      </div>
      {faultProblem.value ? <Problem error={faultProblem.value.error} hint={faultProblem.value.hint} compact /> : null}
      <FaultRules key={`${at.server}/${at.unit}`} owner={`unit ${device.unit}`} rules={f?.rules ?? []} counts={device.ruleCounts}
        mode={server.settings.mode} save={(rules) => saveDeviceRules(at, rules)} />
      <p class="muted small-text">On top of the server's faults; its delay adds to the server's.</p>
    </section>
  );
}
