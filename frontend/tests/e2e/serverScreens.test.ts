// Every own-server screen and state (My servers, the new-server screen, the account layer, the export
// page) in both languages, wide and narrow. Each picture is saved under frontend/shots/ to be looked
// at, and checked: no horizontal overflow, no raw text key, no page error.
import { mkdirSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, test } from 'vitest';
import { reply } from '../fixtures';
import { check, emit, fileBrowser, openApp, pageErrors, SHOTS, setReply } from './browser';
import { refusal } from '../../src/testing/replies';
import { baseReplies, type Replies, serverReplies } from './replay';

const T0 = new Date('2026-12-17T03:00:00Z');
const browser = fileBrowser();
beforeAll(() => {
  mkdirSync(SHOTS, { recursive: true });
});

const combos = [
  { lang: 'zh' as const, width: 1440 },
  { lang: 'en' as const, width: 1440 },
  { lang: 'en' as const, width: 900 },
  { lang: 'zh' as const, width: 1024 },
];

const lang = (l: 'zh' | 'en'): Replies => ({ app_language_get: reply(l === 'en' ? 'app_language_get.en' : 'app_language_get.zh') });
const err = (code: string, reason: string, retryable = false) => ({ $error: refusal(code, { reason }, retryable) });

async function nav(page: Page, id: string) {
  await page.locator(`[data-nav=${id}]`).click();
}

