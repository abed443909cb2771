import { describe, expect, test } from 'vitest';
import { FACT_KEYS } from '../agent/contract.gen';
import { type Lang, type TextKey, translate } from '../i18n';
import { cardPhase, type Fact, factRow, outcomeLines, TOOLS, toolSentence } from './tools';

const tr = (lang: Lang) => (key: TextKey, values?: Record<string, string | number>) => translate(lang, key, values);

// Every fact as the tools send it (the key and its params), each enumerated word once.
const SENT: [string, Record<string, unknown>][] = [
  ['core.active_version', { version: '1.12.4' }],
  ['core.latest_version', { version: '1.12.5' }],
  ['core.current_version', { version: '1.12.4' }],
  ['core.version_change', { from: '1.12.4', to: '1.12.5' }],
  ['core.no_active', {}],
  ['core.installed_count', { count: 2 }],
  ['runtime.connected', {}],
  ['runtime.disconnected', {}],
  ['runtime.version', { version: '1.12.4' }],
  ['runtime.exit_ip', { ip: '198.51.100.7' }],
  ['runtime.logs_empty', {}],
  ['runtime.logs_recent', { count: 40 }],
  ...['queued', 'running', 'succeeded', 'failed', 'cancelled', 'unknown'].map((state) => ['job.state', { state }] as [string, Record<string, unknown>]),
  ['job.progress', { percent: 42 }],
  ['net.service_count', { count: 3 }],
  ['net.default_interface', { name: 'en0' }],
  ['net.free_node_count', { count: 12 }],
  ['net.free_cache_missing', {}],
  ['config.name', { name: 'Home' }],
  ['config.current_node', { name: 'Tokyo 1' }],
  ['config.node_count', { count: 0 }],
  ['node.name', { name: 'Tokyo 1' }],
  ['node.new_port', { port: 40123 }],
  ['node.credential_refresh_failed', {}],
  ['probe.latency_ms', { ms: 85 }],
  ['probe.unreachable', {}],
  ['probe.untested', {}],
  ['import.added', { count: 3 }],
  ['import.skipped', { count: 1 }],
  ['mode.current', { mode: 'proxy' }],
  ['mode.current', { mode: 'tun' }],
  ...['unchanged', 'intact', 'restored', 'disconnected'].map((state) => ['connection.state', { state }] as [string, Record<string, unknown>]),
  ['effect.next_connect', {}],
  ['effect.reconnect', {}],
  ['scope.no_http3', {}],
  ['servers.empty', {}],
  ['server.row', { name: '东京', region: 'nrt1', state: 'active', ip: '203.0.113.5' }],
  ['server.row', { name: 'Osaka', region: 'kix1', state: 'destroyed', destroyed: 'billing_unpaid' }],
  ['server.row', { name: 'Osaka', region: 'kix1', state: 'unknown' }],
  ...['error', 'booting', 'creating', 'verifying', 'installing', 'unknown'].map((stage) => ['server.stage', { stage }] as [string, Record<string, unknown>]),
  ['server.retryable', { value: 'yes' }],
  ['server.retryable', { value: 'no' }],
  ['server.record_incomplete', {}],
  ['server.advice_rebuild', {}],
  ['server.failure_code', { code: 'quota_exceeded' }],
  ['server.no_record', {}],
  ['report.location', { path: '/home/u/.tolm/reports/rpt-1' }],
  ['report.log_count', { count: 4 }],
  ['http.status_code', { code: 403 }],
  ['http.elapsed_ms', { ms: 350 }],
  ['http.redirects', { count: 1 }],
  ['http.server', { name: 'cloudflare' }],
  ['http.captcha_required', {}],
  ...['timeout', 'headers_too_large', 'network'].map((reason) => ['http.error', { reason }] as [string, Record<string, unknown>]),
  ['catalog.region_count', { count: 5 }],
  ['catalog.plan_count', { count: 3 }],
  ...['direct', 'proxy_all', 'proxy_selected'].map((mode) => ['routing.mode', { mode }] as [string, Record<string, unknown>]),
  ['diag.result', { failed: 1, skipped: 2 }],
  ['routing.category_count', { count: 4 }],
  ['routing.service_count', { count: 2 }],
  ['routing.ownership', { state: 'unconfirmed' }],
  ['routing.ownership', { state: 'unknown' }],
  ['routing.reconnect_failed', {}],
  ['region.code', { code: 'JP', label: 'Japan' }],
  ['region.name', { name: '日本' }],
  ['plan.label', { label: '1 vCPU · 1 GB' }],
];

