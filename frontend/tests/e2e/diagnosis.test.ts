// The node diagnosis in the release bundle over the replay page object: closing the panel ends its
// walk, so no check and no stop-and-reconnect step runs after it.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { reply } from '../fixtures';
import { calls, fileBrowser, openApp, pageErrors, setReply } from './browser';
import { baseReplies } from './replay';

const browser = fileBrowser();

const CONFIG = 'cfg_0000000000000001';
const REACHABLE = { icmp: { ok: true, avg_ms: 40, loss: 0 }, tcp: { ok: true, ms: 35 } };

/** Signed in, with the own server behind "Tokyo box" (node-owned-1), whose last test failed. */
function replies() {
  return {
    ...baseReplies(),
    app_language_get: reply('app_language_get.en'),
    my_server_account: { logged_in: true, account_kind: 'email', account_id: 'acc-1', device_id: 'dev-1', email: null, session_expires_at: null },
    my_server_list: { servers: [{ server_id: 'srv-1', name: 'Tokyo box', state: 'active', local_node_id: 'node-owned-1', ip: '192.0.2.44', region: 'jp' }] },
    my_server_wallet: { balance_cents: 5000 },
    node_probe_snapshot: { config_id: CONFIG, results: [{ node_id: 'node-owned-1', status: 'unreachable', reachable: false }], run: null },
    node_probe_reachability: { $hold: true },
    node_probe: { node_id: 'node-owned-1', status: 'unreachable', reachable: false },
  };
}

async function openDiagnosis(page: Page): Promise<void> {
  await page.getByRole('tab', { name: 'My servers' }).click();
  const row = page.locator('[data-node-id="node-owned-1"]');
  await row.hover();
  await row.getByRole('button', { name: 'Diagnose' }).click();
  await page.getByTestId('diagnosis').waitFor();
}

const wait = (page: Page, ms: number) => page.evaluate((t) => new Promise((r) => setTimeout(r, t)), ms);

describe('diagnosis', () => {
  test('closing the panel mid-walk sends no further command, also not the start after a stop', async () => {
    const page = await openApp(browser(), replies());
    await page.getByTestId('console').waitFor();

    // the walk waits on reachability; the panel closes; the answer comes late
    await openDiagnosis(page);
    await expect.poll(async () => (await calls(page, 'node_probe_reachability')).length).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('diagnosis').count()).toBe(0);
    await page.evaluate((r) => (window as any).__replay.release('node_probe_reachability', r), REACHABLE);
    await wait(page, 300);
    expect((await calls(page, 'node_probe')).length).toBe(0);

    // reopened: the stale running configuration asks for a reconnect; the panel closes while it stops
    await setReply(page, 'node_probe_reachability', REACHABLE);
    await setReply(page, 'node_probe', {
      ...reply<Record<string, unknown>>('node_probe.untested'),
      node_id: 'node-owned-1',
    });
    await setReply(page, 'runtime_stop', { $hold: true });
    await openDiagnosis(page);
    await page.getByTestId('diag-next').click();
    await expect.poll(async () => (await calls(page, 'runtime_stop')).length).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('diagnosis').count()).toBe(0);
    await page.evaluate(() => (window as any).__replay.release('runtime_stop', {}));
    await wait(page, 300);
    expect((await calls(page, 'runtime_start')).length).toBe(0);
    expect((await calls(page, 'node_probe')).length).toBe(1);
    expect(pageErrors(page)).toEqual([]);
  });
});
