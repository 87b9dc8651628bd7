// Adding blocks and switching polling, shared by the poll view and the views that make blocks
// (a found device or register range becomes a block in one click).

import { signal } from '@preact/signals';
import { api, problem } from '../../api';
import { connection, polling } from '../../state/engine';
import { refreshSoon } from '../../state/live';
import { type BlockDef, blocks, pollingWanted, view } from '../../state/setup';
import { flushBlocks } from '../../state/sync';

export const pollProblem = signal<{ error: string; hint: string } | null>(null);

export async function setPolling(on: boolean) {
  pollingWanted.value = on;
  try {
    if (on) await flushBlocks();
    await api.polling(on);
    pollProblem.value = null;
  } catch (e) {
    pollProblem.value = problem(e);
  }
  refreshSoon();
}

/** Adds blocks after the others and, when the user wants polling, makes sure it runs. */
export function addBlocks(list: BlockDef[], show = false) {
  if (list.length === 0) return;
  setBlocks([...blocks.value, ...list], show);
}

/** Puts a new block list in place and, when the user wants polling, makes sure it runs. */
export function setBlocks(list: BlockDef[], show = false) {
  blocks.value = list;
  if (show) view.value = 'poll';
  if (pollingWanted.value && connection.value?.status === 'connected' && !polling.value) void setPolling(true);
}
