// Number-to-text rules that must match the engine's C++ formatting digit for digit, so that
// what the page shows and what the recorder writes never disagree.
//
// JavaScript's toFixed, toPrecision and toExponential round exact ties away from zero, while
// the C library rounds them to even (2.5 with no decimals is "2" there, "3" here). Every double
// is an exact decimal fraction, m * 2^e = m * 5^k / 10^k, so the digits are worked out exactly
// with BigInt and rounded half to even.

interface Exact {
  negative: boolean;
  digits: bigint; // the value is digits / 10^scale
  scale: number;
}

const view = new DataView(new ArrayBuffer(8));

function exact(x: number): Exact {
  view.setFloat64(0, x);
  const hi = view.getUint32(0);
  const lo = view.getUint32(4);
  const negative = hi >>> 31 === 1;
  const biased = (hi >>> 20) & 0x7ff;
  let mantissa = (BigInt(hi & 0xfffff) << 32n) | BigInt(lo);
  let exponent: number;
  if (biased === 0) {
    exponent = -1074; // subnormal
  } else {
    mantissa |= 1n << 52n;
    exponent = biased - 1075;
  }
  if (exponent >= 0) return { negative, digits: mantissa << BigInt(exponent), scale: 0 };
  const k = -exponent;
  return { negative, digits: mantissa * 5n ** BigInt(k), scale: k };
}

const pow10 = (n: number): bigint => 10n ** BigInt(n);

// digits / 10^drop, rounded half to even.
function roundDrop(digits: bigint, drop: number): bigint {
  if (drop <= 0) return digits * pow10(-drop);
  const unit = pow10(drop);
  const q = digits / unit;
  const r = digits % unit;
  const twice = r * 2n;
  if (twice > unit || (twice === unit && q % 2n === 1n)) return q + 1n;
  return q;
}

function withPoint(digits: bigint, decimals: number): string {
  let s = digits.toString();
  if (decimals <= 0) return s;
  if (s.length <= decimals) s = '0'.repeat(decimals - s.length + 1) + s;
  return s.slice(0, s.length - decimals) + '.' + s.slice(s.length - decimals);
}

function nonFinite(x: number): string {
  if (Number.isNaN(x)) return 'nan';
  return x > 0 ? 'inf' : '-inf';
}

/** printf("%.*f", decimals, x): fixed point with exactly `decimals` digits after the point. */
export function formatFixed(x: number, decimals: number): string {
  if (!Number.isFinite(x)) return nonFinite(x);
  const d = Math.max(0, Math.floor(decimals));
  const e = exact(x);
  const rounded = roundDrop(e.digits, e.scale - d);
  return (e.negative ? '-' : '') + withPoint(rounded, d);
}

/** The decimal exponent and `precision` significant digits of |x|, rounded half to even. */
function significant(x: number, precision: number): { negative: boolean; digits: bigint; exponent: number } {
  const e = exact(x);
  if (e.digits === 0n) return { negative: e.negative, digits: 0n, exponent: 0 };
  const length = e.digits.toString().length;
  let exponent = length - 1 - e.scale;
  let digits = roundDrop(e.digits, length - precision);
  if (digits.toString().length > precision) {
    // 9.99… rounded up to 10.0…: one more place to the left
    digits /= 10n;
    exponent += 1;
  }
  return { negative: e.negative, digits, exponent };
}

function stripZeros(s: string): string {
  if (!s.includes('.')) return s;
  return s.replace(/0+$/, '').replace(/\.$/, '');
}

/**
 * printf("%.{precision}g") with trailing zeros and a trailing point removed: exponent form
 * when the decimal exponent is below -4 or at least `precision`, the exponent signed and at
 * least two digits long (1e-05, 1.23456789e+10).
 */
export function formatGeneral(x: number, precision = 10): string {
  if (!Number.isFinite(x)) return nonFinite(x);
  const p = Math.max(1, precision);
  const { negative, digits, exponent } = significant(x, p);
  const sign = negative ? '-' : '';
  if (digits === 0n) return sign + '0';
  if (exponent < -4 || exponent >= p) {
    const mantissa = stripZeros(withPoint(digits, p - 1));
    const magnitude = Math.abs(exponent).toString().padStart(2, '0');
    return `${sign}${mantissa}e${exponent < 0 ? '-' : '+'}${magnitude}`;
  }
  // p significant digits with the point after digit (exponent + 1)
  const decimals = p - 1 - exponent;
  return sign + stripZeros(withPoint(digits, decimals));
}

/** A single-precision value cut to 7 significant digits and read back as a double. */
export function reduceFloat32(x: number): number {
  if (!Number.isFinite(x)) return x;
  return Number(formatGeneral(x, 7));
}
