// Test support: replies as the backend builds them, for the tests that need one the fixtures do not hold.
// Each is of its command's reply type, so that it cannot drift from what the backend sends.
import type { CommandReplies, ErrorValue, NodeRecord, ProbeResult } from '../agent/contract.gen';

/** A command error value as the backend builds it: its message and request id are always empty. */
export function refusal(code: string, details: Record<string, unknown> | null = null, retryable = false): ErrorValue {
  return { code, contract_version: '2.32.0', details, message: '', request_id: '', retryable };
}

/** The supervisor's error of a core that exited while it started, as a failed snapshot carries it. */
export function exited(): ErrorValue {
  return { code: 'RUNTIME_EXITED', contract_version: '2.8.0', details: null, message: 'exit status: 1', request_id: '', retryable: false };
}

/** A node of the profile as config_detail lists it, added by hand unless `over` says otherwise. */
export function nodeRecord(id: string, name: string, over: Partial<NodeRecord> = {}): NodeRecord {
  return { created_at: 1796083260000, method: 'aes-256-gcm', name, node_id: id, port: 8388, protocol: 'shadowsocks', server: 'h.example', source: 'manual', unavailable_reason: null, ...over };
}

/** A speed test of `nodeId`: reached in `latency` ms, or unreachable. */
export function probeResult(nodeId: string, latency?: number): ProbeResult {
  return latency === undefined
    ? { checked_at: 1797473660000, error: { code: 'CLASH_DELAY_FAILED', message: `GET /proxies/node-${nodeId}/delay returned HTTP 504 Gateway Timeout` }, latency_ms: null, node_id: nodeId, probe_method: 'clash_delay', reachable: false, status: 'unreachable' }
    : { checked_at: 1797473660000, error: null, latency_ms: latency, node_id: nodeId, probe_method: 'clash_delay', reachable: true, status: 'ok' };
}

/** The free-node list's status with no list cached yet; `over` says what differs. */
export function seedStatus(over: Partial<CommandReplies['default_profile_status']> = {}): CommandReplies['default_profile_status'] {
  return {
    added: null,
    applied_at: null,
    changed: false,
    checked_at: null,
    content_sha256: null,
    new_version_available: false,
    node_count: 0,
    reason: null,
    removed: null,
    removed_node_name: null,
    replacement_node_name: null,
    seed_id: 'tolm_seed',
    source: 'cache',
    version: null,
    last_failure: null,
    public_free: { consented: false, last_checked_at: null, node_count: 0 },
    seed_enabled: true,
    servers: { checked_at: null, enabled: true, logged_in: false },
    ...over,
  };
}

/** What a refresh of the free-node list answers: fetched with `nodeCount` nodes, unless `over` says otherwise. */
export function seedRefresh(nodeCount: number, over: Partial<CommandReplies['default_profile_refresh']> = {}): CommandReplies['default_profile_refresh'] {
  return {
    added: nodeCount,
    applied_at: 1797476400000,
    changed: true,
    checked_at: 1797476400000,
    content_sha256: '4f1c0b6e9a7d2c3b5e8f0a1d2c3b4a5968778695a4b3c2d1e0f9a8b7c6d5e4f3',
    new_version_available: false,
    node_count: nodeCount,
    reason: null,
    removed: 0,
    removed_node_name: null,
    replacement_node_name: null,
    seed_id: 'tolm_seed',
    source: 'network',
    version: '2026.12.17',
    ...over,
  };
}

/** What a subscription's refresh answers: unchanged with its two nodes, unless `over` says otherwise. */
export function subscriptionRefresh(over: Partial<CommandReplies['subscription_refresh']> = {}): CommandReplies['subscription_refresh'] {
  return {
    added: 0,
    current_node_changed: false,
    node_count: 2,
    reason: null,
    removed: 0,
    renamed: 0,
    replacement_node_name: null,
    skip_reason: null,
    state: 'unchanged',
    ...over,
  };
}
