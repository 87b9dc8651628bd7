// Going to an address from the jump box: "40010" or "holding 9" is read in the page's address
// notation, and leads to the row of a block that shows it, or to a new block for it.

import { signal } from '@preact/signals';
import { AddressError, formatAddress, type Notation, parseAddress, tableName } from '../../decode/address';
import { type BlockDef, rowLayout } from '../../state/setup';

export type TableFn = 1 | 2 | 3 | 4;

/** An address that was asked for; `fn` null when the text named no table (any will do). */
export interface Wanted {
  fn: TableFn | null;
  address: number;
}

/** The row of a block a view should focus; BlockCard takes it and clears it. */
export const rowFocus = signal<{ blockId: string; index: number } | null>(null);

const TABLE_WORDS: [RegExp, TableFn][] = [
  [/^(coils?|co)$/, 1],
  [/^(discrete|discrete inputs?|di)$/, 2],
  [/^(inputs?|input registers?|ir)$/, 4],
  [/^(holding|holding registers?|hr)$/, 3],
];

const FN_OF_DIGIT: Record<string, TableFn> = { '0': 1, '1': 2, '3': 4, '4': 3 };

/**
 * What the text asks for: null when it is no address at all (a view's name, say), an error
 * sentence when it looks like one but cannot be read in this notation.
 */
export function readWanted(text: string, notation: Notation): Wanted | { error: string } | null {
  const t = text.trim().toLowerCase().replace(/\s+/g, ' ');
  const m = /^(?:([a-z][a-z ]*?) )?(0x[0-9a-f]+|\d+)$/.exec(t);
  if (!m) return null;
  let fn: TableFn | null = null;
  if (m[1] !== undefined) {
    const word = TABLE_WORDS.find(([re]) => re.test(m[1]));
    if (!word) return null;
    fn = word[1];
  }
  const number = m[2];
  try {
    if (notation !== 'table') return { fn, address: parseAddress(number, fn ?? 3, notation) };
    // In register notation the first digit names the table; after a table's name a plain
    // register number (from 1) will do as well.
    if (fn === null) {
      const digitFn = number.length >= 5 ? FN_OF_DIGIT[number[0]] : undefined;
      if (number.length >= 5 && number.length <= 6 && digitFn === undefined) {
        return { error: `${number[0]}xxxx names no table: coils are 0xxxx, discrete inputs 1xxxx, input registers 3xxxx and holding registers 4xxxx.` };
      }
      return { fn: digitFn ?? null, address: parseAddress(number, digitFn ?? 3, notation) };
    }
    if (/^\d{1,4}$/.test(number)) return { fn, address: parseAddress(number, fn, 'one') };
    return { fn, address: parseAddress(number, fn, notation) };
  } catch (e) {
    return { error: e instanceof AddressError ? e.message : String(e) };
  }
}

/** The blocks showing the address, each with the row (its first register) that shows it. */
export function rowsShowing(wanted: Wanted, list: readonly BlockDef[]): { block: BlockDef; index: number }[] {
  const out: { block: BlockDef; index: number }[] = [];
  for (const block of list) {
    if (wanted.fn !== null && block.function !== wanted.fn) continue;
    const offset = wanted.address - block.address;
    if (offset < 0 || offset >= block.quantity) continue;
    out.push({ block, index: rowLayout(block)[offset].start });
  }
  return out;
}

/** The block's name, or what its card is headed with when it has none. */
export function titleOf(block: BlockDef): string {
  return block.name || `Slave ${block.slave} · ${tableName(block.function)}`;
}

/** How the address reads in the notation, with its table named where the notation does not. */
export function describe(wanted: Wanted, notation: Notation): string {
  const fn = wanted.fn ?? 3;
  const address = formatAddress(wanted.address, fn, notation);
  if (notation === 'table' && wanted.fn !== null) return address;
  return wanted.fn === null ? `address ${address}` : `${tableName(fn).toLowerCase()} ${address}`;
}
