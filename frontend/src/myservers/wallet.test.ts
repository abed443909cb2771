// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { reply } from '../../tests/fixtures';
import { t, type TextKey } from '../i18n';
import { said } from '../i18n/errorText';
import { fakeBridge } from '../testing/fakeTransport';
import { inBoth, readAcrossSwitch } from '../testing/languages';
import { readStored } from '../ui/storage';
import { ServersController } from './servers';
import { inviteNeverKey, LedgerController, TopupController, topupError, WalletController, type WalletTrigger } from './wallet';

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-12-17T03:00:00Z') });
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

function setup(handlers: Record<string, unknown> = {}) {
  const { bridge, t: transport } = fakeBridge({
    my_server_account: reply('my_server_account.signed_in'),
    my_server_list: reply('my_server_list.empty'),
    my_server_wallet: reply('my_server_wallet'),
    my_server_billing_ledger: reply('my_server_billing_ledger'),
    ...handlers,
  });
  const servers = new ServersController(bridge);
  const wallet = new WalletController(servers);
  return { transport, servers, wallet, topup: new TopupController(servers, wallet), ledger: new LedgerController(servers) };
}

/** Signed in, with the sign-in's own wallet read done and 31 s gone by, so that nothing is fresh. */
async function signedIn(handlers: Record<string, unknown> = {}) {
  const x = setup(handlers);
  await x.servers.load();
  await vi.advanceTimersByTimeAsync(31_000);
  return x;
}

describe('wallet refresh rules', () => {
  test('two openings of the account menu within 5 s read the wallet once; a third after 5 s reads it again', async () => {
    const { transport, wallet } = await signedIn();
    const n = transport.count('my_server_wallet');
    expect(await wallet.refresh('open_menu')).toBe('ok');
    await vi.advanceTimersByTimeAsync(4000);
    expect(await wallet.refresh('open_menu')).toBe('skipped');
    await vi.advanceTimersByTimeAsync(1000);
    expect(await wallet.refresh('open_menu')).toBe('ok');
    expect(transport.count('my_server_wallet')).toBe(n + 2);
  });

  test.each<[WalletTrigger, boolean, 'ok' | 'skipped']>([
    ['open_settings', false, 'skipped'],
    ['open_servers', false, 'skipped'],
    ['visible', false, 'skipped'],
    ['focus', false, 'skipped'],
    ['manual', false, 'skipped'],
    ['login', false, 'skipped'],
    ['order', false, 'skipped'],
    ['topup', false, 'skipped'],
    ['retry', false, 'ok'],
    ['open_menu', false, 'ok'],
    ['focus', true, 'ok'],
  ])('10 s after a good read, "%s" (forced: %s) → %s', async (trigger, force, want) => {
    const { wallet } = await signedIn();
    await wallet.refresh('retry');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await wallet.refresh(trigger, { force })).toBe(want);
  });

  test('30 s after a good read every trigger reads again; a failed read keeps the old balance', async () => {
    let fail = false;
    const { wallet } = await signedIn({ my_server_wallet: () => (fail ? Promise.reject({ code: 'TIMEOUT' }) : reply('my_server_wallet')) });
    await wallet.refresh('retry');
    await vi.advanceTimersByTimeAsync(30_000);
    fail = true;
    expect(await wallet.refresh('focus')).toBe('failed');
    expect(wallet.state.wallet?.balanceCents).toBe(2350);
    expect(readAcrossSwitch(wallet.state.error)).toEqual(inBoth('error.code.TIMEOUT'));
  });

  test('skipped while one runs, and when not signed in', async () => {
    const { wallet, servers } = await signedIn();
    const a = wallet.refresh('retry');
    expect(await wallet.refresh('retry')).toBe('skipped');
    await a;
    servers.setAccount(undefined);
    expect(await wallet.refresh('retry')).toBe('skipped');
  });
});

