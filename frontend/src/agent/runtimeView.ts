// What the status panel shows of the connection, and how events and snapshots change it.
import {
  EMPTY_HEALTH,
  type CaptureMode,
  type Health,
  type PortFallback,
  type RuntimeErrorInfo,
  type RuntimeSnapshot,
  readHealth,
  readRuntimeError,
  readRuntimeSnapshot,
  readTraffic,
  RUNTIME_STATES,
  type RuntimeState,
  type Traffic,
  timeMs,
} from './records';
import { optInt, optNum, optOneOf, optStr } from './checks';

export interface RuntimeView {
  state: RuntimeState;
  pid: number | undefined;
  upstreamVersion: string | undefined;
  uptimeSeconds: number | undefined;
  configId: string | undefined;
  configName: string | undefined;
  nodeId: string | undefined;
  nodeName: string | undefined;
  configHash: string | undefined;
  systemProxyEnabled: boolean;
  systemDns: 'tunnel' | 'unchanged' | undefined;
  health: Health;
  connections: number;
  restartCount: number;
  lastError: RuntimeErrorInfo | undefined;
  mixedPort: number | undefined;
  portFallback: PortFallback | undefined;
  connectedSince: number | undefined;
  latencyMs: number | undefined;
  nodeLatencyMs: number | undefined;
  traffic: Traffic | undefined;
  appliedRouteRevision: number | undefined;
  routeRegion: string | undefined;
  directIp: string | undefined;
  mode: CaptureMode | undefined;
  /** The state the last "failed" transition came from. */
  failedFrom: RuntimeState | undefined;
}

export const EMPTY_VIEW: RuntimeView = {
  state: 'idle',
  pid: undefined,
  upstreamVersion: undefined,
  uptimeSeconds: undefined,
  configId: undefined,
  configName: undefined,
  nodeId: undefined,
  nodeName: undefined,
  configHash: undefined,
  systemProxyEnabled: false,
  systemDns: undefined,
  health: EMPTY_HEALTH,
  connections: 0,
  restartCount: 0,
  lastError: undefined,
  mixedPort: undefined,
  portFallback: undefined,
  connectedSince: undefined,
  latencyMs: undefined,
  nodeLatencyMs: undefined,
  traffic: undefined,
  appliedRouteRevision: undefined,
  routeRegion: undefined,
  directIp: undefined,
  mode: undefined,
  failedFrom: undefined,
};

export const isOnline = (s: string) => s === 'running' || s === 'degraded';

/**
 * Whether an online core already carries the traffic: in TUN mode the backend says running only once
 * the tunnel took the routes over; in proxy mode the core runs a moment before the system proxy points
 * at it, and a page opened in that moment goes direct.
 */
export function carriesTraffic(s: { mode: CaptureMode | undefined; systemProxyEnabled: boolean }): boolean {
  return s.mode === 'tun' || s.systemProxyEnabled;
}

const CONNECTION_FIELDS = {
  connectedSince: undefined,
  portFallback: undefined,
  routeRegion: undefined,
  latencyMs: undefined,
  nodeLatencyMs: undefined,
  traffic: undefined,
  connections: 0,
  systemDns: undefined,
} as const;

export function snapshotToView(s: RuntimeSnapshot): RuntimeView {
  return {
    state: s.state,
    pid: s.pid,
    upstreamVersion: s.upstreamVersion,
    uptimeSeconds: s.uptimeSeconds,
    configId: s.configId,
    configName: s.configName,
    nodeId: s.nodeId,
    nodeName: s.nodeName,
    configHash: s.configHash,
    systemProxyEnabled: s.systemProxyEnabled,
    systemDns: s.systemDns,
    health: { ...EMPTY_HEALTH, ...(s.health ?? {}) },
    connections: s.connections ?? 0,
    restartCount: s.restartCount,
    lastError: s.lastError,
    mixedPort: s.mixedPort,
    portFallback: s.portFallback,
    connectedSince: s.connectedSince,
    latencyMs: s.latencyMs,
    nodeLatencyMs: s.nodeLatencyMs,
    traffic: s.traffic,
    appliedRouteRevision: s.appliedRouteRevision,
    routeRegion: s.routeRegion,
    directIp: s.directIp,
    mode: s.mode,
    failedFrom: undefined,
  };
}

