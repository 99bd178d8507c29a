import { defineConfig } from 'vitest/config';
import { prepaintPlugin } from './build/prepaint';

// The page is served from the root of its origin: by the window shell's own
// scheme, and by the development server from its --static folder.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  plugins: [prepaintPlugin()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    target: 'es2022',
    rollupOptions: {
      // The primitives mark their modules "use client" for server renderers;
      // this page renders in the browser only.
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'build/**/*.test.ts'],
    restoreMocks: true,
  },
});