describe('top-up', () => {
  test('an unused referral asks for a code first; skipping with "never ask" stores the flag and pays without a code', async () => {
    const { transport, topup } = await signedIn({ my_server_topup: reply('my_server_topup.checkout') });
    topup.choose(1000);
    expect(topup.state.phase).toBe('referral');
    expect(transport.count('my_server_topup')).toBe(0);
    topup.skipCode(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(readStored(inviteNeverKey('acc_7f3k2'))).toBe('1');
    expect(transport.calls.find((c) => c.cmd === 'my_server_topup')!.args).toEqual({ denomination: 1000 });
    expect(topup.state.phase).toBe('waiting');
    // the question stays off for this account
    topup.backToAmounts();
    topup.choose(500);
    expect(topup.state.phase).not.toBe('referral');
  });

  test('a refused code stays in the dialog with the code kept; another failure returns to the amounts with its reason', async () => {
    const errors = [
      { code: 'INVALID_ARGUMENT', details: { reason: 'referral_code_invalid' } },
      { code: 'RATE_LIMITED', details: { reason: 'topup_rate_limited' } },
      { code: 'UPSTREAM_ERROR', details: { reason: 'provider_unavailable' }, retryable: true },
    ];
    let i = 0;
    // another account: the storage keeps the earlier test's "never ask" for the first one
    const other = { ...reply<Record<string, unknown>>('my_server_account.signed_in'), account_id: 'acc_other' };
    const { transport, topup } = await signedIn({ my_server_account: other, my_server_topup: () => Promise.reject(errors[i++]) });
    topup.choose(2000);
    topup.setCode(' FRIEND1 ');
    topup.submitCode();
    await vi.advanceTimersByTimeAsync(0);
    expect(topup.state).toMatchObject({ phase: 'referral', code: ' FRIEND1 ' });
    expect(readAcrossSwitch(topup.state.dialogError)).toEqual(inBoth('referral.invalid'));
    topup.submitCode();
    await vi.advanceTimersByTimeAsync(0);
    expect(topup.state).toMatchObject({ phase: 'referral', code: ' FRIEND1 ' });
    expect(readAcrossSwitch(topup.state.dialogError)).toEqual(inBoth('topup.error.rateLimited'));
    topup.submitCode();
    await vi.advanceTimersByTimeAsync(0);
    expect(topup.state.phase).toBe('amounts');
    expect(readAcrossSwitch(topup.state.error)).toEqual(inBoth('topup.error.network'));
    expect(transport.calls.filter((c) => c.cmd === 'my_server_topup').map((c) => c.args)).toEqual(Array(3).fill({ denomination: 2000, referralCode: 'FRIEND1' }));
  });

  test('an amount that is not offered is refused in the form: nothing is sent', async () => {
    const { transport, topup } = await signedIn();
    topup.choose(1234);
    expect(readAcrossSwitch(topup.state.error)).toEqual(inBoth('topup.error.denomination'));
    expect(transport.count('my_server_topup')).toBe(0);
  });

  test('a top-up charged at once shows the credited amount and reads the balance', async () => {
    const { transport, topup } = await signedIn({ my_server_wallet: { ...reply<Record<string, unknown>>('my_server_wallet'), referral_used: true }, my_server_topup: reply('my_server_topup.instant') });
    const reads = transport.count('my_server_wallet');
    topup.choose(1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(topup.state).toMatchObject({ phase: 'credited', credited: 1000 });
    expect(transport.count('my_server_wallet')).toBe(reads + 1);
  });

  test('while the checkout page is open, the window regaining focus reads the balance again', async () => {
    const { transport, topup, wallet } = await signedIn({ my_server_wallet: { ...reply<Record<string, unknown>>('my_server_wallet'), referral_used: true }, my_server_topup: reply('my_server_topup.checkout') });
    topup.choose(1000);
    await vi.advanceTimersByTimeAsync(0);
    await wallet.refresh('retry');
    const reads = transport.count('my_server_wallet');
    topup.onFocus();
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.count('my_server_wallet')).toBe(reads + 1);
  });

  test.each<[string, Record<string, unknown>, TextKey]>([
    ['invalid_denomination', { code: 'PRECONDITION_FAILED', details: { reason: 'invalid_denomination' } }, 'topup.error.denomination'],
    ['checkout_open_failed', { code: 'INTERNAL', details: { reason: 'checkout_open_failed', topup_id: 'tp', checkout_url: 'http://x' } }, 'topup.error.checkoutOpen'],
    ['checkout unavailable', { code: 'PRECONDITION_FAILED', details: { reason: 'checkout_unavailable' } }, 'topup.error.checkoutUnavailable'],
    ['sign-in required', { code: 'UNAUTHENTICATED', details: { reason: 'auth_required' } }, 'topup.error.signIn'],
    ['payment channel not allowed', { code: 'PERMISSION_DENIED', details: { reason: 'payment_channel_not_allowed' } }, 'topup.error.channel'],
    ['topup_rate_limited', { code: 'RATE_LIMITED', details: { reason: 'topup_rate_limited' } }, 'topup.error.rateLimited'],
    ['a time-out', { code: 'TIMEOUT', details: { reason: 'timeout' } }, 'topup.error.network'],
  ])('the failure "%s" has its own sentence', (_n, e, key) => expect(said(topupError(e))).toBe(t(key)));
});

test('billing ledger: 30 days, 40 rows at first, 100 more each time', async () => {
  const many = reply<Record<string, unknown>>('my_server_billing_ledger');
  const entries = Array.from({ length: 150 }, (_, i) => ({ id: `e${i}`, kind: 'charge', amount_cents: -100, at: 1797476400 - i * 3600, server: null, note: null }));
  const { transport, ledger } = await signedIn({ my_server_billing_ledger: { ...many, entries } });
  await ledger.load();
  expect(transport.calls.find((c) => c.cmd === 'my_server_billing_ledger')!.args).toEqual({ days: 30 });
  expect(ledger.state.shown).toBe(40);
  ledger.more();
  expect(ledger.state.shown).toBe(140);
  expect(ledger.state.ledger?.entries).toHaveLength(150);
});

test('a ledger that could not be read says so in the language of the moment', async () => {
  const { ledger } = await signedIn({ my_server_billing_ledger: () => Promise.reject({ code: 'TIMEOUT' }) });
  await ledger.load();
  expect(readAcrossSwitch(ledger.state.error)).toEqual(inBoth('error.code.TIMEOUT'));
});
