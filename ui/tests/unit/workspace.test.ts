import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { recordColumns, recordEveryMs, recordMode } from '../../src/state/record';
import { DEFAULT_SEARCH, searchParams, searchTab } from '../../src/state/search';
import { type BlockDef, blocks, lineDraft, notation, theme, trendSeries, view } from '../../src/state/setup';
import { simDraft, simRows } from '../../src/state/sim';
import { plantServers, selection } from '../../src/state/plant';
import {
  keepWorkspace, openWorkspace, readBlocks, restore, snapshot, workspaceNotice, workspaceProblem, workspaceReady, type WorkspaceDeps,
} from '../../src/state/workspace';
import { ApiError } from '../../src/api';
import { workspaceRevision } from '../../src/state/engine';
import { DEFAULT_SIM_SETTINGS } from '../../src/types';

const meter = {
  id: 'm1', name: 'Energy meter', slave: 1, function: 4, address: 0, quantity: 24, intervalMs: 500, enabled: true,
  rows: { 0: { format: 'f32', order: 'ABCD', label: 'Voltage L1 (V)', scale: null, decimals: 1 } },
};
const controller = { id: 'c1', name: '', slave: 2, function: 3, address: 0, quantity: 9, intervalMs: 1000, enabled: false, rows: {} };

function saved() {
  return {
    kind: 'tolvane-workspace', version: 1, view: 'simulator', theme: 'dark', notation: 'table', logOpen: false,
    line: { mode: 'tcp', host: '10.0.0.5', tcpPort: 5020 }, pollingWanted: false,
    blocks: [meter, controller], trend: [{ blockId: 'm1', index: 0 }],
    record: { columns: [{ blockId: 'm1', index: 0 }, { blockId: 'c1', index: 3 }], mode: 'interval', everyMs: 2000, name: 'run.csv' },
    search: { tab: 'registers', registers: { slave: 3, function: 3, start: 0, end: 29, step: 5, timeoutMs: 300 } },
    simulator: { settings: { mode: 'tcp', tcpPort: 5020, listen: '127.0.0.1', unit: 7, size: 65536 }, table: 'inputs', rows: { holding: { 10: { format: 's16', order: 'ABCD', label: 'Setpoint', scale: 0.1, decimals: null } } } },
  };
}

