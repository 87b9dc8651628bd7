// A value typed in a row's format, turned back into the registers (or the coil state) that
// hold it, so that a write puts on the wire what decoding would show.

import { type Column, FORMAT_NAMES, type Format, isFormat, registersFromBytes, WORDS } from './values';

export class EncodeError extends Error {}

const RANGES: Partial<Record<Format, [bigint, bigint]>> = {
  u16: [0n, 65535n],
  s16: [-32768n, 32767n],
  u32: [0n, 4294967295n],
  s32: [-2147483648n, 2147483647n],
  u64: [0n, 18446744073709551615n],
  s64: [-9223372036854775808n, 9223372036854775807n],
};

const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;
const INTEGER = /^[+-]?\d+$/;

function integerFrom(text: string, format: Format, scale: number | null): bigint {
  if (scale === null || scale === 1) {
    if (!INTEGER.test(text)) {
      if (NUMBER.test(text)) throw new EncodeError(`${FORMAT_NAMES[format]} takes whole numbers only.`);
      throw new EncodeError(`'${text}' is not a number.`);
    }
    return BigInt(text);
  }
  if (!NUMBER.test(text)) throw new EncodeError(`'${text}' is not a number.`);
  if (scale === 0) throw new EncodeError('A row with scale 0 cannot be written: every raw value shows as 0.');
  const raw = Number(text) / scale;
  if (!Number.isFinite(raw)) throw new EncodeError(`'${text}' is out of range.`);
  return BigInt(Math.round(raw));
}

function bytesOf(format: Format, value: bigint | number): number[] {
  const size = WORDS[format] * 2;
  const dv = new DataView(new ArrayBuffer(size));
  switch (format) {
    case 'u32': dv.setUint32(0, Number(value)); break;
    case 's32': dv.setInt32(0, Number(value)); break;
    case 'f32': dv.setFloat32(0, Number(value)); break;
    case 'u64': dv.setBigUint64(0, BigInt(value)); break;
    case 's64': dv.setBigInt64(0, BigInt(value)); break;
    case 'f64': dv.setFloat64(0, Number(value)); break;
    default: throw new EncodeError(`${format} is not a multi-register format.`);
  }
  return Array.from(new Uint8Array(dv.buffer));
}

/**
 * The registers for a value typed in the column's format, scale and byte order; for a coil
 * (bits) a single 0 or 1. Throws EncodeError with a sentence for the user.
 */
export function encode(input: string, column: Column): number[] {
  const text = input.trim();
  if (text === '') throw new EncodeError('Type a value to write.');
  if (column.bits) {
    const t = text.toLowerCase();
    if (['1', 'on', 'true'].includes(t)) return [1];
    if (['0', 'off', 'false'].includes(t)) return [0];
    throw new EncodeError('A coil is ON or OFF: type 1 or 0.');
  }
  const format: Format = isFormat(column.format) ? column.format : 'u16';
  const order = column.order ?? 'ABCD';
  const scale = column.scale ?? null;
  switch (format) {
    case 'hex': {
      const digits = text.replace(/^0x/i, '');
      if (!/^[0-9a-f]{1,4}$/i.test(digits)) throw new EncodeError('Hex takes one to four hex digits, such as 0x00FF.');
      return [parseInt(digits, 16)];
    }
    case 'bin': {
      const digits = text.replace(/[\s_]/g, '');
      if (!/^[01]{1,16}$/.test(digits)) throw new EncodeError('Binary takes up to sixteen digits 0 and 1.');
      return [parseInt(digits, 2)];
    }
    case 'ascii': {
      if (input.length > 2 || [...input].some((c) => c.charCodeAt(0) < 32 || c.charCodeAt(0) > 126)) {
        throw new EncodeError('ASCII takes one or two printable characters.');
      }
      const hi = input.charCodeAt(0);
      const lo = input.length > 1 ? input.charCodeAt(1) : 0;
      return [(hi << 8) | lo];
    }
    case 'f32':
    case 'f64': {
      if (!NUMBER.test(text) && !/^[+-]?(inf|infinity|nan)$/i.test(text)) throw new EncodeError(`'${text}' is not a number.`);
      let value = /nan/i.test(text) ? NaN : /inf/i.test(text) ? (text.startsWith('-') ? -Infinity : Infinity) : Number(text);
      if (scale !== null && scale !== 1) {
        if (scale === 0) throw new EncodeError('A row with scale 0 cannot be written: every raw value shows as 0.');
        value /= scale;
      }
      if (format === 'f32' && Number.isFinite(value) && Math.abs(value) > 3.4028234663852886e38) {
        throw new EncodeError('Float 32 holds values up to about 3.4e38.');
      }
      return registersFromBytes(bytesOf(format, value), order);
    }
  }
  const value = integerFrom(text, format, scale);
  const [low, high] = RANGES[format]!;
  if (value < low || value > high) {
    const scaled = scale !== null && scale !== 1 ? ` (raw, after dividing by the scale ${scale})` : '';
    throw new EncodeError(`${FORMAT_NAMES[format]} holds ${low} to ${high}${scaled}.`);
  }
  if (format === 'u16') return [Number(value)];
  if (format === 's16') return [Number(value) & 0xffff];
  return registersFromBytes(bytesOf(format, value), order);
}
