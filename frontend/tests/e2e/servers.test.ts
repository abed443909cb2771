// The own-server screens, the account layer and the export page in the release bundle, on written
// contract replies through the replay page object, with the page's clock driven by the test.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { reply } from '../fixtures';
import { calls, emit, fileBrowser, freeze, openApp, pageErrors, setReply, settle } from './browser';
import type { CommandReplies, OwnServer, RuntimeStatus } from '../../src/agent/contract.gen';
import { refusal } from '../../src/testing/replies';
import { type Replies, serverReplies } from './replay';

const T0 = new Date('2026-12-17T03:00:00Z');
const browser = fileBrowser();

/** In English, signed in, with the own-server replies of `serverReplies`. */
function signedIn(extra: Replies = {}): Replies {
  return { ...serverReplies(), app_language_get: reply('app_language_get.en'), ...extra };
}

/** The page with its clock running; `frozen` stops it, after which the test runs it (`step` lets effects run). */
async function open(replies: Replies, frozen = false): Promise<Page> {
  const page = await openApp(browser(), replies, { clockAt: T0 });
  await page.getByTestId('primary').waitFor();
  if (frozen) await freeze(page);
  return page;
}

/** Lets a frozen page draw and run its effects after an action. */
const step = (page: Page) => settle(page);

async function toServers(page: Page) {
  await page.locator('[data-nav=servers]').click();
  await page.getByTestId('servers-screen').waitFor();
}

async function pickServer(page: Page, id: string) {
  await page.locator(`[data-server-id=${id}]`).first().click();
  await page.locator(`[data-testid=server-detail][data-server-id=${id}]`).waitFor();
}

const error = (code: string, reason: string, retryable = false) => ({ $error: refusal(code, { reason }, retryable) });
const count = async (page: Page, cmd: string) => (await calls(page, cmd)).length;

