// The engine's messages as the page shows them. The engine words its refusals for every client
// alike, naming a setting by its JSON key ("timeoutMs must be between 10 and 60000."); the page
// names it as its own fields do, in the units they show. Texts written for another system (a
// COM port where Linux has serial devices) are put in this system's terms. Everything else
// passes unchanged, so the page and the API say the same thing.

interface SettingWords {
  /** The setting as a sentence starts with it. */
  name: string;
  /** Unit written after the upper bound, as the field shows it (" ms", "%"). */
  unit?: string;
  /** The field shows the engine's value times this (noise is a share, shown in per cent). */
  scale?: number;
}

/** Every key the engine names in a "<key> must be ..." message that a page field can cause. */
export const SETTING_WORDS: Record<string, SettingWords> = {
  baud: { name: 'The baud rate' },
  dataBits: { name: 'Data bits' },
  stopBits: { name: 'Stop bits' },
  tcpPort: { name: 'The TCP port' },
  timeoutMs: { name: 'The time-out', unit: ' ms' },
  retries: { name: 'The number of retries' },
  gapMs: { name: 'The gap between requests', unit: ' ms' },
  noise: { name: 'The noise', unit: '%', scale: 100 },
  delayMs: { name: 'The reply delay', unit: ' ms' },
  dropPercent: { name: 'The share of dropped requests', unit: '%' },
  exceptionPercent: { name: 'The share of exception replies', unit: '%' },
  exceptionCode: { name: 'The exception code' },
  everyMs: { name: 'The row interval', unit: ' ms' },
  scale: { name: 'The scale' },
  decimals: { name: 'The number of decimals' },
  index: { name: 'The row' },
  words: { name: 'The number of registers' },
  label: { name: 'The label' },
  name: { name: 'The file name' },
};

/** Texts that only fit a Windows computer, and what they say on Linux. */
const LINUX_WORDS: [string, string][] = [
  ['or Windows gave it a different COM number', 'or it came back under another name'],
  ['COM port', 'serial port'],
];

function scaled(text: string, scale: number): string {
  return String(Number((Number(text) * scale).toPrecision(12)));
}

function settingWords(message: string): string {
  const m = /^([a-z][A-Za-z]*) must be (.*)$/s.exec(message);
  const words = m ? SETTING_WORDS[m[1]] : undefined;
  if (!m || !words) return message;
  const range = /^between (-?\d+(?:\.\d+)?) and (-?\d+(?:\.\d+)?)\.$/.exec(m[2]);
  if (!range) return `${words.name} must be ${m[2]}`;
  const scale = words.scale ?? 1;
  return `${words.name} must be between ${scaled(range[1], scale)} and ${scaled(range[2], scale)}${words.unit ?? ''}.`;
}

/** Whether the page runs on Linux (the engine always runs on the same computer). */
export function isLinux(platform: string): boolean {
  return /linux/i.test(platform) && !/android/i.test(platform);
}

function pagePlatform(): string {
  return typeof navigator === 'undefined' ? '' : navigator.platform || navigator.userAgent;
}

/** An engine message or hint as the page shows it. */
export function phrase(message: string, platform = pagePlatform()): string {
  let text = settingWords(message);
  if (isLinux(platform)) for (const [from, to] of LINUX_WORDS) text = text.split(from).join(to);
  return text;
}

/** A count with its noun: "1 entry", "3 entries". */
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${n.toLocaleString('en-US')} ${n === 1 ? one : many}`;
}

/**
 * The port field's text while no port is chosen: it must not read as a chosen port, so it never
 * shows a device name (the list offers those).
 */
export function portPlaceholder(ports: readonly unknown[] | null): string {
  return ports !== null && ports.length === 0 ? 'No ports found' : 'Choose a port…';
}
