import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';

const settings = JSON.parse(readFileSync(new URL('./build.config.json', import.meta.url), 'utf8')) as {
  deepseekPlatformUrl: string;
};
const deepseekPlatformUrl = process.env.TOLM_DEEPSEEK_PLATFORM_URL || settings.deepseekPlatformUrl;

// The shell serves dist/ from its embedded asset table: one script bundle with its source map,
// one style sheet, the logo and the entry document.
export default defineConfig({
  define: {
    __DEEPSEEK_PLATFORM_URL__: JSON.stringify(deepseekPlatformUrl),
  },
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  server: { port: 1430, strictPort: true },
  preview: { port: 1431, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    target: 'es2022',
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
