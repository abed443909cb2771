// Record types of the backend replies the interface reads, each with its reply check.
import {
  type Obj,
  isObj,
  obj,
  oneOf,
  optBool,
  optInt,
  optList,
  optNum,
  optObj,
  optOneOf,
  optStr,
  reqBool,
  reqList,
  reqNum,
  reqStr,
  strList,
  timeMs,
} from './checks';
import { formatError } from './errors';
import { RUNTIME_STATES, type RuntimeState } from './protocol';

export type { Obj };
export { timeMs };
export * from './serverRecords';

// ---- Runtime ----

/** The capture modes as the backend names them: the system proxy, or the TUN takeover. */
export const CAPTURE_MODES = ['system_proxy', 'tun'] as const;
export type CaptureMode = (typeof CAPTURE_MODES)[number];
export type RoutingMode = 'direct' | 'proxy_all';

export interface Health {
  process: boolean;
  clashApi: boolean;
  dataPlane: boolean | undefined;
  exitIp: string | undefined;
  consecutiveFailures: number;
  checkedAt: number | undefined;
}

export const EMPTY_HEALTH: Health = {
  process: false,
  clashApi: false,
  dataPlane: undefined,
  exitIp: undefined,
  consecutiveFailures: 0,
  checkedAt: undefined,
};

export function readHealth(v: unknown): Health | undefined {
  if (!isObj(v)) return undefined;
  return {
    process: v.process === true,
    clashApi: v.clash_api === true,
    dataPlane: optBool(v, 'data_plane'),
    exitIp: optStr(v, 'exit_ip'),
    consecutiveFailures: optInt(v, 'consecutive_failures') ?? 0,
    checkedAt: timeMs(v.checked_at),
  };
}

export interface PortFallback {
  requested: number;
  actual: number;
  reason: string;
}

function readPortFallback(v: unknown): PortFallback | undefined {
  if (!isObj(v)) return undefined;
  const requested = optInt(v, 'requested');
  const actual = optInt(v, 'actual');
  const reason = optStr(v, 'reason');
  if (requested === undefined || actual === undefined || reason === undefined) return undefined;
  return { requested, actual, reason };
}

export interface RuntimeErrorInfo {
  code: string;
  reason: string | undefined;
}

export function readRuntimeError(v: unknown): RuntimeErrorInfo | undefined {
  if (typeof v === 'string' && v !== '') return { code: v, reason: undefined };
  if (!isObj(v)) return undefined;
  const code = optStr(v, 'code');
  if (!code) return undefined;
  const details = optObj(v, 'details');
  return { code, reason: optStr(v, 'reason') ?? (details ? optStr(details, 'reason') : undefined) };
}

export interface Traffic {
  up: number;
  down: number;
}

function readTraffic(v: unknown): Traffic | undefined {
  if (!isObj(v)) return undefined;
  return { up: optNum(v, 'up') ?? 0, down: optNum(v, 'down') ?? 0 };
}

export interface RuntimeSnapshot {
  state: RuntimeState;
  mode: CaptureMode | undefined;
  pid: number | undefined;
  upstreamVersion: string | undefined;
  uptimeSeconds: number | undefined;
  configId: string | undefined;
  configName: string | undefined;
  nodeId: string | undefined;
  nodeName: string | undefined;
  configHash: string | undefined;
  systemProxyEnabled: boolean;
  health: Health | undefined;
  traffic: Traffic | undefined;
  connections: number | undefined;
  restartCount: number;
  lastError: RuntimeErrorInfo | undefined;
  lastTransitionAt: number | undefined;
  mixedPort: number | undefined;
  portFallback: PortFallback | undefined;
  connectedSince: number | undefined;
  latencyMs: number | undefined;
  nodeLatencyMs: number | undefined;
  appliedRouteRevision: number | undefined;
  routeRegion: string | undefined;
  systemDns: 'tunnel' | 'unchanged' | undefined;
  directIp: string | undefined;
}

