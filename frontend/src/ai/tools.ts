// How tool calls read on their cards: a sentence per phase (running, done, failed, advice, and for a call
// the user stopped or declined, stopped and declined) made from its name in the interface language and
// whether it only reads; the question to the user has sentences of its own. The tool's technical name
// shows only in the card's technical details.
import type { T, TextKey } from '../i18n';
import { STATE_KEYS } from '../myservers/labels';

/** The tools the panel knows, whether each only reads, and the one whose sentences are its own. */
export const TOOLS: Record<string, { readOnly: boolean; own?: 'ask' }> = {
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
  AskUserQuestion: { readOnly: true, own: 'ask' },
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

export type Sentence = 'running' | 'done' | 'failed' | 'advice' | 'stopped' | 'declined';

function knownTool(tool: string): { readOnly: boolean; own?: 'ask' } | undefined {
  return Object.prototype.hasOwnProperty.call(TOOLS, tool) ? TOOLS[tool] : undefined;
}

export function toolSentence(t: T, tool: string, which: Sentence): string {
  const known = knownTool(tool);
  if (!known) return t(`tool.other.${which}` as TextKey);
  if (known.own) return t(`tool.${known.own}.${which}` as TextKey);
  const what = t(`tool.name.${tool}` as TextKey);
  return t(`tool.${known.readOnly ? 'read' : 'act'}.${which}` as TextKey, { what });
}

interface CardCall {
  tool: string;
  state: 'running' | 'ok' | 'error';
  errorCode?: string;
  stopped?: boolean;
  display?: { changed?: 'none' | 'restored' | 'unknown' };
}

/** The phase a card reads in: a call that did not go through because the user stopped or declined it says so. */
export function cardPhase(call: CardCall): Exclude<Sentence, 'advice'> {
  if (call.state === 'running') return 'running';
  if (call.state === 'ok') return 'done';
  if (call.stopped) return 'stopped';
  return call.errorCode === 'CANCELLED' ? 'declined' : 'failed';
}

/**
 * The lines under a card's headline. Only a call that did not go through says what it left behind ("Nothing
 * was changed" under a connect that connected would be false). A failed call's advice follows that line and
 * claims nothing of its own about what changed; a stopped or declined one gets no advice (it was the user's
 * choice), and what it left is the tool's word, else nothing for a tool that only reads.
 */
export function outcomeLines(t: T, call: CardCall): string[] {
  const phase = cardPhase(call);
  const changed = call.display?.changed;
  if (phase === 'stopped' || phase === 'declined') {
    const left = changed ?? (knownTool(call.tool)?.readOnly || phase === 'declined' ? 'none' : 'unknown');
    return [t(`tool.changed.${left}`)];
  }
  if (phase !== 'failed') return [];
  return [...(changed ? [t(`tool.changed.${changed}`)] : []), toolSentence(t, call.tool, 'advice')];
}

/** A fact as a tool sends it: a dotted key and the values its row is made from. */
export interface Fact {
  key: string;
  params: Record<string, unknown>;
}

/** A card row: a label and a value, both in the interface language. */
export interface FactRow {
  label: string;
  value: string;
}

type Params = Record<string, unknown>;
/** The row's value from the fact's values; none when a value it needs is missing. */
type Value = (t: T, p: Params) => string | undefined;
type Row = (t: T, p: Params) => FactRow | undefined;

const row =
  (label: TextKey, value: Value): Row =>
  (t, p) => {
    const v = value(t, p);
    return v === undefined ? undefined : { label: t(label), value: v };
  };

const shown = (v: unknown): string | undefined =>
  typeof v === 'string' && v !== '' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : undefined;

/** One value, as the tool wrote it. */
const plain =
  (name: string): Value =>
  (_t, p) =>
    shown(p[name]);

/** A text with the named values filled in; every one of them must be there. */
const filled =
  (key: TextKey, ...names: string[]): Value =>
  (t, p) => {
    const values: Record<string, string> = {};
    for (const n of names) {
      const v = shown(p[n]);
      if (v === undefined) return undefined;
      values[n] = v;
    }
    return t(key, values);
  };

/** A fixed text: the fact says it by being there. */
const fixed =
  (key: TextKey): Value =>
  (t) =>
    t(key);

/** A word the tool chooses from a known set, each with its text; `other` for a word outside it. */
const word =
  (name: string, texts: Record<string, TextKey>, other?: TextKey): Value =>
  (t, p) => {
    const w = p[name];
    const key = typeof w === 'string' && Object.prototype.hasOwnProperty.call(texts, w) ? texts[w] : other;
    return key ? t(key) : undefined;
  };

const DESTROYED: Record<string, TextKey> = {
  traffic_overage: 'tool.value.destroyed.traffic_overage',
  billing_unpaid: 'tool.value.destroyed.billing_unpaid',
};

/** A row of "MyServers": the server's name, then its region, state and address. */
function serverRow(t: T, p: Params): FactRow | undefined {
  const name = shown(p.name);
  const region = shown(p.region);
  if (!name || !region) return undefined;
  const reason = typeof p.destroyed === 'string' ? DESTROYED[p.destroyed] : undefined;
  const state = reason ? t(reason) : word('state', STATE_KEYS as Record<string, TextKey>, 'tool.value.serverUnknown')(t, p)!;
  const ip = shown(p.ip);
  return { label: name, value: [region, state, ...(ip ? [ip] : [])].join(' · ') };
}

/**
 * The facts tools send (src/app_tools/display.cpp names them), each with its label and how its value reads.
 * Keys that no tool sends yet are left out, so a card drops them like any unknown key.
 */
const FACTS: Record<string, Row> = {
  'core.active_version': row('tool.fact.coreVersion', plain('version')),
  'core.latest_version': row('tool.fact.coreLatest', plain('version')),
  'core.current_version': row('tool.fact.coreVersion', plain('version')),
  'core.version_change': row('tool.fact.coreVersion', filled('tool.value.versionChange', 'from', 'to')),
  'core.no_active': row('tool.fact.coreVersion', fixed('tool.value.coreNoActive')),
  'core.installed_count': row('tool.fact.coreInstalled', plain('count')),
  'runtime.connected': row('tool.fact.connection', fixed('tool.value.connected')),
  'runtime.disconnected': row('tool.fact.connection', fixed('tool.value.disconnected')),
  'runtime.version': row('tool.fact.coreVersion', plain('version')),
  'runtime.exit_ip': row('tool.fact.exitIp', plain('ip')),
  'runtime.logs_empty': row('tool.fact.logs', fixed('tool.value.logsEmpty')),
  'runtime.logs_recent': row('tool.fact.logs', filled('tool.value.logLines', 'count')),
  'job.state': row(
    'tool.fact.task',
    word(
      'state',
      {
        queued: 'tool.value.job.queued',
        running: 'tool.value.job.running',
        succeeded: 'tool.value.job.succeeded',
        failed: 'tool.value.job.failed',
        cancelled: 'tool.value.job.cancelled',
      },
      'tool.value.job.unknown',
    ),
  ),
  'job.progress': row('tool.fact.progress', filled('tool.value.percent', 'percent')),
  'net.service_count': row('tool.fact.netServices', plain('count')),
  'net.default_interface': row('tool.fact.interface', plain('name')),
  'net.free_node_count': row('tool.fact.freeNodes', plain('count')),
  'net.free_cache_missing': row('tool.fact.freeNodes', fixed('tool.value.notFetched')),
  'config.name': row('tool.fact.profile', plain('name')),
  'config.current_node': row('tool.fact.currentNode', plain('name')),
  'config.node_count': row('tool.fact.nodes', plain('count')),
  'node.name': row('tool.fact.node', plain('name')),
  'node.new_port': row('tool.fact.newPort', plain('port')),
  'node.credential_refresh_failed': row('tool.fact.credentials', fixed('tool.value.refreshFailed')),
  'probe.latency_ms': row('tool.fact.latency', filled('tool.value.ms', 'ms')),
  'probe.unreachable': row('tool.fact.latency', fixed('tool.value.unreachable')),
  'probe.untested': row('tool.fact.latency', fixed('tool.value.untested')),
  'import.added': row('tool.fact.added', plain('count')),
  'import.skipped': row('tool.fact.skipped', plain('count')),
  'mode.current': row('tool.fact.mode', word('mode', { proxy: 'console.mode.proxy', tun: 'console.mode.tun' })),
  'connection.state': row(
    'tool.fact.connection',
    word('state', {
      unchanged: 'tool.value.connection.unchanged',
      intact: 'tool.value.connection.intact',
      restored: 'tool.value.connection.restored',
      disconnected: 'tool.value.connection.disconnected',
    }),
  ),
  'effect.next_connect': row('tool.fact.takesEffect', fixed('tool.value.nextConnect')),
  'effect.reconnect': row('tool.fact.takesEffect', fixed('tool.value.reconnect')),
  'scope.no_http3': row('tool.fact.coverage', fixed('tool.value.noHttp3')),
  'servers.empty': row('tool.fact.servers', fixed('tool.value.noServers')),
  'server.stage': row(
    'tool.fact.failedAt',
    word(
      'stage',
      {
        error: 'tool.value.stage.error',
        booting: 'tool.value.stage.booting',
        creating: 'tool.value.stage.creating',
        verifying: 'tool.value.stage.verifying',
        installing: 'tool.value.stage.installing',
      },
      'tool.value.stage.unknown',
    ),
  ),
  'server.retryable': row('tool.fact.retry', word('value', { yes: 'tool.value.retry.yes', no: 'tool.value.retry.no' })),
  'server.record_incomplete': row('tool.fact.failureRecord', fixed('tool.value.incomplete')),
  'server.advice_rebuild': row('tool.fact.advice', fixed('tool.value.rebuild')),
  'server.failure_code': row('tool.fact.failureCode', plain('code')),
  'server.no_record': row('tool.fact.failureRecord', fixed('tool.value.noRecord')),
  'report.location': row('tool.fact.reportFolder', plain('path')),
  'report.log_count': row('tool.fact.logsIncluded', plain('count')),
  'http.status_code': row('tool.fact.httpStatus', plain('code')),
  'http.elapsed_ms': row('tool.fact.elapsed', filled('tool.value.ms', 'ms')),
  'http.redirects': row('tool.fact.redirects', plain('count')),
  'http.server': row('tool.fact.webServer', plain('name')),
  'http.captcha_required': row('tool.fact.captcha', fixed('tool.value.captcha')),
  'http.error': row(
    'tool.fact.access',
    word('reason', {
      timeout: 'tool.value.http.timeout',
      headers_too_large: 'tool.value.http.headers_too_large',
      network: 'tool.value.http.network',
    }),
  ),
  'catalog.region_count': row('tool.fact.regions', plain('count')),
  'catalog.plan_count': row('tool.fact.plans', plain('count')),
  'routing.mode': row(
    'tool.fact.scope',
    word('mode', { direct: 'console.scope.smart', proxy_all: 'console.scope.global', proxy_selected: 'tool.value.scope.proxySelected' }),
  ),
  'diag.result': row('tool.fact.checks', filled('tool.value.diag', 'failed', 'skipped')),
  'routing.category_count': row('tool.fact.categories', plain('count')),
  'routing.service_count': row('tool.fact.services', plain('count')),
  'routing.ownership': row(
    'tool.fact.takeover',
    word('state', { unconfirmed: 'tool.value.ownership.unconfirmed', unknown: 'tool.value.ownership.unknown' }),
  ),
  'routing.reconnect_failed': row('tool.fact.connection', fixed('tool.value.reconnectFailed')),
  'region.code': row('tool.fact.region', filled('tool.value.regionCode', 'label', 'code')),
  'region.name': row('tool.fact.region', plain('name')),
  'plan.label': row('tool.fact.plan', plain('label')),
  'server.row': serverRow,
};

/** The card row of a fact; none for a key the card does not know or a fact missing a value. */
export function factRow(t: T, fact: Fact): FactRow | undefined {
  const known = Object.prototype.hasOwnProperty.call(FACTS, fact.key) ? FACTS[fact.key] : undefined;
  return known?.(t, fact.params);
}
