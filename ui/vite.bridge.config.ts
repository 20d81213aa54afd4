import { defineConfig } from 'vite';

// The page's half of the command bridge, built on its own into one classic script that the
// launcher embeds and injects at document start (type-checked with the front end by `npm run build`).
export default defineConfig({
  publicDir: false,
  build: {
    outDir: 'dist-bridge',
    emptyOutDir: true,
    target: 'es2022',
    // Kept readable: it is what the web inspector shows of the bridge.
    minify: false,
    lib: {
      entry: 'bridge/main.ts',
      formats: ['iife'],
      name: 'vorlenixPageBridge',
      fileName: () => 'page-bridge.js',
    },
  },
});
