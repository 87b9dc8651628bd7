import { defineConfig } from 'vitest/config';

// Measurements, not tests: figures are printed and written to test-results/measure.json, never
// asserted. Run by hand with `npm run measure` after building the engine.
export default defineConfig({
  test: {
    include: ['tests/measure/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 60_000,
  },
});
