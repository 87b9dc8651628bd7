// How fast the page is: time to first painted values, frame times under a streaming log and a
// busy trend, frame times scrolling the simulator's 65 536-row table, time to restore a
// workspace of 50 blocks, and the size of what is sent to the browser. Printed and saved, never
// asserted.

import { readdirSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { afterAll, beforeAll, test } from 'vitest';
import type { Browser } from 'playwright-core';
import { ARTEFACTS, Engine, freePort, launch, REPO, waitFor } from '../e2e/support';

let engine: Engine;
let browser: Browser;
const report: Record<string, unknown> = {};

beforeAll(async () => {
  engine = await Engine.start();
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await engine?.stop();
  mkdirSync(ARTEFACTS, { recursive: true });
  writeFileSync(join(ARTEFACTS, 'measure.json'), JSON.stringify(report, null, 2));
  console.log(JSON.stringify(report, null, 2));
});

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

function f32Rows(labels: string[]) {
  const rows: Record<number, unknown> = {};
  labels.forEach((label, i) => (rows[i * 2] = { format: 'f32', order: 'ABCD', label, scale: null, decimals: null }));
  return rows;
}

/** A workspace as the page saves it; the engine keeps it for the next page that opens. */
function workspace(blocks: unknown[], trend: { blockId: string; index: number }[], line: Record<string, unknown>, more: Record<string, unknown> = {}) {
  return {
    kind: 'tolvane-workspace', version: 1, blocks, notation: 'wire', trend, view: 'poll', logOpen: true, pollingWanted: true, theme: 'light', ...more,
    line: { mode: 'demo', port: '', baud: 9600, dataBits: 8, parity: 'N', stopBits: 1, host: '127.0.0.1', tcpPort: 502, timeoutMs: 1000, retries: 0, gapMs: 0, echo: false, noise: 0, ...line },
  };
}

test('bundle sizes after gzip', () => {
  const dir = join(REPO, 'web/assets');
  const sizes: Record<string, { raw: number; gzip: number }> = {};
  for (const name of readdirSync(dir)) {
    const data = readFileSync(join(dir, name));
    sizes[name] = { raw: data.length, gzip: gzipSync(data, { level: 9 }).length };
  }
  const all = readdirSync(join(REPO, 'web')).filter((n) => n !== 'assets').map((n) => readFileSync(join(REPO, 'web', n)));
  const total = (key: 'raw' | 'gzip') => Object.values(sizes).reduce((sum, x) => sum + x[key], 0)
    + all.reduce((sum, d) => sum + (key === 'raw' ? d.length : gzipSync(d, { level: 9 }).length), 0);
  report.sizes = sizes;
  report.pageTotal = { raw: total('raw'), gzip: total('gzip') };
});

async function useWorkspace(w: unknown) {
  const { status } = await engine.api('PUT', '/workspace', { workspace: w });
  if (status !== 200) throw new Error(`workspace refused: ${status}`);
}

test('time from opening the page to the first painted values', async () => {
  await engine.api('POST', '/connect', { mode: 'demo' });
  const meter = { id: 'm1', name: 'Energy meter', slave: 1, function: 4, address: 0, quantity: 24, intervalMs: 500, enabled: true, rows: f32Rows(['V1', 'V2', 'V3']) };
  await engine.api('PUT', '/blocks', { blocks: [{ ...meter, rows: undefined }] });
  await engine.api('POST', '/polling', { running: true });
  const times: number[] = [];
  for (let run = 0; run < 7; run++) {
    await useWorkspace(workspace([meter], [], { mode: 'demo' }));
    const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
    await context.addInitScript(() => {
      // The first frame painted after a value cell first holds a number.
      new MutationObserver((_, observer) => {
        const cell = document.querySelector('tr[data-row="0"] td.c-value');
        if (cell && /\d/.test(cell.textContent ?? '')) {
          observer.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(() => ((window as any).firstValues = performance.now())));
        }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    const page = await context.newPage();
    await page.goto(engine.url);
    times.push(await waitFor('values', () => page.evaluate(() => (window as any).firstValues as number | undefined)));
    await context.close();
  }
  report.firstValuesMs = { median: Math.round(median(times)), runs: times.map(Math.round) };
});

/**
 * The page's performance timeline for one opening, in ms from the start of navigation: when the
 * script, the workspace and the first /state came, how big that answer was, the longest tasks,
 * the load event and the first painted values.
 */
interface Opening {
  load: number;
  firstValues: number;
  script: { start: number; end: number };
  workspace: { start: number; firstByte: number; end: number };
  state: { start: number; firstByte: number; end: number; bytes: number };
  longTasks: { start: number; ms: number }[];
}

async function openAndTime(w: unknown): Promise<Opening> {
  await useWorkspace(w);
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  await context.addInitScript(() => {
    const global = window as any;
    global.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) global.longTasks.push({ start: Math.round(e.startTime), ms: Math.round(e.duration) });
    }).observe({ type: 'longtask', buffered: true });
    // The first frame painted after a value cell first holds a number.
    new MutationObserver((_, observer) => {
      const cell = document.querySelector('tr[data-row="0"] td.c-value');
      if (cell && /\d/.test(cell.textContent ?? '')) {
        observer.disconnect();
        requestAnimationFrame(() => requestAnimationFrame(() => (global.firstValues = performance.now())));
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const page = await context.newPage();
  await page.goto(engine.url);
  await waitFor('values', () => page.evaluate(() => (window as any).firstValues as number | undefined));
  await waitFor('the load event', () => page.evaluate(() => (performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming).loadEventStart > 0));
  const timeline = await page.evaluate(() => {
    const round = (x: number) => Math.round(x);
    const resources = performance.getEntriesByType('resource') as PerformanceResourceTiming[];
    const first = (part: string) => resources.find((r) => r.name.includes(part))!;
    const phases = (r: PerformanceResourceTiming) => ({ start: round(r.startTime), firstByte: round(r.responseStart), end: round(r.responseEnd) });
    const script = first('/assets/index-');
    const state = first('/api/modbus/state');
    return {
      load: round((performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming).loadEventStart),
      firstValues: round((window as any).firstValues),
      script: { start: round(script.startTime), end: round(script.responseEnd) },
      workspace: phases(first('/api/modbus/workspace')),
      state: { ...phases(state), bytes: state.encodedBodySize },
      longTasks: (window as any).longTasks,
    };
  });
  await context.close();
  return timeline;
}

/** The opening whose time from load to values is the median of the runs. */
function medianOpening(runs: Opening[]) {
  const sorted = [...runs].sort((a, b) => a.firstValues - a.load - (b.firstValues - b.load));
  return sorted[Math.floor(sorted.length / 2)];
}

test('time from the load event to the first decoded values on a polling engine with a full log', async () => {
  // Fill the engine's log to its 20 000 entries quickly: the demo line at 9600 baud would take
  // minutes, the engine's own simulator on a loopback Modbus TCP port answers at once.
  const port = await freePort();
  const must = async (method: string, path: string, body: unknown) => {
    const { status, json } = await engine.api(method, path, body);
    if (status !== 200) throw new Error(`${path} answered ${status}: ${JSON.stringify(json)}`);
  };
  await must('POST', '/sim/start', { mode: 'tcp', tcpPort: port, listen: '127.0.0.1', unit: 1 });
  await must('POST', '/connect', { mode: 'tcp', host: '127.0.0.1', tcpPort: port });
  const fillers = [0, 1, 2, 3].map((i) => ({ id: `f${i}`, name: '', slave: 1, function: 3, address: i * 10, quantity: 8, intervalMs: 10, enabled: true }));
  await must('PUT', '/blocks', { blocks: fillers });
  await must('POST', '/polling', { running: true });
  let last: any = null;
  try {
    await waitFor('20 000 entries in the log', async () => {
      last = (await engine.api('GET', '/state?logLimit=5&v=999999999999')).json;
      return last.logSeq >= 20_000;
    }, 300_000);
  } catch (e) {
    throw new Error(`${String(e)}; the engine's state: ${JSON.stringify({ connection: last?.connection, polling: last?.polling, logSeq: last?.logSeq, log: last?.log })}`);
  }
  await engine.api('POST', '/polling', { running: false });
  await engine.api('POST', '/sim/stop', {});

  // Then the demo line, polled, as an engineer leaves it running before opening the page.
  await engine.api('POST', '/connect', { mode: 'demo' });
  const meter = { id: 'm1', name: 'Energy meter', slave: 1, function: 4, address: 0, quantity: 24, intervalMs: 500, enabled: true, rows: f32Rows(['V1', 'V2', 'V3']) };
  await engine.api('PUT', '/blocks', { blocks: [{ ...meter, rows: undefined }] });
  await engine.api('POST', '/polling', { running: true });
  await waitFor('the meter polled', async () => (await engine.api('GET', '/state?log=999999999999')).json.blocks?.m1?.values);

  const runs: Opening[] = [];
  for (let run = 0; run < 7; run++) runs.push(await openAndTime(workspace([meter], [], { mode: 'demo' })));
  const fromLoad = runs.map((r) => r.firstValues - r.load);
  report.fullLogFirstValuesFromLoadMs = { median: Math.round(median(fromLoad)), runs: fromLoad.map(Math.round) };
  report.fullLogFirstValuesFromNavigationMs = { median: Math.round(median(runs.map((r) => r.firstValues))), runs: runs.map((r) => r.firstValues) };
  report.fullLogFirstStateBytes = median(runs.map((r) => r.state.bytes));
  report.fullLogMedianOpening = medianOpening(runs);
  await engine.api('POST', '/polling', { running: false });
});

test('frame times with the log streaming at 100 entries/s, 20 000 held, and 8 series at 10 Hz', async () => {
  // The demo line runs at 9600 baud, where 100 log entries a second (50 transactions) cannot
  // fit; the engine's own simulator on a loopback Modbus TCP port answers at once instead.
  const port = await freePort();
  await engine.api('POST', '/polling', { running: false });
  await engine.api('POST', '/sim/start', { mode: 'tcp', tcpPort: port, listen: '127.0.0.1', unit: 1 });
  await engine.api('POST', '/connect', { mode: 'tcp', host: '127.0.0.1', tcpPort: port });
  const line = { mode: 'tcp', host: '127.0.0.1', tcpPort: port };
  const meter = { id: 'meter', name: 'Trended', slave: 1, function: 3, address: 0, quantity: 16, intervalMs: 100, enabled: true, rows: f32Rows(['S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7', 'S8']) };
  const others = [0, 1, 2, 3].map((i) => ({ id: `o${i}`, name: `Other ${i}`, slave: 1, function: 3, address: 100 + i * 10, quantity: 8, intervalMs: 100, enabled: true, rows: {} }));
  const trend = [0, 2, 4, 6, 8, 10, 12, 14].map((index) => ({ blockId: 'meter', index }));
  const fast = [meter, ...others].map((b) => ({ ...b, intervalMs: 10 }));

  // The eight series move: new floats are written into the simulator ten times a second.
  let phase = 0;
  const mover = setInterval(() => {
    phase += 0.1;
    const regs: number[] = [];
    for (let k = 0; k < 8; k++) {
      const view = new DataView(new ArrayBuffer(4));
      view.setFloat32(0, 100 * (k + 1) + 10 * Math.sin(phase + k));
      regs.push(view.getUint16(0), view.getUint16(2));
    }
    void engine.api('POST', '/sim/write', { table: 'holding', address: 0, values: regs }).catch(() => {});
  }, 100);

  await useWorkspace(workspace(fast, trend, line));
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  const page = await context.newPage();
  await page.goto(engine.url);
  await engine.api('POST', '/polling', { running: true });
  const held = () => page.evaluate(() => Number((document.querySelector('.drawer-head .num')?.textContent ?? '').replace(/[^0-9]/g, '')));
  // Fill the page's log to its 20 000 entries as fast as the simulator answers.
  const fillStart = Date.now();
  await waitFor('20 000 entries held', async () => (await held()) >= 20_000, 300_000);
  report.fillSeconds = Math.round((Date.now() - fillStart) / 1000);
  // Then the measured load: every block at 100 ms, the page keeping what it holds.
  await engine.api('PUT', '/blocks', { blocks: [meter, ...others].map((b) => ({ ...b, rows: undefined })) });
  await waitFor('the trend drawing', async () => Number((await page.locator('.trend-plot').getAttribute('data-points')) ?? 0) > 20, 30_000);
  // Let the rate settle at the measured load before timing frames.
  await new Promise((r) => setTimeout(r, 3000));
  const seqBefore = (await engine.api('GET', '/state')).json.logSeq;
  // The page's own share of the main thread, from chromium's counters.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m: { name: string; value: number }) => [m.name, m.value]));
  const m0 = await metrics();
  const frames: number[] = await page.evaluate(
    () =>
      new Promise<number[]>((resolve) => {
        const deltas: number[] = [];
        let last = performance.now();
        const end = last + 10_000;
        const tick = (t: number) => {
          deltas.push(t - last);
          last = t;
          if (t < end) requestAnimationFrame(tick);
          else resolve(deltas);
        };
        requestAnimationFrame(tick);
      }),
  );
  const seqAfter = (await engine.api('GET', '/state')).json.logSeq;
  const m1 = await metrics();
  const share = (name: string) => Math.round(((m1[name] - m0[name]) / 10) * 1000) / 10; // % of wall time
  report.mainThreadPercent = {
    task: share('TaskDuration'), script: share('ScriptDuration'), layout: share('LayoutDuration'), style: share('RecalcStyleDuration'),
  };
  clearInterval(mover);
  report.frames = {
    seconds: 10,
    count: frames.length,
    fps: Math.round((frames.length / 10) * 10) / 10,
    medianMs: Math.round(median(frames) * 10) / 10,
    p95Ms: Math.round(pct(frames, 0.95) * 10) / 10,
    p99Ms: Math.round(pct(frames, 0.99) * 10) / 10,
    maxMs: Math.round(Math.max(...frames) * 10) / 10,
    over25Ms: frames.filter((d) => d > 25).length,
    logEntriesPerSecond: Math.round((seqAfter - seqBefore) / 10),
    held: await held(),
    trendPoints: Number((await page.locator('.trend-plot').getAttribute('data-points')) ?? 0),
  };
  await engine.api('POST', '/polling', { running: false });
  await engine.api('POST', '/sim/stop', {});
  await context.close();
});

/** Frame deltas in the page while `step` runs before each frame for `seconds`. */
async function frameTimes(page: import('playwright-core').Page, seconds: number, px: number, jump: boolean) {
  return page.evaluate(({ seconds, px, jump }) => new Promise<{ deltas: number[]; rows: number[] }>((resolve) => {
    const box = document.querySelector('.vtable') as HTMLElement;
    const deltas: number[] = [];
    const rows: number[] = [];
    let last = performance.now();
    const end = last + seconds * 1000;
    let down = true;
    const tick = (t: number) => {
      deltas.push(t - last);
      last = t;
      rows.push(box.querySelectorAll('tbody tr:not(.spacer-row)').length);
      const max = box.scrollHeight - box.clientHeight;
      if (jump) {
        box.scrollTop = Math.random() * max;
      } else {
        if (box.scrollTop >= max - 1) down = false;
        if (box.scrollTop <= 0) down = true;
        box.scrollTop += down ? px : -px;
      }
      if (t < end) requestAnimationFrame(tick);
      else resolve({ deltas, rows });
    };
    requestAnimationFrame(tick);
  }), { seconds, px, jump });
}

const summary = (frames: number[], seconds: number) => ({
  fps: Math.round((frames.length / seconds) * 10) / 10,
  medianMs: Math.round(median(frames) * 10) / 10,
  p95Ms: Math.round(pct(frames, 0.95) * 10) / 10,
  p99Ms: Math.round(pct(frames, 0.99) * 10) / 10,
  maxMs: Math.round(Math.max(...frames) * 10) / 10,
  over25Ms: frames.filter((d) => d > 25).length,
});

test('frame times scrolling the simulator table of 65 536 holding registers', async () => {
  await engine.api('POST', '/disconnect', {});
  const port = await freePort();
  await engine.api('POST', '/sim/start', { mode: 'tcp', tcpPort: port, listen: '127.0.0.1', unit: 1, size: 65536 });
  // Values everywhere, so every row in view has something to decode.
  for (let a = 0; a < 65536; a += 2000) {
    const values = Array.from({ length: Math.min(2000, 65536 - a) }, (_, i) => (a + i) & 0xffff);
    await engine.api('POST', '/sim/write', { table: 'holding', address: a, values });
  }
  const rows: Record<number, unknown> = {};
  for (let a = 0; a < 65536; a += 16) rows[a] = { format: 'f32', order: 'ABCD', label: `Pair ${a}`, scale: null, decimals: null };
  await useWorkspace(workspace([], [], { mode: 'demo' }, { view: 'simulator', logOpen: false, simulator: { settings: { mode: 'tcp', tcpPort: port, listen: '127.0.0.1', unit: 1, size: 65536 }, table: 'holding', rows: { holding: rows } } }));
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  const page = await context.newPage();
  await page.goto(engine.url);
  await page.locator('.vtable tr[data-address="0"] td.c-raw').filter({ hasText: '0000' }).waitFor({ timeout: 30_000 });
  // The reference: the same page standing still, which shows what the machine allows now.
  const still = await frameTimes(page, 3, 0, false);
  const steady = await frameTimes(page, 8, 240, false);
  const jumps = await frameTimes(page, 8, 0, true);
  report.simTableScroll = {
    addresses: 65536,
    standingStill: summary(still.deltas, 3),
    steady10RowsPerFrame: { ...summary(steady.deltas, 8), rowsInPageMax: Math.max(...steady.rows) },
    randomJumpEveryFrame: { ...summary(jumps.deltas, 8), rowsInPageMax: Math.max(...jumps.rows) },
  };
  await engine.api('POST', '/sim/stop', {});
  await context.close();
});

test('time to restore a workspace of 50 blocks', async () => {
  const blocks = Array.from({ length: 50 }, (_, i) => ({
    id: `w${i}`, name: `Meter ${i + 1}`, slave: 1 + (i % 6), function: 4, address: 0, quantity: 24, intervalMs: 1000, enabled: true,
    rows: f32Rows(['V1', 'V2', 'V3', 'I1', 'I2', 'I3', 'P', 'Q', 'S', 'PF', 'Hz', 'kWh']),
  }));
  // The reference: a workspace with no blocks, timed the same way to its empty poll view.
  const restore = async (list: unknown[]) => {
    await useWorkspace(workspace(list, [], { mode: 'demo' }, { logOpen: false }));
    const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
    await context.addInitScript((want: number) => {
      // The first frame painted with every block in the page, from the start of navigation.
      new MutationObserver((_, observer) => {
        if (document.querySelector('.rail') && document.querySelectorAll('section.block').length >= want) {
          observer.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(() => ((window as any).restored = performance.now())));
        }
      }).observe(document, { subtree: true, childList: true });
    }, list.length);
    const page = await context.newPage();
    await page.goto(engine.url);
    const t = await waitFor('the blocks', () => page.evaluate(() => (window as any).restored as number | undefined), 60_000);
    await context.close();
    return t;
  };
  const times: number[] = [];
  const empty: number[] = [];
  for (let run = 0; run < 5; run++) {
    empty.push(await restore([]));
    times.push(await restore(blocks));
  }
  report.restore50BlocksMs = { median: Math.round(median(times)), runs: times.map(Math.round) };
  report.restoreNoBlocksMs = { median: Math.round(median(empty)), runs: empty.map(Math.round) };
});
