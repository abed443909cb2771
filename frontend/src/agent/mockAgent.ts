// A stand-alone backend with simulated data, for running the front end in an ordinary browser
// during development (`npm run dev`). Release bundles never include it. Every call passes the
// dispatcher's own checks first (contractCheck.ts), so what the real backend refuses fails here too, and
// every event it sends is typed by the backend's event table, so it cannot send one the backend never does.
import type { RuntimeState, RuntimeStatus } from './contract.gen';
import { refusal } from './contractCheck';
import { CONTRACT_VERSION, type EventName, type EventPayloads } from './protocol';
import type { EventCallback, Transport } from './transport';

type Obj = Record<string, unknown>;
type Fields<E extends EventName> = Omit<EventPayloads[E], 'contract_version' | 'emitted_at'>;

export function createMockTransport(): Transport {
  const listeners = new Map<string, Set<EventCallback>>();
  const emit = <E extends EventName>(event: E, fields: Fields<E>) => {
    const full = { contract_version: CONTRACT_VERSION, ...fields, emitted_at: new Date().toISOString() };
    for (const cb of listeners.get(event) ?? []) cb(full);
  };
  const nodes: Obj[] = [
    { node_id: 'n-manual-1', name: 'Home relay', server: '203.0.113.10', port: 8388, method: 'aes-256-gcm', source: 'manual' },
    { node_id: 'n-seed-1', name: '[美国] Free 1', source: 'seed' },
    { node_id: 'n-seed-2', name: '[美国2] Free 2', source: 'seed' },
    { node_id: 'n-seed-3', name: '[日本] Free 3', source: 'seed' },
    { node_id: 'n-url-1', name: 'Sub node A', source: 'url' },
  ];
  const config: Obj = {
    config_id: 'cfg-dev',
    name: 'Default',
    connect_mode: 'system_proxy',
    routing_mode: 'direct',
    is_active: true,
    current_node_id: 'n-manual-1',
  };
  let state: RuntimeState = 'idle';
  const snapshot = (): RuntimeStatus => {
    const on = state === 'running';
    const now = new Date().toISOString();
    return {
      contract_version: '2.8.0',
      state,
      mode: config.connect_mode === 'tun' ? 'tun' : 'system_proxy',
      pid: on ? 4242 : null,
      upstream_version: on ? '1.14.4' : null,
      uptime_seconds: on ? 1 : null,
      config_id: on ? String(config.config_id) : null,
      mixed_port: on ? 7890 : null,
      port_fallback: null,
      config_name: on ? String(config.name) : null,
      node_id: on ? String(config.current_node_id) : null,
      node_name: null,
      applied_route_revision: on ? 0 : null,
      route_region: null,
      connected_since: on ? now : null,
      latency_ms: on ? 120 : null,
      node_latency_ms: null,
      direct_ip: null,
      config_hash: null,
      system_proxy_enabled: on,
      system_dns: null,
      health: { contract_version: '2.8.0', process: on, clash_api: on, data_plane: on, exit_ip: null, consecutive_failures: 0, checked_at: now },
      traffic: null,
      connections: null,
      restart_count: 0,
      last_error: null,
      last_transition_at: now,
    };
  };
  const transition = (to: RuntimeState, event: 'start_req' | 'process_ready' | 'stop_req' | 'stopped') => {
    const from = state;
    state = to;
    emit('runtime-state-changed', { from, to, event, pid: null, upstream_version: null, reason: null, error: null, snapshot: snapshot() });
  };
  const later = (ms: number, fn: () => void) => setTimeout(fn, ms);
  const handlers: Record<string, (a: Obj) => unknown> = {
    runtime_status: () => snapshot(),
    runtime_start: () => {
      transition('starting', 'start_req');
      later(600, () => transition('running', 'process_ready'));
      return { ...snapshot(), already_running: false };
    },
    runtime_stop: () => {
      transition('stopping', 'stop_req');
      later(300, () => transition('idle', 'stopped'));
      return snapshot();
    },
    config_list: () => ({ configs: [{ ...config, node_count: nodes.length }], active_config_id: config.config_id }),
    config_detail: () => ({ ...config, node_count: nodes.length, nodes, layout: [], layout_revision: 0 }),
    node_switch: (a) => {
      config.current_node_id = a.nodeId;
      return { config_id: config.config_id, node_id: a.nodeId, connected: state === 'running' };
    },
    config_set_mode: (a) => {
      config.connect_mode = a.mode;
      return { config_id: config.config_id, mode: a.mode, changed: true };
    },
    route_set_mode: (a) => {
      config.routing_mode = a.mode;
      return { hot_switched: true };
    },
    node_probe: (a) => ({ node_id: a.nodeId, status: 'ok', reachable: true, latency_ms: 80 + Math.round(Math.random() * 200) }),
    node_probe_snapshot: () => ({ config_id: config.config_id, results: [], run: null }),
    node_probe_all: () => {
      const runId = `run-${Date.now()}`;
      nodes.forEach((n, i) =>
        later(300 * (i + 1), () =>
          emit('node-probe-progress', {
            run_id: runId,
            config_id: String(config.config_id),
            done: i + 1,
            total: nodes.length,
            method: 'tcp',
            phase: 'probing',
            result: { node_id: n.node_id, status: 'ok', reachable: true, latency_ms: 60 + i * 40 },
          }),
        ),
      );
      later(300 * (nodes.length + 1), () =>
        emit('node-probe-finished', {
          run_id: runId,
          config_id: String(config.config_id),
          total: nodes.length,
          ok: nodes.length,
          failed: 0,
          untested: 0,
          cancelled: false,
          method: 'tcp',
          network: 'ok',
          reason: null,
        }),
      );
      return { run_id: runId, config_id: config.config_id, total: nodes.length, concurrency: 4 };
    },
    node_create: (a) => {
      const n = { node_id: `n-${Date.now()}`, name: a.name, server: a.server, port: a.port, method: a.method, source: 'manual' };
      nodes.push(n);
      return n;
    },
    subscription_list: () => ({ subscriptions: [] }),
    community_nodes_status: () => ({ consented: false, node_count: 0 }),
    node_refresh_settings_get: () => ({ interval_minutes: 360, servers_enabled: true, seed_enabled: true, subscriptions_enabled: true }),
    llm_provider_list: () => ({ providers: [{ provider_id: 'deepseek', name: 'DeepSeek', protocol: 'openai', base_url: '', model: 'deepseek-chat', has_key: true, is_active: true, is_builtin: true }] }),
    app_language_get: () => ({ selected: 'system', resolved: 'zh' }),
    app_language_set: (a) => ({ selected: a.language, resolved: a.language === 'en' ? 'en' : 'zh' }),
    app_update_status: () => ({ status: 'idle', currentVersion: '1.1.5' }),
    proxy_port_get: () => ({ port: 7890, default_port: 7890 }),
    tun_helper_info: () => ({ readiness: 'none', state: 'running' }),
    my_server_account: () => ({ logged_in: false }),
    'plugin:app|version': () => '1.1.5-dev',
  };
  return {
    kind: 'mock',
    async invoke(cmd, args) {
      await new Promise((r) => setTimeout(r, 60));
      if (!cmd.startsWith('plugin:')) {
        const refused = refusal(cmd, args);
        if (refused !== undefined) throw refused;
      }
      const h = handlers[cmd];
      if (!h) throw { code: 'INTERNAL', message: `${cmd} is not simulated`, details: { reason: 'not_built' }, retryable: false };
      return h(args);
    },
    async listen(event, cb) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(cb);
      return () => void set!.delete(cb);
    },
  };
}
