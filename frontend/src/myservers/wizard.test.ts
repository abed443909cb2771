import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { reply } from '../../tests/fixtures';
import type { Plan } from '../agent/records';
import { fakeBridge } from '../testing/fakeTransport';
import { ServersController } from './servers';
import { WalletController } from './wallet';
import { t } from '../i18n';
import { type Said, said } from '../i18n/errorText';
import { inBoth, readAcrossSwitch } from '../testing/languages';
import { orderError, orderOutcome, preselectPlan, WizardController } from './wizard';

beforeEach(() => vi.useFakeTimers({ now: new Date('2026-12-17T03:00:00Z') }));
afterEach(() => vi.useRealTimers());

const plan = (id: string): Plan => ({ id, label: id, dailyPriceCents: 100, monthlyUsd: 3, transferGib: 1000, regions: ['r'] });

test.each<[string, string[], string | undefined]>([
  ['"s-1vcpu-1gb" when offered', ['a', 'b', 's-1vcpu-1gb', 'c'], 's-1vcpu-1gb'],
  ['else the middle of three', ['a', 'b', 'c'], 'b'],
  ['the cheaper middle of four', ['a', 'b', 'c', 'd'], 'b'],
  ['the only one', ['a'], 'a'],
  ['none', [], undefined],
])('plan preselection: %s', (_n, ids, want) => expect(preselectPlan(ids.map(plan))).toBe(want));

const err = (code: string, reason?: string, retryable = false) => ({ code, message: '', details: reason ? { reason } : {}, retryable });

test.each<[string, ReturnType<typeof err>, 'retry' | 'final' | 'unknown']>([
  ['timeout', err('TIMEOUT', 'timeout', true), 'retry'],
  ['idempotency_in_flight', err('CONFLICT', 'idempotency_in_flight'), 'retry'],
  ['provider_unavailable', err('UPSTREAM_ERROR', 'provider_unavailable', true), 'retry'],
  ['rate_limited', err('RATE_LIMITED', 'rate_limited', true), 'retry'],
  ['auth_required', err('UNAUTHENTICATED', 'auth_required'), 'retry'],
  ['insufficient_balance', err('PRECONDITION_FAILED', 'insufficient_balance'), 'retry'],
  ['code TIMEOUT without a reason', err('TIMEOUT'), 'retry'],
  ['code NETWORK', err('NETWORK'), 'retry'],
  ['a retryable UPSTREAM_ERROR', err('UPSTREAM_ERROR', 'unexpected_status', true), 'retry'],
  ['instance_create_failed', err('UPSTREAM_ERROR', 'instance_create_failed', true), 'final'],
  ['region_unavailable', err('PRECONDITION_FAILED', 'region_unavailable'), 'final'],
  ['idempotency_conflict', err('CONFLICT', 'idempotency_conflict'), 'final'],
  ['order_not_payable', err('PRECONDITION_FAILED', 'order_not_payable'), 'final'],
  ['order_expired', err('PRECONDITION_FAILED', 'order_expired'), 'final'],
  ['price_mismatch', err('CONFLICT', 'price_mismatch'), 'final'],
  ['invalid_region', err('INVALID_ARGUMENT', 'invalid_region'), 'final'],
  ['invalid_plan', err('INVALID_ARGUMENT', 'invalid_plan'), 'final'],
  ['account_blocked', err('PERMISSION_DENIED', 'account_blocked'), 'final'],
  ['device_revoked', err('PERMISSION_DENIED', 'device_revoked'), 'final'],
  ['anything else leaves the outcome open', err('INTERNAL', 'store_error'), 'unknown'],
])('an order failing with %s: %s', (_n, e, want) => expect(orderOutcome(e)).toBe(want));

test('a settled order failure has its own sentence; others the error text', () => {
  expect(said(orderError(err('CONFLICT', 'price_mismatch')))).toBe(t('wizard.error.price_mismatch'));
  expect(said(orderError(err('INVALID_ARGUMENT', 'invalid_plan')))).toBe(t('wizard.error.invalid_choice'));
  expect(said(orderError(err('TIMEOUT', 'timeout', true)))).toBe(t('error.reason.timeout'));
});

