// Debian's Chromium through playwright-core: headless, no network beyond loopback, a fresh
// profile for every browser (Playwright gives each launch its own empty user-data directory).
import { type Browser, chromium, type Page } from 'playwright-core';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, expect, inject } from 'vitest';
import { type Replies, replayScript } from './replay';

export const CHROMIUM = process.env.TOLM_CHROMIUM || '/usr/bin/chromium';

export function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/**
 * One browser for the calling test file: launched before its tests, closed after them. The pages a test
 * opened close when it ends: left open, they go on drawing beside the next tests.
 */
export function fileBrowser(): () => Browser {
  let browser: Browser | undefined;
  beforeAll(async () => {
    browser = await launch();
  });
  afterEach(async () => {
    await Promise.all((browser?.contexts() ?? []).map((c) => c.close()));
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => {
    if (!browser) throw new Error('the browser is not launched yet');
    return browser;
  };
}

export interface OpenOptions {
  width?: number;
  height?: number;
  storage?: Record<string, string>;
  /** Install page.clock before the page loads (fixed at this time, then driven by the test). */
  clockAt?: Date;
  replay?: boolean;
}

/** A new context and page on the preview, with the replay page object installed first. */
export async function openApp(browser: Browser, replies: Replies, opts: OpenOptions = {}): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: opts.width ?? 1440, height: opts.height ?? 900 } });
  if (opts.replay !== false) await context.addInitScript({ content: replayScript(replies) });
  if (opts.storage) {
    await context.addInitScript({
      content: `(() => { const s = ${JSON.stringify(opts.storage)}; for (const k in s) localStorage.setItem(k, s[k]); })();`,
    });
  }
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  (page as unknown as { __errors: string[] }).__errors = errors;
  if (opts.clockAt) await page.clock.install({ time: opts.clockAt });
  await page.goto(inject('baseUrl'));
  return page;
}

export function pageErrors(page: Page): string[] {
  return (page as unknown as { __errors: string[] }).__errors;
}

export async function calls(page: Page, cmd: string): Promise<{ cmd: string; args: Record<string, unknown> }[]> {
  return page.evaluate((c) => (window as any).__replay.calls.filter((x: { cmd: string }) => x.cmd === c), cmd);
}

export async function emit(page: Page, event: string, payload: Record<string, unknown>): Promise<void> {
  await page.evaluate(([e, p]) => (window as any).__replay.emit(e, p), [event, payload] as const);
}

export async function setReply<C extends keyof Replies>(page: Page, cmd: C, rule: Replies[C]): Promise<void> {
  await page.evaluate(([c, r]) => (window as any).__replay.set(c, r), [cmd, rule] as const);
}

/**
 * Stops the page's clock: from here on timers, and with them the components' effects (they run
 * after a frame), fire only when the test runs the clock (`settle`, `page.clock.runFor`).
 */
export async function freeze(page: Page): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (e) {
      if (attempt >= 4) throw e; // the clock ran past the target while asking; ask again
    }
  }
}

/** Lets effects and short timers run on a frozen clock. */
export async function settle(page: Page): Promise<void> {
  await page.clock.runFor(100);
}

/** Where the screen tests save their pictures, to be looked at. */
export const SHOTS = join(__dirname, '..', '..', 'shots');

/** Text that looks like a text-table key (e.g. "console.btn.connect") shown as is. */
const RAW_KEY = /^(?:[a-z][A-Za-z0-9]*\.)+[A-Za-z0-9_]+$/;

/** Saves a picture of the page under shots/ and checks it: no horizontal overflow, no raw text key, nothing outside the window. */
export async function check(page: Page, name: string) {
  await page.clock.runFor(50);
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
  const problems = await page.evaluate((raw) => {
    const re = new RegExp(raw);
    const out: string[] = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push(`page wider than the window: ${doc.scrollWidth} > ${doc.clientWidth}`);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = (n.textContent ?? '').trim();
      if (re.test(text)) out.push(`raw key: ${text}`);
    }
    for (const el of document.querySelectorAll<HTMLElement>('button, .state-line, h1, h2, h3, .notice')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.right > window.innerWidth + 1 || r.left < -1)) out.push(`outside the window: ${el.textContent?.slice(0, 30)}`);
    }
    return out;
  }, RAW_KEY.source);
  expect(problems, name).toEqual([]);
}
