// The plan a new plan starts from: it passes on the demo line, and shows each kind of step an
// engineer reaches for first (a range, a tolerance, a write read back, waiting for a value, an
// exception expected), so that it can be mended into a plan for a real device.

export const TEMPLATE_NAME = 'demo line check';

export function templatePlan(name: string): string {
  return `# A test plan: its steps run in order on the open line, each judged pass or fail.
# This one passes on the demo line (Kind of line: Demo, then Connect). Ctrl+Enter runs it.
name: ${name}
steps:
  - name: L1 voltage in range
    read: {slave: 1, table: inputs, address: 0, format: f32}
    expect: {between: [207, 253]}
  - name: frequency near 50 Hz
    read: {slave: 1, table: inputs, address: 20, format: f32}
    expect: {within: [50, 0.5]}
  - name: setpoint accepted
    write: {slave: 2, table: holding, address: 1, values: [700], readBack: true}
  - name: controller shows the setpoint
    until: {read: {slave: 2, table: holding, address: 1}, expect: {equals: 700}, within: 5s, every: 200ms}
  - name: setpoint back to 65.0
    write: {slave: 2, table: holding, address: 1, values: [650]}
  - name: no such register
    read: {slave: 1, table: inputs, address: 100}
    expect: {exception: 2}
`;
}

/** The plan language in brief, for the view's help. Each entry: what is written, what it does. */
export const PLAN_HELP: { key: string; text: string }[] = [
  { key: 'name, steps', text: "The plan's name (reports carry it) and its steps, run in order. 'line' is for the command line; here the plan runs on the open line." },
  { key: 'read: {slave, table, address}', text: 'Reads and judges: table is holding, inputs, coils or discrete; count, format (u16, s16, u32, f32, ...), order (ABCD, CDAB, ...) and scale as in the Poll view. Or point: a map\'s point by name.' },
  { key: 'expect: {...}', text: 'equals: 700, between: [207, 253], within: [50, 0.5], bits: {running: 1}, exception: 2, noReply: true, maxMs: 200. Every one given must hold.' },
  { key: 'write: {..., values: [700]}', text: 'Writes (value: for one); readBack: true reads it again and compares. Its expect takes exception, noReply and maxMs.' },
  { key: 'until: {read, expect, within: 5s, every: 200ms}', text: 'Reads again and again until the expectation holds; fails when it has not by then.' },
  { key: 'wait: 2s', text: 'Durations carry a unit: 500ms, 5s, 1.5 min, 2h.' },
  { key: 'poll: {reads: [...], for: 1min, every: 1s}', text: 'Polls for a while; expect: {failed: 0, timeouts: 0, p95Ms: 100, between: [lo, hi]}.' },
  { key: 'repeat: {times: 3, steps: [...]}', text: 'Runs its steps again; each repetition is judged on its own.' },
  { key: 'simulator: {...}', text: 'start, stop, fill (a map), set, faults, or expect requests or written values of the engine\'s simulator, to test a master.' },
  { key: 'maps: [{kept: energy-meter, slaves: [1]}]', text: "Binds maps to slaves, so that point: names their points; without, the map bound to the slave (on the demo line, each instrument's own)." },
  { key: 'vars: {name: value}', text: 'Written as ${name} in any value.' },
];
