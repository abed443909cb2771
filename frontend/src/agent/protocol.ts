// Event names, the contract version and the event record shape shared with the backend.
// Event names are written here only; everything else refers to these constants.

export const CONTRACT_VERSION = '2.32.0';

export const AI_EVENTS = {
  messageChunk: 'message-chunk',
  thinkingChunk: 'thinking-chunk',
  toolCallStart: 'tool-call-start',
  toolCallEnd: 'tool-call-end',
  aiStatus: 'ai-status',
  aiCompact: 'ai-compact',
  aiRequestEnd: 'ai-request-end',
} as const;

export const APP_EVENTS = {
  runtimeStateChanged: 'runtime-state-changed',
  runtimeHealthChanged: 'runtime-health-changed',
  jobProgress: 'job-progress',
  appLifecycleChanged: 'app-lifecycle-changed',
  quitRequested: 'quit-requested',
  quitDismissed: 'quit-dismissed',
  defaultProfileUpdated: 'default-profile-updated',
  askUserQuestion: 'ask-user-question',
  configChanged: 'config-changed',
  nodeListChanged: 'node-list-changed',
  nodeSwitched: 'node-switched',
  issueChanged: 'issue-changed',
  layoutUpdated: 'layout-updated',
  routingChanged: 'routing-changed',
  regionChanged: 'region-changed',
  rulesChanged: 'rules-changed',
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
} as const;

export const EVENTS = { ...AI_EVENTS, ...APP_EVENTS } as const;
export type EventName = (typeof EVENTS)[keyof typeof EVENTS];
export const ALL_EVENT_NAMES: readonly EventName[] = Object.values(EVENTS);
export const AI_EVENT_NAMES: ReadonlySet<string> = new Set(Object.values(AI_EVENTS));

/** One backend event as subscribers receive it. */
export interface AgentEvent {
  event: EventName;
  payload: Record<string, unknown>;
}

export type RuntimeState = 'idle' | 'starting' | 'running' | 'degraded' | 'restarting' | 'stopping' | 'failed';
export const RUNTIME_STATES: readonly RuntimeState[] = [
  'idle',
  'starting',
  'running',
  'degraded',
  'restarting',
  'stopping',
  'failed',
];