// Keys of the backend's list that no tool sends: their params are nowhere written, so a card drops them.
const UNSENT = ['report.category_count', 'catalog.node_count', 'rules.version', 'rules.status', 'deepseek.verify'];

describe('tool-card facts', () => {
  test('the backend lists no fact key that neither has a row nor is known to be unsent', () => {
    // The backend's list as the generated contract carries it (its own test keeps it the backend's).
    const backend = [...FACT_KEYS].sort();
    expect(backend.length).toBeGreaterThan(60);
    expect([...new Set([...SENT.map(([k]) => k), ...UNSENT])].sort()).toEqual(backend);
  });

  test.each(['en', 'zh'] as const)('every fact a tool sends is a row with a label and a value (%s)', (lang) => {
    for (const [key, params] of SENT) {
      const row = factRow(tr(lang), { key, params });
      const what = `${key} ${JSON.stringify(params)}`;
      expect(row, what).toBeDefined();
      expect(row!.label.trim(), what).not.toBe('');
      expect(row!.value.trim(), what).not.toBe('');
      expect(`${row!.label} ${row!.value}`, what).not.toMatch(/[{}]|tool\.|console\.|myservers\./);
    }
  });

  test.each<[string, Lang, Fact, [string, string]]>([
    ['VpnConnect node', 'en', { key: 'node.name', params: { name: 'Tokyo 1' } }, ['Node', 'Tokyo 1']],
    ['VpnConnect profile', 'zh', { key: 'config.name', params: { name: 'Home' } }, ['配置', 'Home']],
    ['VpnConnect exit', 'en', { key: 'runtime.exit_ip', params: { ip: '198.51.100.7' } }, ['Exit IP', '198.51.100.7']],
    ['DiagRun counts', 'en', { key: 'diag.result', params: { failed: 1, skipped: 2 } }, ['Checks', '1 failed, 2 skipped']],
    ['DiagRun counts', 'zh', { key: 'diag.result', params: { failed: 0, skipped: 3 } }, ['检查', '0 项失败，3 项跳过']],
    ['an enumerated word', 'zh', { key: 'mode.current', params: { mode: 'tun' } }, ['接管方式', 'Tun 模式']],
    ['a job state outside the known ones', 'en', { key: 'job.state', params: { state: 'paused' } }, ['Task', 'Unknown']],
    ['a server row', 'en', { key: 'server.row', params: { name: 'Osaka', region: 'kix1', state: 'destroyed', destroyed: 'traffic_overage' } }, ['Osaka', 'kix1 · Deleted for traffic overage']],
  ])('%s (%s)', (_name, lang, fact, [label, value]) => {
    expect(factRow(tr(lang), fact)).toEqual({ label, value });
  });

  test.each<[string, Fact]>([
    ['an unknown key', { key: 'secret_internal', params: { value: 'x' } }],
    ['a key no tool sends', { key: 'rules.version', params: { version: '1' } }],
    ['a missing value', { key: 'node.name', params: {} }],
    ['a value of another type', { key: 'runtime.exit_ip', params: { ip: { v4: '1' } } }],
    ['one of two values missing', { key: 'diag.result', params: { failed: 1 } }],
    ['a word outside the set', { key: 'connection.state', params: { state: 'sideways' } }],
    ['a server without region', { key: 'server.row', params: { name: 'Osaka', state: 'active' } }],
  ])('no row for %s', (_name, fact) => {
    expect(factRow(tr('en'), fact)).toBeUndefined();
  });
});