describe('account', () => {
  test('sign in with the countdown: "resend" waits 60 s; the code signs in', async () => {
    const page = await open(signedIn({ my_server_account: reply('my_server_account'), my_server_login_start: reply('my_server_login_start'), my_server_login_verify: reply('my_server_login_verify') }), true);
    await page.locator('[data-nav=account]').click();
    await step(page);
    // one the browser's own e-mail check lets through, and one it would refuse without a word
    for (const bad of ['mei@example', 'mei.example.com']) {
      await page.getByTestId('login-email').fill(bad);
      await page.getByTestId('send-code').click();
      await step(page);
      expect(await page.getByTestId('login-error').textContent()).toBe("That e-mail address doesn't look right.");
      await page.getByTestId('login-email').fill('');
      await step(page);
    }
    expect(await count(page, 'my_server_login_start')).toBe(0);
    await page.getByTestId('login-email').fill('mei@example.com');
    await page.getByTestId('send-code').click();
    await step(page);
    expect(await page.getByTestId('resend-code').textContent()).toBe('Send again in 60 s');
    expect(await page.getByTestId('resend-code').isDisabled()).toBe(true);
    await page.clock.runFor(30_000);
    expect(await page.getByTestId('resend-code').textContent()).toBe('Send again in 30 s');
    await page.clock.runFor(30_000);
    expect(await page.getByTestId('resend-code').textContent()).toBe('Send again');
    expect(await page.getByTestId('resend-code').isDisabled()).toBe(false);
    await page.getByTestId('login-code').fill('4829');
    await page.getByTestId('verify-code').click();
    await step(page);
    expect(await page.getByTestId('login-error').textContent()).toBe('The code is 6 digits.');
    await page.getByTestId('login-code').fill('482913');
    await page.getByTestId('verify-code').click();
    await step(page);
    await step(page);
    expect(await page.getByTestId('account-email').textContent()).toBe('mei@example.com');
    expect((await calls(page, 'my_server_login_verify'))[0].args).toEqual({ email: 'mei@example.com', code: '482913' });
    expect(await page.getByTestId('balance').textContent()).toBe('$23.50');
    expect(pageErrors(page)).toEqual([]);
  });

  test('a backend without own servers: "Not available in this version yet." and the window stays usable', async () => {
    const replies = signedIn();
    for (const k of Object.keys(replies) as (keyof Replies)[]) if (k.startsWith('my_server') || k.startsWith('mobile_')) delete replies[k];
    const page = await open(replies);
    await toServers(page);
    await expect.poll(() => page.getByTestId('servers-unavailable').locator('.error-text').textContent()).toBe('Not available in this version yet.');
    await page.locator('[data-nav=account]').click();
    await expect.poll(() => page.getByTestId('account-unavailable').locator('.error-text').textContent()).toBe('Not available in this version yet.');
    await page.locator('[data-nav=client]').click();
    await page.getByTestId('console').waitFor();
    expect(pageErrors(page)).toEqual([]);
  });

  test('top-up: the invitation dialog, "never ask" stored for the account, then the wait for the checkout page', async () => {
    const page = await open(signedIn({ my_server_topup: reply('my_server_topup.checkout') }));
    await page.locator('[data-nav=account]').click();
    await page.locator('[data-amount="1000"]').click();
    await page.getByTestId('referral-dialog').waitFor();
    await page.getByTestId('referral-never').check();
    await page.getByTestId('referral-skip').click();
    await page.getByTestId('topup-waiting').waitFor();
    expect((await calls(page, 'my_server_topup'))[0].args).toEqual({ denomination: 1000 });
    expect(await page.evaluate(() => localStorage.getItem('tolm.referral.inviteNever.acc_7f3k2'))).toBe('1');
    // the balance is read again when the window comes back
    const reads = await count(page, 'my_server_wallet');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => count(page, 'my_server_wallet')).toBe(reads + 1);
    await page.getByRole('button', { name: "I've paid" }).click();
    await page.locator('[data-amount="500"]').click();
    await page.getByTestId('topup-waiting').waitFor();
    expect(await page.getByTestId('referral-dialog').count()).toBe(0);
  });
});

