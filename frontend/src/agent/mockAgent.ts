// A stand-alone backend with simulated data, for running the front end in an ordinary browser
// during development (`npm run dev`). Release bundles never include it. Every call passes the
// dispatcher's own checks first (contractCheck.ts), so what the real backend refuses fails here too.
import { refusal } from './contractCheck';
import { CONTRACT_VERSION } from './protocol';
import type { EventCallback, Transport } from './transport';

type Obj = Record<string, unknown>;

export function createMockTransport(): Transport {
  const listeners = new Map<string, Set<EventCallback>>();
  const emit = (event: string, payload: Obj) => {
    const full = { contract_version: CONTRACT_VERSION, ...payload, emitted_at: new Date().toISOString() };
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
  let state = 'idle';
  const snapshot = (): Obj => ({
    contract_version: CONTRACT_VERSION,
    state,
    mode: config.connect_mode,
    config_id: state === 'running' ? config.config_id : undefined,
    node_id: state === 'running' ? config.current_node_id : undefined,
    mixed_port: 7890,
    restart_count: 0,
    health: { process: state === 'running', clash_api: state === 'running', data_plane: state === 'running' },
    last_transition_at: new Date().toISOString(),
    latency_ms: state === 'running' ? 120 : undefined,
  });
  const transition = (to: string) => {
    const from = state;
    state = to;
    emit('runtime-state-changed', { from, to, event: 'transition', snapshot: snapshot() });
  };
  const later = (ms: number, fn: () => void) => setTimeout(fn, ms);
  const handlers: Record<string, (a: Obj) => unknown> = {
    runtime_status: () => snapshot(),
    runtime_start: () => {
      transition('starting');
      later(600, () => transition('running'));
      return { ...snapshot(), already_running: false };
    },
    runtime_stop: () => {
      transition('stopping');
      later(300, () => transition('idle'));
      return {};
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
            config_id: config.config_id,
            done: i + 1,
            total: nodes.length,
            result: { node_id: n.node_id, status: 'ok', reachable: true, latency_ms: 60 + i * 40 },
          }),
        ),
      );
      later(300 * (nodes.length + 1), () => emit('node-probe-finished', { run_id: runId, config_id: config.config_id, total: nodes.length, failed: 0, untested: 0, network: 'ok' }));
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