function setup(handlers: Record<string, unknown> = {}) {
  const { bridge, t } = fakeBridge({
    my_server_account: reply('my_server_account.signed_in'),
    my_server_list: reply('my_server_list'),
    my_server_get: reply('my_server_get.new_creating'),
    my_server_catalog: reply('my_server_catalog'),
    my_server_wallet: reply('my_server_wallet'),
    my_server_identity: reply('my_server_identity'),
    my_server_create: reply('my_server_create'),
    my_server_checkout: reply('my_server_checkout'),
    ...handlers,
  });
  const servers = new ServersController(bridge);
  const wallet = new WalletController(servers);
  const shown: string[] = [];
  const wizard = new WizardController(servers, wallet, servers.clock, (id) => shown.push(id));
  return { t, servers, wallet, wizard, shown };
}

async function ready(handlers: Record<string, unknown> = {}) {
  const x = setup(handlers);
  await x.servers.load();
  await x.wizard.load();
  await vi.advanceTimersByTimeAsync(0);
  return x;
}

describe('creating a server', () => {
  test('the catalogue preselects the first region and "s-1vcpu-1gb"; the order goes create, checkout, then the new server', async () => {
    const { t, wizard, shown } = await ready();
    expect([wizard.state.region, wizard.state.plan]).toEqual(['sgp1', 's-1vcpu-1gb']);
    await wizard.create();
    const create = t.calls.find((c) => c.cmd === 'my_server_create')!;
    expect(create.args).toMatchObject({ region: 'sgp1', plan: 's-1vcpu-1gb' });
    expect(String(create.args.idempotencyKey)).toMatch(/^wiz_\d{13}_[0-9a-z]{6}$/);
    expect(t.calls.find((c) => c.cmd === 'my_server_checkout')!.args).toEqual({ orderId: 'ord_5521' });
    expect(shown).toEqual(['srv_new']);
  });

  test('a balance of 5.00 and a plan of 1.00 a day: the balance dialog with a shortfall of 2.00, nothing ordered', async () => {
    const { t, wizard } = await ready({ my_server_wallet: reply('my_server_wallet.low') });
    await wizard.create();
    expect(wizard.state.balance).toEqual({ shortfallCents: 200, currency: 'USD' });
    expect(t.count('my_server_create')).toBe(0);
    expect(t.count('my_server_identity')).toBe(0);
  });

  test('after a timeout the same region and plan send the same key; after "price_mismatch" a new one', async () => {
    const outcomes = [err('TIMEOUT', 'timeout', true), err('CONFLICT', 'price_mismatch'), undefined];
    let i = 0;
    const { t, wizard } = await ready({
      my_server_create: () => {
        const e = outcomes[i++];
        return e ? Promise.reject(e) : reply('my_server_create');
      },
    });
    await wizard.create();
    await wizard.create();
    await wizard.create();
    const keys = t.calls.filter((c) => c.cmd === 'my_server_create').map((c) => c.args.idempotencyKey);
    expect(keys[1]).toBe(keys[0]);
    expect(keys[2]).not.toBe(keys[1]);
  });

  test('a new region or plan makes a new key even while the outcome is open', async () => {
    const { t, wizard } = await ready({ my_server_create: () => Promise.reject(err('TIMEOUT', 'timeout', true)) });
    await wizard.create();
    wizard.selectRegion('tyo1');
    await wizard.create();
    const keys = t.calls.filter((c) => c.cmd === 'my_server_create').map((c) => c.args.idempotencyKey);
    expect(keys[1]).not.toBe(keys[0]);
  });

  test('"insufficient_balance" at checkout opens the balance dialog with the shortfall from the details and keeps the key', async () => {
    let fail = true;
    const { t, wizard } = await ready({
      my_server_checkout: () => (fail ? Promise.reject({ code: 'PRECONDITION_FAILED', details: { reason: 'insufficient_balance', shortfall_cents: 350 } }) : reply('my_server_checkout')),
    });
    await wizard.create();
    expect(wizard.state.balance?.shortfallCents).toBe(350);
    fail = false;
    wizard.closeBalance();
    await wizard.create();
    const keys = t.calls.filter((c) => c.cmd === 'my_server_create').map((c) => c.args.idempotencyKey);
    expect(keys).toHaveLength(2);
    expect(keys[1]).toBe(keys[0]);
  });

  test('the server id comes from the order, else from reading the order; without one the wizard says it waits', async () => {
    const noServer = { ...reply<Record<string, unknown>>('my_server_checkout'), server_id: null };
    const read = await ready({ my_server_checkout: noServer, my_server_order_get: { ...noServer, server_id: 'srv_read' } });
    await read.wizard.create();
    expect(read.shown).toEqual(['srv_read']);
    const none = await ready({ my_server_checkout: noServer, my_server_order_get: { ...noServer } });
    await none.wizard.create();
    expect([none.shown, readAcrossSwitch(none.wizard.state.error)]).toEqual([[], inBoth('wizard.orderWaiting')]);
  });

  // Said while the window spoke Chinese, a failure reads in English after a switch.
  test.each<[string, Record<string, unknown>, (w: WizardController) => Said | undefined, [string, string]]>([
    ['the catalogue not read', { my_server_catalog: () => Promise.reject(err('TIMEOUT', 'timeout', true)) }, (w) => w.state.catalogError, inBoth('error.reason.timeout')],
    ['an order refused', { my_server_create: () => Promise.reject(err('PRECONDITION_FAILED', 'region_unavailable')) }, (w) => w.state.error, inBoth('wizard.error.region_unavailable')],
  ])('%s: the error reads in the language of the moment', async (_name, handlers, read, text) => {
    const { wizard } = await ready(handlers);
    await wizard.create();
    expect(readAcrossSwitch(read(wizard))).toEqual(text);
  });

  test('a failure after the order made a server shows that server, where the retry happens', async () => {
    const { wizard, shown } = await ready({
      my_server_create: { ...reply<Record<string, unknown>>('my_server_create'), server_id: 'srv_fra' },
      my_server_checkout: () => Promise.reject(err('UPSTREAM_ERROR', 'instance_create_failed', true)),
    });
    await wizard.create();
    expect(shown).toEqual(['srv_fra']);
    expect(wizard.state.error).toBeUndefined();
  });

  test('without a device identity one is registered first; when that fails: sign in first, nothing ordered', async () => {
    const { t, wizard } = await ready({ my_server_identity: { has_identity: false }, my_server_register_device: () => Promise.reject(err('UPSTREAM_ERROR')) });
    await wizard.create();
    expect(t.count('my_server_register_device')).toBe(1);
    expect(t.count('my_server_create')).toBe(0);
    expect(readAcrossSwitch(wizard.state.error)).toEqual(inBoth('error.reason.auth_required'));
  });
});

test('"stage-select": the named values are preselected, a missing one stays; nothing while an order is being sent', async () => {
  const { wizard } = await ready();
  wizard.stageSelect('fra1', undefined);
  expect([wizard.state.region, wizard.state.plan]).toEqual(['fra1', 's-1vcpu-1gb']);
  wizard.stageSelect(undefined, 's-2vcpu-2gb');
  expect([wizard.state.region, wizard.state.plan]).toEqual(['fra1', 's-2vcpu-2gb']);
  // Amsterdam has no "Plus": the plan falls back to the preselection
  wizard.stageSelect('ams3', undefined);
  expect(wizard.state.plan).toBe('s-1vcpu-1gb');
  wizard.stageSelect('nowhere', 'nothing');
  expect([wizard.state.region, wizard.state.plan]).toEqual(['ams3', 's-1vcpu-1gb']);
  wizard.store.set({ busy: true });
  wizard.stageSelect('tyo1', 's-1vcpu-512mb');
  expect(wizard.state.region).toBe('ams3');
});
