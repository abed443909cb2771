// The own-server screens on replies recorded from the real dispatcher over the fake control plane
// (`ReplyRecorder.RecordsTheOwnServerRepliesOfTheFrontEnd`): the events the backend sent while recording
// are sent again here, so the page meets the backend's own records, not ones written after the contract.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { recordedEvent, recordedReply, reply } from '../fixtures';
import { calls, emit, fileBrowser, openApp, pageErrors, setReply } from './browser';
import { baseReplies, type Replies } from './replay';

const T0 = new Date('2026-12-17T03:00:00Z');
const browser = fileBrowser();

const SERVER = 'srv_rec1';

/** The base replies with the recorded own-server ones: signed in, one active server, its node in the profile. */
function recordedReplies(extra: Replies = {}): Replies {
  return {
    ...baseReplies(),
    runtime_status: recordedReply('runtime_status.idle'),
    config_list: recordedReply('config_list.own_server'),
    config_detail: recordedReply('config_detail.own_server'),
    my_server_account: recordedReply('my_server_account.signed_in'),
    my_server_identity: recordedReply('my_server_identity'),
    my_server_list: recordedReply('my_server_list.attached'),
    my_server_get: recordedReply('my_server_get.active'),
    my_server_wallet: recordedReply('my_server_wallet'),
    my_server_catalog: recordedReply('my_server_catalog'),
    my_server_billing_ledger: recordedReply('my_server_billing_ledger'),
    my_server_credentials: recordedReply('my_server_credentials'),
    node_attach: recordedReply('node_attach'),
    node_switch: recordedReply('node_switch.own_server'),
    runtime_start: recordedReply('runtime_start.own_server'),
    mobile_export_get: recordedReply('mobile_export_get'),
    mobile_clients_qr: recordedReply('mobile_clients_qr'),
    ...extra,
  };
}

async function open(replies: Replies): Promise<Page> {
  const page = await openApp(browser(), replies, { clockAt: T0 });
  await page.getByTestId('frame').waitFor();
  return page;
}

const count = async (page: Page, cmd: string) => (await calls(page, cmd)).length;
const ownNodeId = () => recordedReply<{ node_id: string }>('my_server_credentials').node_id;

