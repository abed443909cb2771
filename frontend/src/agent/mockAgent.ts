// A stand-alone backend with simulated data, for running the front end in an ordinary browser
// during development (`npm run dev`). Release bundles never include it. Every call passes the
// dispatcher's own checks first (contractCheck.ts), so what the real backend refuses fails here too; every
// reply it gives is typed by the command table's reply shapes and every event it sends by the backend's
// event table, so it cannot answer or send what the backend never does.
import type { CommandArgs, CommandName, CommandReplies, ConfigSummary, ConnectMode, NodeRecord, ProbeResult, RoutingMode, RuntimeState, RuntimeStatus } from './contract.gen';
import { refusal } from './contractCheck';
import { CONTRACT_VERSION, type EventName, type EventPayloads } from './protocol';
import type { EventCallback, Transport } from './transport';

type Fields<E extends EventName> = Omit<EventPayloads[E], 'contract_version' | 'emitted_at'>;
/** The simulated commands, each answering what the backend's table declares for it. */
type Handlers = { [C in CommandName]?: (a: CommandArgs[C]) => CommandReplies[C] };

export function createMockTransport(): Transport {
  const listeners = new Map<string, Set<EventCallback>>();
  const emit = <E extends EventName>(event: E, fields: Fields<E>) => {
    const full = { contract_version: CONTRACT_VERSION, ...fields, emitted_at: new Date().toISOString() };
    for (const cb of listeners.get(event) ?? []) cb(full);
  };
  const created = Math.floor(Date.now() / 1000);
  const node = (node_id: string, name: string, source: NodeRecord['source'], server: string, port: number): NodeRecord => ({
    node_id,
    name,
    source,
    server,
    port,
    method: 'aes-256-gcm',
    protocol: 'shadowsocks',
    created_at: created,
    unavailable_reason: null,
  });
  const nodes: NodeRecord[] = [
    node('n-manual-1', 'Home relay', 'manual', '203.0.113.10', 8388),
    node('n-seed-1', '[美国] Free 1', 'seed', '198.51.100.1', 8388),
    node('n-seed-2', '[美国2] Free 2', 'seed', '198.51.100.2', 8388),
    node('n-seed-3', '[日本] Free 3', 'seed', '198.51.100.3', 8388),
    node('n-url-1', 'Sub node A', 'url', '192.0.2.20', 8388),
  ];
  const config = {
    config_id: 'cfg-dev',
    name: 'Default',
    connect_mode: 'system_proxy' as ConnectMode,
    routing_mode: 'direct' as RoutingMode,
    is_active: true,
    current_node_id: 'n-manual-1',
  };
  const summary = (): ConfigSummary => ({
    ...config,
    node_count: nodes.length,
    created_at: created,
    updated_at: created,
    last_used_at: null,
    listen_port: null,
  });
  const probed = (node_id: string, latency_ms: number): ProbeResult => ({
    node_id,
    status: 'ok',
    reachable: true,
    latency_ms,
    probe_method: 'clash_delay',
    checked_at: Date.now(),
    error: null,
  });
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
  const routeState = (): CommandReplies['route_set_mode'] => ({
    applied_mode: state === 'running' ? config.routing_mode : null,
    applied_region: null,
    applied_revision: null,
    config_id: config.config_id,
    custom_rules: [],
    detected_region: null,
    effective: state === 'running' ? 'current_connection' : 'next_connection',
    local_direct_basis: 'domain_and_ip',
    reconnect_required: false,
    route_revision: 1,
    routing_mode: config.routing_mode,
    targets: [],
    changed: true,
    hot_switched: state === 'running',
    reconnect: state === 'running' ? null : 'not_running',
  });
  const handlers: Handlers = {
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
    config_list: () => ({ configs: [summary()], active_config_id: config.config_id }),
    config_detail: () => ({
      ...summary(),
      nodes,
      dns: { mode: 'split', local: ['223.5.5.5'], remote: ['1.1.1.1'] },
      tun_excludes: [],
      layout: null,
      layout_revision: null,
    }),
    node_switch: (a) => {
      const previous = config.current_node_id;
      config.current_node_id = a.nodeId;
      const name = nodes.find((n) => n.node_id === a.nodeId)?.name ?? '';
      return { config_id: config.config_id, node_id: a.nodeId, node_name: name, previous_node_id: previous, connected: state === 'running', runtime: null };
    },
    config_set_mode: (a) => {
      const previous = config.connect_mode;
      config.connect_mode = a.mode;
      return { config_id: config.config_id, mode: a.mode, previous_mode: previous, changed: previous !== a.mode, confirmation: 'not_needed', connected: false, restored: false };
    },
    route_set_mode: (a) => {
      config.routing_mode = a.mode;
      return routeState();
    },
    node_probe: (a) => probed(a.nodeId, 80 + Math.round(Math.random() * 200)),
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
            method: 'tcp',
            phase: 'probing',
            result: probed(n.node_id, 60 + i * 40),
          }),
        ),
      );
      later(300 * (nodes.length + 1), () =>
        emit('node-probe-finished', {
          run_id: runId,
          config_id: config.config_id,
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
      return { run_id: runId, config_id: config.config_id, total: nodes.length, concurrency: 4, ignored_node_ids: [] };
    },
    node_create: (a) => {
      const n = { ...node(`n-${Date.now()}`, a.name, 'manual', a.server, a.port), method: a.method };
      nodes.push(n);
      return { ...n, runtime_rebuild: { status: 'skipped', reason: 'not_running' } };
    },
    subscription_list: () => ({ subscriptions: [] }),
    community_nodes_status: () => ({ consented: false, node_count: 0, checked_at: null, source: 'public' }),
    node_refresh_settings_get: () => ({ interval_minutes: 360, servers_enabled: true, seed_enabled: true, subscriptions_enabled: true }),
    llm_provider_list: () => ({
      active_provider_id: 'deepseek',
      providers: [{ provider_id: 'deepseek', name: 'DeepSeek', protocol: 'openai', base_url: '', model: 'deepseek-chat', has_key: true, is_active: true, is_builtin: true }],
    }),
    app_language_get: () => ({ selected: 'system', resolved: 'zh' }),
    app_language_set: (a) => ({ selected: a.language ?? 'system', resolved: a.language === 'en' ? 'en' : 'zh' }),
    app_update_status: () => ({ status: 'idle', currentVersion: '1.1.5', version: null, notes: null, size: null, percent: null, error: null, errorReason: null }),
    proxy_port_get: () => ({ port: 7890, default_port: 7890 }),
    tun_helper_info: () => ({
      readiness: 'none',
      state: 'running',
      registration: 'enabled',
      proxy_guard_registration: 'enabled',
      needs_admin_restart: false,
      stale: false,
      expected_build: 'dev',
      running_build: 'dev',
    }),
    my_server_account: () => ({ logged_in: false, account_id: null, account_kind: null, device_id: null, email: null, session_expires_at: null }),
  };
  // The shell's own modules, outside the table.
  const plugins: Record<string, () => unknown> = { 'plugin:app|version': () => '1.1.5-dev' };
  return {
    kind: 'mock',
    async invoke(cmd, args) {
      await new Promise((r) => setTimeout(r, 60));
      const notSimulated = { code: 'INTERNAL', message: `${cmd} is not simulated`, details: { reason: 'not_built' }, retryable: false };
      if (cmd.startsWith('plugin:')) {
        if (!Object.hasOwn(plugins, cmd)) throw notSimulated;
        return plugins[cmd]();
      }
      const refused = refusal(cmd, args);
      if (refused !== undefined) throw refused;
      // The dispatcher's checks passed: the arguments are the command's.
      const h = handlers[cmd as CommandName] as ((a: Record<string, unknown>) => unknown) | undefined;
      if (!h) throw notSimulated;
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
