import { describe, expect, test, vi } from 'vitest';
import type { ProbeResult, Reachability } from '../agent/records';
import { type DiagDeps, DiagnosisEngine, type NodeTarget } from './engine';

const probe = (o: Partial<ProbeResult>): ProbeResult => ({
  nodeId: 'n1',
  status: 'ok',
  reachable: true,
  latencyMs: 40,
  method: undefined,
  checkedAt: undefined,
  errorCode: undefined,
  reason: undefined,
  ...o,
});
const OK = probe({});
const FAIL = probe({ status: 'unreachable', reachable: false, latencyMs: undefined });
const UNTESTED = probe({ status: 'untested', reachable: undefined, latencyMs: undefined });
const reach = (icmp: Partial<NonNullable<Reachability['icmp']>> | undefined, tcp: Partial<NonNullable<Reachability['tcp']>> | undefined): Reachability => ({
  icmp: icmp && { ok: false, avgMs: undefined, loss: undefined, error: undefined, ...icmp },
  tcp: tcp && { ok: false, ms: undefined, error: undefined, ...tcp },
});

function deps(over: Partial<DiagDeps> = {}): DiagDeps {
  return {
    reachability: async () => reach({ ok: true }, { ok: true }),
    probe: async () => OK,
    sync: async () => ({ changed: false, portChanged: false }),
    rotate: async () => ({ ok: true }),
    reconnect: async () => true,
    runtimeStatus: async () => ({ state: 'failed' }) as never,
    configDetail: async () => ({ nodes: [{ nodeId: 'n1' }] }) as never,
    helperInfo: async () => ({ readiness: 'none', state: 'running' }) as never,
    tunnelNodeId: () => undefined,
    online: () => true,
    log: () => {},
    now: () => 0,
    appVersion: '1.1.5',
    platform: 'linux',
    ...over,
  };
}
const target: NodeTarget = { nodeId: 'n1', name: 'Tokyo box', serverId: 'srv1', serverIp: '192.0.2.44', configId: 'c' };

async function run(over: Partial<DiagDeps>, t: NodeTarget = target) {
  const e = new DiagnosisEngine('node', t, deps(over));
  await e.run();
  return e;
}

