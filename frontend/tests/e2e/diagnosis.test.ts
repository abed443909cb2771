// The node diagnosis in the release bundle over the replay page object: closing the panel ends its
// walk, so no check and no stop-and-reconnect step runs after it.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { reply } from '../fixtures';
import { calls, fileBrowser, openApp, pageErrors, setReply } from './browser';
import type { CommandReplies, OwnServer, ProbeResult } from '../../src/agent/contract.gen';
import { probeResult } from '../../src/testing/replies';
import { baseReplies, type Replies } from './replay';

const browser = fileBrowser();

const CONFIG = 'cfg_0000000000000001';
const REACHABLE: CommandReplies['node_probe_reachability'] = { icmp: { error: null, loss: 0, ok: true, rtt_ms: 40 }, tcp: { error: null, ms: 35, ok: true } };

/** Signed in, with the own server behind "Tokyo box" (node-owned-1), whose last test failed. */
function replies(): Replies {
  const server: OwnServer = { ...reply<OwnServer>('my_server_get.active'), server_id: 'srv-1', name: 'Tokyo box', local_node_id: 'node-owned-1', ip: '192.0.2.44', port: 24321 };
  return {
    ...baseReplies(),
    app_language_get: reply('app_language_get.en'),
    my_server_account: reply('my_server_account.signed_in'),
    my_server_list: { servers: [server] },
    my_server_wallet: { ...reply<CommandReplies['my_server_wallet']>('my_server_wallet'), balance_cents: 5000 },
    node_probe_snapshot: { config_id: CONFIG, results: [probeResult('node-owned-1')], run: null },
    node_probe_reachability: { $hold: true },
    node_probe: probeResult('node-owned-1'),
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
      ...reply<ProbeResult>('node_probe.untested'),
      node_id: 'node-owned-1',
    });
    await setReply(page, 'runtime_stop', { $hold: true });
    await openDiagnosis(page);
    await page.getByTestId('diag-next').click();
    await expect.poll(async () => (await calls(page, 'runtime_stop')).length).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('diagnosis').count()).toBe(0);
    await page.evaluate((r) => (window as any).__replay.release('runtime_stop', r), reply('runtime_status.idle'));
    await wait(page, 300);
    expect((await calls(page, 'runtime_start')).length).toBe(0);
    expect((await calls(page, 'node_probe')).length).toBe(1);
    expect(pageErrors(page)).toEqual([]);
  });
});
