import { defineConfig } from 'vitest/config';

export default defineConfig({
  define: {
    __VORLENIX_VERSION__: JSON.stringify('0.1.11'),
    __VORLENIX_ICON_BASE_URL__: JSON.stringify('https://icons.test/'),
  },
  oxc: { jsx: { runtime: 'automatic' } },
  test: {
    environment: 'jsdom',
    setupFiles: ['./tests/setup.ts'],
    include: ['tests/**/*.test.{ts,tsx}'],
    css: false,
    // A render in jsdom takes several seconds on a busy machine (the whole test command builds and
    // tests beside it); the default 5 s made tests fail at random there.
    testTimeout: 30_000,
  },
});
