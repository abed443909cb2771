import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { launch, openApp, pageErrors } from './browser';
import { baseReplies } from './replay';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

test('smoke', async () => {
  const page = await openApp(browser, baseReplies());
  await page.getByTestId('console').waitFor();
  await page.screenshot({ path: '/tmp/smoke.png' });
  expect(pageErrors(page)).toEqual([]);
});
