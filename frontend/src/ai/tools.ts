// How tool calls read on their cards: four sentences per tool (running, done, failed, advice) made
// from its name in the interface language and whether it only reads. The tool's technical name
// shows only in the card's technical details.
import type { T, TextKey } from '../i18n';

/** The tools the panel knows, and whether each only reads. */
export const TOOLS: Record<string, { readOnly: boolean }> = {
  RuntimeStatus: { readOnly: true },
  RuntimeLogs: { readOnly: true },
  CoreListVersions: { readOnly: true },
  CoreUpgrade: { readOnly: false },
  ConfigDetail: { readOnly: true },
  ConfigUpdate: { readOnly: false },
  NodeImport: { readOnly: false },
  NodeSwitch: { readOnly: false },
  NodeProbe: { readOnly: true },
  VpnConnect: { readOnly: false },
  VpnDisconnect: { readOnly: false },
  DiagRun: { readOnly: true },
  JobGet: { readOnly: true },
  AskUserQuestion: { readOnly: true },
  NetConfigGet: { readOnly: true },
  NetRepair: { readOnly: false },
  CatalogRefresh: { readOnly: false },
  DefaultProfileStatus: { readOnly: true },
  RouteGet: { readOnly: true },
  ConfigSetMode: { readOnly: false },
  RouteSetMode: { readOnly: false },
  IssueReport: { readOnly: false },
  SetUserRegion: { readOnly: false },
  MyServers: { readOnly: true },
  MyServerFailure: { readOnly: true },
  MyServerWallet: { readOnly: true },
  LlmProviders: { readOnly: true },
  NodeRotateCredentials: { readOnly: false },
  ServerOptions: { readOnly: true },
  StageSelect: { readOnly: false },
  OpenSettings: { readOnly: false },
  HttpCheck: { readOnly: true },
};

export type Sentence = 'running' | 'done' | 'failed' | 'advice';

export function toolSentence(t: T, tool: string, which: Sentence): string {
  const known = Object.prototype.hasOwnProperty.call(TOOLS, tool) ? TOOLS[tool] : undefined;
  if (!known) return t(`tool.other.${which}` as TextKey);
  const what = t(`tool.name.${tool}` as TextKey);
  return t(`tool.${known.readOnly ? 'read' : 'act'}.${which}` as TextKey, { what });
}

const FACTS: Record<string, TextKey> = {
  state: 'tool.fact.state',
  node: 'tool.fact.node',
  node_name: 'tool.fact.node',
  latency_ms: 'tool.fact.latency',
  latency: 'tool.fact.latency',
  version: 'tool.fact.version',
  mode: 'tool.fact.mode',
  connect_mode: 'tool.fact.mode',
  scope: 'tool.fact.scope',
  routing_mode: 'tool.fact.scope',
  profile: 'tool.fact.profile',
  region: 'tool.fact.region',
  result: 'tool.fact.result',
  report_id: 'tool.fact.report',
  'server.no_record': 'tool.fact.server_no_record',
};

/** The label of a display fact; unknown keys are dropped. */
export function factLabel(t: T, key: string): string | undefined {
  const k = Object.prototype.hasOwnProperty.call(FACTS, key) ? FACTS[key] : undefined;
  return k ? t(k) : undefined;
}
