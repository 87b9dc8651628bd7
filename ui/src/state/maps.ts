// The engine's register maps and devices as the page knows them. Maps are the engine's own (kept
// in its data folder, changed only through their routes), so the page holds no copy of its own
// in the workspace: it asks for the list when a view needs it and after every change it makes.

import { signal } from '@preact/signals';
import { api, problem } from '../api';
import type { BoundDevice, DeviceMap, MapSummary } from '../types';

/** The maps the engine keeps, in the order made; null until first asked. */
export const mapList = signal<MapSummary[] | null>(null);
/** The bindings of maps to slave IDs. */
export const devices = signal<BoundDevice[]>([]);
/** The latest failure to ask for the list. */
export const mapsProblem = signal<{ error: string; hint: string } | null>(null);
/** The map whose points the Maps view shows. */
export const chosenMap = signal<string | null>(null);
/** The chosen map's points, once fetched. */
export const openMap = signal<DeviceMap | null>(null);
export const openMapProblem = signal<{ error: string; hint: string } | null>(null);
/** The points ticked in the Maps view, by map: "Poll chosen points" reads these. */
export const chosenPoints = signal<Record<string, string[]>>({});

/** The demo line's instruments, by the names of the maps the engine starts with, and their slave IDs. */
export const DEMO_MAPS: readonly { map: string; slave: number; title: string }[] = [
  { map: 'energy-meter', slave: 1, title: 'energy meter' },
  { map: 'temperature-controller', slave: 2, title: 'temperature controller' },
  { map: 'flow-meter', slave: 3, title: 'flow meter' },
  { map: 'power-meter', slave: 4, title: 'power meter' },
  { map: 'breaker', slave: 5, title: 'breaker' },
  { map: 'panel-monitor', slave: 6, title: 'panel monitor' },
];

let asking: Promise<void> | null = null;

/** Asks the engine for its maps and devices; one question at a time, later callers share it. */
export function loadMaps(): Promise<void> {
  if (asking) return asking;
  asking = (async () => {
    try {
      const [list, bound] = await Promise.all([api.maps(), api.devices()]);
      mapList.value = list.maps;
      devices.value = bound.devices;
      mapsProblem.value = null;
      const chosen = chosenMap.value;
      if (chosen !== null && !list.maps.some((m) => m.name === chosen)) {
        chosenMap.value = null;
        openMap.value = null;
      }
    } catch (e) {
      mapsProblem.value = problem(e);
    } finally {
      asking = null;
    }
  })();
  return asking;
}

/** Shows a map's points: fetched now, also when it was fetched before (it may have been replaced). */
export async function chooseMap(name: string | null) {
  chosenMap.value = name;
  openMapProblem.value = null;
  if (openMap.value?.name !== name) openMap.value = null;
  if (name === null) return;
  try {
    const map = await api.map(name);
    if (chosenMap.value === name) openMap.value = { name, points: map.points };
  } catch (e) {
    if (chosenMap.value === name) openMapProblem.value = problem(e);
  }
}

/** The slave IDs a map is bound to, lowest first. */
export function slavesOf(map: string, list: readonly BoundDevice[] = devices.value): number[] {
  return list.filter((d) => d.map === map).map((d) => d.slave).sort((a, b) => a - b);
}

/** The map bound to a slave ID, if any. */
export function mapOfSlave(slave: number, list: readonly BoundDevice[] = devices.value): string | null {
  return list.find((d) => d.slave === slave)?.map ?? null;
}

/** The bindings with `map` bound to `slave`, in place of whatever that slave had. */
export function withBinding(list: readonly BoundDevice[], map: string, slave: number): BoundDevice[] {
  return [...list.filter((d) => d.slave !== slave), { map, slave }].sort((a, b) => a.slave - b.slave);
}

/**
 * Changes the bindings as the engine holds them now (another page may have changed them since
 * this one asked), then shows the result. A change that gives the same list back sends nothing.
 */
async function changeDevices(change: (list: BoundDevice[]) => BoundDevice[]) {
  const now = (await api.devices()).devices;
  const next = change(now);
  if (next !== now) await api.putDevices(next);
  await loadMaps();
}

/** Binds `map` to `slave` (a slave holds one map: what it had is let go). */
export function bindDevice(map: string, slave: number): Promise<void> {
  return changeDevices((list) => withBinding(list, map, slave));
}

export function unbindDevice(slave: number): Promise<void> {
  return changeDevices((list) => list.filter((d) => d.slave !== slave));
}

/** Binds `map` to `slave` when that slave has no map yet; true when it did. */
export async function bindIfFree(map: string, slave: number): Promise<boolean> {
  let bound = false;
  await changeDevices((list) => {
    if (mapOfSlave(slave, list) !== null) return list;
    bound = true;
    return withBinding(list, map, slave);
  });
  return bound;
}

export function setChosen(map: string, names: string[]) {
  chosenPoints.value = { ...chosenPoints.value, [map]: names };
}