describe('creating a server', () => {
  test('create → progress → active; the node joins the profile while idle, not while connected', async () => {
    const listWithNew = (state: string) => {
      const l = reply<CommandReplies['my_server_list']>('my_server_list');
      l.servers.push({ ...reply<OwnServer>('my_server_get.new_creating'), state });
      return l;
    };
    /** The backend's reads of the list and of the server agree with the events the test sends. */
    const backendSays = async (state: string) => {
      await setReply(page, 'my_server_list', listWithNew(state));
      await setReply(page, 'my_server_get', { ...reply<OwnServer>('my_server_get.new_creating'), state });
    };
    const page = await open(
      signedIn({
        my_server_create: reply('my_server_create'),
        my_server_checkout: reply('my_server_checkout'),
        my_server_get: reply('my_server_get.new_creating'),
        my_server_list: listWithNew('creating'),
        my_server_credentials: { ...reply<CommandReplies['my_server_credentials']>('my_server_credentials'), server_id: 'srv_new', node_id: 'node-owned-2' },
      }),
      true,
    );
    await toServers(page);
    await step(page);
    await page.getByTestId('open-new-server').click();
    await step(page);
    await page.getByTestId('create-server').click();
    await step(page);
    await page.locator('[data-testid=server-detail][data-server-id=srv_new]').waitFor();
    await step(page);
    const create = (await calls(page, 'my_server_create'))[0].args;
    expect(create).toMatchObject({ region: 'sgp1', plan: 's-1vcpu-1gb' });
    expect((await calls(page, 'my_server_checkout'))[0].args).toEqual({ orderId: 'ord_5521' });
    const stage = () => page.getByTestId('server-progress').getAttribute('data-stage');
    expect(await stage()).toBe('creating');

    // a jump to "installing" is shown one stage at a time, 800 ms each
    await backendSays('installing');
    await emit(page, 'my-server-changed', { server_id: 'srv_new', state: 'installing', failure: null, node_id: null });
    expect(await stage()).toBe('creating');
    await page.clock.runFor(900);
    expect(await stage()).toBe('booting');
    await page.clock.runFor(800);
    expect(await stage()).toBe('installing');

    // connect, then the server becomes active: nothing is attached while connected
    await setReply(page, 'runtime_status', { ...reply<RuntimeStatus>('runtime_status.running'), last_transition_at: '2026-12-17T03:00:01Z' });
    await page.locator('[data-nav=client]').click();
    await step(page);
    await page.getByTestId('primary').click();
    await step(page);
    expect(await page.getByTestId('state-line').textContent()).toBe('Connected');
    await backendSays('active');
    await emit(page, 'my-server-changed', { server_id: 'srv_new', state: 'active', failure: null, node_id: 'cp-node-new' });
    await page.clock.runFor(15_000);
    expect(await count(page, 'my_server_credentials')).toBe(1);
    expect(await count(page, 'node_attach')).toBe(0);
    // disconnected: the node goes into the profile by itself
    await setReply(page, 'runtime_status', reply('runtime_status.idle'));
    await page.getByTestId('primary').click();
    await step(page);
    expect(await page.getByTestId('state-line').textContent()).toBe('Not connected');
    await page.clock.runFor(1000);
    expect(await count(page, 'node_attach')).toBe(1);
    expect((await calls(page, 'node_attach'))[0].args).toEqual({ nodeIds: ['node-owned-2'], configId: 'cfg_0000000000000001' });
    expect(pageErrors(page)).toEqual([]);
  });

  test('a time-out is retried with the same key', async () => {
    const page = await open(signedIn({ my_server_create: { $seq: [error('TIMEOUT', 'timeout', true), reply('my_server_create')] }, my_server_checkout: reply('my_server_checkout'), my_server_get: reply('my_server_get.new_creating') }));
    await toServers(page);
    await page.getByTestId('open-new-server').click();
    await page.getByTestId('create-server').click();
    await expect.poll(() => page.getByTestId('wizard-error').textContent()).toBe('It took too long. Try again.');
    await page.getByTestId('create-server').click();
    await page.locator('[data-testid=server-detail][data-server-id=srv_new]').waitFor();
    const keys = (await calls(page, 'my_server_create')).map((c) => c.args.idempotencyKey);
    expect(keys).toHaveLength(2);
    expect(keys[1]).toBe(keys[0]);
  });

  test('a balance short of a week opens the balance dialog before any order; "stage-select" preselects', async () => {
    const page = await open(signedIn({ my_server_wallet: reply('my_server_wallet.low') }));
    await toServers(page);
    await page.getByTestId('open-new-server').click();
    await page.locator('[data-plan]').first().waitFor();
    await emit(page, 'stage-select', { screen: 'new_node', region: 'fra1', plan: 's-2vcpu-2gb' });
    await expect.poll(() => page.locator('[data-region=fra1]').getAttribute('aria-checked')).toBe('true');
    expect(await page.locator('[data-plan=s-2vcpu-2gb]').getAttribute('aria-checked')).toBe('true');
    await emit(page, 'stage-select', { screen: 'new_node', plan: 's-1vcpu-1gb' });
    await expect.poll(() => page.locator('[data-plan=s-1vcpu-1gb]').getAttribute('aria-checked')).toBe('true');
    await page.getByTestId('create-server').click();
    await expect.poll(() => page.getByTestId('shortfall').textContent()).toBe("Your balance doesn't cover 7 days of this server: $2.00 short. Top up, then create it.");
    expect(await count(page, 'my_server_create')).toBe(0);
  });
});

