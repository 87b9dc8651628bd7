import { defineConfig } from 'vite';

// The page is built into ../web, which the engine serves as it is and which is committed, so
// that running the program needs no JavaScript toolchain. Asset names carry content hashes
// (the engine serves assets/ as immutable); index.html keeps its name and is never cached.
export default defineConfig({
  base: './',
  oxc: { jsx: { importSource: 'preact' } },
  build: {
    outDir: '../web',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    reportCompressedSize: false,
  },
  server: {
    // `npm run dev` against an engine started with --api-only --port 8790.
    proxy: { '/api': 'http://127.0.0.1:8790' },
  },
});