export function readRuntimeSnapshot(v: unknown): RuntimeSnapshot {
  const o = obj(v);
  return {
    state: oneOf(reqStr(o, 'state'), RUNTIME_STATES, 'idle'),
    mode: optOneOf(o.mode, CAPTURE_MODES),
    pid: optInt(o, 'pid'),
    upstreamVersion: optStr(o, 'upstream_version'),
    uptimeSeconds: optNum(o, 'uptime_seconds'),
    configId: optStr(o, 'config_id'),
    configName: optStr(o, 'config_name'),
    nodeId: optStr(o, 'node_id'),
    nodeName: optStr(o, 'node_name'),
    configHash: optStr(o, 'config_hash'),
    systemProxyEnabled: o.system_proxy_enabled === true,
    health: readHealth(o.health),
    traffic: readTraffic(o.traffic),
    connections: optInt(o, 'connections'),
    restartCount: optInt(o, 'restart_count') ?? 0,
    lastError: readRuntimeError(o.last_error),
    lastTransitionAt: timeMs(o.last_transition_at),
    mixedPort: optInt(o, 'mixed_port'),
    portFallback: readPortFallback(o.port_fallback),
    connectedSince: timeMs(o.connected_since),
    latencyMs: optNum(o, 'latency_ms'),
    nodeLatencyMs: optNum(o, 'node_latency_ms'),
    appliedRouteRevision: optInt(o, 'applied_route_revision'),
    routeRegion: optStr(o, 'route_region'),
    systemDns: optOneOf(o.system_dns, ['tunnel', 'unchanged'] as const),
    directIp: optStr(o, 'direct_ip'),
  };
}

export interface StartReply {
  snapshot: RuntimeSnapshot;
  alreadyRunning: boolean;
}

export function readStartReply(v: unknown): StartReply {
  const o = obj(v);
  return { snapshot: readRuntimeSnapshot(o), alreadyRunning: o.already_running === true };
}

// ---- Profiles and nodes ----

export type NodeSource = 'owned' | 'manual' | 'url' | 'seed' | 'community';
const NODE_SOURCES: readonly NodeSource[] = ['owned', 'manual', 'url', 'seed', 'community'];

export interface NodeRecord {
  nodeId: string;
  name: string;
  server: string | undefined;
  port: number | undefined;
  method: string | undefined;
  source: NodeSource;
  serverId: string | undefined;
  subscriptionId: string | undefined;
}

export function readNode(v: unknown): NodeRecord {
  const o = obj(v);
  const id = optStr(o, 'node_id') ?? optStr(o, 'id');
  if (!id) throw formatError('node_without_id');
  return {
    nodeId: id,
    name: optStr(o, 'name') ?? '',
    server: optStr(o, 'server'),
    port: optInt(o, 'port'),
    method: optStr(o, 'method'),
    source: oneOf(o.source, NODE_SOURCES, 'manual'),
    serverId: optStr(o, 'server_id'),
    subscriptionId: optStr(o, 'subscription_id'),
  };
}

export interface ConfigSummary {
  configId: string;
  name: string;
  connectMode: CaptureMode;
  routingMode: RoutingMode;
  nodeCount: number;
  listenPort: number | undefined;
  isActive: boolean;
  currentNodeId: string | undefined;
}

export function readConfigSummary(v: unknown): ConfigSummary {
  const o = obj(v);
  return {
    configId: reqStr(o, 'config_id'),
    name: reqStr(o, 'name'),
    connectMode: oneOf(o.connect_mode, CAPTURE_MODES, 'system_proxy'),
    routingMode: oneOf(o.routing_mode, ['direct', 'proxy_all'] as const, 'direct'),
    nodeCount: optInt(o, 'node_count') ?? 0,
    listenPort: optInt(o, 'listen_port'),
    isActive: o.is_active === true,
    currentNodeId: optStr(o, 'current_node_id'),
  };
}

export interface ConfigList {
  configs: ConfigSummary[];
  activeConfigId: string | undefined;
}

export function readConfigList(v: unknown): ConfigList {
  const o = obj(v);
  return { configs: reqList(o, 'configs', readConfigSummary), activeConfigId: optStr(o, 'active_config_id') };
}

export interface ConfigDetail extends ConfigSummary {
  nodes: NodeRecord[];
  layout: unknown;
  layoutRevision: number | undefined;
}

export function readConfigDetail(v: unknown): ConfigDetail {
  const o = obj(v);
  return {
    ...readConfigSummary(o),
    nodes: reqList(o, 'nodes', readNode),
    layout: o.layout,
    layoutRevision: optInt(o, 'layout_revision'),
  };
}

export interface ProbeResult {
  nodeId: string;
  status: string;
  reachable: boolean | undefined;
  latencyMs: number | undefined;
  method: string | undefined;
  checkedAt: number | undefined;
  errorCode: string | undefined;
  reason: string | undefined;
}

