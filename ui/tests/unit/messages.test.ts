import { describe, expect, test } from 'vitest';
import { counted, isLinux, phrase, SETTING_WORDS } from '../../src/messages';

const LINUX = 'Linux x86_64';
const WINDOWS = 'Win32';

describe('engine messages in the page words', () => {
  test.each([
    ['timeoutMs must be between 10 and 60000.', 'The time-out must be between 10 and 60000 ms.'],
    ['baud must be between 50 and 4000000.', 'The baud rate must be between 50 and 4000000.'],
    ['retries must be between 0 and 10.', 'The number of retries must be between 0 and 10.'],
    ['gapMs must be between 0 and 10000.', 'The gap between requests must be between 0 and 10000 ms.'],
    ['tcpPort must be a number.', 'The TCP port must be a number.'],
    // The page shows noise in per cent of replies; the engine takes a share from 0 to 1.
    ['noise must be between 0 and 1.', 'The noise must be between 0 and 100%.'],
    ['stopBits must be between 1 and 2.', 'Stop bits must be between 1 and 2.'],
    ['delayMs must be a number.', 'The reply delay must be a number.'],
    ['everyMs must be a number.', 'The row interval must be a number.'],
    ['name must be a text.', 'The file name must be a text.'],
  ])('%s', (engine, shown) => {
    expect(phrase(engine, LINUX)).toBe(shown);
    expect(phrase(engine, WINDOWS)).toBe(shown);
  });

  test('no key name reaches the page in any message the settings check can give', () => {
    for (const key of Object.keys(SETTING_WORDS)) {
      for (const tail of ['a number.', 'a whole number.', 'between 0 and 5.', 'between -1.5 and 2.25.']) {
        const shown = phrase(`${key} must be ${tail}`, LINUX);
        expect(shown.startsWith(key)).toBe(false);
        expect(shown).toMatch(/^[A-Z]/);
      }
    }
  });

  test.each([
    'Parity must be N, E or O.',
    'The slave ID must be between 1 and 247.',
    'Exception 02: Illegal data address',
    'start and count must be numbers.',
    'somethingElse must be between 1 and 2.',
  ])('a message that names no setting passes unchanged: %s', (message) => {
    expect(phrase(message, LINUX)).toBe(message);
  });

  test.each([
    [LINUX, 'Pick a COM port first.', 'Pick a serial port first.'],
    [LINUX, 'Pick a COM port for the simulator.', 'Pick a serial port for the simulator.'],
    [LINUX, 'Could not connect: Pick a COM port first.', 'Could not connect: Pick a serial port first.'],
    [LINUX, 'The adapter may have been unplugged, or Windows gave it a different COM number. Refresh the port list.',
      'The adapter may have been unplugged, or it came back under another name. Refresh the port list.'],
    [WINDOWS, 'Pick a COM port first.', 'Pick a COM port first.'],
    ['Linux armv8l; Android 14', 'Pick a COM port first.', 'Pick a COM port first.'],
  ])('on %s: %s', (platform, engine, shown) => {
    expect(phrase(engine, platform)).toBe(shown);
  });

  test('platforms', () => {
    expect(isLinux('Linux x86_64')).toBe(true);
    expect(isLinux('Linux aarch64')).toBe(true);
    expect(isLinux('Win32')).toBe(false);
    expect(isLinux('MacIntel')).toBe(false);
    expect(isLinux('')).toBe(false);
  });

  test.each([
    [0, 'entry', 'entries', '0 entries'],
    [1, 'entry', 'entries', '1 entry'],
    [2, 'entry', 'entries', '2 entries'],
    [1, 'poll', undefined, '1 poll'],
    [12500, 'address', 'addresses', '12,500 addresses'],
  ])('%i %s', (n, one, many, text) => {
    expect(counted(n, one, many)).toBe(text);
  });
});
