// Record types of the backend replies the interface reads, each with its reply check. A record's fields take
// their types from the backend's contract (contract.gen.ts): a word set stays that word set, so that a
// screen comparing with a word the backend never sends does not compile; null (nothing) reads as undefined.
import {
  type Obj,
  type Opt,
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
  words,
} from './checks';
import {
  type ActionCardProps,
  type CommandReplies,
  type ConnectMode,
  type ErrorValue,
  type EventPayloads,
  type Health as HealthShape,
  type LayoutBlock,
  type LayoutDocument,
  type NodeSource,
  type ProbeResult as ProbeShape,
  type QuestionKind,
  REPLY_WORDS,
  type RoutingMode,
  type RuntimeState,
  type RuntimeStatus,
  type ServiceProtocol,
  WORDS,
} from './contract.gen';
import { formatError } from './errors';

export type { LayoutDocument, NodeSource, Obj, RoutingMode, RuntimeState };
export { timeMs };
export * from './serverRecords';

type Reply<C extends keyof CommandReplies> = CommandReplies[C];

// ---- Runtime ----

/** The connection's states as the backend names them. */
export const RUNTIME_STATES = words<RuntimeState>()(['idle', 'starting', 'running', 'degraded', 'restarting', 'stopping', 'failed']);

/** The capture modes as the backend names them: the system proxy, or the TUN takeover. */
export const CAPTURE_MODES = WORDS.ConnectMode;
export type CaptureMode = ConnectMode;
const ROUTING_MODES = WORDS.RoutingMode;

