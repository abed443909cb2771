import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// Browser tests: the built bundle under `vite preview`, driven through Debian's Chromium. Each test file has
// a browser of its own, and the files run side by side, one per core.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    maxWorkers: availableParallelism(),
    minWorkers: 1,
    // With a browser per core busy drawing, a page can take more than a second to follow a reply.
    expect: { poll: { timeout: 10_000 } },
    globalSetup: ['tests/e2e/globalSetup.ts'],
  },
});
