// Removing a block takes one click and can be undone for a few seconds: the block comes back at
// its place with its rows (labels, formats, scales), its trend series with their history and
// colours, and its recording columns in their order. Only when the offer lapses is the trend
// history let go.

import { offerUndo } from '../../components/Undo';
import { recordColumns } from '../../state/record';
import { type BlockDef, blocks, trendSeries } from '../../state/setup';
import { forgetSeries } from '../../state/trend';

/** Entries of a list that belong to the block, with where each stood. */
function takeOut<T extends { blockId: string }>(list: readonly T[], id: string): { kept: T[]; taken: { at: number; item: T }[] } {
  const kept: T[] = [];
  const taken: { at: number; item: T }[] = [];
  list.forEach((item, at) => (item.blockId === id ? taken.push({ at, item }) : kept.push(item)));
  return { kept, taken };
}

/** Puts entries back where they stood, as far as the list (changed meanwhile) allows. */
function putBack<T>(list: readonly T[], taken: { at: number; item: T }[]): T[] {
  const out = [...list];
  for (const { at, item } of taken) out.splice(Math.min(at, out.length), 0, item);
  return out;
}

/** Where the block goes back: before the block that followed it, else after the one before it. */
function reinsert(list: readonly BlockDef[], block: BlockDef, next: string | null, previous: string | null, at: number): BlockDef[] {
  const out = list.filter((b) => b.id !== block.id);
  const nextAt = next === null ? -1 : out.findIndex((b) => b.id === next);
  const previousAt = previous === null ? -1 : out.findIndex((b) => b.id === previous);
  const place = nextAt >= 0 ? nextAt : previousAt >= 0 ? previousAt + 1 : Math.min(at, out.length);
  out.splice(place, 0, block);
  return out;
}

export function removeBlock(id: string) {
  const list = blocks.value;
  const at = list.findIndex((b) => b.id === id);
  if (at < 0) return;
  const block = list[at];
  const next = list[at + 1]?.id ?? null;
  const previous = list[at - 1]?.id ?? null;
  const series = takeOut(trendSeries.value, id);
  const columns = takeOut(recordColumns.value, id);
  blocks.value = list.filter((b) => b.id !== id);
  trendSeries.value = series.kept;
  recordColumns.value = columns.kept;
  offerUndo('Block removed.', () => {
    blocks.value = reinsert(blocks.value, block, next, previous, at);
    trendSeries.value = putBack(trendSeries.value, series.taken);
    recordColumns.value = putBack(recordColumns.value, columns.taken);
  }, {
    focus: true,
    onDrop: () => {
      for (const { item } of series.taken) forgetSeries(item);
    },
    refocus: () => document.querySelector<HTMLElement>(`[data-block="${CSS.escape(id)}"] .block-actions .danger`),
  });
}