describe('own servers on recorded replies', () => {
  test('sign in, create a server that becomes active, its node joins the profile, connect through it, export', async () => {
    const page = await open(
      recordedReplies({
        app_language_get: reply('app_language_get.en'),
        my_server_account: recordedReply('my_server_account.signed_out'),
        my_server_list: recordedReply('my_server_list.empty'),
        config_detail: recordedReply('config_detail.before_own_server'),
        my_server_login_start: recordedReply('my_server_login_start'),
        my_server_login_verify: recordedReply('my_server_login_verify'),
        my_server_create: recordedReply('my_server_create'),
        my_server_checkout: recordedReply('my_server_checkout'),
        my_server_get: recordedReply('my_server_get.installing'),
        // held until the test has the profile answer with the node in it
        node_attach: { $hold: true },
        'plugin:dialog|save': '/home/mei/Documents/tolm.json',
        mobile_export_save_file: recordedReply('mobile_export_save_file'),
      }),
    );

    // signing in
    await page.locator('[data-nav=account]').click();
    await page.getByTestId('login-email').fill('mei@example.com');
    await page.getByTestId('send-code').click();
    await page.getByTestId('login-code').waitFor();
    await setReply(page, 'my_server_account', recordedReply('my_server_account.signed_in'));
    await page.getByTestId('login-code').fill('482913');
    await page.getByTestId('verify-code').click();
    await expect.poll(() => page.getByTestId('account-email').textContent()).toBe('mei@example.com');
    expect(await page.getByTestId('balance').textContent()).toBe('$20.00');

    // creating: the order, its payment, the set-up stages
    await setReply(page, 'my_server_list', recordedReply('my_server_list.installing'));
    await page.locator('[data-nav=servers]').click();
    await page.getByTestId('servers-screen').waitFor();
    await page.getByTestId('open-new-server').click();
    await page.locator('[data-plan=p1]').waitFor();
    await page.getByTestId('create-server').click();
    await page.locator(`[data-testid=server-detail][data-server-id=${SERVER}]`).waitFor();
    expect((await calls(page, 'my_server_create'))[0].args).toMatchObject({ region: 'nrt1', plan: 'p1' });
    expect((await calls(page, 'my_server_checkout'))[0].args).toEqual({ orderId: 'ord_rec1' });
    const stage = () => page.getByTestId('server-progress').getAttribute('data-stage');
    await expect.poll(stage).toBe('installing');

    // active: the backend's reads and its event say so
    await setReply(page, 'my_server_list', recordedReply('my_server_list.ready'));
    await setReply(page, 'my_server_get', recordedReply('my_server_get.active'));
    const changed = recordedEvent('event.my-server-changed.active');
    await emit(page, changed.event, changed.payload);
    await expect.poll(() => page.getByTestId('server-progress').count(), { timeout: 10_000 }).toBe(0);

    // idle, so the node goes into the profile by itself
    await expect.poll(() => count(page, 'node_attach'), { timeout: 20_000 }).toBe(1);
    expect((await calls(page, 'node_attach'))[0].args).toMatchObject({ nodeIds: [ownNodeId()] });
    await setReply(page, 'config_detail', recordedReply('config_detail.own_server'));
    await setReply(page, 'my_server_list', recordedReply('my_server_list.attached'));
    await page.evaluate((value) => (window as any).__replay.release('node_attach', value), recordedReply('node_attach'));

    // connecting through it
    await page.locator('[data-nav=client]').click();
    await page.getByTestId('console').waitFor();
    await page.getByRole('tab', { name: 'My servers' }).click();
    await page.locator(`[data-node-id="${ownNodeId()}"]`).waitFor();
    await setReply(page, 'runtime_status', recordedReply('runtime_status.own_server'));
    await page.getByTestId('primary').click();
    await expect.poll(() => page.getByTestId('state-line').textContent()).toBe('Connected');
    expect((await calls(page, 'runtime_start'))[0].args).toMatchObject({ configId: recordedReply<{ config_id: string }>('config_detail.own_server').config_id });

    // the export page, and the profile saved through the save dialog
    await page.locator('[data-nav=servers]').click();
    await page.getByTestId('open-export').click();
    await page.getByTestId('export-summary').waitFor();
    await page.locator('[data-row=singbox] .export-row-head').click();
    expect(await page.locator('[data-row=singbox] img.qr').getAttribute('src')).toMatch(/^data:image\/svg\+xml;base64,/);
    await page.getByTestId('export-save').click();
    await expect.poll(() => page.getByTestId('export-save-note').textContent()).toBe('Saved to /home/mei/Documents/tolm.json (nodes: 1).');
    expect(pageErrors(page)).toEqual([]);
  });

  test('connected: the ready server is one pending row under "我的服务器", the balance banner shows its days', async () => {
    const page = await open(
      recordedReplies({
        runtime_status: recordedReply('runtime_status.running'),
        config_list: recordedReply('config_list'),
        config_detail: recordedReply('config_detail'),
        my_server_list: recordedReply('my_server_list.ready'),
      }),
    );
    await expect.poll(() => page.getByTestId('state-line').textContent()).toBe('已连接');
    const wallet = recordedReply<{ remaining_days: number }>('my_server_wallet');
    await expect.poll(() => page.locator('.banner.warn').textContent()).toBe(`余额预计只够 ${wallet.remaining_days} 天，点这里充值。`);
    await page.getByRole('tab', { name: '我的服务器' }).click();
    const pending = page.locator('.node-row.greyed');
    await expect.poll(() => pending.count()).toBe(1);
    const server = recordedReply<{ servers: { node_id: string; name: string }[] }>('my_server_list.ready').servers[0];
    expect(await pending.getAttribute('data-node-id')).toBe(server.node_id);
    expect(await pending.locator('.node-name').textContent()).toBe(server.name);
    expect(await pending.locator('.badge').textContent()).toBe('断开后加入');
    // while connected the credentials are read but nothing joins the profile
    await expect.poll(() => count(page, 'my_server_credentials')).toBe(1);
    expect(await count(page, 'node_attach')).toBe(0);
    expect(await pending.count()).toBe(1);
    expect(pageErrors(page)).toEqual([]);
  });

  test('"node_synced" naming the connected own node offers the reconnect', async () => {
    const page = await open(recordedReplies({ runtime_status: recordedReply('runtime_status.own_server') }));
    await expect.poll(() => page.getByTestId('state-line').textContent()).toBe('已连接');
    expect(await page.getByTestId('primary').textContent()).toBe('断开连接');
    const synced = recordedEvent('event.node-list-changed.node_synced');
    await emit(page, synced.event, synced.payload);
    await expect.poll(() => page.getByTestId('primary').textContent()).toBe('重新连接');
    expect(pageErrors(page)).toEqual([]);
  });
});
