import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { reply } from '../../tests/fixtures';
import { t } from '../i18n';
import { said } from '../i18n/errorText';
import type { CommandReplies } from '../agent/contract.gen';
import { fakeBridge, type Handlers } from '../testing/fakeTransport';
import { inBoth, readAcrossSwitch, sentencesInBoth } from '../testing/languages';
import { DESTROY_RETRY_MS, DetailActions, ROTATE_CONFIRM_MS, rotateError, rotateReason } from './detail';
import { ServersController } from './servers';

beforeEach(() => vi.useFakeTimers({ now: new Date('2026-12-17T03:00:00Z') }));
afterEach(() => vi.useRealTimers());

async function setup(handlers: Handlers = {}) {
  const { bridge, t: transport } = fakeBridge({
    my_server_account: reply('my_server_account.signed_in'),
    my_server_list: reply('my_server_list'),
    my_server_wallet: reply('my_server_wallet'),
    my_server_credentials: reply('my_server_credentials'),
    ...handlers,
  });
  const servers = new ServersController(bridge);
  await servers.load();
  const reloads = vi.fn(async () => {});
  return { transport, servers, actions: new DetailActions(servers, reloads), reloads };
}

test.each<[string, Record<string, unknown>, string | undefined]>([
  ['the details\' reason', { code: 'UPSTREAM_ERROR', message: 'agent_unreachable', details: { reason: 'agent_timeout' } }, 'agent_timeout'],
  ['else the message', { code: 'UPSTREAM_ERROR', message: 'node agent: agent_tls_untrusted', details: { reason: 'other' } }, 'agent_tls_untrusted'],
  ['else the code', { code: 'UNSUPPORTED', message: '' }, 'UNSUPPORTED'],
  ['none of them', { code: 'INTERNAL', message: 'boom' }, undefined],
])('the rotation failure is looked for in %s', (_n, e, want) => expect(rotateReason(e)).toBe(want));

test('each node-agent failure has its own sentence; others use the error text', () => {
  const texts = ['agent_token_unavailable', 'agent_tls_untrusted', 'agent_token_rejected', 'agent_tool_failed', 'agent_timeout', 'agent_unreachable', 'agent_bad_response', 'UNSUPPORTED'].map((r) =>
    said(rotateError({ code: r === 'UNSUPPORTED' ? r : 'UPSTREAM_ERROR', details: { reason: r } })),
  );
  expect(new Set(texts).size).toBe(8);
  expect(said(rotateError({ code: 'TIMEOUT' }))).toBe(t('error.code.TIMEOUT'));
});