describe('server detail', () => {
  test('destroy: the retry becomes available 60 s after the first request', async () => {
    const destroying = reply<CommandReplies['my_server_list']>('my_server_list');
    destroying.servers[0] = { ...destroying.servers[0], state: 'destroying' };
    const page = await open(signedIn({ my_server_destroy: reply('my_server_destroy') }), true);
    await toServers(page);
    await step(page);
    await pickServer(page, 'srv_tokyo');
    await step(page);
    await setReply(page, 'my_server_list', destroying);
    await page.getByTestId('destroy').click();
    await step(page);
    await page.getByTestId('confirm-yes').click();
    await step(page);
    expect(await page.getByTestId('destroy').textContent()).toBe('Destroy again');
    expect(await page.getByTestId('destroy').isDisabled()).toBe(true);
    await page.clock.runFor(59_000);
    expect(await page.getByTestId('destroy').isDisabled()).toBe(true);
    await page.clock.runFor(1_000);
    await step(page);
    expect(await page.getByTestId('destroy').isDisabled()).toBe(false);
    await page.getByTestId('destroy').click();
    await step(page);
    await page.getByTestId('confirm-yes').click();
    await step(page);
    expect(await count(page, 'my_server_destroy')).toBe(2);
    expect((await calls(page, 'my_server_destroy'))[0].args).toEqual({ serverId: 'srv_tokyo', confirm: true });
  });

  test('rotation "agent_timeout": the credentials are read at 30 s and 120 s, and only then', async () => {
    const page = await open(signedIn({ node_rotate_credentials: error('UPSTREAM_ERROR', 'agent_timeout', true) }), true);
    await toServers(page);
    await step(page);
    await pickServer(page, 'srv_tokyo');
    await step(page);
    await page.getByTestId('rotate').click();
    await step(page);
    await page.getByTestId('rotate-confirm').getByRole('button', { name: 'Change' }).click();
    await step(page);
    expect(await page.getByTestId('rotate-result').textContent()).toBe("The server didn't answer in time; its connection details will be read again shortly. Nothing was changed.");
    const failedAt = (await calls(page, 'node_rotate_credentials'))[0] as unknown as { at: number };
    await page.clock.runFor(29_000);
    expect(await count(page, 'my_server_credentials')).toBe(0);
    await page.clock.runFor(1_000);
    expect(await count(page, 'my_server_credentials')).toBe(1);
    await page.clock.runFor(90_000);
    expect(await count(page, 'my_server_credentials')).toBe(2);
    await page.clock.runFor(600_000);
    const at = (await calls(page, 'my_server_credentials')) as unknown as { at: number }[];
    expect(at.map((x) => Math.round((x.at - failedAt.at) / 1000))).toEqual([30, 120]);
    expect(await count(page, 'node_rotate_credentials')).toBe(1);
  });

  test('the assistant locates a failed creation through a hidden request naming the server', async () => {
    const page = await open(signedIn());
    await toServers(page);
    await pickServer(page, 'srv_ams');
    await page.getByTestId('ai-locate').click();
    await expect.poll(() => count(page, 'ai_send_message')).toBe(1);
    const [sent] = await calls(page, 'ai_send_message');
    expect(sent.args).toMatchObject({
      hidden: true,
      text: "This server failed to create. Read the structured failure information, explain which step failed and whether it can be retried, and give me exactly one action I can click. Don't guess, and don't ask me to upload logs.",
      context: { screen: 'servers', last_action: { id: 'servers.ai_locate', value: 'srv_ams' } },
    });
  });

  test('keyboard: one row in the Tab order, the arrows move between rows, Enter opens one', async () => {
    const page = await open(signedIn());
    await toServers(page);
    await page.locator('[data-server-id=srv_old]').waitFor();
    expect(await page.locator('.server-row[tabindex="0"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-server-id')))).toEqual(['srv_tokyo']);
    await page.locator('[data-server-id=srv_tokyo]').focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid=server-detail][data-server-id=srv_ams]').waitFor();
    expect(await page.locator('.server-row[tabindex="0"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-server-id')))).toEqual(['srv_ams']);
  });

  test('a server name with markup is shown as text', async () => {
    const list = reply<CommandReplies['my_server_list']>('my_server_list');
    list.servers[0] = { ...list.servers[0], name: '<img src=x onerror="window.__pwned=1">Tokyo' };
    const page = await open(signedIn({ my_server_list: list }));
    await toServers(page);
    await pickServer(page, 'srv_tokyo');
    expect(await page.locator('.server-title').textContent()).toBe('<img src=x onerror="window.__pwned=1">Tokyo');
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
  });
});

