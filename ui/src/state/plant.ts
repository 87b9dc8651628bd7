// The simulated plant as the page follows it: its servers with their devices (from
// /sim/plant/state, fetched with the simulator's own state), which device the Simulator view
// shows, and the full generators of that device (from the plant document, which alone holds
// their parameters). The first server's first device is what the simulator's own routes act
// on; with nothing else chosen the view shows it, as it always has.

import { computed, signal } from '@preact/signals';
import { api } from '../api';
import type { DeviceFaults, GeneratorConfig, PlantDeviceState, PlantServerState } from '../types';

/** Every server of the plant; null while unknown, or for an engine without a plant. */
export const plantServers = signal<PlantServerState[] | null>(null);

/** The device the view shows; null for the first server's first device. */
export const selection = signal<{ server: string; unit: number } | null>(null);

/** Whether the engine keeps a plant (it answered /sim/plant/state). */
export const plantKnown = computed(() => plantServers.value !== null);

/** More than the one device the simulator always had: the plant column is shown. */
export const plantMode = computed(() => {
  const servers = plantServers.value;
  return servers !== null && (servers.length > 1 || (servers[0]?.devices.length ?? 0) > 1);
});

/** The id of the server whose state the view follows (undefined before the plant is known). */
export function selectedServerId(): string | undefined {
  return selection.value?.server ?? plantServers.value?.[0]?.id;
}

export const selectedServer = computed<PlantServerState | null>(() => {
  const servers = plantServers.value;
  if (!servers || servers.length === 0) return null;
  const id = selection.value?.server;
  return (id === undefined ? servers[0] : servers.find((s) => s.id === id)) ?? null;
});

export const selectedDevice = computed<PlantDeviceState | null>(() => {
  const server = selectedServer.value;
  if (!server) return null;
  const unit = selection.value?.unit;
  return (unit === undefined ? server.devices[0] : server.devices.find((d) => d.unit === unit)) ?? null;
});

/**
 * Whether the shown device is the first server's first device, which the simulator's own
 * routes act on (and the only one an engine without a plant has).
 */
export const isFirstDevice = computed(() => {
  const servers = plantServers.value;
  const sel = selection.value;
  if (!servers || !sel) return true;
  return servers[0]?.id === sel.server && servers[0]?.devices[0]?.unit === sel.unit;
});

/** Where the shown device is, for the plant's routes; null before the plant is known. */
export function deviceAddress(): { server: string; unit: number } | null {
  const server = selectedServer.value;
  const device = selectedDevice.value;
  return server && device ? { server: server.id, unit: device.unit } : null;
}

/** The shown device's generators, whole (kind, span and parameters), as the plant document has them. */
export const deviceGenerators = signal<GeneratorConfig[]>([]);
/** The shown device's own faults, as the plant document has them (null until fetched). */
export const deviceFaults = signal<DeviceFaults | null>(null);
let fetchedFor = '';

/** What the device's generators are, in short: fetched again in full when it changes. */
function deviceKey(): string {
  const at = deviceAddress();
  const device = selectedDevice.value;
  if (!at || !device) return '';
  return `${at.server}/${at.unit}:${device.generators.map((g) => `${g.table}${g.address}${g.kind}`).join(',')}`;
}

/**
 * Fetches the shown device's generators and faults from the plant document when another
 * device is shown or its generators changed since the last fetch (or `again`).
 */
export async function followGenerators(again = false) {
  const key = deviceKey();
  if (!again && key === fetchedFor) return;
  fetchedFor = key;
  const at = deviceAddress();
  if (!at) {
    deviceGenerators.value = [];
    deviceFaults.value = null;
    return;
  }
  try {
    const doc = await api.plant();
    if (fetchedFor !== key) return;
    const device = doc.servers.find((s) => s.id === at.server)?.devices?.find((d) => d.unit === at.unit);
    deviceGenerators.value = device?.generators ?? [];
    deviceFaults.value = device?.faults ?? null;
  } catch {
    // Asked again with the next state; the table shows its values meanwhile.
    fetchedFor = '';
  }
}
