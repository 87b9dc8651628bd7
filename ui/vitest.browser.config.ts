import { defineConfig } from 'vitest/config';

// Browser tests drive Debian's chromium against the real engine on loopback. Each file starts
// its own engine; files run one after another, since the machine is small and shared, and a
// test that waits for the line must not also wait for a neighbour's build.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    globalSetup: ['tests/e2e/global-setup.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 60_000,
  },
});
