// Address notations. The wire carries 0-based addresses; manuals number from 1, or use the
// register notation whose first digit names the table (0xxxx coils, 1xxxx discrete inputs,
// 3xxxx input registers, 4xxxx holding registers). Five digits reach register 9999; beyond
// that the six-digit form (400001 to 465536) is used, as most manuals do.

export type Notation = 'wire' | 'one' | 'table';

export const NOTATIONS: { id: Notation; label: string; title: string }[] = [
  { id: 'wire', label: '0-based', title: 'Addresses as sent on the wire, from 0' },
  { id: 'one', label: '1-based', title: 'Addresses counted from 1, as many manuals do' },
  { id: 'table', label: '4xxxx', title: 'Register notation: 0xxxx coils, 1xxxx inputs, 3xxxx input registers, 4xxxx holding registers' },
];

/** The table digit of the register notation for a function code (reads and writes). */
export function tableDigit(fn: number): number {
  switch (fn) {
    case 1: case 5: case 15: return 0;
    case 2: return 1;
    case 4: return 3;
    default: return 4;
  }
}

export function formatAddress(address: number, fn: number, notation: Notation): string {
  if (notation === 'wire') return String(address);
  if (notation === 'one') return String(address + 1);
  const n = address + 1;
  const digit = tableDigit(fn);
  return n <= 9999 ? `${digit}${String(n).padStart(4, '0')}` : `${digit}${String(n).padStart(5, '0')}`;
}

export class AddressError extends Error {}

/**
 * The wire address for a typed address in the given notation. In register notation the
 * table digit must match the function, so that 40001 is never read as an input register.
 */
export function parseAddress(text: string, fn: number, notation: Notation): number {
  const t = text.trim();
  if (notation !== 'table' && /^0x[0-9a-f]{1,4}$/i.test(t)) {
    const wire = parseInt(t, 16);
    return notation === 'one' ? checkWire(wire - 1) : checkWire(wire);
  }
  if (!/^\d+$/.test(t)) throw new AddressError(`'${text.trim()}' is not an address.`);
  const n = parseInt(t, 10);
  if (notation === 'wire') {
    if (n > 65535) throw new AddressError('Addresses run from 0 to 65535.');
    return n;
  }
  if (notation === 'one') {
    if (n < 1 || n > 65536) throw new AddressError('Addresses counted from 1 run from 1 to 65536.');
    return n - 1;
  }
  const digit = tableDigit(fn);
  if (t.length !== 5 && t.length !== 6) {
    throw new AddressError(`In register notation an address has five or six digits, such as ${digit}0001.`);
  }
  if (Number(t[0]) !== digit) {
    throw new AddressError(`${tableName(fn)} are numbered ${digit}xxxx; ${t} belongs to another table.`);
  }
  const number = parseInt(t.slice(1), 10);
  if (number < 1 || number > 65536) throw new AddressError(`Register numbers run from ${digit}0001 to ${digit}65536.`);
  return number - 1;
}

/** How a typed address was meant: the function whose table it names and the notation in force. */
export interface TypedIn {
  fn: number;
  notation: Notation;
}

/**
 * A typed address written again for another function or notation, so that it keeps naming the
 * same wire address: 40001 typed for holding registers reads 30001 for input registers, and 1
 * typed 1-based reads 0 in the 0-based notation. A text that is no address stays as typed, for
 * the check on sending to word.
 */
export function retype(text: string, from: TypedIn, to: TypedIn): string {
  const sameTable = to.notation !== 'table' || tableDigit(from.fn) === tableDigit(to.fn);
  if (from.notation === to.notation && sameTable) return text;
  try {
    return formatAddress(parseAddress(text, from.fn, from.notation), to.fn, to.notation);
  } catch {
    return text;
  }
}

function checkWire(n: number): number {
  if (n < 0 || n > 65535) throw new AddressError('Addresses run from 0 to 65535.');
  return n;
}

export function tableName(fn: number): string {
  switch (tableDigit(fn)) {
    case 0: return 'Coils';
    case 1: return 'Discrete inputs';
    case 3: return 'Input registers';
    default: return 'Holding registers';
  }
}
