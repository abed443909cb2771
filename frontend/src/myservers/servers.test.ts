import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { reply } from '../../tests/fixtures';
import { EVENTS } from '../agent/protocol';
import { type Account, readOwnServer } from '../agent/records';
import type { CommandReplies } from '../agent/contract.gen';
import { fakeBridge, type Handlers } from '../testing/fakeTransport';
import { inBoth, readAcrossSwitch } from '../testing/languages';
import { refusal } from '../testing/replies';
import { isSignedIn, pendingServerNodes, ServersController } from './servers';
import { partialEvent } from '../testing/events';

const NOW = new Date('2026-12-17T03:00:00Z').getTime();
const list = reply<CommandReplies['my_server_list']>('my_server_list');
const servers = list.servers.map(readOwnServer);

beforeEach(() => vi.useFakeTimers({ now: NOW }));
afterEach(() => vi.useRealTimers());

function setup(handlers: Handlers = {}) {
  const { bridge, t: transport } = fakeBridge({ my_server_account: reply('my_server_account.signed_in'), my_server_list: list, my_server_get: reply('my_server_get.installing'), ...handlers });
  return { c: new ServersController(bridge), t: transport };
}

const account = (over: Partial<Account>): Account => ({ loggedIn: true, email: 'a@b.co', kind: 'email', accountId: 'a', sessionExpiresAt: undefined, ...over });

test.each<[string, Account | undefined, boolean]>([
  ['an e-mail session without an expiry', account({}), true],
  ['an e-mail session expiring in a minute', account({ sessionExpiresAt: NOW + 60_000 }), true],
  ['an e-mail session that expired a minute ago', account({ sessionExpiresAt: NOW - 60_000 }), false],
  ['a device identity alone', account({ kind: 'device' }), false],
  ['logged out', account({ loggedIn: false }), false],
  ['no account', undefined, false],
])('isSignedIn: %s → %s', (_n, a, want) => expect(isSignedIn(a, NOW)).toBe(want));

describe('pending server nodes', () => {
  const ready = (id: string, local?: string, node?: string) => ({ ...servers[0], serverId: id, localNodeId: local, nodeId: node });

  test('a server that reached "active" but whose node is not yet in the profile shows once, never twice', () => {
    const twice = [ready('s1', 'n1'), ready('s1', 'n1'), ready('s2', undefined, 'n1')];
    expect(pendingServerNodes(twice, new Set())).toEqual([{ nodeId: 'n1', name: 'Tokyo home' }]);
  });

  test('either id already in the profile counts as in it; servers not ready are left out', () => {
    expect(pendingServerNodes([ready('s1', 'n1', 'cp1'), ready('s2', undefined, 'cp2'), { ...ready('s3', 'n3'), state: 'installing' }], new Set(['cp1', 'cp2']))).toEqual([]);
  });
});

describe('the list', () => {
  test('while a server is being set up the list is read every 5 s; a failed read is followed after 2 s, then every 5 s', async () => {
    let fail = false;
    const { c, t } = setup({ my_server_list: () => (fail ? Promise.reject(refusal('TIMEOUT', null, true)) : list) });
    await c.load();
    expect(t.count('my_server_list')).toBe(1);
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.count('my_server_list')).toBe(1);
    fail = true;
    await vi.advanceTimersByTimeAsync(1);
    expect(t.count('my_server_list')).toBe(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.count('my_server_list')).toBe(3);
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.count('my_server_list')).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.count('my_server_list')).toBe(4);
    // the data stays on screen through the failures
    expect(c.state.servers.map((s) => s.serverId)).toEqual(['srv_tokyo', 'srv_fra', 'srv_ams', 'srv_old']);
    expect(c.state.listError).toBeUndefined();
  });

  test('a lost device identity stops the polling: it is registered again, not retried', async () => {
    let fail = false;
    const { c, t } = setup({ my_server_list: () => (fail ? Promise.reject(refusal('PRECONDITION_FAILED', { reason: 'device_identity_lost' })) : list) });
    await c.load();
    fail = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.state.blocked).toBe('device_lost');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.count('my_server_list')).toBe(2);
  });

  test('a list that could not be read at all says so in the language of the moment', async () => {
    const { c } = setup({ my_server_list: () => Promise.reject(refusal('TIMEOUT', null, true)) });
    await c.load();
    expect(readAcrossSwitch(c.state.listError)).toEqual(inBoth('error.code.TIMEOUT'));
  });

  test('polling stops when no server is being set up or destroyed', async () => {
    const settled = { servers: list.servers.filter((s) => s.server_id !== 'srv_fra') };
    const { c, t } = setup({ my_server_list: settled });
    await c.load();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.count('my_server_list')).toBe(1);
  });

  test('a backend without own servers: the account read says so and nothing else is asked', async () => {
    const { bridge, t: transport } = fakeBridge({});
    const c = new ServersController(bridge);
    await c.load();
    expect(readAcrossSwitch(c.state.accountError)).toEqual(inBoth('error.reason.not_built'));
    expect(transport.calls.map((x) => x.cmd)).toEqual(['my_server_account']);
  });
});