export function readProbeResult(v: unknown): ProbeResult {
  if (!isObj(v)) throw formatError('probe_incomplete');
  const nodeId = optStr(v, 'node_id');
  const status = optStr(v, 'status');
  if (!nodeId || !status) throw formatError('probe_incomplete');
  const err = v.error;
  let errorCode: string | undefined;
  let reason = optStr(v, 'reason');
  if (typeof err === 'string' && err !== '') errorCode = err;
  else if (isObj(err)) {
    errorCode = optStr(err, 'code');
    const details = optObj(err, 'details');
    reason = reason ?? optStr(err, 'reason') ?? (details ? optStr(details, 'reason') : undefined);
  }
  return {
    nodeId,
    status,
    reachable: optBool(v, 'reachable'),
    latencyMs: optNum(v, 'latency_ms'),
    method: optStr(v, 'probe_method'),
    checkedAt: timeMs(v.checked_at),
    errorCode,
    reason,
  };
}

export interface ProbeRun {
  runId: string;
  configId: string;
  total: number;
  done: number;
}

function readProbeRun(v: unknown): ProbeRun | undefined {
  if (!isObj(v)) return undefined;
  const runId = optStr(v, 'run_id');
  if (!runId) return undefined;
  return {
    runId,
    configId: optStr(v, 'config_id') ?? '',
    total: optInt(v, 'total') ?? 0,
    done: optInt(v, 'done') ?? 0,
  };
}

export interface ProbeSnapshot {
  configId: string;
  results: ProbeResult[];
  run: ProbeRun | undefined;
}

export function readProbeSnapshot(v: unknown): ProbeSnapshot {
  const o = obj(v);
  return {
    configId: optStr(o, 'config_id') ?? '',
    results: optList(o, 'results', readProbeResult),
    run: readProbeRun(o.run),
  };
}

export interface ProbeAllReply {
  runId: string;
  configId: string;
  total: number;
  concurrency: number;
  ignoredNodeIds: string[];
}

export function readProbeAll(v: unknown): ProbeAllReply {
  const o = obj(v);
  return {
    runId: reqStr(o, 'run_id'),
    configId: optStr(o, 'config_id') ?? '',
    total: reqNum(o, 'total'),
    concurrency: optInt(o, 'concurrency') ?? 0,
    ignoredNodeIds: strList(o, 'ignored_node_ids'),
  };
}

export interface ProbeProgress {
  runId: string;
  configId: string;
  done: number;
  total: number;
  result: ProbeResult | undefined;
}

export function readProbeProgress(p: Obj): ProbeProgress {
  return {
    runId: optStr(p, 'run_id') ?? '',
    configId: optStr(p, 'config_id') ?? '',
    done: optInt(p, 'done') ?? 0,
    total: optInt(p, 'total') ?? 0,
    result: p.result === undefined || p.result === null ? undefined : readProbeResult(p.result),
  };
}

export interface ProbeFinished {
  runId: string;
  configId: string;
  total: number;
  failed: number;
  untested: number;
  cancelled: boolean;
  reason: string | undefined;
  network: 'ok' | 'offline';
}

export function readProbeFinished(p: Obj): ProbeFinished {
  return {
    runId: optStr(p, 'run_id') ?? '',
    configId: optStr(p, 'config_id') ?? '',
    total: optInt(p, 'total') ?? 0,
    failed: optInt(p, 'failed') ?? 0,
    untested: optInt(p, 'untested') ?? 0,
    cancelled: p.cancelled === true,
    reason: optStr(p, 'reason'),
    network: oneOf(p.network, ['ok', 'offline'] as const, 'ok'),
  };
}

export interface SetModeReply {
  mode: CaptureMode;
  changed: boolean;
  connected: boolean;
  restored: boolean;
}

export function readSetMode(v: unknown): SetModeReply {
  const o = obj(v);
  return {
    mode: oneOf(o.mode, CAPTURE_MODES, 'system_proxy'),
    changed: o.changed === true,
    connected: o.connected === true,
    restored: o.restored === true,
  };
}

export interface RouteSetModeReply {
  hotSwitched: boolean;
  reconnect: string | undefined;
}

export function readRouteSetMode(v: unknown): RouteSetModeReply {
  const o = obj(v);
  return { hotSwitched: o.hot_switched === true, reconnect: optStr(o, 'reconnect') };
}

export interface NodeSwitchReply {
  nodeId: string;
  connected: boolean;
}

export function readNodeSwitch(v: unknown): NodeSwitchReply {
  const o = obj(v);
  return { nodeId: reqStr(o, 'node_id'), connected: o.connected === true };
}

export interface ProxyPort {
  port: number;
  defaultPort: number;
}

function portOr7890(v: unknown): number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 65535 ? v : 7890;
}

