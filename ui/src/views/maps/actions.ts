// What the Maps view does with the engine's maps: polling a device by its map (the engine plans
// the fewest reads, the page adds them as blocks like any other), exporting a map, and deleting
// one with the chance to undo (the map is put back from its own export).

import { api, ApiError } from '../../api';
import { offerUndo } from '../../components/Undo';
import { saveFile, type Saved } from '../../files';
import { counted } from '../../messages';
import { bindIfFree, chosenMap, chooseMap, devices, loadMaps } from '../../state/maps';
import { blockFromMapped, replaceMapBlocks } from '../../state/points';
import { recordColumns } from '../../state/record';
import { blocks, trendSeries } from '../../state/setup';
import { forgetSeries } from '../../state/trend';
import type { MapFault, MapNotation } from '../../types';
import { setBlocks } from '../poll/actions';

export interface PollAsk {
  slave: number;
  /** The names to read; null for all of the map's points. */
  points: string[] | null;
  intervalMs: number;
  /** Registers read across between points; null for the engine's default. */
  maxGap: number | null;
}

/**
 * Polls a device by its map: the blocks the engine plans take the place of the ones this map had
 * on that slave, and the Poll view shows them. A slave with no map bound to it is bound to this
 * one, so that the traffic log names its points. Resolves to what was done, in a sentence.
 */
export async function pollByMap(map: string, ask: PollAsk): Promise<string> {
  const reply = await api.mapBlocks(map, {
    slave: ask.slave, intervalMs: ask.intervalMs,
    ...(ask.points ? { points: ask.points } : {}), ...(ask.maxGap !== null ? { maxGap: ask.maxGap } : {}),
  });
  const made = reply.blocks.map(blockFromMapped);
  const bound = (await bindIfFree(map, ask.slave)) ? ` Slave ${ask.slave} is now bound to '${map}'.` : '';
  const replaced = replaceMapBlocks(blocks.value, map, ask.slave, made);
  const ids = new Set(replaced.map((b) => b.id));
  const gone = trendSeries.value.filter((s) => !ids.has(s.blockId));
  for (const s of gone) forgetSeries(s);
  trendSeries.value = trendSeries.value.filter((s) => ids.has(s.blockId));
  recordColumns.value = recordColumns.value.filter((c) => ids.has(c.blockId));
  setBlocks(replaced, true);
  const count = made.reduce((n, b) => n + (b.points?.length ?? 0), 0);
  return `Polling ${counted(count, 'point', 'points')} of '${map}' on slave ${ask.slave} in ${counted(made.length, 'block', 'blocks')}.${bound}`;
}

export function exportMap(name: string): Promise<Saved> {
  return api.mapExport(name).then((csv) => saveFile(`${name}.csv`, ['CSV (*.csv)'], 'text/csv', { content: csv }));
}

/** Deletes a map and its bindings at once, offering to put both back. */
export async function deleteMap(name: string) {
  const csv = await api.mapExport(name);
  const bound = devices.value.filter((d) => d.map === name);
  await api.mapDelete(name);
  if (chosenMap.value === name) void chooseMap(null);
  await loadMaps();
  offerUndo(`Map '${name}' deleted.`, async () => {
    await api.mapImport(name, csv, '0-based');
    if (bound.length > 0) {
      // A slave bound to another map meanwhile keeps it.
      const now = (await api.devices()).devices;
      const taken = new Set(now.map((d) => d.slave));
      await api.putDevices([...now, ...bound.filter((d) => !taken.has(d.slave))]);
    }
    await loadMaps();
    await chooseMap(name);
  }, {
    focus: true,
    refocus: () => document.querySelector<HTMLElement>(`[data-map="${CSS.escape(name)}"] button`),
  });
}

export type ImportOutcome = { points: number } | { faults: MapFault[]; error: string; hint: string };

/** Imports CSV text as a map: its point count, or the faults that kept it out (nothing imported then). */
export async function importMap(name: string, csv: string, notation: MapNotation): Promise<ImportOutcome> {
  try {
    const reply = await api.mapImport(name, csv, notation);
    await loadMaps();
    await chooseMap(name);
    return { points: reply.points };
  } catch (e) {
    if (e instanceof ApiError && Array.isArray(e.details.faults)) {
      return { faults: e.details.faults as MapFault[], error: e.message, hint: e.hint };
    }
    throw e;
  }
}