export interface Health {
  process: boolean;
  clashApi: boolean;
  dataPlane: boolean | undefined;
  exitIp: Opt<HealthShape['exit_ip']>;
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

type PortFallbackShape = NonNullable<RuntimeStatus['port_fallback']>;
const FALLBACK_REASONS = words<PortFallbackShape['reason']>()(['occupied', 'unavailable']);

export interface PortFallback {
  requested: number;
  actual: number;
  reason: PortFallbackShape['reason'];
}

function readPortFallback(v: unknown): PortFallback | undefined {
  if (!isObj(v)) return undefined;
  const requested = optInt(v, 'requested');
  const actual = optInt(v, 'actual');
  const reason = optOneOf(v.reason, FALLBACK_REASONS);
  if (requested === undefined || actual === undefined || reason === undefined) return undefined;
  return { requested, actual, reason };
}

export interface RuntimeErrorInfo {
  code: ErrorValue['code'];
  /** The error's "details.reason". */
  reason: string | undefined;
}

/** A command error value (the runtime's last error, a state event's error). */
export function readRuntimeError(v: unknown): RuntimeErrorInfo | undefined {
  if (!isObj(v)) return undefined;
  const code = optStr(v, 'code');
  if (!code) return undefined;
  const details = optObj(v, 'details');
  return { code, reason: details ? optStr(details, 'reason') : undefined };
}

/** Bytes carried so far and bytes a second now, each way. */
export interface Traffic {
  upBytes: number;
  downBytes: number;
  upRate: number;
  downRate: number;
}

export function readTraffic(v: unknown): Traffic | undefined {
  if (!isObj(v)) return undefined;
  return {
    upBytes: optNum(v, 'up_bytes') ?? 0,
    downBytes: optNum(v, 'down_bytes') ?? 0,
    upRate: optNum(v, 'up_rate') ?? 0,
    downRate: optNum(v, 'down_rate') ?? 0,
  };
}

const SYSTEM_DNS = words<NonNullable<RuntimeStatus['system_dns']>>()(['tunnel', 'unchanged']);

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
  systemDns: Opt<RuntimeStatus['system_dns']>;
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
    systemDns: optOneOf(o.system_dns, SYSTEM_DNS),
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

export const NODE_SOURCES = REPLY_WORDS.NodeSource;

export interface NodeRecord {
  nodeId: string;
  name: string;
  server: string | undefined;
  port: number | undefined;
  method: string | undefined;
  /** An unknown source reads as "manual". */
  source: NodeSource;
}

export function readNode(v: unknown): NodeRecord {
  const o = obj(v);
  const id = optStr(o, 'node_id');
  if (!id) throw formatError('node_without_id');
  return {
    nodeId: id,
    name: optStr(o, 'name') ?? '',
    server: optStr(o, 'server'),
    port: optInt(o, 'port'),
    method: optStr(o, 'method'),
    source: oneOf(o.source, NODE_SOURCES, 'manual'),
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
    routingMode: oneOf(o.routing_mode, ROUTING_MODES, 'direct'),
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

// The layout document: its shape is checked here; what a card may say is the console's own check
// (config/actionCards.ts).
const PLAIN_BLOCKS = REPLY_WORDS.LayoutPlainBlock;
const ACTION_KINDS = REPLY_WORDS.ActionKind;

function readCardProps(v: unknown): ActionCardProps | undefined {
  if (!isObj(v)) return undefined;
  const id = optStr(v, 'id');
  const title = optStr(v, 'title');
  const detail = v.detail;
  if (id === undefined || title === undefined || (detail !== undefined && typeof detail !== 'string') || !Array.isArray(v.actions)) return undefined;
  const actions: ActionCardProps['actions'] = [];
  for (const a of v.actions) {
    const kind = isObj(a) ? optOneOf(a.kind, ACTION_KINDS) : undefined;
    if (!isObj(a) || typeof a.id !== 'string' || typeof a.label !== 'string' || !kind) return undefined;
    actions.push({ id: a.id, label: a.label, kind });
  }
  return { id, title, ...(typeof detail === 'string' ? { detail } : {}), actions };
}

function readBlock(v: unknown): LayoutBlock | undefined {
  if (!isObj(v)) return undefined;
  if (v.type === 'action_card') {
    const props = readCardProps(v.props);
    return props && { type: 'action_card', props };
  }
  const type = optOneOf(v.type, PLAIN_BLOCKS);
  return type && { type };
}

/** A layout document; a block that is not one of the catalogue's, or not in its shape, is left out. */
export function readLayout(v: unknown): LayoutDocument | undefined {
  if (!isObj(v) || v.version !== 1 || !Array.isArray(v.blocks)) return undefined;
  return { version: 1, blocks: v.blocks.map(readBlock).filter((b): b is LayoutBlock => b !== undefined) };
}

export interface ConfigDetail extends ConfigSummary {
  nodes: NodeRecord[];
  layout: LayoutDocument | undefined;
  layoutRevision: number | undefined;
}

export function readConfigDetail(v: unknown): ConfigDetail {
  const o = obj(v);
  return {
    ...readConfigSummary(o),
    nodes: reqList(o, 'nodes', readNode),
    layout: readLayout(o.layout),
    layoutRevision: optInt(o, 'layout_revision'),
  };
}

const PROBE_STATUSES = words<ProbeShape['status']>()(['ok', 'unreachable', 'untested']);
const PROBE_METHODS = words<ProbeShape['probe_method']>()(['clash_delay', 'none']);

export interface ProbeResult {
  nodeId: string;
  status: ProbeShape['status'];
  reachable: boolean | undefined;
  latencyMs: number | undefined;
  method: ProbeShape['probe_method'] | undefined;
  checkedAt: number | undefined;
  errorCode: string | undefined;
  /** Why the node was not tested. */
  reason: string | undefined;
}

export function readProbeResult(v: unknown): ProbeResult {
  if (!isObj(v)) throw formatError('probe_incomplete');
  const nodeId = optStr(v, 'node_id');
  const status = optOneOf(v.status, PROBE_STATUSES);
  if (!nodeId || !status) throw formatError('probe_incomplete');
  const error = optObj(v, 'error');
  return {
    nodeId,
    status,
    reachable: optBool(v, 'reachable'),
    latencyMs: optNum(v, 'latency_ms'),
    method: optOneOf(v.probe_method, PROBE_METHODS),
    checkedAt: timeMs(v.checked_at),
    errorCode: error ? optStr(error, 'code') : undefined,
    reason: error ? optStr(error, 'reason') : undefined,
  };
}

export interface ProbeRun {
  runId: string;
  total: number;
  done: number;
}

function readProbeRun(v: unknown): ProbeRun | undefined {
  if (!isObj(v)) return undefined;
  const runId = optStr(v, 'run_id');
  if (!runId) return undefined;
  return { runId, total: optInt(v, 'total') ?? 0, done: optInt(v, 'done') ?? 0 };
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

type ProbeFinishedShape = EventPayloads['node-probe-finished'];
const PROBE_NETWORKS = words<ProbeFinishedShape['network']>()(['ok', 'offline']);

export interface ProbeFinished {
  runId: string;
  configId: string;
  total: number;
  failed: number;
  untested: number;
  cancelled: boolean;
  reason: string | undefined;
  network: ProbeFinishedShape['network'];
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
    network: oneOf(p.network, PROBE_NETWORKS, 'ok'),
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

type Reconnect = NonNullable<Reply<'route_set_mode'>['reconnect']>;
const RECONNECTS = words<Reconnect>()(['not_running', 'reconnect_failed', 'reconnected']);

export interface RouteSetModeReply {
  hotSwitched: boolean;
  reconnect: Reconnect | undefined;
}

export function readRouteSetMode(v: unknown): RouteSetModeReply {
  const o = obj(v);
  return { hotSwitched: o.hot_switched === true, reconnect: optOneOf(o.reconnect, RECONNECTS) };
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

type Availability = Reply<'proxy_port_set'>['availability'];
const AVAILABILITIES = words<Availability>()(['free', 'occupied', 'unavailable']);

export interface ProxyPortSet {
  port: number;
  /** Whether the saved port could be opened right now; none when the reply did not say. */
  availability: Availability | undefined;
}

export function readProxyPortSet(v: unknown): ProxyPortSet {
  const o = obj(v);
  return { port: portOr7890(o.port), availability: optOneOf(o.availability, AVAILABILITIES) };
}

// ---- Helper ----

type HelperReadiness = Reply<'tun_helper_info'>['readiness'];
const HELPER_READINESS = words<HelperReadiness>()(['unsupported', 'reinstall', 'restart', 'none', 'unregistered', 'approval']);

export interface HelperInfo {
  state: string | undefined;
  stale: boolean;
  needsAdminRestart: boolean;
  registration: string | undefined;
  /** What the helper waits for; a word outside the backend's set reads as none (the state and registration decide). */
  readiness: HelperReadiness | undefined;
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
    readiness: optOneOf(o.readiness, HELPER_READINESS),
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
export type { RepairAction } from './contract.gen';

export interface ResetStep {
  id: string;
  status: 'ok' | 'failed';
}

function readResetStep(v: unknown): ResetStep {
  const o = obj(v);
  return { id: reqStr(o, 'id'), status: reqBool(o, 'ok') ? 'ok' : 'failed' };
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

type SubscriptionShape = Reply<'subscription_update'>;
const LAST_RESULTS = words<SubscriptionShape['last_result']>()(['never', 'updated', 'unchanged', 'offline', 'invalid']);

export interface Subscription {
  id: string;
  name: string;
  enabled: boolean;
  nodeCount: number;
  urlHost: string | undefined;
  lastResult: SubscriptionShape['last_result'] | undefined;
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
    lastResult: optOneOf(o.last_result, LAST_RESULTS),
    lastReason: optStr(o, 'last_reason'),
    lastSuccessAt: timeMs(o.last_success_at),
  };
}

export interface SubscriptionDetail extends Subscription {
  nodes: NodeRecord[];
}

// The reply names no source: a subscription's nodes are the store's "url" nodes.
export function readSubscriptionDetail(v: unknown): SubscriptionDetail {
  const o = obj(v);
  return { ...readSubscription(o), nodes: optList(o, 'nodes', (n): NodeRecord => ({ ...readNode(n), source: 'url' })) };
}

export interface SubscriptionDeleteReply {
  removedNodes: number;
  keptNodes: number;
  replacementNodeName: string | undefined;
}

export function readSubscriptionDelete(v: unknown): SubscriptionDeleteReply {
  const o = obj(v);
  return {
    removedNodes: optInt(o, 'removed_nodes') ?? 0,
    keptNodes: optInt(o, 'kept_nodes') ?? 0,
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

type ReachabilityShape = Reply<'node_probe_reachability'>;
type IcmpError = NonNullable<ReachabilityShape['icmp']['error']>;
type TcpError = NonNullable<ReachabilityShape['tcp']['error']>;
const ICMP_ERRORS = words<IcmpError>()(['spawn_failed', 'timeout', 'io_error']);
const TCP_ERRORS = words<TcpError>()(['timeout', 'refused', 'unreachable']);

export interface Reachability {
  icmp: { ok: boolean; avgMs: number | undefined; loss: number | undefined; error: IcmpError | undefined } | undefined;
  tcp: { ok: boolean; ms: number | undefined; error: TcpError | undefined } | undefined;
}

export function readReachability(v: unknown): Reachability {
  const o = obj(v);
  const icmp = optObj(o, 'icmp');
  const tcp = optObj(o, 'tcp');
  return {
    icmp: icmp && { ok: icmp.ok === true, avgMs: optNum(icmp, 'rtt_ms'), loss: optNum(icmp, 'loss'), error: optOneOf(icmp.error, ICMP_ERRORS) },
    tcp: tcp && { ok: tcp.ok === true, ms: optNum(tcp, 'ms'), error: optOneOf(tcp.error, TCP_ERRORS) },
  };
}

// ---- AI services ----

export interface Provider {
  providerId: string;
  name: string;
  /** "anthropic", or the OpenAI-compatible protocol for anything else. */
  protocol: ServiceProtocol;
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
    protocol: o.protocol === 'anthropic' ? 'anthropic' : 'openai',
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

export type AiTestFailure = NonNullable<Reply<'llm_provider_test'>['failure']>;

export interface ProviderTest {
  ok: boolean;
  latencyMs: number | undefined;
  /** Why the service did not answer as it should, which the window words itself (the backend's own text goes to its log). */
  failure: AiTestFailure | undefined;
  /** The HTTP status of the service's reply, when one came. */
  status: number | undefined;
  /** The models to use instead of one that the chat does not take with this API type. */
  supportedModels: string[];
}

export function readProviderTest(v: unknown): ProviderTest {
  const o = obj(v);
  return {
    ok: reqBool(o, 'ok'),
    latencyMs: optNum(o, 'latency_ms'),
    failure: optOneOf(o.failure, REPLY_WORDS.AiTestFailure),
    status: optInt(o, 'status'),
    supportedModels: strList(o, 'supported_models'),
  };
}

// ---- Conversations ----

type HistoryShape = Reply<'chat_history'>;
type StoredRole = HistoryShape['messages'][number]['role'];
const STORED_ROLES = words<StoredRole>()(['user', 'assistant']);

export interface StoredSession {
  id: string;
  title: string;
  createdAt: number | undefined;
}

export interface StoredMessage {
  id: string;
  role: StoredRole;
  content: string;
  createdAt: number | undefined;
  /** A reply cut at its output limit. */
  cut: boolean;
}

/**
 * A reply still coming when the history was read: what it had shown so far, as its events in order (each with
 * its "seq"), and the stored messages those events already show.
 */
export interface RunningRequest {
  requestId: string;
  sessionId: string;
  assistantMessageId: string;
  events: { event: string; payload: Record<string, unknown> }[];
  storedMessageIds: string[];
}

/** The stored conversations in the backend's order, the messages of the active one, and the replies running. */
export interface ChatHistory {
  sessions: StoredSession[];
  activeSessionId: string | undefined;
  messages: StoredMessage[];
  running: RunningRequest[];
}

function readRunningRequest(v: unknown): RunningRequest | undefined {
  if (!isObj(v)) return undefined;
  const requestId = optStr(v, 'request_id');
  const sessionId = optStr(v, 'session_id');
  if (!requestId || !sessionId) return undefined;
  const events = optList(v, 'events', (e) => {
    if (!isObj(e)) return undefined;
    const event = optStr(e, 'event');
    return event && isObj(e.payload) ? { event, payload: e.payload } : undefined;
  });
  return {
    requestId,
    sessionId,
    assistantMessageId: optStr(v, 'assistant_message_id') ?? `asst_${requestId}`,
    events: events.filter(present),
    storedMessageIds: strList(v, 'stored_message_ids'),
  };
}

function readStoredSession(v: unknown): StoredSession | undefined {
  if (!isObj(v)) return undefined;
  const id = optStr(v, 'id');
  return id ? { id, title: optStr(v, 'title') ?? '', createdAt: timeMs(v.created_at) } : undefined;
}

function readStoredMessage(v: unknown): StoredMessage | undefined {
  if (!isObj(v)) return undefined;
  const id = optStr(v, 'id');
  const role = optOneOf(v.role, STORED_ROLES);
  return id && role ? { id, role, content: optStr(v, 'content') ?? '', createdAt: timeMs(v.created_at), cut: v.cut === true } : undefined;
}

const present = <T>(x: T | undefined): x is T => x !== undefined;

export function readChatHistory(v: unknown): ChatHistory {
  const o = obj(v);
  return {
    sessions: optList(o, 'sessions', readStoredSession).filter(present),
    activeSessionId: optStr(o, 'active_session_id'),
    messages: optList(o, 'messages', readStoredMessage).filter(present),
    running: optList(o, 'running', readRunningRequest).filter(present),
  };
}

const QUESTION_KINDS = words<QuestionKind>()(['config_set_mode_confirm', 'core_upgrade_confirm', 'issue_submit_confirm', 'node_rotate_confirm']);

/** A question of the assistant waiting for the user's answer. */
export interface PendingQuestion {
  questionId: string;
  sessionId: string;
  requestId: string | undefined;
  /** The backend's text; a confirmation card is drawn from its kind and details instead (ai/cards.ts). */
  question: string;
  /** The answers the asker takes. */
  options: string[];
  defaultIndex: number | undefined;
  /** The confirmation card a tool asks with; none for a plain question. */
  kind: QuestionKind | undefined;
  expiresAt: number | undefined;
  details: unknown;
}

/** A question of "list_pending_questions" or of an "ask-user-question" event; none without its ids. */
export function readQuestion(v: unknown): PendingQuestion | undefined {
  if (!isObj(v)) return undefined;
  const questionId = optStr(v, 'question_id');
  const sessionId = optStr(v, 'session_id');
  if (!questionId || !sessionId) return undefined;
  const options = Array.isArray(v.options) ? v.options : [];
  return {
    questionId,
    sessionId,
    requestId: optStr(v, 'request_id') || undefined,
    question: optStr(v, 'question') ?? '',
    options: options.filter((o): o is string => typeof o === 'string' && o.trim() !== ''),
    defaultIndex: optInt(v, 'default_index'),
    kind: optOneOf(v.kind, QUESTION_KINDS),
    expiresAt: timeMs(v.expires_at),
    details: v.details,
  };
}

export function readPendingQuestions(v: unknown): PendingQuestion[] {
  return optList(obj(v), 'questions', readQuestion).filter(present);
}

// ---- Proxy core ----

export interface CoreInfo {
  bundledVersion: string | undefined;
  activeVersion: string | undefined;
  /** Where the active core came from: "bundled" for the one that ships with the application. */
  activeSource: string | undefined;
  restartRequired: boolean;
}

export function readCoreInfo(v: unknown): CoreInfo {
  const o = obj(v);
  return {
    bundledVersion: optStr(o, 'bundled_version'),
    activeVersion: optStr(o, 'active_version'),
    activeSource: optStr(o, 'active_source'),
    restartRequired: o.restart_required === true,
  };
}

type CoreNetwork = Reply<'core_check_updates'>['network'];
const CORE_NETWORKS = words<CoreNetwork>()(['ok', 'unreachable', 'source_error']);

export interface CoreCheck {
  network: CoreNetwork;
  candidates: string[];
}

export function readCoreCheck(v: unknown): CoreCheck {
  const o = obj(v);
  const candidates = optList(o, 'candidates', (c) => (isObj(c) ? (optStr(c, 'version') ?? '') : '')).filter((c) => c !== '');
  // A state it cannot tell is not taken for a reachable source.
  return { network: oneOf(o.network, CORE_NETWORKS, 'source_error'), candidates };
}

// ---- Language ----

export interface LanguageReply {
  selected: Reply<'app_language_get'>['selected'];
  resolved: Reply<'app_language_get'>['resolved'];
}

export function readLanguage(v: unknown): LanguageReply {
  const o = obj(v);
  return {
    selected: oneOf(o.selected, WORDS.LanguageChoice, 'system'),
    resolved: o.resolved === 'en' ? 'en' : 'zh',
  };
}

export function readAny(v: unknown): Obj {
  return isObj(v) ? v : {};
}

export { obj, optList, optStr, reqNum, reqStr } from './checks';
