import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { reply } from '../../tests/fixtures';
import { type OwnServer, readOwnServer } from '../agent/records';
import type { CommandReplies } from '../agent/contract.gen';
import { fakeBridge, type Handlers } from '../testing/fakeTransport';
import { refusal, seedRefresh } from '../testing/replies';
import { systemClock } from './clock';
import { type PoolInput, POOL_RETRY_MS, ServerNodePooling } from './pooling';

beforeEach(() => vi.useFakeTimers({ now: new Date('2026-12-17T03:00:00Z') }));
afterEach(() => vi.useRealTimers());

const base = readOwnServer(reply<{ servers: unknown[] }>('my_server_list').servers[0]);
const server = (id: string, over: Partial<OwnServer> = {}): OwnServer => ({ ...base, serverId: id, name: id, state: 'active', localNodeId: `node-${id}`, nodeId: `cp-${id}`, ...over });

/** What the backend answers an attach while disconnected; the node ids do not matter to the pooling. */
const attachedReply = (): CommandReplies['node_attach'] => ({ ...reply<CommandReplies['node_attach']>('node_attach') });
/** The credentials of server `id`, whose node is cred-<id>. */
const credentials = (id: string): CommandReplies['my_server_credentials'] => ({ ...reply<CommandReplies['my_server_credentials']>('my_server_credentials'), server_id: id, node_id: `cred-${id}` });

function setup(handlers: Handlers = {}) {
  const { bridge, t } = fakeBridge({ node_attach: attachedReply(), my_server_credentials: (a) => credentials(String(a.serverId)), ...handlers });
  const reloads = vi.fn(async () => {});
  const pool = new ServerNodePooling(bridge, systemClock, reloads);
  const input = (over: Partial<PoolInput>): PoolInput => ({ servers: [], idle: true, accountId: 'acc', profileNodeIds: new Set(), configId: 'cfg', ...over });
  const attached = () => t.calls.filter((c) => c.cmd === 'node_attach').map((c) => c.args.nodeIds);
  return { t, pool, input, attached, reloads };
}

const tick = () => vi.advanceTimersByTimeAsync(0);

describe('pooling of own-server nodes', () => {
  test('sent only while idle: a node that becomes ready while connected waits for the disconnect, then goes alone and once', async () => {
    const { pool, input, attached, reloads } = setup();
    const servers = [server('a'), server('b', { state: 'installing' })];
    pool.update(input({ servers, idle: false }));
    await tick();
    expect(attached()).toEqual([]);
    pool.update(input({ servers, idle: true }));
    await tick();
    expect(attached()).toEqual([['node-a']]);
    expect(reloads).toHaveBeenCalledTimes(1);
    // already attached: a rescan sends nothing more
    pool.update(input({ servers: [...servers], idle: true }));
    await tick();
    expect(attached()).toEqual([['node-a']]);
  });

  test('a node already in the profile counts as attached; a server without a local node asks for its credentials once', async () => {
    const { t, pool, input, attached } = setup();
    const servers = [server('a'), server('b', { localNodeId: undefined })];
    pool.update(input({ servers, profileNodeIds: new Set(['node-a']) }));
    await tick();
    pool.update(input({ servers: [...servers], profileNodeIds: new Set(['node-a']) }));
    await tick();
    expect(t.count('my_server_credentials')).toBe(1);
    expect(attached()).toEqual([['cred-b']]);
  });

  test('a failed credentials read waits 10 s before asking again', async () => {
    let fail = true;
    const { t, pool, input, attached } = setup({
      my_server_credentials: () => (fail ? Promise.reject(refusal('TIMEOUT', null, true)) : credentials('b')),
    });
    pool.update(input({ servers: [server('b', { localNodeId: undefined })] }));
    await tick();
    fail = false;
    await vi.advanceTimersByTimeAsync(POOL_RETRY_MS - 1);
    expect(t.count('my_server_credentials')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.count('my_server_credentials')).toBe(2);
    expect(attached()).toEqual([['cred-b']]);
  });

  test('"node_not_found": the dead ids are dropped and their servers asked for credentials; the rest go again after 10 s', async () => {
    let first = true;
    const { t, pool, input, attached } = setup({
      node_attach: () => {
        if (!first) return attachedReply();
        first = false;
        return Promise.reject(refusal('NOT_FOUND', { node_ids: ['node-a'], reason: 'node_not_found' }));
      },
    });
    pool.update(input({ servers: [server('a'), server('b')] }));
    await tick();
    expect(attached()).toEqual([['node-a', 'node-b']]);
    expect(t.count('my_server_credentials')).toBe(0);
    await vi.advanceTimersByTimeAsync(POOL_RETRY_MS);
    // a's credentials are asked again; b is sent again; a's fresh node goes with the next round
    expect(t.calls.filter((c) => c.cmd === 'my_server_credentials').map((c) => c.args.serverId)).toEqual(['a']);
    expect(attached().slice(1).flat().sort()).toEqual(['cred-a', 'node-b']);
  });

  test('"seed_unavailable": the free-node profile is refreshed first, then the attach is sent once more', async () => {
    let n = 0;
    const { t, pool, input, attached } = setup({
      node_attach: () => (++n === 1 ? Promise.reject(refusal('PRECONDITION_FAILED', { reason: 'seed_unavailable' })) : attachedReply()),
      default_profile_refresh: seedRefresh(3),
    });
    pool.update(input({ servers: [server('a')] }));
    await tick();
    expect(t.calls.map((c) => c.cmd)).toEqual(['node_attach', 'default_profile_refresh', 'node_attach']);
    expect(attached()).toEqual([['node-a'], ['node-a']]);
  });

  test('any other failure retries the whole queue after 10 s, only while idle', async () => {
    let n = 0;
    const { pool, input, attached } = setup({ node_attach: () => (++n === 1 ? Promise.reject(refusal('INTERNAL', { reason: 'store_error' }, true)) : attachedReply()) });
    const servers = [server('a')];
    pool.update(input({ servers }));
    await tick();
    pool.update(input({ servers, idle: false }));
    await vi.advanceTimersByTimeAsync(POOL_RETRY_MS * 3);
    expect(attached()).toEqual([['node-a']]);
    pool.update(input({ servers, idle: true }));
    await tick();
    expect(attached()).toEqual([['node-a'], ['node-a']]);
  });

  test('a change of account forgets everything; an answer for the earlier account is dropped', async () => {
    let release: (v: CommandReplies['my_server_credentials']) => void = () => {};
    const { pool, input, attached } = setup({ my_server_credentials: () => new Promise((r) => (release = r)) });
    pool.update(input({ servers: [server('b', { localNodeId: undefined })] }));
    await tick();
    pool.update(input({ servers: [], accountId: 'other' }));
    release(credentials('b'));
    await tick();
    expect(attached()).toEqual([]);
    // the new account's ready server is queued afresh
    pool.update(input({ servers: [server('c')], accountId: 'other' }));
    await tick();
    expect(attached()).toEqual([['node-c']]);
  });

  test('ids that no longer belong to a ready server are dropped before sending', async () => {
    const { pool, input, attached } = setup();
    pool.update(input({ servers: [server('a'), server('b')], idle: false }));
    await tick();
    pool.update(input({ servers: [server('a'), server('b', { state: 'destroying' })], idle: true }));
    await tick();
    expect(attached()).toEqual([['node-a']]);
  });
});