describe('what a card says it left behind', () => {
  type Changed = 'none' | 'restored' | 'unknown' | undefined;
  test.each<[string, 'ok' | 'error', Changed, string[]]>([
    ['a connect that connected', 'ok', 'none', []],
    ['an import that added nodes', 'ok', undefined, []],
    ['a call that worked and restored something', 'ok', 'restored', []],
    ['a failed switch that changed nothing', 'error', 'none', ['Nothing was changed', 'Try again, or ask me why.']],
    ['a failed switch that was rolled back', 'error', 'restored', ['Your settings were restored', 'Try again, or ask me why.']],
    ['a failed switch that may have changed something', 'error', 'unknown', ["It's unclear whether anything changed", 'Try again, or ask me why.']],
    ['a failed call that says nothing of it', 'error', undefined, ['Try again, or ask me why.']],
  ])('%s', (_name, state, changed, lines) => {
    expect(outcomeLines(tr('en'), { tool: 'VpnConnect', state, display: changed ? { changed } : undefined })).toEqual(lines);
  });

  test('no advice in either language claims what changed', () => {
    for (const lang of ['en', 'zh'] as Lang[])
      for (const tool of Object.keys(TOOLS).concat('SomeNewTool')) {
        const [advice] = outcomeLines(tr(lang), { tool, state: 'error' });
        expect(advice, `${lang} ${tool}`).not.toMatch(/changed|改动/);
      }
  });
});

describe("the words of a card the user stopped or declined, and of the question card", () => {
  type Call = Parameters<typeof outcomeLines>[1];
  test.each<[string, Lang, Call, string[]]>([
    // Declined on its confirmation card: the tool reports CANCELLED with nothing changed.
    ['a mode switch declined', 'en', { tool: 'ConfigSetMode', state: 'error', errorCode: 'CANCELLED', display: { changed: 'none' } }, ['You declined: changing the capture mode', 'Nothing was changed']],
    ['a mode switch declined', 'zh', { tool: 'ConfigSetMode', state: 'error', errorCode: 'CANCELLED', display: { changed: 'none' } }, ['你没有同意：切换接管方式', '没有改动你的设置']],
    ['a post declined, without a display', 'en', { tool: 'IssueReport', state: 'error', errorCode: 'CANCELLED' }, ['You declined: preparing the problem report', 'Nothing was changed']],
    // Stopped: a read-only check changed nothing; a change cut off says what the tool knows of it.
    ['a diagnosis stopped', 'en', { tool: 'DiagRun', state: 'error', stopped: true }, ['Stopped checking the network diagnosis', 'Nothing was changed']],
    ['a diagnosis stopped', 'zh', { tool: 'DiagRun', state: 'error', stopped: true }, ['已停止查看网络诊断结果', '没有改动你的设置']],
    ['a switch stopped while it ran', 'en', { tool: 'ConfigSetMode', state: 'error', stopped: true, errorCode: 'CANCELLED', display: { changed: 'unknown' } }, ["Stopped: changing the capture mode", "It's unclear whether anything changed"]],
    ['a switch stopped at its card', 'en', { tool: 'ConfigSetMode', state: 'error', stopped: true, errorCode: 'CANCELLED', display: { changed: 'none' } }, ['Stopped: changing the capture mode', 'Nothing was changed']],
    // A real failure keeps its advice.
    ['a failed check', 'en', { tool: 'DiagRun', state: 'error', errorCode: 'INTERNAL' }, ["Couldn't check the network diagnosis", 'Try again later, or ask me what went wrong.']],
    // The question to the user reads as one.
    ['a question answered', 'en', { tool: 'AskUserQuestion', state: 'ok' }, ['Asked you a question']],
    ['a question answered', 'zh', { tool: 'AskUserQuestion', state: 'ok' }, ['已向你提问']],
    ['a question waiting', 'en', { tool: 'AskUserQuestion', state: 'running' }, ['Waiting for your answer…']],
  ])('%s (%s)', (_name, lang, call, lines) => {
    const t = tr(lang);
    expect([toolSentence(t, call.tool, cardPhase(call)), ...outcomeLines(t, call)]).toEqual(lines);
  });

  test.each(['en', 'zh'] as const)('every tool has its stopped and declined sentences (%s)', (lang) => {
    for (const tool of Object.keys(TOOLS).concat('SomeNewTool'))
      for (const phase of ['stopped', 'declined'] as const) expect(toolSentence(tr(lang), tool, phase), `${tool} ${phase}`).not.toMatch(/[{}]|tool\./);
  });
});