describe('node profile', () => {
  test.each<[string, Partial<DiagDeps>, string, string | undefined]>([
    ['ICMP blocked but TCP answers: the proxy test follows', { reachability: async () => reach({ ok: false }, { ok: true }) }, 'proxy-ok', undefined],
    ['TCP refused: service down, never destruction', { reachability: async () => reach({ ok: false }, { ok: false, error: 'refused' }) }, 'service-down', 'askAi'],
    ['the reachability command failed', { reachability: () => Promise.reject({ code: 'INTERNAL' }) }, 'probe-error', 'askAi'],
    ['ICMP did not run', { reachability: async () => reach({ ok: false, error: 'spawn_failed' }, { ok: false, error: 'timeout' }) }, 'probe-error', 'askAi'],
    ['nothing answers', { reachability: async () => reach({ ok: false }, { ok: false, error: 'timeout' }) }, 'unreachable', 'goServers'],
    ['stale running configuration', { probe: async () => probe({ status: 'untested', reason: 'running_config_stale' }) }, 'config-stale', 'reconnect'],
    ['other untested', { probe: async () => UNTESTED }, 'proxy-untested', undefined],
    ['proxy fails while this node runs', { probe: async () => FAIL, tunnelNodeId: () => 'n1' }, 'proxy-failed', 'updateConfig'],
    ['proxy fails, no tunnel: the sync runs by itself and changes it', { probe: async () => FAIL, sync: async () => ({ changed: true, portChanged: false }) }, 'config-applied-idle', undefined],
    ['proxy fails, no tunnel, sync unchanged', { probe: async () => FAIL }, 'config-unchanged', 'resetPort'],
  ])('%s', async (_n, over, conclusion, next) => {
    const e = await run(over);
    expect([e.state.conclusion, e.state.next]).toEqual([conclusion, next]);
  });

  test('reading the server record had failed: local network', async () => {
    const e = await run({ reachability: async () => reach({ ok: false }, { ok: false, error: 'unreachable' }) }, { ...target, serverReadFailed: true });
    expect([e.state.conclusion, e.state.next]).toEqual(['local-network', 'askAi']);
  });

  test('a sync that times out is unknown, and the rotation is not suggested', async () => {
    vi.useFakeTimers();
    const e = new DiagnosisEngine('node', target, deps({ probe: async () => FAIL, sync: () => new Promise(() => {}) }));
    const done = e.run();
    await vi.advanceTimersByTimeAsync(30_000);
    await done;
    vi.useRealTimers();
    expect([e.state.conclusion, e.state.next]).toEqual(['config-timeout', 'askAi']);
    expect(e.state.steps.find((s) => s.id === 'config')?.status).toBe('unknown');
  });

  test('three untested syncs in a row: the fourth next action is ask AI', async () => {
    const e = await run({ probe: async () => UNTESTED, tunnelNodeId: () => 'other' });
    // the probe was untested, so nothing syncs by itself; the user asks for updates
    expect(e.state.conclusion).toBe('proxy-untested');
    const nexts: (string | undefined)[] = [];
    for (let i = 0; i < 3; i++) {
      await e.act('updateConfig');
      nexts.push(e.state.next);
    }
    expect(nexts).toEqual(['updateConfig', 'updateConfig', 'askAi']);
  });

  test('a rotation while another node is connected does not restart that connection', async () => {
    const reconnect = vi.fn(async () => true);
    const probes = [FAIL, FAIL, OK];
    const e = await run({ probe: async () => probes.shift()!, tunnelNodeId: () => 'other-node', reconnect });
    expect([e.state.conclusion, e.state.next]).toEqual(['config-failed', 'resetPort']);
    await e.act('resetPort');
    expect(e.state.phase).toBe('confirming');
    await e.confirmRotate(true);
    expect(reconnect).not.toHaveBeenCalled();
    expect(e.state.conclusion).toBe('rotate-recovered');
  });

  test('after a rotation it is never offered again', async () => {
    const e = await run({ probe: async () => FAIL, tunnelNodeId: () => 'other' });
    await e.act('resetPort');
    await e.confirmRotate(true);
    expect([e.state.conclusion, e.state.next]).toEqual(['rotate-still-failed', 'retest']);
    await e.act('retest');
    expect(e.state.next).toBe('goServers');
    await e.act('resetPort');
    expect(e.state.next).toBe('askAi');
  });

  test('a rotation that times out is unknown; ask AI', async () => {
    const e = await run({ probe: async () => FAIL, rotate: () => Promise.reject({ code: 'UPSTREAM_ERROR', details: { reason: 'agent_timeout' } }) });
    await e.act('resetPort');
    await e.confirmRotate(true);
    expect([e.state.conclusion, e.state.next]).toEqual(['rotate-timeout', 'askAi']);
  });

  test('the check list holds no address, port or credential', async () => {
    const e = await run({ probe: async () => FAIL });
    const text = JSON.stringify(e.checkList());
    expect(text).not.toContain('192.0.2.44');
    expect(text).toContain('"connectivity"');
  });
});

