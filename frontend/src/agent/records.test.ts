import { describe, expect, test } from 'vitest';
import { allFixtures, reply } from '../../tests/fixtures';
import { BridgeError } from './errors';
import * as R from './records';

const readers: Record<string, (v: unknown) => unknown> = {
  runtime_status: R.readRuntimeSnapshot,
  runtime_start: R.readStartReply,
  config_list: R.readConfigList,
  config_detail: R.readConfigDetail,
  node_create: R.readNode,
  node_switch: R.readNodeSwitch,
  node_probe: R.readProbeResult,
  node_probe_snapshot: R.readProbeSnapshot,
  node_probe_all: R.readProbeAll,
  tun_helper_info: R.readHelperInfo,
  network_force_reset: R.readResetReply,
  subscription_get: R.readSubscriptionDetail,
  community_nodes_status: R.readCommunityStatus,
  node_refresh_settings_get: R.readRefreshSettings,
  llm_provider_list: R.readProviderList,
  app_language_get: R.readLanguage,
  proxy_port_get: R.readProxyPort,
  my_server_account: R.readAccount,
  core_info: R.readCoreInfo,
  my_server_list: R.readServerList,
  my_server_sync: R.readSyncReply,
  my_server_get: R.readOwnServer,
  my_server_rename: R.readOwnServer,
  my_server_destroy: R.readOwnServer,
  my_server_rebuild: R.readRebuildReply,
  my_server_catalog: R.readCatalog,
  my_server_create: R.readOrder,
  my_server_checkout: R.readOrder,
  my_server_order_get: R.readOrder,
  my_server_credentials: R.readCredentials,
  node_rotate_credentials: R.readRotateReply,
  node_upgrade_singbox: R.readUpgradeReply,
  my_server_login_start: R.readLoginTicket,
  my_server_login_verify: R.readAccount,
  my_server_logout: R.readAccount,
  my_server_identity: R.readIdentity,
  my_server_wallet: R.readWallet,
  my_server_topup: R.readTopup,
  my_server_billing_ledger: R.readLedger,
  mobile_export_get: R.readExportPage,
  mobile_export_rotate: R.readExportPage,
  mobile_clients_qr: R.readClientsQr,
  mobile_export_save_file: R.readSaveFileReply,
  chat_history: R.readChatHistory,
};

function failure(fn: () => unknown): BridgeError {
  try {
    fn();
  } catch (e) {
    return e as BridgeError;
  }
  throw new Error('did not fail');
}

test('every fixture reply passes its reply check', () => {
  let checked = 0;
  for (const f of allFixtures()) {
    const read = readers[f.command];
    if (!read) continue;
    expect(() => read(f.reply), f.command).not.toThrow();
    checked += 1;
  }
  expect(checked).toBeGreaterThan(45);
});

describe('reply checks', () => {
  test.each<[string, () => unknown, string]>([
    ['snapshot without a state', () => R.readRuntimeSnapshot({ pid: 1 }), 'reply_format'],
    ['config list without configs', () => R.readConfigList({ active_config_id: 'x' }), 'reply_format'],
    ['profile with a name of the wrong type', () => R.readConfigSummary({ config_id: 'c', name: 5 }), 'reply_format'],
    ['a node without an identifier', () => R.readConfigDetail({ config_id: 'c', name: 'n', nodes: [{ name: 'x' }] }), 'node_without_id'],
    ['a probe result without a status', () => R.readProbeResult({ node_id: 'a' }), 'probe_incomplete'],
    ['a reply that is not an object', () => R.readConfigList([1, 2]), 'reply_format'],
    ['a server without a state', () => R.readOwnServer({ server_id: 's' }), 'reply_format'],
    ['a server list without servers', () => R.readServerList({ traffic_pool: null }), 'reply_format'],
    ['a sync reply without its changes', () => R.readSyncReply({ servers: [], failed: [] }), 'reply_format'],
    ['an order without an id', () => R.readOrder({ state: 'paid' }), 'reply_format'],
    ['a wallet without a balance', () => R.readWallet({ currency: 'USD' }), 'reply_format'],
    ['a ledger without totals', () => R.readLedger({ balance_cents: 0, window_days: 30 }), 'reply_format'],
    ['an export page of an unknown state', () => R.readExportPage({ state: 'maybe' }), 'reply_format'],
    ['a rebuild reply without the new server', () => R.readRebuildReply({ state: 'creating' }), 'reply_format'],
  ])('%s', (_n, fn, reason) => {
    const e = failure(fn);
    expect([e.code, e.reason]).toEqual(['UPSTREAM_ERROR', reason]);
  });

  test('optional fields of the wrong type become none; unknown enums their default', () => {
    const s = R.readRuntimeSnapshot({ state: 'exploded', pid: 'x', mode: 'warp', latency_ms: '5' });
    expect([s.state, s.pid, s.mode, s.latencyMs]).toEqual(['idle', undefined, undefined, undefined]);
    expect(R.readNode({ node_id: 'a', source: 'martian' }).source).toBe('manual');
    expect(R.readConfigSummary({ config_id: 'c', name: 'n', connect_mode: 'x', routing_mode: 'y' })).toMatchObject({ connectMode: 'system_proxy', routingMode: 'direct' });
  });

  test.each([
    [{ port: 0 }, 7890],
    [{ port: 65536 }, 7890],
    [{ port: 1080.5 }, 7890],
    [{ port: '1080' }, 7890],
    [{ port: 1080 }, 1080],
  ])('proxy port %o → %i', (v, port) => expect(R.readProxyPort(v).port).toBe(port));

  test('own-server replies: an unknown state reads as failed, blank currencies as USD, refused QR images as none', () => {
    expect(R.readOwnServer({ server_id: 's', state: 'melting' }).state).toBe('error');
    expect(R.readWallet({ balance_cents: 100, currency: ' ', denominations_cents: [500, 0, 'x'] })).toMatchObject({ currency: 'USD', denominationsCents: [500] });
    expect(R.readClientsQr({ platforms: [{ platform: 'ios', url: 'https://x', qr_data_url: 'https://x/qr.png' }, { platform: 'tv', url: 'https://y' }] })).toEqual([
      { platform: 'ios', url: 'https://x', qrDataUrl: undefined },
    ]);
    expect(R.readRebuildReply({ newServerId: 'n', state: 'creating' }).newServerId).toBe('n');
  });

  test('the language reply: anything but zh/en selects "system"; resolved is en or else zh', () => {
    expect(R.readLanguage({ selected: 'fr', resolved: 'fr' })).toEqual({ selected: 'system', resolved: 'zh' });
  });

  test('probe results take the untested reason from the error details', () => {
    expect(R.readProbeResult(reply('node_probe.untested')).reason).toBe('running_config_stale');
  });
});
