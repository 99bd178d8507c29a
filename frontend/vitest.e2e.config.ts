import { createRequire } from 'node:module';
import { defineConfig } from 'vitest/config';

const require = createRequire(import.meta.url);

// Browser tests of the built page (npm run build first): the page's own in
// e2e/, and the whole-program road in ../tests/e2e/, whose imports resolve
// from this package.
export default defineConfig({
  resolve: {
    alias: { 'playwright-core': require.resolve('playwright-core') },
  },
  server: { fs: { allow: ['..'] } },
  test: {
    environment: 'node',
    dir: '..',
    include: ['frontend/e2e/**/*.test.ts', 'tests/e2e/**/*.test.ts'],
    exclude: ['**/node_modules/**'],
    testTimeout: 60_000,
  },
});