export function readProxyPort(v: unknown): ProxyPort {
  const o = obj(v);
  return { port: portOr7890(o.port), defaultPort: portOr7890(o.default_port) };
}

export function readProxyPortSet(v: unknown): { port: number; availability: string | undefined } {
  const o = obj(v);
  return { port: portOr7890(o.port), availability: optStr(o, 'availability') };
}

// ---- Helper ----

export interface HelperInfo {
  state: string | undefined;
  stale: boolean;
  needsAdminRestart: boolean;
  registration: string | undefined;
  readiness: string | undefined;
  runningBuild: string | undefined;
  expectedBuild: string | undefined;
}

export function readHelperInfo(v: unknown): HelperInfo {
  const o = obj(v);
  return {
    state: optStr(o, 'state'),
    stale: o.stale === true,
    needsAdminRestart: o.needs_admin_restart === true,
    registration: optStr(o, 'registration'),
    readiness: optStr(o, 'readiness'),
    runningBuild: optStr(o, 'running_build'),
    expectedBuild: optStr(o, 'expected_build'),
  };
}

export interface TunServiceStatus {
  installed: boolean;
  running: boolean;
  stale: boolean;
}

export function readTunServiceStatus(v: unknown): TunServiceStatus {
  const o = obj(v);
  return { installed: reqBool(o, 'installed'), running: reqBool(o, 'running'), stale: o.stale === true };
}

// ---- Network repair ----

/** The targeted repairs of "net_repair"; only "set_proxy" takes a port. */
export type RepairAction = 'restore_direct' | 'clear_proxy' | 'set_proxy' | 'flush_dns';

export interface ResetStep {
  id: string;
  status: 'ok' | 'failed' | 'skipped';
}

function readResetStep(v: unknown): ResetStep {
  const o = obj(v);
  const id = optStr(o, 'id') ?? optStr(o, 'step') ?? '';
  const status =
    optOneOf(o.status, ['ok', 'failed', 'skipped'] as const) ??
    (o.ok === true ? 'ok' : o.ok === false ? 'failed' : 'skipped');
  return { id, status };
}

export interface ResetReply {
  ok: boolean;
  verified: boolean;
  exitIp: string | undefined;
  steps: ResetStep[];
}

export function readResetReply(v: unknown): ResetReply {
  const o = obj(v);
  return {
    ok: o.ok === true,
    verified: o.verified === true,
    exitIp: optStr(o, 'exit_ip'),
    steps: optList(o, 'steps', readResetStep),
  };
}

// ---- Subscriptions ----

export interface Subscription {
  id: string;
  name: string;
  enabled: boolean;
  nodeCount: number;
  urlHost: string | undefined;
  lastResult: string | undefined;
  lastReason: string | undefined;
  lastSuccessAt: number | undefined;
}

export function readSubscription(v: unknown): Subscription {
  const o = obj(v);
  return {
    id: reqStr(o, 'id'),
    name: reqStr(o, 'name'),
    enabled: o.enabled !== false,
    nodeCount: optInt(o, 'node_count') ?? 0,
    urlHost: optStr(o, 'url_host'),
    lastResult: optStr(o, 'last_result'),
    lastReason: optStr(o, 'last_reason'),
    lastSuccessAt: timeMs(o.last_success_at),
  };
}

export interface SubscriptionDetail extends Subscription {
  nodes: NodeRecord[];
}

export function readSubscriptionDetail(v: unknown): SubscriptionDetail {
  const o = obj(v);
  return { ...readSubscription(o), nodes: optList(o, 'nodes', readNode) };
}

export interface SubscriptionDeleteReply {
  removedNodes: number;
  keptNodes: number;
  replacementNodeName: string | undefined;
}

function countOf(v: unknown): number {
  if (Array.isArray(v)) return v.length;
  return typeof v === 'number' ? v : 0;
}

export function readSubscriptionDelete(v: unknown): SubscriptionDeleteReply {
  const o = obj(v);
  return {
    removedNodes: countOf(o.removed_nodes),
    keptNodes: countOf(o.kept_nodes),
    replacementNodeName: o.current_node_changed === true ? optStr(o, 'replacement_node_name') : undefined,
  };
}

// ---- Free nodes and refresh ----

export interface CommunityStatus {
  consented: boolean;
  nodeCount: number;
  checkedAt: number | undefined;
}

export function readCommunityStatus(v: unknown): CommunityStatus {
  const o = obj(v);
  return { consented: reqBool(o, 'consented'), nodeCount: optInt(o, 'node_count') ?? 0, checkedAt: timeMs(o.checked_at) };
}

