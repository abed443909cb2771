// Event names, the contract version and the event record shape shared with the backend. The names and
// payloads are the backend's event table (contract.gen.ts): a constant here naming an event the backend
// never sends, or a listener reading a payload field it never carries, does not compile.
import { EVENT_NAMES, type EventName, type EventPayloads, type RuntimeState } from './contract.gen';
import type { ProbeResult } from './records';

export type { EventName, EventPayloads, RuntimeState };

export const CONTRACT_VERSION = '2.32.0';

export const AI_EVENTS = {
  messageChunk: 'message-chunk',
  thinkingChunk: 'thinking-chunk',
  toolCallStart: 'tool-call-start',
  toolCallEnd: 'tool-call-end',
  aiStatus: 'ai-status',
  aiCompact: 'ai-compact',
  aiRequestEnd: 'ai-request-end',
} as const satisfies Record<string, EventName>;

export const APP_EVENTS = {
  runtimeStateChanged: 'runtime-state-changed',
  runtimeHealthChanged: 'runtime-health-changed',
  jobProgress: 'job-progress',
  quitRequested: 'quit-requested',
  quitDismissed: 'quit-dismissed',
  defaultProfileUpdated: 'default-profile-updated',
  askUserQuestion: 'ask-user-question',
  configChanged: 'config-changed',
  nodeListChanged: 'node-list-changed',
  nodeSwitched: 'node-switched',
  layoutUpdated: 'layout-updated',
  routingChanged: 'routing-changed',
  regionChanged: 'region-changed',
  coreUpgradeProgress: 'core-upgrade-progress',
  coreUpgradeFinished: 'core-upgrade-finished',
  nodeProbeProgress: 'node-probe-progress',
  nodeProbeFinished: 'node-probe-finished',
  myServerChanged: 'my-server-changed',
  myServerOrderChanged: 'my-server-order-changed',
  myServerAccountCleared: 'my-server-account-cleared',
  myServerRenamed: 'my-server-renamed',
  settingsPoint: 'settings-point',
  stageSelect: 'stage-select',
  appUpdateProgress: 'app-update-progress',
  appUpdateReady: 'app-update-ready',
  appUpdateFailed: 'app-update-failed',
  subscriptionChanged: 'subscription-changed',
  nodeRefreshProgress: 'node-refresh-progress',
  helperGuideRequested: 'helper-guide-requested',
  helperGuideSettled: 'helper-guide-settled',
} as const satisfies Record<string, EventName>;

export const EVENTS = { ...AI_EVENTS, ...APP_EVENTS } as const;
export const ALL_EVENT_NAMES: readonly EventName[] = EVENT_NAMES;
export const AI_EVENT_NAMES: ReadonlySet<string> = new Set(Object.values(AI_EVENTS));

/**
 * The payloads as subscribers receive them: what the backend declares it sends, except that the bridge
 * swaps a progress event's probe result for the checked record.
 */
export type SubscriberPayloads = Omit<EventPayloads, 'node-probe-progress'> & {
  'node-probe-progress': Omit<EventPayloads['node-probe-progress'], 'result'> & { result: ProbeResult | null };
};

/** One backend event as subscribers receive it: narrowing on `event` gives that event's payload. */
export type AgentEvent = { [E in EventName]: { event: E; payload: SubscriberPayloads[E] } }[EventName];
/** The event record of one name. */
export type EventOf<E extends EventName> = Extract<AgentEvent, { event: E }>;