describe('the detail', () => {
  test('a failed read is retried after 1, 2, 4 and 8 s, then every 8 s; its error shows only without data after 10 s', async () => {
    const { c, t } = setup({ my_server_list: { servers: [] }, my_server_get: () => Promise.reject({ code: 'UPSTREAM_ERROR', retryable: true }) });
    await c.load();
    c.select('srv_gone');
    await vi.advanceTimersByTimeAsync(0);
    const at: number[] = [];
    for (let ms = 0; ms <= 40_000; ms += 500) {
      const before = t.count('my_server_get');
      await vi.advanceTimersByTimeAsync(500);
      if (t.count('my_server_get') > before) at.push(ms + 500);
      if (ms + 500 === 9000) expect(c.state.detailError).toBeUndefined();
    }
    expect(at).toEqual([1000, 3000, 7000, 15000, 23000, 31000, 39000]);
    expect(readAcrossSwitch(c.state.detailError)).toEqual(inBoth('error.code.UPSTREAM_ERROR'));
  });

  test('with data on screen a failing read never shows an error', async () => {
    const { c } = setup({ my_server_get: () => Promise.reject(refusal('TIMEOUT', null, true)) });
    await c.load();
    c.select('srv_fra');
    await vi.advanceTimersByTimeAsync(30_000);
    expect(c.state.detailError).toBeUndefined();
    expect(c.byId('srv_fra')?.name).toBe('Frankfurt');
  });
});

describe('events', () => {
  test('"my-server-changed" and "my-server-renamed" update their row in place; the other rows keep their objects', async () => {
    const { c, t } = setup();
    await c.load();
    const before = c.state.servers;
    c.onEvent(partialEvent(EVENTS.myServerChanged, { server_id: 'srv_fra', state: 'verifying', failure: null, node_id: null }), undefined, false);
    c.onEvent(partialEvent(EVENTS.myServerRenamed, { server_id: 'srv_tokyo', name: 'Tokyo office', local_node_id: 'node-owned-1' }), undefined, false);
    const after = c.state.servers;
    expect(after[1].state).toBe('verifying');
    expect(after[0].name).toBe('Tokyo office');
    expect(after[2]).toBe(before[2]);
    expect(after[3]).toBe(before[3]);
    expect(t.count('my_server_list')).toBe(1);
  });

  test('an event about a server not in the list reads the list; the account-cleared event drops everything', async () => {
    const { c, t } = setup();
    await c.load();
    c.onEvent(partialEvent(EVENTS.myServerChanged, { server_id: 'srv_new', state: 'creating' }), undefined, false);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.count('my_server_list')).toBe(2);
    const epoch = c.state.epoch;
    c.onEvent(partialEvent(EVENTS.myServerAccountCleared, { reason: 'token_invalid' }), undefined, false);
    expect(c.state.servers).toEqual([]);
    expect(c.state.account).toBeUndefined();
    expect(c.state.epoch).toBe(epoch + 1);
  });
});