export interface RuntimeEventInput {
  event: 'runtime-state-changed' | 'runtime-health-changed';
  payload: Record<string, unknown>;
  /** For state events: whether the event is newer than every accepted one (may move identity). */
  newer?: boolean;
}

export function applyRuntimeEvent(view: RuntimeView, input: RuntimeEventInput): RuntimeView {
  const p = input.payload;
  if (input.event === 'runtime-state-changed') {
    const to = optOneOf(p.to, RUNTIME_STATES);
    if (!to) return view;
    const from = optOneOf(p.from, RUNTIME_STATES);
    let snap: RuntimeSnapshot | undefined;
    try {
      snap = p.snapshot === undefined || p.snapshot === null ? undefined : readRuntimeSnapshot(p.snapshot);
    } catch {
      snap = undefined;
    }
    const next: RuntimeView = {
      ...view,
      state: to,
      pid: optInt(p, 'pid') ?? (isOnline(to) || to === 'starting' || to === 'restarting' ? view.pid : undefined),
      upstreamVersion: optStr(p, 'upstream_version') ?? view.upstreamVersion,
      lastError: readRuntimeError(p.error),
      failedFrom: to === 'failed' ? (from ?? view.state) : view.failedFrom,
    };
    if (isOnline(to)) {
      if (input.newer !== false && snap) {
        next.configId = snap.configId;
        next.configName = snap.configName;
        next.nodeId = snap.nodeId;
        next.nodeName = snap.nodeName;
        next.mode = snap.mode ?? view.mode;
        next.mixedPort = snap.mixedPort ?? view.mixedPort;
        next.systemProxyEnabled = snap.systemProxyEnabled;
      }
      next.systemDns = isOnline(view.state) ? view.systemDns : undefined;
      return next;
    }
    return {
      ...next,
      ...CONNECTION_FIELDS,
      configId: undefined,
      configName: undefined,
      nodeId: undefined,
      nodeName: undefined,
    };
  }
  // health
  const health = readHealth(p.health);
  const next: RuntimeView = { ...view, health: health ? { ...EMPTY_HEALTH, ...health } : view.health };
  if (isOnline(view.state)) {
    next.traffic = readTraffic(p.traffic) ?? view.traffic;
    next.connections = optInt(p, 'connections') ?? view.connections;
    next.latencyMs = optNum(p, 'latency_ms') ?? view.latencyMs;
    next.nodeLatencyMs = optNum(p, 'node_latency_ms') ?? view.nodeLatencyMs;
  } else {
    next.traffic = undefined;
    next.connections = 0;
    next.latencyMs = undefined;
    next.nodeLatencyMs = undefined;
  }
  return next;
}

/** A snapshot read while health events kept arriving keeps the live health and counters. */
export function keepLiveHealth(base: RuntimeView, current: RuntimeView): RuntimeView {
  return {
    ...base,
    health: current.health,
    traffic: current.traffic,
    connections: current.connections,
    latencyMs: current.latencyMs,
    nodeLatencyMs: current.nodeLatencyMs,
  };
}

export function viewAfterConnected(view: RuntimeView): RuntimeView {
  if (isOnline(view.state)) return { ...view, lastError: undefined };
  return { ...view, state: 'running', lastError: undefined, failedFrom: undefined };
}

export function viewAfterStopped(view: RuntimeView): RuntimeView {
  return {
    ...view,
    ...CONNECTION_FIELDS,
    state: 'idle',
    pid: undefined,
    lastError: undefined,
    failedFrom: undefined,
  };
}

export function eventTime(payload: Record<string, unknown>): number | undefined {
  return timeMs(payload.emitted_at);
}
