// Register values to numbers and texts, and back. The rules are the recorder's, so a value on
// screen reads exactly as the same value in a recording.

import { formatFixed, formatGeneral, reduceFloat32 } from './numbers';

export const FORMATS = ['u16', 's16', 'hex', 'bin', 'ascii', 'u32', 's32', 'f32', 'u64', 's64', 'f64'] as const;
export type Format = (typeof FORMATS)[number];
export const ORDERS = ['ABCD', 'CDAB', 'BADC', 'DCBA'] as const;
export type Order = (typeof ORDERS)[number];

/** How many registers each format spans. */
export const WORDS: Record<Format, number> = {
  u16: 1, s16: 1, hex: 1, bin: 1, ascii: 1,
  u32: 2, s32: 2, f32: 2,
  u64: 4, s64: 4, f64: 4,
};

export const FORMAT_NAMES: Record<Format, string> = {
  u16: 'Unsigned 16', s16: 'Signed 16', hex: 'Hex', bin: 'Binary', ascii: 'ASCII',
  u32: 'Unsigned 32', s32: 'Signed 32', f32: 'Float 32',
  u64: 'Unsigned 64', s64: 'Signed 64', f64: 'Float 64',
};

export function isFormat(x: unknown): x is Format {
  return typeof x === 'string' && (FORMATS as readonly string[]).includes(x);
}

export function isOrder(x: unknown): x is Order {
  return typeof x === 'string' && (ORDERS as readonly string[]).includes(x);
}

const reverses = (order: string) => order === 'CDAB' || order === 'DCBA';
const swaps = (order: string) => order === 'BADC' || order === 'DCBA';

/** The bytes, most significant first, that `order` makes of the registers as received. */
export function orderedBytes(registers: readonly number[], order: string): number[] {
  const regs = reverses(order) ? [...registers].reverse() : registers;
  const bytes: number[] = [];
  for (const r of regs) {
    const hi = (r >> 8) & 0xff;
    const lo = r & 0xff;
    if (swaps(order)) bytes.push(lo, hi);
    else bytes.push(hi, lo);
  }
  return bytes;
}

/** The inverse of orderedBytes: both steps are their own inverse and commute. */
export function registersFromBytes(bytes: readonly number[], order: string): number[] {
  const regs: number[] = [];
  for (let i = 0; i + 1 < bytes.length; i += 2) {
    regs.push(swaps(order) ? (bytes[i + 1] << 8) | bytes[i] : (bytes[i] << 8) | bytes[i + 1]);
  }
  return reverses(order) ? regs.reverse() : regs;
}

export type Decoded = number | bigint | string;

function asciiByte(b: number): string {
  return b >= 32 && b <= 126 ? String.fromCharCode(b) : '';
}

/** One value of the given format, an integer (bigint for 64-bit), a float, or a text. */
export function decode(registers: readonly number[], format: string, order: string = 'ABCD'): Decoded {
  const r = registers.length > 0 ? registers[0] & 0xffff : 0;
  switch (format) {
    case 'u16':
      return r;
    case 's16':
      return r & 0x8000 ? r - 65536 : r;
    case 'hex':
      return '0x' + r.toString(16).toUpperCase().padStart(4, '0');
    case 'bin':
      return r.toString(2).padStart(16, '0');
    case 'ascii':
      return asciiByte(r >> 8) + asciiByte(r & 0xff);
  }
  if (!isFormat(format)) return '';
  const bytes = orderedBytes(registers, order);
  const need = WORDS[format] * 2;
  if (bytes.length !== need) return '';
  const dv = new DataView(new Uint8Array(bytes).buffer);
  switch (format) {
    case 'u32':
      return dv.getUint32(0);
    case 's32':
      return dv.getInt32(0);
    case 'f32':
      return reduceFloat32(dv.getFloat32(0));
    case 'u64':
      return dv.getBigUint64(0);
    case 's64':
      return dv.getBigInt64(0);
    case 'f64':
      return dv.getFloat64(0);
  }
  return '';
}

const FLOAT_FORMATS = new Set(['f32', 'f64']);
/** More digits after the point than a double carries mean nothing; they are capped. */
const DECIMALS_MAX = 20;

/** How a row shows its value: the column description of a recording. */
export interface Column {
  format?: string;
  order?: string;
  scale?: number | null;
  decimals?: number | null;
  bits?: boolean;
}

/** Decimals a scale implies for an integer: 0.1 gives 1, 0.05 gives 2, 10 gives 0. */
export function derivedDecimals(scale: number): number {
  return Math.min(6, Math.max(0, Math.ceil(-Math.log10(Math.abs(scale)))));
}

/** The text of one value, as the recorder writes it in its cell. */
export function cell(registers: readonly number[], column: Column): string {
  if (column.bits) return registers.length > 0 ? String(registers[0]) : '';
  const format = column.format ?? 'u16';
  const value = decode(registers, format, column.order ?? 'ABCD');
  if (typeof value === 'string') return value;
  let decimals = column.decimals ?? null;
  let number: number | bigint = value;
  let isFloat = FLOAT_FORMATS.has(format);
  const scale = column.scale ?? null;
  if (scale !== null && scale !== 1) {
    if (decimals === null && !isFloat && scale !== 0) decimals = derivedDecimals(scale);
    // Adding zero turns -0 into 0: a scale of 0 shows 0, never -0.
    number = Number(value) * scale + 0;
    isFloat = true;
  }
  if (decimals !== null) {
    const digits = Math.min(DECIMALS_MAX, Math.max(0, Math.trunc(decimals)));
    // An integer is written exactly: through a double a 64-bit counter would lose digits.
    if (!isFloat) return number.toString() + (digits > 0 ? '.' + '0'.repeat(digits) : '');
    // NaN and the infinities keep their names whatever the decimals.
    return formatFixed(Number(number), digits);
  }
  if (isFloat) return formatGeneral(Number(number), 10);
  return number.toString();
}

/** The number behind a row's value, for trends: null for texts. */
export function numeric(registers: readonly number[], column: Column): number | null {
  if (column.bits) return registers.length > 0 ? registers[0] : null;
  const value = decode(registers, column.format ?? 'u16', column.order ?? 'ABCD');
  if (typeof value === 'string') return null;
  const scale = column.scale ?? null;
  const n = Number(value);
  return scale !== null && scale !== 1 ? n * scale : n;
}
