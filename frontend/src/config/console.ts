// Pure rules of the console's state line, primary button and advice.
import type { RuntimeView } from '../agent/runtimeView';
import type { TextKey } from '../i18n';
import type { ConnState } from './connection';

export const NO_TRAFFIC_WINDOW_MS = 30_000;

export interface ConsoleInput {
  conn: ConnState;
  view: RuntimeView;
  preparingHelper: boolean;
  switching: boolean;
  targetExists: boolean;
  targetUsable: boolean;
  /** The connected node is an own server's and the diagnosis can run. */
  failedNodeOwned: boolean;
  diagnosisAvailable: boolean;
  /** A periodic sync found the connected node's configuration changed. */
  staleConnectedNode: boolean;
  now: number;
}

export function isStarting(i: Pick<ConsoleInput, 'conn' | 'view'>): boolean {
  return i.conn === 'starting' || i.view.state === 'starting' || i.view.state === 'restarting';
}

export function isStopping(i: Pick<ConsoleInput, 'conn' | 'view'>): boolean {
  return i.conn === 'stopping' || i.view.state === 'stopping';
}

export function noTraffic(view: RuntimeView, now: number): boolean {
  if (view.state !== 'running') return false;
  if (view.health.dataPlane !== false) return false;
  const at = view.health.checkedAt;
  return at !== undefined && now - at <= NO_TRAFFIC_WINDOW_MS;
}

export type StateLine = 'noTraffic' | 'failed' | 'disconnecting' | 'connecting' | 'connected' | 'degraded' | 'idle';

/** The words of each state, the same in the console and in the left column. */
export const STATE_LINE_KEYS: Record<StateLine, TextKey> = {
  noTraffic: 'console.state.noTraffic',
  failed: 'console.state.failed',
  disconnecting: 'console.state.disconnecting',
  connecting: 'console.state.connecting',
  connected: 'console.state.connected',
  degraded: 'console.state.degraded',
  idle: 'console.state.idle',
};

export function stateLine(i: Pick<ConsoleInput, 'conn' | 'view' | 'preparingHelper' | 'now'>): StateLine {
  if (noTraffic(i.view, i.now)) return 'noTraffic';
  if (i.view.state === 'failed' && !isStarting(i)) return 'failed';
  if (isStopping(i)) return 'disconnecting';
  if (isStarting(i) || i.preparingHelper) return 'connecting';
  if (i.view.state === 'degraded') return 'degraded';
  if (i.conn === 'connected' || i.view.state === 'running') return 'connected';
  return 'idle';
}

export function isWarning(line: StateLine): boolean {
  return line === 'noTraffic' || line === 'degraded';
}

export type PrimaryLabel = 'connecting' | 'disconnecting' | 'disconnect' | 'diagnose' | 'reconnect' | 'connect';

export interface PrimaryButton {
  label: PrimaryLabel;
  disabled: boolean;
  /** Connected, and pressing reconnects (the node's configuration changed on its server). */
  reconnectStale: boolean;
}

export function primaryButton(i: ConsoleInput): PrimaryButton {
  const starting = isStarting(i);
  const stopping = isStopping(i);
  const connected = i.conn === 'connected' || i.view.state === 'running' || i.view.state === 'degraded';
  const failed = i.view.state === 'failed';
  const quiet = noTraffic(i.view, i.now);
  let label: PrimaryLabel;
  if (i.preparingHelper || starting) label = 'connecting';
  else if (stopping) label = 'disconnecting';
  else if (connected && (!quiet || !i.targetUsable)) label = 'disconnect';
  else if (failed && i.diagnosisAvailable && i.failedNodeOwned) label = 'diagnose';
  else if (failed || quiet) label = 'reconnect';
  else label = 'connect';
  let reconnectStale = false;
  if (label === 'disconnect' && i.staleConnectedNode) {
    label = 'reconnect';
    reconnectStale = true;
  }
  const busy = starting || stopping || i.preparingHelper || i.switching;
  const needsTarget = (label === 'connect' || label === 'reconnect') && !reconnectStale;
  const disabled = busy || (needsTarget && (!i.targetExists || !i.targetUsable));
  return { label, disabled, reconnectStale };
}

export type NoTrafficAdvice = 'reconnect' | 'switch' | 'fix';

export function noTrafficAdvice(targetUsable: boolean, anyUsableLeft: boolean): NoTrafficAdvice {
  if (targetUsable) return 'reconnect';
  return anyUsableLeft ? 'switch' : 'fix';
}

/** The failure stage handed to the connection diagnosis. */
export function failureStage(state: string): 'failed' | 'starting' | 'running' | 'connect' {
  if (state === 'failed') return 'failed';
  if (state === 'starting' || state === 'restarting') return 'starting';
  if (state === 'running' || state === 'degraded') return 'running';
  return 'connect';
}