describe('restoring a workspace', () => {
  test('a saved workspace comes back whole, and saving it again gives the same', () => {
    restore(saved());
    expect(blocks.value.map((b) => b.id)).toEqual(['m1', 'c1']);
    expect(blocks.value[0].rows[0]).toEqual(meter.rows[0]);
    expect(view.value).toBe('simulator');
    expect(theme.value).toBe('dark');
    expect(notation.value).toBe('table');
    expect(lineDraft.value).toMatchObject({ mode: 'tcp', host: '10.0.0.5', tcpPort: 5020, baud: 9600 });
    expect(trendSeries.value).toEqual([{ blockId: 'm1', index: 0 }]);
    expect(recordColumns.value).toHaveLength(2);
    expect(recordMode.value).toBe('interval');
    expect(recordEveryMs.value).toBe(2000);
    expect(searchTab.value).toBe('registers');
    expect(searchParams.value.registers).toEqual({ slave: 3, function: 3, start: 0, end: 29, step: 5, timeoutMs: 300 });
    expect(searchParams.value.devices).toEqual(DEFAULT_SEARCH.devices);
    expect(simDraft.value).toEqual({ ...DEFAULT_SIM_SETTINGS, mode: 'tcp', tcpPort: 5020, listen: '127.0.0.1', unit: 7, size: 65536 });
    expect(simRows.value.holding[10].label).toBe('Setpoint');
    const again = JSON.parse(JSON.stringify(snapshot()));
    restore(again);
    expect(JSON.parse(JSON.stringify(snapshot()))).toEqual(again);
  });

  test("each device of the plant has its own typed rows, kept with the workspace", () => {
    const device = (unit: number) => ({ unit, name: `Unit ${unit}`, on: true, map: null, size: 1000, requests: 0, replies: 0,
      exceptions: 0, dropped: 0, generators: [] });
    plantServers.value = [
      { id: 'main', status: 'stopped', label: '', error: '', hint: '', accepting: false, settings: {}, gateway: true,
        maxClients: 100, faults: {}, stats: {}, devices: [device(1), device(2)] },
    ] as any;
    const pump = { format: 'f32', order: 'CDAB', label: 'Flow (m3/h)', scale: null, decimals: 2 } as const;
    const w = saved() as any;
    w.simulator.deviceRows = { 'main/2': { holding: { 10: pump } }, 'no such key': { holding: { 1: pump } } };
    restore(w);
    expect(simRows.value.holding[10].label).toBe('Setpoint');
    selection.value = { server: 'main', unit: 2 };
    expect(simRows.value.holding[10]).toEqual(pump);
    simRows.value = { ...simRows.value, holding: { ...simRows.value.holding, 11: { ...pump, label: 'Level' } } };
    selection.value = { server: 'main', unit: 1 };
    expect(simRows.value.holding[10].label).toBe('Setpoint');
    expect(simRows.value.holding[11]).toBeUndefined();
    const kept = JSON.parse(JSON.stringify(snapshot()));
    expect(kept.simulator.rows.holding[10].label).toBe('Setpoint');
    expect(Object.keys(kept.simulator.deviceRows)).toEqual(['main/2']);
    expect(kept.simulator.deviceRows['main/2'].holding[11].label).toBe('Level');
    selection.value = null;
    plantServers.value = null;
  });

  // One damaged part at a time: that part starts from its default, everything else is kept.
  const damaged: { name: string; change(w: any): void; check(): void }[] = [
    { name: 'blocks not a list', change: (w) => (w.blocks = 'meter'), check: () => expect(blocks.value).toEqual([]) },
    { name: 'theme unknown', change: (w) => (w.theme = 'purple'), check: () => expect(theme.value).toBe('system') },
    { name: 'view unknown', change: (w) => (w.view = 'charts'), check: () => expect(view.value).toBe('poll') },
    { name: 'notation a number', change: (w) => (w.notation = 4), check: () => expect(notation.value).toBe('wire') },
    { name: 'line settings a text', change: (w) => (w.line = 'COM3'), check: () => expect(lineDraft.value.mode).toBe('demo') },
    { name: 'record interval negative', change: (w) => (w.record.everyMs = -5), check: () => expect(recordEveryMs.value).toBe(1000) },
    { name: 'search step out of range', change: (w) => (w.search.registers.step = 500), check: () => expect(searchParams.value.registers.step).toBe(10) },
    { name: 'connections search past its bound', change: (w) => (w.search.connections = { max: 5000, slave: 2 }), check: () => expect(searchParams.value.connections).toEqual({ max: 100, slave: 2 }) },
    { name: 'connections search missing (an older workspace)', change: (w) => delete w.search.connections, check: () => expect(searchParams.value.connections).toEqual({ max: 100, slave: 1 }) },
    { name: 'simulator size too large', change: (w) => (w.simulator.settings.size = 70000), check: () => expect(simDraft.value.size).toBe(1000) },
    { name: 'simulator null', change: (w) => (w.simulator = null), check: () => expect(simDraft.value).toEqual(DEFAULT_SIM_SETTINGS) },
  ];
  test.each(damaged)('$name: that part starts fresh, the rest is kept', ({ name, change, check }) => {
    const w = saved();
    change(w);
    restore(w);
    check();
    if (name !== 'blocks not a list') expect(blocks.value.map((b) => b.id)).toEqual(['m1', 'c1']);
    if (name !== 'theme unknown') expect(theme.value).toBe('dark');
  });

  test('blocks that cannot be polled are left out; a trend or column of a dropped block goes with it', () => {
    const w = saved();
    w.blocks = [
      meter,
      { ...controller, id: 'bad-fn', function: 6 },
      { ...controller, id: 'bad-range', address: 65530, quantity: 9 },
      { ...controller, id: 'too-many', quantity: 126 },
      { ...controller, id: 'm1' }, // the same id twice: the first stays
      controller,
    ] as any;
    w.trend = [{ blockId: 'bad-fn', index: 0 }, { blockId: 'm1', index: 0 }];
    restore(w);
    expect(blocks.value.map((b) => b.id)).toEqual(['m1', 'c1']);
    expect(blocks.value[0].name).toBe('Energy meter');
    expect(trendSeries.value).toEqual([{ blockId: 'm1', index: 0 }]);
  });

  test('row settings keep what they can', () => {
    const [b] = readBlocks([{ ...controller, rows: { 0: { format: 'f99', order: 'XYZW', label: 7, scale: 'x', decimals: 40 }, x: {}, 3: { format: 's16', label: 'ok' } } }]);
    expect(b.rows).toEqual({
      0: { format: 'u16', order: 'ABCD', label: '', scale: null, decimals: null },
      3: { format: 's16', order: 'ABCD', label: 'ok', scale: null, decimals: null },
    });
  });
});

function scriptedEngine(answers: ({ workspace: unknown; folder: string; damaged?: boolean } | Error)[]) {
  const saves: { body: any; keepalive: boolean }[] = [];
  let loads = 0;
  const deps: WorkspaceDeps = {
    async load() {
      loads += 1;
      const next = answers.shift();
      if (!next) throw new Error('no more answers');
      if (next instanceof Error) throw next;
      return next;
    },
    async save(body, keepalive) {
      saves.push({ body, keepalive });
    },
  };
  return { deps, saves, loads: () => loads };
}

