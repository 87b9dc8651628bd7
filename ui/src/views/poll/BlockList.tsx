// A block list as a file of its own: the blocks with their rows, formats and labels, to carry a
// device's setup to another computer or keep one per site. An opened list is added after the
// blocks already there, with ids of its own, so nothing on the page is lost.

import { signal } from '@preact/signals';
import { problem } from '../../api';
import { fmtStamp } from '../../components/format';
import { openFile, saveFile } from '../../files';
import { blocks, newBlockId } from '../../state/setup';
import { readBlocks } from '../../state/workspace';
import { addBlocks } from './actions';

export const BLOCK_LIST_KIND = 'tolvane-blocks';

export const listNote = signal<{ text?: string; problem?: { error: string; hint: string } } | null>(null);

export function blockListText(): string {
  return JSON.stringify({ kind: BLOCK_LIST_KIND, version: 1, blocks: blocks.value }, null, 1) + '\n';
}

/** The blocks of a saved list, each with a new id; an error sentence when the text is not one. */
export function readBlockList(content: string): { blocks: ReturnType<typeof readBlocks> } | { error: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return { error: 'That file is not a block list: it does not hold JSON.' };
  }
  const list = typeof parsed === 'object' && parsed !== null && (parsed as { kind?: unknown }).kind === BLOCK_LIST_KIND
    ? (parsed as { blocks?: unknown }).blocks
    : undefined;
  if (!Array.isArray(list)) return { error: 'That file is not a block list saved by Tolvane.' };
  const read = readBlocks(list).map((b) => ({ ...b, id: newBlockId() }));
  if (read.length === 0) return { error: 'That block list holds no block that can be read.' };
  return { blocks: read };
}

const close = (e: Event) => ((e.currentTarget as HTMLElement).closest('details') as HTMLDetailsElement).open = false;

export function BlockListMenu() {
  return (
    <details class="menu">
      <summary class="small-button">Block list</summary>
      <div class="menu-items left" role="menu">
        <button
          type="button"
          role="menuitem"
          class="small"
          disabled={blocks.value.length === 0}
          onClick={async (e) => {
            close(e);
            try {
              const saved = await saveFile(`blocks-${fmtStamp()}.json`, ['Block list (*.json)'], 'application/json', { content: blockListText() });
              listNote.value = saved.done ? { text: saved.message } : null;
            } catch (err) {
              listNote.value = { problem: problem(err) };
            }
          }}
        >
          Save the blocks…
        </button>
        <button
          type="button"
          role="menuitem"
          class="small"
          onClick={async (e) => {
            close(e);
            try {
              const file = await openFile(['Block list (*.json)'], '.json,application/json');
              if (!file) return;
              const read = readBlockList(file.content);
              if ('error' in read) {
                listNote.value = { problem: { error: read.error, hint: '' } };
                return;
              }
              addBlocks(read.blocks);
              listNote.value = { text: `Added ${read.blocks.length} block${read.blocks.length === 1 ? '' : 's'} from ${file.name}.` };
            } catch (err) {
              listNote.value = { problem: problem(err) };
            }
          }}
        >
          Open a block list…
        </button>
      </div>
    </details>
  );
}
