// The poll view: the blocks the poller reads, each with its rows, and the trend below them.

import { signal } from '@preact/signals';
import { NotationSwitch } from '../../components/NotationSwitch';
import { Problem } from '../../components/Problem';
import { focusSoon } from '../../components/focus';
import { blockStates, polling } from '../../state/engine';
import { type BlockDef, blocks, newBlockId } from '../../state/setup';
import { blocksProblem } from '../../state/sync';
import { DemoOffer } from '../maps/DemoOffer';
import { addBlocks, pollProblem, setPolling } from './actions';
import { BlockCard } from './BlockCard';
import { BlockListMenu, listNote } from './BlockList';
import { BlockForm } from './BlockForm';
import { energyMeter, flowMeter, temperatureController } from './examples';
import { TrendPanel } from './TrendPanel';

const adding = signal(false);
/** What a new block starts from when it was asked for with an address (the jump box). */
const preset = signal<{ seq: number; block: Partial<BlockDef> }>({ seq: 0, block: {} });

function blank(): BlockDef {
  const last = blocks.value[blocks.value.length - 1];
  return {
    id: newBlockId(), name: '', slave: last?.slave ?? 1, function: last?.function ?? 3, address: 0, quantity: 10,
    intervalMs: 1000, enabled: true, rows: {}, ...preset.value.block,
  };
}

/** Opens the form for a new block, filled in from `block`, and puts the focus in it. */
export function startAdding(block: Partial<BlockDef>) {
  preset.value = { seq: preset.value.seq + 1, block };
  adding.value = true;
  focusSoon(() => document.querySelector<HTMLElement>('.poll-view > .card .block-form input'));
}

function toggleAdding(on: boolean) {
  adding.value = on;
  preset.value = { seq: preset.value.seq + 1, block: {} };
}

function addBlock(b: BlockDef) {
  adding.value = false;
  addBlocks([b]);
}

export function PollView() {
  const list = blocks.value;
  const states = blockStates.value;
  const running = polling.value;
  return (
    <div class="view poll-view">
      <div class="toolbar">
        <h2>Poll</h2>
        <button type="button" class={running ? '' : 'primary'} aria-pressed={!!running} onClick={() => void setPolling(!running)}>
          {running ? '❚❚ Stop polling' : '▶ Start polling'}
        </button>
        <button type="button" onClick={() => toggleAdding(!adding.value)} aria-expanded={adding.value}>+ Add block</button>
        <BlockListMenu />
        <span class="spacer" />
        <NotationSwitch id="notation-label" />
      </div>
      {pollProblem.value ? <Problem error={pollProblem.value.error} hint={pollProblem.value.hint} compact /> : null}
      {blocksProblem.value ? <Problem error={blocksProblem.value.error} hint={blocksProblem.value.hint} compact /> : null}
      {listNote.value?.problem ? <Problem error={listNote.value.problem.error} hint={listNote.value.problem.hint} compact /> : null}
      {listNote.value?.text ? <p class="view-note" role="status">{listNote.value.text}</p> : null}
      {adding.value ? (
        <div class="card">
          <BlockForm key={preset.value.seq} initial={blank()} submitLabel="Add" onSave={addBlock} onCancel={() => toggleAdding(false)} />
        </div>
      ) : null}
      <div class="view-scroll">
        {list.length === 0 && !adding.value ? (
          <div class="empty">
            <p><strong>No blocks yet.</strong> A block reads a range of coils or registers again and again, each at its own rate.</p>
            <p>
              <button type="button" class="primary" onClick={() => toggleAdding(true)}>+ Add a block</button>{' '}
              or start from an instrument on the demo line:{' '}
              <button type="button" onClick={() => addBlock(energyMeter())}>Energy meter</button>{' '}
              <button type="button" onClick={() => addBlock(temperatureController())}>Temperature controller</button>{' '}
              <button type="button" onClick={() => addBlock(flowMeter())}>Flow meter</button>
            </p>
            <DemoOffer />
          </div>
        ) : null}
        {list.map((b) => <BlockCard key={b.id} block={b} state={states[b.id]} />)}
      </div>
      <TrendPanel />
    </div>
  );
}