describe('detail actions', () => {
  test('a server being destroyed may be destroyed again only 60 s after the first request', async () => {
    // the backend's list says so too, so the polls that follow keep the state
    let destroying = false;
    const list = reply<CommandReplies['my_server_list']>('my_server_list');
    const { transport, actions } = await setup({
      my_server_destroy: () => ((destroying = true), reply('my_server_destroy')),
      my_server_list: () => ({ servers: list.servers.map((x) => (destroying && x.server_id === 'srv_tokyo' ? { ...x, state: 'destroying' } : x)) }),
    });
    await actions.destroy('srv_tokyo');
    expect(transport.count('my_server_destroy')).toBe(1);
    expect(actions.destroyAvailableIn('srv_tokyo')).toBe(DESTROY_RETRY_MS);
    await vi.advanceTimersByTimeAsync(DESTROY_RETRY_MS - 1);
    await actions.destroy('srv_tokyo');
    expect(transport.count('my_server_destroy')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await actions.destroy('srv_tokyo');
    expect(transport.count('my_server_destroy')).toBe(2);
  });

  test('rotation "agent_timeout": the credentials alone are read at 30 s and 120 s, never a second rotation; a new time-out replaces the schedule', async () => {
    const { transport, actions } = await setup({ node_rotate_credentials: () => Promise.reject({ code: 'UPSTREAM_ERROR', details: { reason: 'agent_timeout' }, retryable: true }) });
    const reads = () => transport.calls.filter((c) => c.cmd === 'my_server_credentials').length;
    actions.askRotate('srv_tokyo');
    await actions.confirmRotate();
    expect(actions.state.rotate?.phase).toBe('failed');
    expect(readAcrossSwitch(actions.state.rotate?.said)).toEqual(sentencesInBoth('detail.rotate.timeout', 'detail.nothingChanged'));
    await vi.advanceTimersByTimeAsync(29_999);
    expect(reads()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads()).toBe(1);
    // a second time-out at 60 s: its own 30 s and 120 s replace what was left of the first
    await vi.advanceTimersByTimeAsync(30_000);
    actions.askRotate('srv_tokyo');
    await actions.confirmRotate();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(reads()).toBe(3);
    expect(transport.count('node_rotate_credentials')).toBe(2);
  });

  test('the rotation confirmation folds back after 8 s without interaction', async () => {
    const { actions } = await setup();
    actions.askRotate('srv_tokyo');
    await vi.advanceTimersByTimeAsync(ROTATE_CONFIRM_MS - 1000);
    actions.keepConfirm();
    await vi.advanceTimersByTimeAsync(ROTATE_CONFIRM_MS - 1);
    expect(actions.state.rotate?.phase).toBe('confirm');
    await vi.advanceTimersByTimeAsync(1);
    expect(actions.state.rotate).toBeUndefined();
  });

  test('detail errors end with a sentence that nothing was changed, and the retry one when retryable', async () => {
    const { actions } = await setup({
      my_server_rename: () => Promise.reject({ code: 'UPSTREAM_ERROR', details: { reason: 'provider_unavailable' }, retryable: true }),
      node_upgrade_singbox: () => Promise.reject({ code: 'CONFLICT', details: { reason: 'server_busy' } }),
    });
    await actions.rename('srv_tokyo', 'x');
    expect(readAcrossSwitch(actions.state.error?.said)).toEqual(sentencesInBoth('error.reason.provider_unavailable', 'detail.nothingChanged', 'detail.retryHint'));
    await actions.upgrade('srv_tokyo');
    expect(readAcrossSwitch(actions.state.error?.said)).toEqual(sentencesInBoth('error.reason.server_busy', 'detail.nothingChanged'));
  });

  // Said while the window spoke Chinese, a rotation's result and a refused name read in English after a switch.
  test('a rotation done and a name refused in the form read in the language of the moment', async () => {
    const { transport, actions } = await setup({ node_rotate_credentials: reply('node_rotate_credentials') });
    actions.askRotate('srv_tokyo');
    await actions.confirmRotate();
    expect(readAcrossSwitch(actions.state.rotate?.said)).toEqual(inBoth('detail.rotate.donePort', { port: 31877 }));
    expect(await actions.rename('srv_tokyo', '  ')).toBe(false);
    expect(readAcrossSwitch(actions.state.error?.said)).toEqual(inBoth('detail.renameEmpty'));
    expect(transport.count('my_server_rename')).toBe(0);
  });

  test('a tombstone is removed together with its local node; rename replaces the row with the reply', async () => {
    const { transport, servers, actions, reloads } = await setup({ node_forget: { removed: true }, my_server_rename: reply('my_server_rename') });
    await actions.remove('srv_old');
    expect(transport.calls.find((c) => c.cmd === 'node_forget')!.args).toEqual({ nodeId: 'node-owned-old' });
    expect(servers.byId('srv_old')).toBeUndefined();
    expect(reloads).toHaveBeenCalled();
    await actions.rename('srv_tokyo', '  Tokyo office ');
    expect(transport.calls.find((c) => c.cmd === 'my_server_rename')!.args).toEqual({ serverId: 'srv_tokyo', name: 'Tokyo office' });
    expect(servers.byId('srv_tokyo')?.name).toBe('Tokyo office');
    // a later list read keeps the removed tombstone out
    await servers.loadList();
    expect(servers.byId('srv_old')).toBeUndefined();
  });
});
