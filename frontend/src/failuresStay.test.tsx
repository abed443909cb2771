// @vitest-environment happy-dom
// The whole window, drawn over a backend that answers (and refuses) as the real one does: for each action a
// user takes whose answer or later event can carry a failure, where the window says it, in its own words in
// the language of the moment, and that it is still said after the reloads and events that come meanwhile
// (a list read again, a profile changed, an event of the backend's own) until the user acts again.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, expect, test } from 'vitest';
import { reply } from '../tests/fixtures';
import { baseReplies, type Replies, serverReplies } from '../tests/e2e/replay';
import { AgentBridge } from './agent/bridge';
import type { AppUpdate, CommandReplies, ErrorValue, EventName, EventPayloads } from './agent/contract.gen';
import { App } from './App';
import { setLanguage, type TextKey } from './i18n';
import { type Said, said } from './i18n/errorText';
import { FakeTransport, type Handlers } from './testing/fakeTransport';
import { inBoth } from './testing/languages';
import { refusal, subscriptionRefresh } from './testing/replies';

const CONFIG = 'cfg_0000000000000001';
const AT = '2026-12-17T00:00:00Z';

/** The window as a user meets it: what it shows, and the clicks, typing and picks that act on it. */
class Win {
  constructor(
    readonly root: HTMLElement,
    readonly t: FakeTransport,
  ) {}

  /** Lets the page take every reply and event that is due, `ms` of real time included. */
  async settle(ms = 0) {
    for (let i = 0; i < 6; i++) await act(async () => new Promise((r) => setTimeout(r, i === 0 ? ms : 0)));
  }

  find(css: string, text?: string): HTMLElement | undefined {
    const all = [...this.root.querySelectorAll<HTMLElement>(css)];
    return text === undefined ? all[0] : all.find((e) => e.textContent?.trim() === text);
  }

  text(css: string): string | undefined {
    return this.find(css)?.textContent?.trim();
  }

  async click(css: string, text?: string) {
    const e = this.find(css, text);
    if (!e) throw new Error(`nothing to click at ${css} ${text ?? ''}\n${this.root.textContent}`);
    await act(async () => e.click());
    await this.settle();
  }

  async type(css: string, value: string) {
    const e = this.find(css) as HTMLInputElement | undefined;
    if (!e) throw new Error(`no field at ${css}`);
    await act(async () => {
      e.value = value;
      e.dispatchEvent(new Event('input', { bubbles: true }));
    });
  }