describe('connection profile', () => {
  const conn = (over: Partial<DiagDeps>, t: NodeTarget = target) => {
    const e = new DiagnosisEngine('connection', t, deps(over), { stage: 'failed', code: 'RUNTIME_EXITED' });
    return e.run().then(() => e);
  };
  test.each<[string, Partial<DiagDeps>, string, string]>([
    ['helper blocked', { helperInfo: async () => ({ readiness: 'approval' }) as never }, 'helper-blocked', 'openSettings'],
    ['profile gone', { configDetail: () => Promise.reject({ code: 'NOT_FOUND' }) }, 'profile-invalid', 'updateConfig'],
    ['node missing from the profile', { configDetail: async () => ({ nodes: [] }) as never }, 'node-missing', 'changeNode'],
    ['service down', { reachability: async () => reach({ ok: false }, { ok: false, error: 'refused' }) }, 'service-down', 'changeNode'],
    ['runtime error, server fine', { runtimeStatus: async () => ({ state: 'failed', lastError: { code: 'RUNTIME_EXITED' } }) as never }, 'runtime-error', 'askAi'],
    ['no network', { online: () => false }, 'no-network', 'retest'],
    ['undetermined', {}, 'undetermined', 'askAi'],
  ])('%s', async (_n, over, conclusion, next) => {
    const e = await conn(over);
    expect([e.state.conclusion, e.state.next]).toEqual([conclusion, next]);
  });

  test('without an address the connectivity step is skipped; a retest picks the next action by reason', async () => {
    const e = await conn({ probe: async () => probe({ status: 'untested', reason: 'no_credentials' }) }, { ...target, serverIp: undefined });
    expect(e.state.steps.find((s) => s.id === 'connectivity')?.status).toBe('skipped');
    await e.act('retest');
    expect(e.state.next).toBe('changeNode');
  });
});

describe('closing the panel', () => {
  /** Deps that record every call and hold the one named until the test answers it. */
  function held(name: 'reachability' | 'probe' | 'helperInfo' | 'reconnect', over: Partial<DiagDeps> = {}) {
    const sent: string[] = [];
    let answer!: (v: unknown) => void;
    const base = deps(over);
    const wrap =
      <K extends keyof DiagDeps>(k: K) =>
      (...args: unknown[]) => {
        sent.push(k);
        if (k === name) return new Promise((r) => (answer = r));
        return (base[k] as (...a: unknown[]) => unknown)(...args);
      };
    const d: DiagDeps = {
      ...base,
      reachability: wrap('reachability') as DiagDeps['reachability'],
      probe: wrap('probe') as DiagDeps['probe'],
      sync: wrap('sync') as DiagDeps['sync'],
      rotate: wrap('rotate') as DiagDeps['rotate'],
      reconnect: wrap('reconnect') as DiagDeps['reconnect'],
      runtimeStatus: wrap('runtimeStatus') as DiagDeps['runtimeStatus'],
      configDetail: wrap('configDetail') as DiagDeps['configDetail'],
      helperInfo: wrap('helperInfo') as DiagDeps['helperInfo'],
    };
    return { d, sent, answer: (v: unknown) => answer(v) };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  test.each<[string, 'node' | 'connection', 'reachability' | 'probe' | 'helperInfo', unknown, string[]]>([
    ['node walk, during reachability', 'node', 'reachability', reach({ ok: true }, { ok: true }), ['reachability']],
    ['node walk, during the proxy test (a failure would sync by itself)', 'node', 'probe', FAIL, ['reachability', 'probe']],
    ['connection walk, during the local checks', 'connection', 'helperInfo', { readiness: 'none', state: 'running' }, ['runtimeStatus', 'helperInfo']],
  ])('%s: no step runs after it', async (_n, profile, name, value, expected) => {
    const h = held(name);
    const e = new DiagnosisEngine(profile, target, h.d);
    const walk = e.run();
    await settle();
    const before = e.state;
    e.cancel();
    h.answer(value);
    await walk;
    await settle();
    expect(h.sent).toEqual(expected);
    expect(e.state).toBe(before);
  });

  test('during the reconnect: the connection is not started again', async () => {
    let started = false;
    const e = new DiagnosisEngine('node', target, deps({
      probe: async () => probe({ status: 'untested', reason: 'running_config_stale' }),
      reconnect: async (cancelled) => {
        await Promise.resolve();
        e.cancel(); // the panel closes while the stop runs
        if (cancelled()) return false;
        started = true;
        return true;
      },
    }));
    await e.run();
    expect(e.state.next).toBe('reconnect');
    await e.act('reconnect');
    expect(started).toBe(false);
    expect(e.state.next).toBe('reconnect');
  });
});