describe.each(combos)('$lang at $width', ({ lang: l, width }) => {
  const tag = (name: string) => `${l}-${width}-servers-${name}`;
  const L = (zh: string, en: string) => (l === 'zh' ? zh : en);
  const open = async (replies: Replies) => {
    const page = await openApp(browser(), { ...replies, ...lang(l) }, { width, height: 860, clockAt: T0 });
    await page.getByTestId('primary').waitFor();
    return page;
  };

  test('signed out, not available, sign-in steps', async () => {
    const none = { ...baseReplies() };
    delete none.my_server_account;
    const p1 = await open(none);
    await nav(p1, 'servers');
    await p1.getByTestId('servers-unavailable').waitFor();
    await check(p1, tag('not-built'));

    const page = await open({ ...baseReplies(), my_server_login_start: reply('my_server_login_start'), my_server_login_verify: { $hold: true } });
    await nav(page, 'servers');
    await page.getByTestId('servers-signed-out').waitFor();
    await check(page, tag('signed-out'));
    await nav(page, 'account');
    await page.getByTestId('sign-in').waitFor();
    await check(page, tag('sign-in-email'));
    await page.getByTestId('login-email').fill('mei@example');
    await page.getByTestId('send-code').click();
    await page.getByTestId('login-error').waitFor();
    await check(page, tag('sign-in-email-invalid'));
    await page.getByTestId('login-email').fill('mei@example.com');
    await page.getByTestId('send-code').click();
    await page.getByTestId('login-code').waitFor();
    await setReply(page, 'my_server_login_verify', err('INVALID_ARGUMENT', 'code_invalid'));
    await page.getByTestId('login-code').fill('123456');
    await page.getByTestId('verify-code').click();
    await page.getByTestId('login-error').waitFor();
    await check(page, tag('sign-in-code-error'));
    expect(pageErrors(page)).toEqual([]);
  });

  test('the list, the details by state, the empty list', async () => {
    const page = await open(serverReplies());
    await nav(page, 'servers');
    await page.getByTestId('server-list').waitFor();
    await check(page, tag('list'));
    for (const [id, name] of [
      ['srv_tokyo', 'active'],
      ['srv_fra', 'installing'],
      ['srv_ams', 'failed'],
      ['srv_old', 'tombstone'],
    ] as const) {
      await page.locator(`[data-server-id=${id}]`).first().click();
      await page.locator(`[data-testid=server-detail][data-server-id=${id}]`).waitFor();
      await check(page, tag(`detail-${name}`));
    }
    await page.locator('[data-server-id=srv_tokyo]').first().click();
    await page.getByTestId('rotate').click();
    await page.getByTestId('rotate-confirm').waitFor();
    await check(page, tag('detail-rotate-confirm'));
    await setReply(page, 'node_rotate_credentials', err('UPSTREAM_ERROR', 'agent_unreachable', true));
    await page.getByTestId('rotate-confirm').getByRole('button').first().click();
    await page.getByTestId('rotate-result').waitFor();
    await page.getByTestId('destroy').click();
    await page.getByTestId('confirm-dialog').waitFor();
    await check(page, tag('detail-destroy-confirm'));
    await setReply(page, 'my_server_destroy', err('UPSTREAM_ERROR', 'provider_unavailable', true));
    await page.getByTestId('confirm-yes').click();
    await page.getByTestId('detail-error').waitFor();
    await check(page, tag('detail-errors'));

    // a setup past 15 minutes
    await page.locator('[data-server-id=srv_fra]').first().click();
    await page.clock.runFor(16 * 60_000);
    await page.getByTestId('progress-timeout').waitFor();
    await check(page, tag('detail-timeout'));

    const empty = await open({ ...serverReplies(), my_server_list: reply('my_server_list.empty') });
    await nav(empty, 'servers');
    await empty.getByTestId('servers-empty').waitFor();
    await check(empty, tag('empty'));
    expect(pageErrors(page)).toEqual([]);
  });

  test('the new-server screen, its balance dialog and an order error', async () => {
    const page = await open({ ...serverReplies(), my_server_create: err('CONFLICT', 'price_mismatch') });
    await nav(page, 'servers');
    await page.getByTestId('open-new-server').click();
    await page.locator('[data-plan]').first().waitFor();
    await emit(page, 'stage-select', { screen: 'new_node', region: 'tyo1', plan: 's-2vcpu-2gb' });
    await expect.poll(() => page.locator('[data-region=tyo1]').getAttribute('aria-checked')).toBe('true');
    await check(page, tag('new'));
    await page.getByTestId('create-server').click();
    await page.getByTestId('wizard-error').waitFor();
    await check(page, tag('new-error'));

    const low = await open({ ...serverReplies(), my_server_wallet: reply('my_server_wallet.low') });
    await nav(low, 'servers');
    await low.getByTestId('open-new-server').click();
    await low.getByTestId('create-server').click();
    await low.getByTestId('balance-dialog').waitFor();
    await check(low, tag('new-balance-dialog'));
    expect(pageErrors(page)).toEqual([]);
  });

  test('the account layer: wallet, top-up with the invitation dialog, waiting, credited', async () => {
    const page = await open({ ...serverReplies(), my_server_topup: err('INVALID_ARGUMENT', 'referral_code_invalid') });
    await nav(page, 'account');
    await page.getByTestId('ledger').locator('.ledger-row').first().waitFor();
    await check(page, tag('account'));
    await page.locator('[data-amount="2000"]').click();
    await page.getByTestId('referral-code').fill('FRIEND1');
    await page.getByTestId('referral-submit').click();
    await page.getByTestId('referral-error').waitFor();
    await check(page, tag('account-referral-error'));
    await setReply(page, 'my_server_topup', reply('my_server_topup.checkout'));
    await page.getByTestId('referral-submit').click();
    await page.getByTestId('topup-waiting').waitFor();
    await check(page, tag('account-topup-waiting'));
    await page.getByRole('button', { name: L('我已付款', "I've paid") }).click();
    await setReply(page, 'my_server_topup', err('INTERNAL', 'checkout_open_failed'));
    await page.getByTestId('referral-dialog').waitFor({ state: 'detached' }).catch(() => {});
    await page.locator('[data-amount="500"]').click();
    await page.getByTestId('referral-skip').click();
    await page.getByTestId('topup-error').waitFor();
    await check(page, tag('account-topup-error'));
    expect(pageErrors(page)).toEqual([]);
  });

  test('the export page: rows, codes, download links, a failed replacement, and its other states', async () => {
    const page = await open({ ...serverReplies(), mobile_clients_qr: reply('mobile_clients_qr.singbox'), mobile_export_rotate: err('UPSTREAM_ERROR', 'provider_unavailable', true) });
    await nav(page, 'servers');
    await page.getByTestId('open-export').click();
    await page.getByTestId('export-summary').waitFor();
    await check(page, tag('export'));
    await page.locator('[data-row=tolmcli] .export-row-head').click();
    await page.locator('[data-row=singbox] .export-row-head').click();
    await page.getByTestId('downloads-singbox').click();
    await page.locator('[data-row=singbox] .qr-set img').first().waitFor();
    await check(page, tag('export-singbox'));
    await page.locator('[data-row=singbox] .export-row-head').click();
    await setReply(page, 'mobile_clients_qr', err('INTERNAL', 'qr_encode_failed'));
    await page.locator('[data-row=hiddify] .export-row-head').click();
    await page.getByTestId('downloads-hiddify').click();
    await page.getByTestId('download-links-hiddify').waitFor();
    await page.getByTestId('rotate-links').click();
    await page.getByTestId('rotate-confirm').waitFor();
    await check(page, tag('export-rotate-confirm'));
    await page.getByTestId('rotate-confirm').getByRole('button').first().click();
    await page.getByTestId('rotate-failed').waitFor();
    await check(page, tag('export-rotate-failed'));

    for (const [state, fixture] of [
      ['login', 'mobile_export_get.login_required'],
      ['no-server', 'mobile_export_get.no_ready_server'],
    ] as const) {
      const p = await open({ ...serverReplies(), mobile_export_get: reply(fixture) });
      await nav(p, 'servers');
      await p.getByTestId('open-export').click();
      await p.getByTestId(state === 'login' ? 'export-login' : 'export-no-server').waitFor();
      await check(p, tag(`export-${state}`));
    }
    expect(pageErrors(page)).toEqual([]);
  });
});
