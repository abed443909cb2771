import { describe, expect, test } from 'vitest';
import { reply } from '../../tests/fixtures';
import { ConnectionController } from '../config/connection';
import type { CommandReplies, RuntimeStatus } from '../agent/contract.gen';
import { deferred, fakeBridge } from '../testing/fakeTransport';
import { DiagnosisEngine, type NodeTarget } from './engine';
import { diagnosisDeps } from './useNodeDiagnosis';

test('the reconnect of a walk closed while it stops starts nothing', async () => {
  const stop = deferred<RuntimeStatus>();
  const { bridge, t } = fakeBridge({
    config_list: reply('config_list'),
    config_detail: reply('config_detail'),
    runtime_status: reply('runtime_status.idle'),
    runtime_stop: () => stop.promise,
    runtime_start: reply('runtime_start.running'),
  });
  const conn = new ConnectionController(bridge);
  await conn.reload();
  let closed = false;
  const back = diagnosisDeps(bridge, conn, '1.1.5').reconnect(() => closed);
  closed = true;
  stop.resolve(reply('runtime_status.idle'));
  expect(await back).toBe(false);
  expect(t.count('runtime_start')).toBe(0);

  // a walk still open reconnects
  const again = diagnosisDeps(bridge, conn, '1.1.5').reconnect(() => false);
  stop.resolve(reply('runtime_status.idle'));
  expect(await again).toBe(true);
  expect(t.count('runtime_start')).toBe(1);
});

describe('the sync of a node diagnosis', () => {
  const recorded = reply<CommandReplies['my_server_sync']>('my_server_sync.moved');
  const moved = recorded.changed[0]!; // the recorded node, its port and password moved
  const other = { ...moved, server_id: 'srv_other', node_id: 'own-srv_other', name: '大阪' };
  const target: NodeTarget = { nodeId: 'own-srv_rec1', name: '东京', serverId: 'srv_rec1', serverIp: '192.0.2.44' };

  type Sync = Partial<CommandReplies['my_server_sync']>;
  test.each<[string, Sync, NodeTarget, Record<string, unknown>, string, string | undefined]>([
    ['the diagnosed node changed with its port', { changed: [moved] }, target, { changed: true, port_changed: true }, 'config-applied-idle', undefined],
    ['only its password changed', { changed: [{ ...moved, port_changed: false }] }, target, { changed: true, port_changed: false }, 'config-applied-idle', undefined],
    ['another node changed only', { changed: [other] }, target, { changed: false, port_changed: false }, 'config-unchanged', 'resetPort'],
    ['nothing changed', { changed: [] }, target, { changed: false, port_changed: false }, 'config-unchanged', 'resetPort'],
    ['another server failed', { changed: [], failed: [{ server_id: 'srv_other', code: 'UPSTREAM_ERROR' }] }, target, { changed: false, port_changed: false }, 'config-unchanged', 'resetPort'],
    [
      'its own server failed, known from the list alone',
      { changed: [other], failed: [{ server_id: 'srv_rec1', code: 'UPSTREAM_ERROR' }] },
      { nodeId: target.nodeId, name: target.name, serverIp: target.serverIp },
      { control_plane_error: 'UPSTREAM_ERROR' },
      'config-control-plane',
      'askAi',
    ],
  ])('%s', async (_n, sync, node, update, conclusion, next) => {
    const { bridge } = fakeBridge({
      node_probe_reachability: { icmp: { error: null, loss: 0, ok: true, rtt_ms: 30 }, tcp: { error: null, ms: 25, ok: true } },
      node_probe: reply('node_probe.unreachable'),
      my_server_sync: { ...recorded, failed: [], ...sync },
    });
    // no tunnel runs, so a failed proxy test syncs by itself
    const e = new DiagnosisEngine('node', node, diagnosisDeps(bridge, new ConnectionController(bridge), '1.1.5'));
    await e.run();
    expect([e.state.conclusion, e.state.next]).toEqual([conclusion, next]);
    expect(e.checkList().configuration_update).toEqual(update);
  });
});
