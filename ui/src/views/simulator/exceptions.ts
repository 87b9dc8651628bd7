// The exception codes a simulated slave can be told to answer with, by number and name.

export const EXCEPTIONS: [number, string][] = [
  [1, '01 Illegal function'], [2, '02 Illegal data address'], [3, '03 Illegal data value'], [4, '04 Server device failure'],
  [5, '05 Acknowledge'], [6, '06 Server device busy'], [10, '0A Gateway path unavailable'], [11, '0B Gateway target failed to respond'],
];