export interface RefreshSettings {
  intervalMinutes: number | undefined;
  serversEnabled: boolean;
  seedEnabled: boolean;
  subscriptionsEnabled: boolean;
}

export function readRefreshSettings(v: unknown): RefreshSettings {
  const o = obj(v);
  return {
    intervalMinutes: optInt(o, 'interval_minutes'),
    serversEnabled: reqBool(o, 'servers_enabled'),
    seedEnabled: reqBool(o, 'seed_enabled'),
    subscriptionsEnabled: reqBool(o, 'subscriptions_enabled'),
  };
}

export interface Reachability {
  icmp: { ok: boolean; avgMs: number | undefined; loss: number | undefined; error: string | undefined } | undefined;
  tcp: { ok: boolean; ms: number | undefined; error: string | undefined } | undefined;
}

export function readReachability(v: unknown): Reachability {
  const o = obj(v);
  const icmp = optObj(o, 'icmp');
  const tcp = optObj(o, 'tcp');
  return {
    icmp: icmp && {
      ok: icmp.ok === true,
      avgMs: optNum(icmp, 'avg_ms') ?? optNum(icmp, 'rtt_ms'),
      loss: optNum(icmp, 'loss_percent') ?? optNum(icmp, 'loss'),
      error: optStr(icmp, 'error'),
    },
    tcp: tcp && { ok: tcp.ok === true, ms: optNum(tcp, 'ms') ?? optNum(tcp, 'latency_ms'), error: optStr(tcp, 'error') },
  };
}

// ---- AI services ----

export interface Provider {
  providerId: string;
  name: string;
  protocol: 'openai' | 'anthropic';
  baseUrl: string;
  model: string;
  hasKey: boolean;
  isActive: boolean;
  isBuiltin: boolean;
}

export function readProvider(v: unknown): Provider {
  const o = obj(v);
  return {
    providerId: reqStr(o, 'provider_id'),
    name: optStr(o, 'name') ?? '',
    protocol: oneOf(o.protocol, ['openai', 'anthropic'] as const, 'openai'),
    baseUrl: optStr(o, 'base_url') ?? '',
    model: optStr(o, 'model') ?? '',
    hasKey: o.has_key === true,
    isActive: o.is_active === true,
    isBuiltin: o.is_builtin === true,
  };
}

export interface ProviderList {
  providers: Provider[];
  activeProviderId: string | undefined;
}

export function readProviderList(v: unknown): ProviderList {
  const o = obj(v);
  return { providers: reqList(o, 'providers', readProvider), activeProviderId: optStr(o, 'active_provider_id') };
}

export interface ProviderTest {
  ok: boolean;
  latencyMs: number | undefined;
  error: string | undefined;
}

export function readProviderTest(v: unknown): ProviderTest {
  const o = obj(v);
  const e = o.error;
  return {
    ok: reqBool(o, 'ok'),
    latencyMs: optNum(o, 'latency_ms'),
    error: typeof e === 'string' ? e : isObj(e) ? optStr(e, 'code') : undefined,
  };
}

// ---- Proxy core ----

export interface CoreInfo {
  bundledVersion: string | undefined;
  activeVersion: string | undefined;
  restartRequired: boolean;
}

export function readCoreInfo(v: unknown): CoreInfo {
  const o = obj(v);
  return {
    bundledVersion: optStr(o, 'bundled_version'),
    activeVersion: optStr(o, 'active_version'),
    restartRequired: o.restart_required === true,
  };
}

export interface CoreCheck {
  network: string;
  candidates: string[];
}

export function readCoreCheck(v: unknown): CoreCheck {
  const o = obj(v);
  const candidates = optList(o, 'candidates', (c) =>
    typeof c === 'string' ? c : isObj(c) ? (optStr(c, 'version') ?? '') : '',
  ).filter((c) => c !== '');
  return { network: optStr(o, 'network') ?? 'ok', candidates };
}

// ---- Language ----

export interface LanguageReply {
  selected: 'zh' | 'en' | 'system';
  resolved: 'zh' | 'en';
}

export function readLanguage(v: unknown): LanguageReply {
  const o = obj(v);
  return {
    selected: oneOf(o.selected, ['zh', 'en', 'system'] as const, 'system'),
    resolved: o.resolved === 'en' ? 'en' : 'zh',
  };
}

export function readAny(v: unknown): Obj {
  return isObj(v) ? v : {};
}

export { obj, optList, optStr, reqNum, reqStr } from './checks';