describe('opening and keeping the workspace', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    workspaceNotice.value = null;
    workspaceReady.value = false;
  });
  afterEach(() => vi.useRealTimers());

  test('none saved (a first start): the page starts fresh without a word and saves the fresh workspace at once', async () => {
    restore(saved());
    const { deps, saves } = scriptedEngine([{ workspace: null, folder: '/data' }]);
    await openWorkspace(deps);
    expect(workspaceReady.value).toBe(true);
    expect(workspaceNotice.value).toBeNull();
    expect(blocks.value).toEqual([]);
    expect(saves).toHaveLength(1);
    expect(saves[0].body.blocks).toEqual([]);
    expect(saves[0].body.kind).toBe('tolvane-workspace');
  });

  test('a damaged file that the engine set aside starts the page fresh and is said, with where it is kept', async () => {
    restore(saved());
    const { deps } = scriptedEngine([{ workspace: null, folder: '/data', damaged: true }]);
    await openWorkspace(deps);
    expect(workspaceReady.value).toBe(true);
    expect(blocks.value).toEqual([]);
    expect(workspaceNotice.value).toBe(
      'The saved workspace could not be read, so the page starts fresh. The damaged file is kept as workspace.damaged.json in /data.');
  });

  test('a saved one is put in place without a word and without saving it back', async () => {
    const { deps, saves } = scriptedEngine([{ workspace: saved(), folder: '/data' }]);
    await openWorkspace(deps);
    expect(workspaceNotice.value).toBeNull();
    expect(blocks.value.map((b) => b.id)).toEqual(['m1', 'c1']);
    expect(saves).toHaveLength(0);
  });

  test('an engine that does not answer yet is asked again until it does', async () => {
    const { deps, loads } = scriptedEngine([new TypeError('Failed to fetch'), new TypeError('Failed to fetch'), { workspace: saved(), folder: '/d' }]);
    const opening = openWorkspace(deps, 100);
    await vi.advanceTimersByTimeAsync(99);
    expect(loads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1 + 200);
    await opening;
    expect(loads()).toBe(3);
    expect(workspaceReady.value).toBe(true);
  });

  test('changes are saved once, a moment after the last of them, and at once when the page is hidden', async () => {
    // A stand-in for the page's document and window, enough for the events the saving listens to.
    const page = Object.assign(new EventTarget(), { visibilityState: 'visible' });
    vi.stubGlobal('document', page);
    vi.stubGlobal('addEventListener', page.addEventListener.bind(page));
    const { deps, saves } = scriptedEngine([{ workspace: saved(), folder: '/d' }]);
    await openWorkspace(deps);
    keepWorkspace(deps, 400);
    theme.value = 'light';
    await vi.advanceTimersByTimeAsync(300);
    notation.value = 'one';
    await vi.advanceTimersByTimeAsync(399);
    expect(saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves).toHaveLength(1);
    expect(saves[0].body).toMatchObject({ theme: 'light', notation: 'one' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves).toHaveLength(1); // nothing changed since
    expect(saves[0].keepalive).toBe(false);

    // Hidden (the window minimised, the tab left, the page closing): no waiting.
    view.value = 'record';
    page.visibilityState = 'hidden';
    page.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(saves).toHaveLength(2);
    expect(saves[1]).toMatchObject({ keepalive: true, body: { view: 'record' } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves).toHaveLength(2); // the waiting save was the same one
    notation.value = 'wire';
    page.dispatchEvent(new Event('pagehide'));
    await vi.advanceTimersByTimeAsync(0);
    expect(saves).toHaveLength(3);
    expect(saves[2]).toMatchObject({ keepalive: true, body: { notation: 'wire' } });
    vi.unstubAllGlobals();
  });
});

// Pages sharing one engine. The engine here keeps the workspace and its revision as the real one
// does (the browser tests drive the real one); "the other page" saves into it directly.
const STALE = 'Another window changed this setup - showing its version.';

function sharedEngine(initial: object, keepsRevisions = true) {
  const engine = { workspace: structuredClone(initial) as any, revision: 1_700_000_000_000 };
  const saves: { body: any; revision?: number }[] = [];
  const deps: WorkspaceDeps = {
    async load() {
      return { workspace: structuredClone(engine.workspace), folder: '/d', ...(keepsRevisions ? { revision: engine.revision } : {}) };
    },
    async save(body, _keepalive, revision) {
      saves.push({ body, revision });
      if (revision !== undefined && revision !== engine.revision) throw new ApiError(STALE, '', 409, { revision: engine.revision });
      engine.workspace = structuredClone(body);
      engine.revision += 1;
      return keepsRevisions ? { revision: engine.revision } : undefined;
    },
  };
  /** Another page saves; `announce`: the next /state has already told this page. */
  const otherPageSaves = (change: (w: any) => void, announce = true) => {
    change(engine.workspace);
    engine.revision += 1;
    if (announce) workspaceRevision.value = engine.revision;
  };
  return { engine, deps, saves, otherPageSaves };
}

