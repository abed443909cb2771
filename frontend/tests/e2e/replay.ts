// The replay page object: stands in for the desktop shell's `window.__TOLM_IPC__`, answering each
// command from the test's table of replies and recording every call, so that the release bundle
// runs its real shell bridge. Events are sent with window.__replay.emit.
import { reply } from '../fixtures';

import type { CommandName, CommandReplies, ErrorValue } from '../../src/agent/contract.gen';

/** How the replay answers a call: the value, an error, held until released, in turn, or after a delay. */
export type ReplyRule<T = unknown> =
  | { $error: ErrorValue | string }
  | { $hold: true }
  | { $seq: ReplyRule<T>[] }
  | { $delay: number; value: T }
  | T;

/**
 * The answers, each of the type the backend's contract gives its command, so that a test cannot hand the
 * page a reply the backend never sends; the shell's own commands ("plugin:…") answer what the shell does.
 */
export type Replies = { [C in CommandName]?: ReplyRule<CommandReplies[C]> } & { [shell: `plugin:${string}`]: ReplyRule };

/** The replies of a profile with six nodes, idle, with an AI service set up. */
export function baseReplies(): Replies {
  return {
    runtime_status: reply('runtime_status.idle'),
    runtime_start: reply('runtime_start.running'),
    runtime_stop: reply('runtime_status.idle'),
    config_list: reply('config_list'),
    config_detail: reply('config_detail'),
    node_probe: reply('node_probe.ok'),
    node_probe_snapshot: reply('node_probe_snapshot'),
    node_probe_all: reply('node_probe_all'),
    node_probe_cancel: { cancelled: true },
    node_switch: { config_id: 'cfg_0000000000000001', connected: false, node_id: 'node-manual-1', node_name: 'Home relay', previous_node_id: null, runtime: null },
    tun_helper_info: reply('tun_helper_info.none'),
    subscription_list: reply('subscription_list'),
    subscription_get: reply('subscription_get'),
    community_nodes_status: reply('community_nodes_status'),
    node_refresh_settings_get: reply('node_refresh_settings_get'),
    llm_provider_list: reply('llm_provider_list.ready'),
    app_language_get: reply('app_language_get.zh'),
    app_language_set: reply('app_language_get.en'),
    app_update_status: reply('app_update_status'),
    proxy_port_get: reply('proxy_port_get'),
    my_server_account: reply('my_server_account'),
    core_info: reply('core_info'),
    server_sync_interval_get: reply('server_sync_interval_get'),
    'plugin:app|version': '1.1.5',
    ui_log: null,
  };
}

/**
 * The base replies, signed in, with four own servers (active, installing, failed, a tombstone), a
 * wallet, the catalogue, the ledger and the export page.
 */
export function serverReplies(): Replies {
  return {
    ...baseReplies(),
    my_server_account: reply('my_server_account.signed_in'),
    my_server_list: reply('my_server_list'),
    my_server_get: reply('my_server_get.installing'),
    my_server_wallet: reply('my_server_wallet'),
    my_server_catalog: reply('my_server_catalog'),
    my_server_identity: reply('my_server_identity'),
    my_server_billing_ledger: reply('my_server_billing_ledger'),
    my_server_credentials: reply('my_server_credentials'),
    node_attach: reply('node_attach'),
    mobile_export_get: reply('mobile_export_get'),
    ai_send_message: { request_id: 'req-1' },
  };
}

/** The page-side script; `replies` is serialised into it. */
export function replayScript(replies: Replies): string {
  return `(${pageSide.toString()})(${JSON.stringify(replies)});`;
}

function pageSide(initial: Record<string, unknown>) {
  type Cb = (m: unknown) => void;
  const listeners = new Map<string, Map<number, Cb>>();
  const calls: { cmd: string; args: unknown; at: number }[] = [];
  const held: { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const seqAt = new Map<string, number>();
  let nextId = 1;
  const replies: Record<string, unknown> = { ...initial };
  const notBuilt = { code: 'INTERNAL', contract_version: '2.32.0', details: { reason: 'not_built' }, message: '', request_id: '', retryable: false };
  const answer = (cmd: string, rule: unknown): Promise<unknown> => {
    if (rule && typeof rule === 'object') {
      const r = rule as Record<string, unknown>;
      if ('$error' in r) return Promise.reject(r.$error);
      if ('$hold' in r) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
      if ('$seq' in r) {
        const list = r.$seq as unknown[];
        const i = seqAt.get(cmd) ?? 0;
        seqAt.set(cmd, i + 1);
        return answer(cmd, list[Math.min(i, list.length - 1)]);
      }
      if ('$delay' in r) return new Promise((resolve) => setTimeout(() => resolve(r.value), r.$delay as number));
    }
    return Promise.resolve(JSON.parse(JSON.stringify(rule ?? null)));
  };
  const ipc = {
    invoke(cmd: string, args?: unknown) {
      calls.push({ cmd, args: args ?? {}, at: Date.now() });
      if (!(cmd in replies)) return Promise.reject(notBuilt);
      return answer(cmd, replies[cmd]);
    },
    listen(event: string, cb: Cb) {
      const id = nextId++;
      let m = listeners.get(event);
      if (!m) listeners.set(event, (m = new Map()));
      m.set(id, cb);
      return Promise.resolve(id);
    },
    unlisten(id: number) {
      for (const m of listeners.values()) m.delete(id);
    },
  };
  (window as unknown as { __TOLM_IPC__: unknown }).__TOLM_IPC__ = ipc;
  (window as unknown as { __replay: unknown }).__replay = {
    calls,
    replies,
    set(cmd: string, rule: unknown) {
      replies[cmd] = rule;
      seqAt.delete(cmd);
    },
    emit(event: string, payload: Record<string, unknown>) {
      const full = { contract_version: '2.32.0', ...payload };
      if (!('emitted_at' in full)) (full as Record<string, unknown>).emitted_at = new Date().toISOString();
      for (const cb of listeners.get(event)?.values() ?? []) cb({ event, payload: full });
    },
    release(cmd: string, value: unknown) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i >= 0) held.splice(i, 1)[0].resolve(value);
    },
    fail(cmd: string, error: unknown) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i >= 0) held.splice(i, 1)[0].reject(error);
    },
    count(cmd: string) {
      return calls.filter((c) => c.cmd === cmd).length;
    },
  };
}

/** The base replies in English, with an assistant that has no conversation yet and answers every send. */
export function englishAssistant(extra: Replies = {}): Replies {
  return {
    ...baseReplies(),
    app_language_get: reply('app_language_get.en'),
    chat_history: { sessions: [], active_session_id: null, messages: [], running: [] },
    ai_send_message: { request_id: 'req-1' },
    ai_cancel: { cancelled: true },
    reply_user_question: { ok: true },
    list_pending_questions: { questions: [] },
    issue_report_preference: { includeDomains: false },
    open_external: { opened: true },
    ...extra,
  };
}
