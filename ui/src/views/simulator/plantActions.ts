// What the page does to the plant: servers and devices added, changed and removed, started
// and stopped, and the whole plant taken out to a file and put back from one. Each action asks
// the engine and then shows the plant as the engine answers; a refusal is the engine's
// sentence, thrown to the caller to show beside what caused it.

import { signal } from '@preact/signals';
import { api } from '../../api';
import { openFile, saveFile } from '../../files';
import { counted } from '../../messages';
import { followGenerators, plantServers, selectedServer } from '../../state/plant';
import { refreshSim, retakeDrafts, showDevice } from '../../state/sim';
import type { PlantDevicePatch, PlantDocument, SimSettings } from '../../types';
import { nextTcpPort } from './plantWords';

/** The last plant-wide outcome, shown under the view's toolbar. */
export const plantNote = signal<{ note: string } | { error: string; hint: string } | null>(null);

/** A new server's line: Modbus TCP on this computer only, at a port no other server has. */
export function newServerLine(): Omit<SimSettings, 'unit' | 'size'> {
  const taken = (plantServers.value ?? []).filter((s) => s.settings.mode !== 'serial').map((s) => s.settings.tcpPort);
  return { mode: 'tcp', port: '', baud: 9600, dataBits: 8, parity: 'N', stopBits: 1, tcpPort: nextTcpPort(taken), listen: '127.0.0.1' };
}

export async function addServer(id: string) {
  await api.plantServer({ id, ...newServerLine() });
  showDevice({ server: id, unit: 1 });
}

export async function removeServer(id: string) {
  await api.plantServerDelete(id);
  if (selectedServer.value?.id === id) showDevice(null);
  refreshSim();
}

export async function addDevice(server: string, unit: number, name: string) {
  await api.plantDevice({ server, unit, ...(name.trim() ? { name: name.trim() } : {}) });
  showDevice({ server, unit });
}

export async function removeDevice(server: string, unit: number) {
  await api.plantDeviceDelete(server, unit);
  const s = plantServers.value?.find((x) => x.id === server);
  const left = s?.devices.find((d) => d.unit !== unit);
  showDevice(left ? { server, unit: left.unit } : null);
}

/**
 * On/off switches as the user set them, by "server/unit", until the engine's state says the
 * same: a switch does not flick back while the change is on its way.
 */
export const switching = signal<Record<string, boolean>>({});

/** Whether the device is on, as its switch should show it. */
export function shownOn(server: string, unit: number, on: boolean): boolean {
  const key = `${server}/${unit}`;
  const wanted = switching.value[key];
  if (wanted === undefined) return on;
  if (wanted === on) {
    queueMicrotask(() => {
      const { [key]: _done, ...rest } = switching.value;
      switching.value = rest;
    });
  }
  return wanted;
}

/** Switches a device on or off. */
export async function switchDevice(server: string, unit: number, on: boolean) {
  switching.value = { ...switching.value, [`${server}/${unit}`]: on };
  try {
    await changeDevice({ server, unit, on });
  } catch (e) {
    const { [`${server}/${unit}`]: _failed, ...rest } = switching.value;
    switching.value = rest;
    throw e;
  }
}

export async function changeDevice(patch: PlantDevicePatch) {
  try {
    await api.plantDevice(patch);
  } finally {
    refreshSim();
  }
  if (patch.generators) await followGenerators(true);
}

export async function startServer(id?: string) {
  try {
    const reply = await api.plantStart(id);
    const failed = (reply.servers ?? []).filter((s) => s.status === 'failed');
    if (id === undefined) {
      plantNote.value = failed.length
        ? { error: failed.map((s) => `${s.id}: ${s.error}`).join(' '), hint: failed[0].hint }
        : { note: 'Every server is running.' };
    }
  } finally {
    refreshSim();
  }
}

export async function stopServer(id?: string) {
  try {
    await api.plantStop(id);
    if (id === undefined) plantNote.value = { note: 'Every server is stopped.' };
  } finally {
    refreshSim();
  }
}

export async function restartGenerators(server: string, unit: number) {
  try {
    await api.plantRestart(server, unit);
  } finally {
    refreshSim();
  }
}

function plantSummary(doc: PlantDocument): string {
  const devices = doc.servers.reduce((n, s) => n + (s.devices?.length ?? 0), 0);
  return `${counted(doc.servers.length, 'server', 'servers')}, ${counted(devices, 'device', 'devices')}`;
}

export async function exportPlant() {
  try {
    const doc = await api.plant();
    const saved = await saveFile('plant.json', ['Plant (*.json)'], 'application/json', { content: `${JSON.stringify(doc, null, 2)}\n` });
    if (saved.done) plantNote.value = { note: `${saved.message} (${plantSummary(doc)}).` };
  } catch (e) {
    plantNote.value = { error: e instanceof Error ? e.message : String(e), hint: (e as { hint?: string }).hint ?? '' };
  }
}

export async function importPlant() {
  try {
    const opened = await openFile(['Plant (*.json)', 'All files (*)'], '.json,application/json');
    if (!opened) return;
    let doc: PlantDocument;
    try {
      doc = JSON.parse(opened.content) as PlantDocument;
    } catch (e) {
      plantNote.value = {
        error: `${opened.name || 'That file'} is not a plant file: ${e instanceof Error ? e.message : String(e)}`,
        hint: 'A plant file is the JSON that Export plant writes. Nothing was changed.',
      };
      return;
    }
    await api.putPlant(doc);
    retakeDrafts();
    showDevice(null);
    const servers = Array.isArray(doc.servers) ? doc.servers : [];
    plantNote.value = { note: `Imported ${opened.name || 'the plant'}: ${plantSummary({ servers })}. Every server is stopped; start them when ready.` };
  } catch (e) {
    plantNote.value = { error: e instanceof Error ? e.message : String(e), hint: (e as { hint?: string }).hint ?? '' };
  } finally {
    refreshSim();
  }
}
