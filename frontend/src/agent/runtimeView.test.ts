import { describe, expect, test } from 'vitest';
import { readRuntimeSnapshot } from './records';
import { applyRuntimeEvent, EMPTY_VIEW, keepLiveHealth, snapshotToView, viewAfterConnected, viewAfterStopped } from './runtimeView';

const running = snapshotToView(
  readRuntimeSnapshot({
    state: 'running',
    pid: 7,
    config_id: 'c1',
    node_id: 'n1',
    system_dns: 'tunnel',
    latency_ms: 40,
    traffic: { up_bytes: 1, down_bytes: 2, up_rate: 3, down_rate: 4, sampled_at: '2026-12-17T00:00:00Z' },
    connections: 3,
    port_fallback: { requested: 7890, actual: 7891, reason: 'unavailable' },
    health: { process: true, clash_api: true, data_plane: true },
  }),
);

describe('runtime view', () => {
  test('a snapshot with odd fields: unknown system DNS and a malformed port fallback become none', () => {
    const v = snapshotToView(readRuntimeSnapshot({ state: 'running', system_dns: 'weird', port_fallback: { requested: 'x' } }));
    expect(v.systemDns).toBeUndefined();
    expect(v.portFallback).toBeUndefined();
    expect(v.health).toEqual(EMPTY_VIEW.health);
  });

  test('going offline clears connection-time fields and the identity', () => {
    const v = applyRuntimeEvent(running, { event: 'runtime-state-changed', payload: { from: 'running', to: 'failed', error: { code: 'RUNTIME_EXITED' } } });
    expect(v.state).toBe('failed');
    expect(v.failedFrom).toBe('running');
    expect(v.lastError?.code).toBe('RUNTIME_EXITED');
    expect([v.configId, v.nodeId, v.latencyMs, v.portFallback, v.systemDns, v.traffic]).toEqual([undefined, undefined, undefined, undefined, undefined, undefined]);
  });

  test('running → degraded keeps connection fields and the system DNS; identity only from newer events', () => {
    const payload = { from: 'running', to: 'degraded', snapshot: { state: 'degraded', config_id: 'c2', node_id: 'n2' } };
    const newer = applyRuntimeEvent(running, { event: 'runtime-state-changed', payload, newer: true });
    expect([newer.configId, newer.nodeId, newer.systemDns, newer.latencyMs]).toEqual(['c2', 'n2', 'tunnel', 40]);
    const older = applyRuntimeEvent(running, { event: 'runtime-state-changed', payload, newer: false });
    expect([older.configId, older.nodeId]).toEqual(['c1', 'n1']);
  });

  test('coming online from idle does not keep a system DNS', () => {
    const v = applyRuntimeEvent({ ...EMPTY_VIEW, systemDns: 'tunnel' }, { event: 'runtime-state-changed', payload: { from: 'starting', to: 'running' } });
    expect(v.systemDns).toBeUndefined();
  });

  test('health while online keeps what the payload lacks; offline clears the four', () => {
    const on = applyRuntimeEvent(running, { event: 'runtime-health-changed', payload: { health: { process: true, data_plane: false }, latency_ms: 90 } });
    expect([on.latencyMs, on.connections, on.traffic, on.health.dataPlane]).toEqual([90, 3, { upBytes: 1, downBytes: 2, upRate: 3, downRate: 4 }, false]);
    const off = applyRuntimeEvent({ ...running, state: 'idle' }, { event: 'runtime-health-changed', payload: { latency_ms: 90 } });
    expect([off.latencyMs, off.connections, off.traffic]).toEqual([undefined, 0, undefined]);
  });

  test('keepLiveHealth, after connect and after stop', () => {
    const live = { ...running, latencyMs: 5, connections: 9 };
    expect(keepLiveHealth(EMPTY_VIEW, live)).toMatchObject({ state: 'idle', latencyMs: 5, connections: 9 });
    expect(viewAfterConnected({ ...EMPTY_VIEW, lastError: { code: 'X', reason: undefined } })).toMatchObject({ state: 'running', lastError: undefined });
    expect(viewAfterConnected({ ...running, state: 'degraded' }).state).toBe('degraded');
    const stopped = viewAfterStopped(running);
    expect([stopped.state, stopped.pid, stopped.connectedSince, stopped.portFallback, stopped.systemDns, stopped.connections]).toEqual(['idle', undefined, undefined, undefined, undefined, 0]);
  });
});