  /** Picks an option of a select, or sets a checkbox, as the change a user makes. */
  async change(css: string, apply: (e: HTMLInputElement & HTMLSelectElement) => void) {
    const e = this.find(css) as (HTMLInputElement & HTMLSelectElement) | undefined;
    if (!e) throw new Error(`no control at ${css}`);
    await act(async () => {
      apply(e);
      e.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await this.settle();
  }

  async submit(css: string) {
    const form = this.find(css) as HTMLFormElement | undefined;
    if (!form) throw new Error(`no form at ${css}`);
    await act(async () => form.requestSubmit());
    await this.settle();
  }

  async emit<E extends EventName>(event: E, fields: Omit<EventPayloads[E], 'contract_version' | 'emitted_at'>) {
    await act(async () => this.t.emit(event, { contract_version: '2.32.0', emitted_at: AT, ...fields }));
    await this.settle();
  }

  async settings(section: Section) {
    if (!this.find('[data-testid=settings]')) await this.click('[data-nav=settings]');
    await this.click('.layer-nav button', section);
  }
}

let root: HTMLDivElement | undefined;
afterEach(() => {
  if (root) render(null, root);
  root?.remove();
  root = undefined;
  setLanguage('zh');
});

async function open(replies: Handlers): Promise<Win> {
  root = document.createElement('div');
  document.body.append(root);
  const t = new FakeTransport(replies);
  await act(async () => render(<App bridge={new AgentBridge(t)} />, root!));
  const w = new Win(root, t);
  await w.settle(20);
  expect(w.find('[data-testid=console]')).toBeTruthy();
  return w;
}

/** The browser scenarios' replies, which are plain values of the commands' reply types. */
const plain = (r: Replies) => r as unknown as Handlers;

/** A command that fails as the backend's does. */
const refused =
  (code: string, reason: string | null = null) =>
  () =>
    Promise.reject(refusal(code, reason ? { reason } : null));

/** A failure line as the window words it, in Chinese and in English. */
function inBothSaid(s: Said): [string, string] {
  const out: string[] = [];
  for (const lang of ['zh', 'en'] as const) {
    setLanguage(lang);
    out.push(said(s));
  }
  setLanguage('zh');
  return out as [string, string];
}
const errorInBoth = (code: string, reason: string | null, fallback: TextKey) =>
  inBothSaid({ error: refusal(code, reason ? { reason } : null), fallback });

const snapshot = (over: Partial<AppUpdate>): AppUpdate => ({ ...reply<AppUpdate>('app_update_status'), ...over });

const truncated: ErrorValue = refusal('UPSTREAM_ERROR', { reason: 'output_truncated' });
const busy: ErrorValue = refusal('UPSTREAM_ERROR', { reason: 'service_busy' }, true);

type Section = 'AI 服务' | '连接' | '高级';
/** The section left for another and back, then the settings closed and opened again at it. */
const revisit = (section: Section, other: Section) => async (w: Win) => {
  await w.settings(other);
  await w.settings(section);
  await w.click('.layer-nav .btn', '关闭');
  await w.settings(section);
};

/** The assistant's panel, opened unless it is open already (the window keeps the user's last choice). */
async function openPanel(w: Win) {
  if (!w.find('[data-testid=chat-input]')) await w.click('[data-testid=assistant-tab] button');
}

/** Sends a question in the assistant's panel; the reply's events are the backend's. */
async function ask(w: Win) {
  await openPanel(w);
  await w.type('[data-testid=chat-input]', '为什么连不上');
  await w.click('[data-testid=chat-send]');
}
const TURN = { assistant_message_id: 'msg-1', request_id: 'req-1' };

interface Row {
  action: string;
  /** What the backend answers besides the base replies: the failing command among them. */
  replies: Handlers;
  /** The user's action in the window (and, where the backend says the failure later, its event). */
  act: (w: Win) => Promise<void>;
  /** Where the window says the failure. */
  where: string;
  /** What it says, in Chinese and in English. */
  says: () => [string, string];
  /** Leaving the view and coming back, for a failure kept outside the view that shows it. */
  revisit?: (w: Win) => Promise<void>;
}

const rows: Row[] = [
  {
    action: 'connect',
    replies: { runtime_start: refused('RUNTIME_PORT_UNAVAILABLE') },
    act: (w) => w.click('[data-testid=primary]', '连接'),
    where: '.hero .error-text',
    says: () => errorInBoth('RUNTIME_PORT_UNAVAILABLE', null, 'console.connectFailed'),
  },
  {
    action: 'disconnect',
    replies: { runtime_status: reply('runtime_status.running'), runtime_stop: refused('TIMEOUT') },
    act: async (w) => {
      await w.settle(20);
      await w.click('[data-testid=primary]', '断开连接');
    },
    where: '.hero .error-text',
    says: () => errorInBoth('TIMEOUT', null, 'console.disconnectFailed'),
  },
  {
    action: "a node's speed test",
    replies: { node_probe: refused('TIMEOUT') },
    act: (w) => w.click('[data-node-id=node-manual-1] .row-actions .link', '测速'),
    where: '.nodes > .error-text',
    says: () => errorInBoth('TIMEOUT', null, 'console.probeFailed'),
  },
  {
    action: 'Test all',
    replies: { node_probe_all: refused('UPSTREAM_ERROR') },
    act: (w) => w.click('[data-testid=probe-all]'),
    where: '.nodes > .error-text',
    says: () => errorInBoth('UPSTREAM_ERROR', null, 'console.probeFailed'),
  },
  {
    action: 'the capture mode',
    replies: { config_set_mode: refused('TIMEOUT') },
    act: (w) => w.click('.switches [role=radio]', 'Tun 模式'),
    where: '.switches [data-testid=mode-note]',
    says: () => errorInBoth('TIMEOUT', null, 'console.modeFailed'),
  },
  {
    action: 'the traffic scope',
    replies: { route_set_mode: refused('TIMEOUT') },
    act: (w) => w.click('.switches [role=radio]', '全局'),
    where: '.switches > .error-text',
    says: () => inBothSaid({ key: 'console.scopeFailed', parts: { reason: { error: refusal('TIMEOUT'), fallback: 'common.failed' } } }),
  },
  {
    action: "a subscription's Update that found no nodes",
    replies: { subscription_refresh: subscriptionRefresh({ state: 'invalid', reason: 'not_node_text' }) },
    act: (w) => w.click('.sub-row[data-subscription-id=sub_1] .row-actions .link', '更新'),
    where: '[data-testid=subs-error]',
    says: () => inBoth('subs.refreshInvalid'),
  },
  {
    action: "a subscription's Update that could not fetch it",
    replies: { subscription_refresh: subscriptionRefresh({ state: 'offline', reason: 'fetch_failed' }) },
    act: (w) => w.click('.sub-row[data-subscription-id=sub_1] .row-actions .link', '更新'),
    where: '[data-testid=subs-error]',
    says: () => inBoth('subs.refreshOffline'),
  },
  {
    action: 'adding a subscription',
    replies: { subscription_create: refused('INVALID_ARGUMENT', 'insecure_url') },
    act: async (w) => {
      await w.click('.sources-head .btn', '添加订阅');
      await w.type('.inline-form input', 'http://sub.example.net/list');
      await w.submit('.inline-form');
    },
    where: '[data-testid=subs-error]',
    says: () => errorInBoth('INVALID_ARGUMENT', 'insecure_url', 'subs.actionFailed'),
  },
  {
    action: 'the public free nodes',
    replies: {
      community_nodes_consent_set: { ...reply<CommandReplies['community_nodes_status']>('community_nodes_status'), consented: true },
      community_nodes_refresh: { state: 'offline', cached: false, message: '', reason: 'offline' },
    },
    act: async (w) => {
      await w.click('.tabs [role=tab]:nth-child(3)');
      await w.click('.sources .btn.primary', '使用');
    },
    where: '[data-testid=community-error]',
    says: () => inBoth('community.error.offline'),
  },
  {
    action: 'refreshing every source',
    replies: { node_refresh_all: refused('INTERNAL') },
    act: async (w) => {
      await w.click('.tabs [role=tab]:nth-child(3)');
      await w.click('.sources .btn', '刷新节点');
    },
    where: '.sources > .error-text',
    says: () => errorInBoth('INTERNAL', null, 'refresh.failed'),
  },
  {
    action: 'a manual update check whose download then fails',
    replies: { app_update_check: snapshot({ status: 'downloading', version: '1.2.0' }) },
    act: async (w) => {
      await w.settings('高级');
      await w.click('[data-row=version] .btn', '检查更新');
      await w.emit('app-update-failed', { code: 'SIGNATURE_INVALID', message: 'the signature does not match the package', manual: true, reason: 'signature_invalid' });
    },
    where: '[data-testid=update-note]',
    says: () => inBoth('update.failed.signature_invalid'),
    revisit: async (w) => {
      await w.settings('连接');
      await w.settings('高级');
    },
  },
  {
    action: 'installing the ready update',
    replies: {
      app_update_status: snapshot({ status: 'ready', version: '1.2.0', size: 4096, percent: 100 }),
      app_update_install: null,
    },
    act: async (w) => {
      await w.click('[data-testid=update-banner] .btn.primary');
      // The install failed, and the package is offered again.
      await w.emit('app-update-failed', { code: 'INSTALL_FAILED', message: 'Failed to install package', manual: true, reason: 'install_failed' });
      await w.emit('app-update-ready', { version: '1.2.0', notes: null, size: 4096 });
    },
    where: '[data-testid=update-install-failed]',
    says: () => inBoth('update.failed.install_failed'),
  },
  {
    action: "the proxy core's update check",
    replies: { core_check_updates: refused('INTERNAL') },
    act: async (w) => {
      await w.settings('高级');
      await w.click('[data-row=core] .inline .btn', '检查更新');
    },
    where: '[data-testid=core-error]',
    says: () => errorInBoth('INTERNAL', null, 'core.checkFailed'),
    revisit: revisit('高级', '连接'),
  },
  {
    action: 'Fix network',
    replies: { net_repair: refused('TIMEOUT') },
    act: async (w) => {
      await w.settings('高级');
      await w.click('[data-row=network] .btn', '修复网络');
    },
    where: '[data-testid=repair-result]',
    says: () => errorInBoth('TIMEOUT', null, 'settings.repair.failed'),
    revisit: revisit('高级', 'AI 服务'),
  },
  {
    action: 'the network reset',
    replies: { network_force_reset: refused('INTERNAL') },
    act: async (w) => {
      await w.settings('高级');
      await w.click('[data-testid=open-reset]');
      await w.click('[data-testid=reset-start]');
    },
    // Under the title "Reset didn't start", why.
    where: '[data-testid=reset-result] p',
    says: () => errorInBoth('INTERNAL', null, 'common.failed'),
  },
  {
    action: "the problem report's domain names",
    replies: { issue_report_preference: (a) => (a.includeDomains === undefined ? { includeDomains: false } : Promise.reject(refusal('INTERNAL'))) },
    act: async (w) => {
      await w.settings('高级');
      await w.change('[data-row=report] input[type=checkbox]', (e) => (e.checked = true));
    },
    where: '.notices .notice.error span',
    says: () => errorInBoth('INTERNAL', null, 'common.failed'),
  },
  {
    action: 'the language',
    replies: { app_language_set: refused('INTERNAL') },
    act: async (w) => {
      await w.settings('高级');
      await w.change('[data-row=language] select', (e) => (e.value = 'en'));
    },
    where: '.notices .notice.error span',
    says: () => errorInBoth('INTERNAL', null, 'settings.language.failed'),
  },
  {
    action: "an AI service's Test",
    replies: { llm_provider_test: { error: 'request failed', failure: 'key_refused', latency_ms: 20, ok: false, status: 401, supported_models: [] } },
    act: async (w) => {
      await w.settings('AI 服务');
      await w.click('[data-provider-id=deepseek] .row-actions .link', '编辑');
      await w.click('form[data-row=other] .dialog-actions .btn', '测试');
    },
    where: '[data-testid=ai-note]',
    says: () => inBoth('aiTest.failure.key_refused', { status: 401, models: '—' }),
    revisit: revisit('AI 服务', '连接'),
  },
  {
    action: "an AI service's Test that stays busy through the retries",
    replies: { llm_provider_test: { error: 'request failed', failure: 'busy', latency_ms: 20, ok: false, status: 529, supported_models: [] } },
    act: async (w) => {
      await w.settings('AI 服务');
      await w.click('[data-provider-id=deepseek] .row-actions .link', '编辑');
      await w.click('form[data-row=other] .dialog-actions .btn', '测试');
    },
    where: '[data-testid=ai-note]',
    says: () => inBoth('aiTest.failure.busy', { status: 529, models: '—' }),
    revisit: revisit('AI 服务', '高级'),
  },
  {
    action: 'saving the proxy port',
    replies: { proxy_port_set: refused('INVALID_ARGUMENT', 'invalid_port') },
    act: async (w) => {
      await w.settings('连接');
      await w.type('[data-row=port] input.port', '8080');
      await w.submit('[data-row=port] form');
    },
    where: '[data-testid=port-note]',
    says: () => errorInBoth('INVALID_ARGUMENT', 'invalid_port', 'common.failed'),
    revisit: revisit('连接', '高级'),
  },
  {
    action: 'a node refresh switch',
    replies: { node_refresh_settings_set: refused('INTERNAL') },
    act: async (w) => {
      await w.settings('连接');
      await w.change('[data-row=refresh] input[type=checkbox]', (e) => (e.checked = false));
    },
    where: '[data-row=refresh] .error-text',
    says: () => errorInBoth('INTERNAL', null, 'refresh.settingsFailed'),
    // The section reads the switches again when it is drawn again: the read leaves the failed write said.
    revisit: async (w) => {
      await w.settings('高级');
      await w.settings('连接');
    },
  },
  {
    action: 'the server sync interval',
    replies: { server_sync_interval_set: refused('INTERNAL') },
    act: async (w) => {
      await w.settings('连接');
      await w.change('[data-row=sync] select', (e) => (e.value = '120'));
    },
    where: '[data-row=sync] .error-text',
    says: () => errorInBoth('INTERNAL', null, 'settings.syncFailed'),
    revisit: revisit('连接', 'AI 服务'),
  },
  {
    action: 'a chat reply cut at its output limit',
    replies: { ai_send_message: { request_id: 'req-1' } },
    act: async (w) => {
      await ask(w);
      await w.emit('thinking-chunk', { ...TURN, chunk: '先看看' });
      await w.emit('ai-status', { ...TURN, phase: 'completed', text_key: 'ai.status.truncated' });
      await w.emit('ai-request-end', { ...TURN, duration_ms: 40, error: truncated, final_text: '', result: 'error', unsaved: null, usage: null });
    },
    where: '[data-testid=chat-body] [data-role=system]',
    says: () => inBoth('error.reason.output_truncated'),
  },
  {
    action: 'a chat reply cut at its output limit, read from the history after a reload',
    replies: {
      chat_history: {
        sessions: [{ id: 's1', title: '为什么连不上', created_at: AT }],
        active_session_id: 's1',
        messages: [
          { content: '为什么连不上', created_at: AT, id: 'm1', role: 'user' },
          { content: '先看一下节点', created_at: AT, id: 'm2', role: 'assistant', cut: true },
        ],
        running: [],
      },
    },
    act: openPanel,
    where: '[data-testid=chat-body] [data-role=system]',
    says: () => inBoth('error.reason.output_truncated'),
  },
  {
    action: 'a chat turn whose service stayed busy through the retries',
    replies: { ai_send_message: { request_id: 'req-1' } },
    act: async (w) => {
      await ask(w);
      await w.emit('ai-request-end', { ...TURN, duration_ms: 40, error: busy, final_text: '', result: 'error', unsaved: null, usage: null });
    },
    where: '[data-testid=chat-body] [data-role=system]',
    says: () => inBothSaid({ error: busy, fallback: 'assistant.requestFailed' }),
  },
  {
    action: 'a chat answer the full disk had no room for',
    replies: { ai_send_message: { request_id: 'req-1' } },
    act: async (w) => {
      await ask(w);
      await w.emit('message-chunk', { ...TURN, chunk: '先看看节点。' });
      await w.emit('ai-request-end', { ...TURN, duration_ms: 40, error: null, final_text: '先看看节点。', result: 'success', unsaved: { reason: 'disk_full' }, usage: null });
    },
    where: '[data-testid=chat-body] [data-role=system]',
    says: () => inBoth('assistant.notSaved.diskFull'),
  },
  {
    action: 'saving the proxy port on a full disk',
    replies: { proxy_port_set: refused('INTERNAL', 'disk_full') },
    act: async (w) => {
      await w.settings('连接');
      await w.type('[data-row=port] input.port', '8080');
      await w.submit('[data-row=port] form');
    },
    where: '[data-testid=port-note]',
    says: () => errorInBoth('INTERNAL', 'disk_full', 'common.failed'),
    revisit: revisit('连接', '高级'),
  },
  {
    action: 'the traffic scope in Settings',
    replies: { route_set_mode: refused('TIMEOUT') },
    act: async (w) => {
      await w.settings('连接');
      await w.click('[data-row=scope] [role=radio]', '全局');
    },
    where: '[data-row=scope] .error-text',
    says: () => inBothSaid({ key: 'console.scopeFailed', parts: { reason: { error: refusal('TIMEOUT'), fallback: 'common.failed' } } }),
    revisit: revisit('连接', 'AI 服务'),
  },
  {
    action: "renaming an own server",
    replies: { ...plain(serverReplies()), my_server_get: reply('my_server_get.installing'), my_server_rename: refused('UPSTREAM_ERROR', 'provider_unavailable') },
    act: async (w) => {
      await w.settle(20);
      await w.click('[data-nav=servers]');
      await w.click('[data-server-id=srv_tokyo]');
      await w.click('[data-testid=server-detail] [data-testid=rename]');
      await w.type('[data-testid=rename-field]', 'Tokyo two');
      await w.submit('[data-testid=server-detail] form.inline');
    },
    where: '[data-testid=detail-error] .error-text',
    says: () =>
      inBothSaid({ sentences: [{ error: refusal('UPSTREAM_ERROR', { reason: 'provider_unavailable' }), fallback: 'detail.renameFailed' }, { key: 'detail.nothingChanged' }] }),
  },
  {
    action: 'the wallet of the account',
    replies: { ...plain(serverReplies()), my_server_wallet: refused('UPSTREAM_ERROR', 'provider_unavailable') },
    act: async (w) => {
      await w.settle(20);
      await w.click('[data-nav=account]');
    },
    where: '[data-testid=account] .error-text',
    says: () => errorInBoth('UPSTREAM_ERROR', 'provider_unavailable', 'account.walletFailed'),
  },
];

// What the backend sends on its own meanwhile: a profile changed, a node list changed, a subscription and
// a refresh round reported, the health of no connection; with the reloads they bring (the subscriptions'
// after 350 ms).
async function meanwhile(w: Win) {
  await w.emit('config-changed', { active_config_id: CONFIG, change: 'updated', config: reply<CommandReplies['config_list']>('config_list').configs[0], config_id: CONFIG });
  await w.emit('node-list-changed', { changed_node_ids: [], config_id: CONFIG, node_count_total: 6, reason: 'community_refreshed' });
  await w.emit('subscription-changed', { change: 'refreshed', id: 'sub_1', node_count: 1 });
  await w.emit('node-refresh-progress', { run_id: 'bg-1', trigger: 'scheduled', source: 'subscriptions', phase: 'done', state: 'unchanged', reason: null, node_count: 1, added: 0, removed: 0 });
  await w.settle(400);
}

test.each(rows.map((r) => [r.action, r] as const))('%s: the failure is said and stays', async (_name, row) => {
  const [zh, en] = row.says();
  const w = await open({ ...plain(baseReplies()), ...row.replies });
  await row.act(w);
  expect(w.text(row.where)).toBe(zh);
  await meanwhile(w);
  expect(w.text(row.where)).toBe(zh);
  if (row.revisit) {
    await row.revisit(w);
    expect(w.text(row.where)).toBe(zh);
  }
  await act(async () => setLanguage('en'));
  expect(w.text(row.where)).toBe(en);
});
