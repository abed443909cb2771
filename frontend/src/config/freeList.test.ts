import { describe, expect, test } from 'vitest';
import { EVENTS } from '../agent/protocol';
import { partialEvent } from '../testing/events';
import { fakeBridge, type Handlers, malformedBridge } from '../testing/fakeTransport';
import { refusal, seedRefresh, seedStatus } from '../testing/replies';
import { CommunityController, FreeListController } from './sources';

const fail = (reason: string) => () => {
  throw refusal('UPSTREAM_ERROR', { reason });
};
const progress = (state: string, source = 'seed') =>
  partialEvent(EVENTS.nodeRefreshProgress, { source, phase: 'finished', state, reason: null });

describe('the free-node list', () => {
  test.each([
    ['a failed fetch the backend kept', seedStatus({ last_failure: { reason: 'offline' } }), 'offline'],
    ['a fetch that went fine', seedStatus(), undefined],
  ])('the status: %s', async (_name, status, failure) => {
    const c = new FreeListController(fakeBridge({ default_profile_status: status }).bridge);
    await c.load();
    expect(c.state.failure).toBe(failure);
  });

  test.each([
    ['without its failure', { node_count: 0 }],
    ['with a reason it does not know', { ...seedStatus(), last_failure: { reason: 'sideways' } }],
  ])('a status the page cannot read fully (%s) says no failure', async (_name, status) => {
    const c = new FreeListController(malformedBridge({ default_profile_status: status }).bridge);
    await c.load();
    expect(c.state.failure).toBeUndefined();
  });

  test('a refresh round says it again: a failure, and a later success clears it; other sources change nothing', () => {
    const c = new FreeListController(fakeBridge().bridge);
    c.onEvent(progress('invalid'));
    expect(c.state.failure).toBe('invalid_content');
    c.onEvent(progress('updated', 'community'));
    c.onEvent(progress('skipped'));
    expect(c.state.failure).toBe('invalid_content');
    c.onEvent(progress('unchanged'));
    expect(c.state.failure).toBeUndefined();
  });

  test.each<[string, Handlers['default_profile_refresh'], string | undefined]>([
    ['nothing cached and offline', fail('offline'), 'offline'],
    ['a cached list that could not be checked', seedRefresh(2, { added: null, changed: false, reason: 'offline', removed: null, source: 'cache' }), 'offline'],
    ['fetched', seedRefresh(3), undefined],
    ['another refresh already running', fail('refresh_in_progress'), 'local_write'],
  ])('Retry: %s', async (_name, refresh, failure) => {
    const { bridge, t } = fakeBridge({ default_profile_refresh: refresh });
    const c = new FreeListController(bridge);
    c.onEvent(progress('error'));
    await c.retry();
    expect(t.count('default_profile_refresh')).toBe(1);
    expect(c.state).toEqual({ failure, busy: false });
  });
});

describe('the public nodes', () => {
  const status = { checked_at: null, consented: true, node_count: 0, source: 'https://example.org/list' };
  test.each<[string, Handlers['community_nodes_refresh'], string | undefined]>([
    ['unreachable', { state: 'offline', cached: false, message: 'x', reason: 'offline' }, 'offline'],
    ['a list it cannot read', { state: 'offline', cached: false, message: 'x', reason: 'invalid_content' }, 'invalid_content'],
    ['a list it could not store', { state: 'offline', cached: true, message: 'x', reason: 'local_write' }, 'local_write'],
    ['unchanged', { state: 'unchanged', node_count: 2, runtime_rebuild: null }, undefined],
  ])('Retry: %s', async (_name, refresh, error) => {
    const c = new CommunityController(fakeBridge({ community_nodes_refresh: refresh, community_nodes_status: status }).bridge);
    await c.retry();
    expect(c.state.error).toBe(error);
  });

  test('turning them off clears what a failed fetch said', async () => {
    const { bridge, t } = fakeBridge({
      community_nodes_refresh: { state: 'offline', cached: false, message: 'x', reason: 'offline' },
      community_nodes_status: status,
      community_nodes_revoke: { removed: 0, removed_node_name: null, replacement_node_name: null },
    });
    const c = new CommunityController(bridge);
    await c.retry();
    expect(c.state.error).toBe('offline');
    t.handlers.community_nodes_status = { ...status, consented: false };
    await c.revoke();
    expect([c.state.error, c.state.revokeFailed, c.state.status?.consented]).toEqual([undefined, false, false]);
  });
});