describe('export to other devices', () => {
  test('the rows in order, the QR code of a row, and a failed replacement that keeps the old codes', async () => {
    const page = await open(signedIn({ mobile_export_rotate: error('UPSTREAM_ERROR', 'provider_unavailable', true), mobile_clients_qr: error('INTERNAL', 'qr_encode_failed'), open_external: error('INVALID_ARGUMENT', 'url_not_allowed') }));
    await toServers(page);
    await page.getByTestId('open-export').click();
    await page.getByTestId('export-summary').waitFor();
    expect(await page.locator('[data-row]').evaluateAll((els) => els.map((e) => e.getAttribute('data-row')))).toEqual(['tolmcli', 'singbox', 'shadowrocket', 'cmfa', 'hiddify', 'other']);
    expect(await page.locator('[data-row=tolmcli] .export-row-head').getAttribute('aria-expanded')).toBe('true');
    await page.locator('[data-row=singbox] .export-row-head').click();
    const qr = page.locator('[data-row=singbox] img.qr');
    const oldSrc = await qr.getAttribute('src');
    expect(oldSrc).toMatch(/^data:image\/svg\+xml;base64,/);
    const oldLink = await page.locator('[data-row=singbox] .export-url').textContent();
    // the download codes cannot be had: plain links, and a link the allow-list refuses stays as text
    await page.getByTestId('downloads-singbox').click();
    await page.getByTestId('download-links-singbox').waitFor();
    await page.getByTestId('download-links-singbox').getByRole('button').first().click();
    await page.getByTestId('download-text').waitFor();
    expect(await page.getByTestId('download-text').textContent()).toContain('https://apps.apple.com/');

    await page.getByTestId('rotate-links').click();
    await page.getByTestId('rotate-confirm').getByRole('button', { name: 'Regenerate' }).click();
    await expect.poll(() => page.getByTestId('rotate-failed').textContent()).toBe('Regenerating failed; the codes below still work.');
    expect(await qr.getAttribute('src')).toBe(oldSrc);
    expect(await page.locator('[data-row=singbox] .export-url').textContent()).toBe(oldLink);
    expect((await calls(page, 'mobile_export_rotate'))[0].args).toEqual({ confirm: true });

    // a good replacement shows the new codes
    await setReply(page, 'mobile_export_rotate', reply('mobile_export_rotate'));
    await page.getByTestId('rotate-links').click();
    await page.getByTestId('rotate-confirm').getByRole('button', { name: 'Regenerate' }).click();
    await expect.poll(() => qr.getAttribute('src')).not.toBe(oldSrc);
    expect(await page.getByTestId('rotate-failed').count()).toBe(0);
    expect(pageErrors(page)).toEqual([]);
  });

  test('saving a profile file goes through the save dialog', async () => {
    const page = await open(signedIn({ 'plugin:dialog|save': '/home/mei/tolm-profile.json', mobile_export_save_file: reply('mobile_export_save_file') }));
    await toServers(page);
    await page.getByTestId('open-export').click();
    await page.getByTestId('export-save').click();
    await expect.poll(() => page.getByTestId('export-save-note').textContent()).toBe('Saved to /home/mei/tolm-profile.json (nodes: 1).');
    expect((await calls(page, 'mobile_export_save_file'))[0].args).toEqual({ path: '/home/mei/tolm-profile.json' });
  });
});
