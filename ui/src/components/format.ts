// Small display helpers shared by the views.

export function fmtMs(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '–';
  return ms.toFixed(1);
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

/** Wall-clock seconds as local HH:MM:SS.mmm. */
export function fmtClock(t: number): string {
  const d = new Date(t * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

export function fmtStamp(d = new Date()): string {
  return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}-${pad(d.getHours())}${pad(d.getMinutes())}`;
}

export const hex4 = (n: number) => n.toString(16).toUpperCase().padStart(4, '0');

export const FUNCTION_NAMES: Record<number, string> = {
  1: 'Read coils', 2: 'Read discrete inputs', 3: 'Read holding registers', 4: 'Read input registers',
  5: 'Write single coil', 6: 'Write single register', 15: 'Write multiple coils', 16: 'Write multiple registers',
  22: 'Mask write register', 43: 'Identify',
};

export const TABLE_LABELS: Record<number, string> = {
  1: '01 Coils', 2: '02 Discrete inputs', 3: '03 Holding registers', 4: '04 Input registers',
};

/**
 * An element id made from any text, such as a block's id: ids named in aria-labelledby and
 * aria-describedby are split at blanks, so every character but letters, digits and '-' is
 * written as '_', its code and '_', which keeps two texts apart.
 */
export function domId(text: string): string {
  return text.replace(/[^A-Za-z0-9-]/g, (c) => `_${c.codePointAt(0)!.toString(16)}_`);
}