const flow: BlockDef = { id: 'f1', name: 'Flow meter', slave: 3, function: 4, address: 0, quantity: 10, intervalMs: 1000, enabled: true, rows: {} };

describe('pages sharing one engine', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    workspaceReady.value = false;
    workspaceRevision.value = null;
  });
  afterEach(() => vi.useRealTimers());

  async function open(shared: ReturnType<typeof sharedEngine>) {
    await openWorkspace(shared.deps);
    keepWorkspace(shared.deps, 400);
  }

  test('each save names the revision it was based on and goes on from the one it made', async () => {
    const shared = sharedEngine(saved());
    const first = shared.engine.revision;
    await open(shared);
    theme.value = 'light';
    await vi.advanceTimersByTimeAsync(400);
    notation.value = 'one';
    await vi.advanceTimersByTimeAsync(400);
    expect(shared.saves.map((s) => s.revision)).toEqual([first, first + 1]);
    expect(shared.engine.revision).toBe(first + 2);
    expect(shared.engine.workspace).toMatchObject({ theme: 'light', notation: 'one' });
    // Its own saves, seen again in /state, are nothing to take.
    workspaceRevision.value = first + 2;
    await vi.advanceTimersByTimeAsync(1000);
    expect(shared.saves).toHaveLength(2);
  });

  test('another page\'s save is taken as it is reported, keeping this window\'s view, and not saved back', async () => {
    const shared = sharedEngine(saved());
    await open(shared);
    shared.otherPageSaves((w) => {
      w.blocks.push(flow);
      w.theme = 'light';
      w.view = 'tools';
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(blocks.value.map((b) => b.id)).toEqual(['m1', 'c1', 'f1']);
    expect(theme.value).toBe('light');
    expect(view.value).toBe('simulator'); // what this window shows is its own
    await vi.advanceTimersByTimeAsync(5000);
    expect(shared.saves).toHaveLength(0);
  });

  test('a change in progress when another page\'s version comes in is laid over it and saved from there', async () => {
    const shared = sharedEngine(saved());
    await open(shared);
    blocks.value = blocks.value.map((b) => (b.id === 'c1' ? { ...b, name: 'Controller' } : b));
    await vi.advanceTimersByTimeAsync(100); // not saved yet
    shared.otherPageSaves((w) => w.blocks.push(flow));
    await vi.advanceTimersByTimeAsync(0);
    expect(blocks.value.map((b) => [b.id, b.name])).toEqual([['m1', 'Energy meter'], ['c1', 'Controller'], ['f1', 'Flow meter']]);
    await vi.advanceTimersByTimeAsync(400);
    expect(shared.saves).toHaveLength(1);
    expect(shared.saves[0].revision).toBe(shared.engine.revision - 1);
    expect(shared.engine.workspace.blocks.map((b: any) => [b.id, b.name])).toEqual(blocks.value.map((b) => [b.id, b.name]));
  });

  test('a save refused as stale takes the other version, lays the change over it and saves again', async () => {
    const shared = sharedEngine(saved());
    const first = shared.engine.revision;
    await open(shared);
    // The other page saved, and this page's /state has not told it yet.
    shared.otherPageSaves((w) => {
      w.blocks = w.blocks.filter((b: any) => b.id !== 'm1');
      w.notation = 'one';
    }, false);
    blocks.value = [...blocks.value, { ...flow, id: 'mine' }];
    await vi.advanceTimersByTimeAsync(400);
    expect(shared.saves.map((s) => s.revision)).toEqual([first]);
    expect(blocks.value.map((b) => b.id)).toEqual(['c1', 'mine']);
    expect(notation.value).toBe('one');
    expect(workspaceProblem.value).toBeNull(); // nothing for the user to do
    await vi.advanceTimersByTimeAsync(400);
    expect(shared.saves.map((s) => s.revision)).toEqual([first, first + 1]);
    expect(shared.engine.revision).toBe(first + 2);
    expect(shared.engine.workspace.blocks.map((b: any) => b.id)).toEqual(['c1', 'mine']);
    expect(shared.engine.workspace.notation).toBe('one');
  });

  test('an engine that keeps no revisions is saved to as before, without one', async () => {
    const shared = sharedEngine(saved(), false);
    await open(shared);
    theme.value = 'light';
    await vi.advanceTimersByTimeAsync(400);
    expect(shared.saves).toEqual([{ body: expect.objectContaining({ theme: 'light' }), revision: undefined }]);
  });
});
