// The one object through which the interface reaches the backend: one method per named command
// (arguments in camel case, unset optional ones left out), replies checked before use, and every
// backend event passed to the subscribers.
import { isObj } from './checks';
import type { ClientApp, CommandArgs, CommandName, CommandReplies, ConnectMode, RepairAction, RoutingMode } from './contract.gen';
import { BridgeError, toBridgeError } from './errors';
import { createListenerManager } from './listeners';
import { type AgentEvent, ALL_EVENT_NAMES, EVENTS, type EventName } from './protocol';
import * as R from './records';
import type { Transport } from './transport';

export * from './records';

type Args = Record<string, unknown>;
/** A command's reply as its declared shape; a plain object where the table declares none yet. */
type Reply<C extends CommandName> = unknown extends CommandReplies[C] ? R.Obj : CommandReplies[C];
/** A command's arguments as a call passes them: optional where the command takes none. */
type ArgsOf<C extends CommandName> = Record<string, never> extends CommandArgs[C] ? [CommandArgs[C]?] : [CommandArgs[C]];

function compact(args: object): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

export interface NodeInput {
  name: string;
  server: string;
  port: number;
  method: string;
  password?: string;
}

export interface ProviderInput {
  providerId?: string;
  name: string;
  protocol: 'openai' | 'anthropic';
  baseUrl: string;
  model: string;
  apiKey?: string;
}

export type Subscriber = (e: AgentEvent) => void;

/** Masks a secret for display: its first 3 and last 4 characters around an ellipsis. */
export function maskKey(key: string): string {
  const k = key.trim();
  if (k.length <= 8) return '•'.repeat(k.length);
  return `${k.slice(0, 3)}…${k.slice(-4)}`;
}

/** How many events a held bridge keeps for the frame; past that the oldest go. */
export const HELD_EVENTS_MAX = 1000;

export class AgentBridge {
  readonly kind: 'shell' | 'mock';
  private readonly subscribers: Subscriber[] = [];
  private readonly listeners = createListenerManager();
  private platform: Promise<string> | undefined;
  /** Events that came before the frame opened the bridge; none once it is open. */
  private held: AgentEvent[] | undefined;

  /**
   * Listens to every event from the start. A `held` bridge (the page's own) keeps the events that come
   * before `open()` for the frame's subscribers: the page listens as it loads, the frame subscribes once it
   * is drawn, and what the backend sent in between (a question asked into a page loaded again) must not be
   * lost.
   */
  constructor(
    private readonly transport: Transport,
    opts: { held?: boolean } = {},
  ) {
    this.kind = transport.kind;
    if (opts.held) this.held = [];
    for (const name of ALL_EVENT_NAMES) {
      this.listeners.add(transport.listen(name, (payload) => this.dispatch(name, payload)));
    }
  }

  /** The frame has subscribed: the events held until now reach the subscribers, in order, and later ones as they come. */
  open() {
    const held = this.held;
    this.held = undefined;
    for (const e of held ?? []) this.deliver(e);
  }

  private dispatch(event: EventName, raw: unknown) {
    let payload: Record<string, unknown> = isObj(raw) ? raw : {};
    if (event === EVENTS.nodeProbeProgress && payload.result !== undefined && payload.result !== null) {
      try {
        payload = { ...payload, result: R.readProbeResult(payload.result) };
      } catch {
        return; // an incomplete result would poison the table; the finish event settles the batch
      }
    }
    // The payload is what the backend's event table declares for this event (its own test holds it to that).
    const e = { event, payload } as AgentEvent;
    if (this.held) {
      if (this.held.push(e) > HELD_EVENTS_MAX) this.held.shift();
      return;
    }
    this.deliver(e);
  }

  private deliver(e: AgentEvent) {
    for (const s of this.subscribers.slice()) s(e);
  }

  subscribe(fn: Subscriber): () => void {
    this.subscribers.push(fn);
    return () => {
      const i = this.subscribers.indexOf(fn);
      if (i >= 0) this.subscribers.splice(i, 1);
    };
  }

  dispose() {
    this.listeners.dispose();
    this.subscribers.length = 0;
    this.held = undefined;
  }

  /**
   * Invokes one named command; every failure becomes a BridgeError. The command's name and arguments are
   * typed by the dispatcher's table (contract.gen.ts), so a call it would refuse does not compile; the
   * reader gets the reply as the table declares it (still checked, as the reply crossed a process).
   */
  call<C extends CommandName, T>(cmd: C, args: CommandArgs[C], read: (v: CommandReplies[C]) => T): Promise<T> {
    return this.invoke(cmd, args, read as (v: unknown) => T);
  }

  /** A command of one of the shell's own modules ("plugin:<module>|<command>"), outside the table. */
  private plugin<T>(cmd: `plugin:${string}|${string}`, args: Args, read: (v: unknown) => T): Promise<T> {
    return this.invoke(cmd, args, read);
  }

  private async invoke<T>(cmd: string, args: object, read: (v: unknown) => T): Promise<T> {
    let reply: unknown;
    try {
      reply = await this.transport.invoke(cmd, compact(args));
    } catch (e) {
      throw toBridgeError(e);
    }
    return read(reply);
  }

  private run<C extends CommandName>(cmd: C, ...args: ArgsOf<C>): Promise<void> {
    return this.call(cmd, (args[0] ?? {}) as CommandArgs[C], () => undefined);
  }

  /** The reply object as the table declares it (an object is all the bridge checks). */
  private any<C extends CommandName>(cmd: C, ...args: ArgsOf<C>): Promise<Reply<C>> {
    return this.call(cmd, (args[0] ?? {}) as CommandArgs[C], (v) => R.readAny(v) as Reply<C>);
  }

  // ---- Connection ----
  async getRuntimeSnapshot(): Promise<R.RuntimeSnapshot | undefined> {
    try {
      return await this.call('runtime_status', {}, R.readRuntimeSnapshot);
    } catch {
      return undefined;
    }
  }
  runtimeStart(configId: string) {
    return this.call('runtime_start', { configId }, R.readStartReply);
  }
  runtimeStop() {
    return this.run('runtime_stop');
  }
  quitDecision(action: 'background' | 'quit') {
    return this.run('quit_decision', { action });
  }
  /** The quit question is on the screen: the backend waits for the answer from now on. */
  quitPromptShown() {
    return this.run('quit_prompt_shown');
  }
  proxyPortGet() {
    return this.call('proxy_port_get', {}, R.readProxyPort);
  }
  proxyPortSet(port: number) {
    return this.call('proxy_port_set', { port }, R.readProxyPortSet);
  }
  proxyRecoveryReport() {
    return this.any('proxy_recovery_report');
  }
  tunHelperInfo() {
    return this.call('tun_helper_info', {}, R.readHelperInfo);
  }
  tunHelperPrepare() {
    return this.any('tun_helper_prepare');
  }
  tunHelperRestart() {
    return this.any('tun_helper_restart');
  }
  tunHelperOpenSettings() {
    return this.run('tun_helper_open_settings');
  }
  helperGuideCancel(requestId: string) {
    return this.run('helper_guide_cancel', { requestId });
  }
  tunServiceStatus() {
    return this.call('tun_service_status', {}, R.readTunServiceStatus);
  }
  installTunService() {
    return this.any('install_tun_service');
  }
  netRepair(action: RepairAction, port?: number) {
    return this.any('net_repair', { action, port });
  }
  networkForceReset() {
    return this.call('network_force_reset', {}, R.readResetReply);
  }

  // ---- Profiles, nodes and routing ----
  configList() {
    return this.call('config_list', {}, R.readConfigList);
  }
  configDetail(configId: string) {
    return this.call('config_detail', { configId }, R.readConfigDetail);
  }
  configCreate(input: {
    name: string;
    connectMode: ConnectMode;
    routingMode: RoutingMode;
    source?: string;
    nodeIds?: string[];
    targets?: string[];
    dns?: unknown;
    tunExcludes?: string[];
  }) {
    return this.call('config_create', { ...input }, R.readConfigDetail);
  }
  configUpdate(configId: string, name: string) {
    return this.call('config_update', { configId, name }, R.readConfigDetail);
  }
  configDelete(configId: string) {
    return this.any('config_delete', { configId });
  }
  configActivate(configId: string) {
    return this.any('config_activate', { configId });
  }
  configSetMode(configId: string, mode: ConnectMode) {
    return this.call('config_set_mode', { configId, mode }, R.readSetMode);
  }
  nodeSwitch(configId: string, nodeId: string) {
    return this.call('node_switch', { configId, nodeId }, R.readNodeSwitch);
  }
  nodeProbe(nodeId: string) {
    return this.call('node_probe', { nodeId }, R.readProbeResult);
  }
  nodeProbeReachability(serverIp: string, controlPort: number) {
    return this.call('node_probe_reachability', { serverIp, controlPort }, R.readReachability);
  }
  nodeProbeAll(configId: string, nodeIds?: string[]) {
    return this.call('node_probe_all', { configId, nodeIds }, R.readProbeAll);
  }
  async nodeProbeCancel(runId: string) {
    const o = await this.any('node_probe_cancel', { runId });
    return o.cancelled === true;
  }
  nodeProbeSnapshot(configId: string) {
    return this.call('node_probe_snapshot', { configId }, R.readProbeSnapshot);
  }
  nodeCreate(input: NodeInput & { password: string; configId?: string }) {
    return this.call('node_create', { ...input }, R.readNode);
  }
  nodeAttach(nodeIds: string[], source?: string, configId?: string) {
    return this.any('node_attach', { source, nodeIds, configId });
  }
  nodeForget(nodeId: string) {
    return this.any('node_forget', { nodeId });
  }
  nodeRemove(nodeId: string) {
    return this.any('node_remove', { nodeId });
  }
  nodeUpdate(nodeId: string, input: Pick<NodeInput, 'name'> & Partial<NodeInput>) {
    return this.any('node_update', { nodeId, ...input });
  }
  nodeImportUrl(url: string, configId?: string) {
    return this.any('node_import_url', { url, configId });
  }
  nodeImportText(text: string, configId?: string) {
    return this.any('node_import_text', { text, configId });
  }
  nodeImportFile(path: string, configId?: string) {
    return this.any('node_import_file', { path, configId });
  }
  categoryList(query?: string, limit?: number) {
    return this.any('category_list', { query, limit });
  }
  systemRegion() {
    return this.any('system_region');
  }
  routeGet(configId: string) {
    return this.any('route_get', { configId });
  }
  routeSetMode(configId: string, mode: R.RoutingMode) {
    return this.call('route_set_mode', { configId, mode }, R.readRouteSetMode);
  }
  defaultProfileStatus() {
    return this.any('default_profile_status');
  }
  defaultProfileRefresh() {
    return this.any('default_profile_refresh');
  }
  nodeRefreshAll() {
    return this.any('node_refresh_all');
  }
  nodeRefreshSettingsGet() {
    return this.call('node_refresh_settings_get', {}, R.readRefreshSettings);
  }
  nodeRefreshSettingsSet(patch: { serversEnabled?: boolean; seedEnabled?: boolean; subscriptionsEnabled?: boolean }) {
    return this.call('node_refresh_settings_set', { ...patch }, R.readRefreshSettings);
  }
  communityNodesStatus() {
    return this.call('community_nodes_status', {}, R.readCommunityStatus);
  }
  communityNodesConsentSet(consent: boolean) {
    return this.call('community_nodes_consent_set', { consent }, R.readCommunityStatus);
  }
  communityNodesRevoke() {
    return this.any('community_nodes_revoke');
  }
  communityNodesRefresh() {
    return this.any('community_nodes_refresh');
  }

  // ---- Subscriptions ----
  async subscriptionList() {
    return this.call('subscription_list', {}, (v) => R.optList(R.obj(v), 'subscriptions', R.readSubscription));
  }
  subscriptionGet(subscriptionId: string) {
    return this.call('subscription_get', { subscriptionId }, R.readSubscriptionDetail);
  }
  subscriptionCreate(url: string, name?: string) {
    return this.call('subscription_create', { url, name }, R.readSubscriptionDetail);
  }
  subscriptionUpdate(subscriptionId: string, name: string) {
    return this.call('subscription_update', { subscriptionId, name }, R.readSubscription);
  }
  subscriptionSetEnabled(subscriptionId: string, enabled: boolean) {
    return this.call('subscription_set_enabled', { subscriptionId, enabled }, R.readSubscription);
  }
  subscriptionRefresh(subscriptionId: string) {
    return this.any('subscription_refresh', { subscriptionId });
  }
  subscriptionDelete(subscriptionId: string) {
    return this.call('subscription_delete', { subscriptionId }, R.readSubscriptionDelete);
  }

  // ---- Own servers and account ----
  myServerCatalog(fresh?: boolean) {
    return this.call('my_server_catalog', { fresh }, R.readCatalog);
  }
  myServerList() {
    return this.call('my_server_list', {}, (v) => R.readServerList(v).servers);
  }
  myServerSync() {
    return this.call('my_server_sync', {}, R.readSyncReply);
  }
  serverSyncIntervalGet() {
    return this.call('server_sync_interval_get', {}, (v) => R.reqNum(R.obj(v), 'minutes'));
  }
  serverSyncIntervalSet(minutes: number) {
    return this.call('server_sync_interval_set', { minutes }, (v) => R.reqNum(R.obj(v), 'minutes'));
  }
  myServerGet(serverId: string) {
    return this.call('my_server_get', { serverId }, R.readOwnServer);
  }
  myServerEvents(serverId: string) {
    return this.any('my_server_events', { serverId });
  }
  myServerRename(serverId: string, name: string) {
    return this.call('my_server_rename', { serverId, name }, R.readOwnServer);
  }
  myServerCreate(region: string, plan: string, idempotencyKey: string) {
    return this.call('my_server_create', { region, plan, idempotencyKey }, R.readOrder);
  }
  myServerCheckout(orderId: string) {
    return this.call('my_server_checkout', { orderId }, R.readOrder);
  }
  myServerOrderGet(orderId: string) {
    return this.call('my_server_order_get', { orderId }, R.readOrder);
  }
  myServerCancelOrder(orderId: string) {
    return this.call('my_server_cancel_order', { orderId }, R.readOrder);
  }
  myServerRebuild(serverId: string) {
    return this.call('my_server_rebuild', { serverId, confirm: true }, R.readRebuildReply);
  }
  myServerDestroy(serverId: string) {
    return this.call('my_server_destroy', { serverId, confirm: true }, R.readOwnServer);
  }
  myServerCredentials(serverId: string) {
    return this.call('my_server_credentials', { serverId }, R.readCredentials);
  }
  nodeRotateCredentials(serverId: string) {
    return this.call('node_rotate_credentials', { serverId }, R.readRotateReply);
  }
  nodeUpgradeSingbox(serverId: string) {
    return this.call('node_upgrade_singbox', { serverId }, R.readUpgradeReply);
  }
  myServerRegisterDevice() {
    return this.any('my_server_register_device');
  }
  myServerIdentity() {
    return this.call('my_server_identity', {}, R.readIdentity);
  }
  myServerLoginStart(email: string) {
    return this.call('my_server_login_start', { email }, R.readLoginTicket);
  }
  myServerLoginVerify(email: string, code: string) {
    return this.call('my_server_login_verify', { email, code }, R.readAccount);
  }
  myServerAccount() {
    return this.call('my_server_account', {}, R.readAccount);
  }
  myServerLogout() {
    return this.call('my_server_logout', {}, R.readAccount);
  }
  myServersForgetOwned() {
    return this.run('my_servers_forget_owned');
  }
  myServerWallet() {
    return this.call('my_server_wallet', {}, R.readWallet);
  }
  myServerBillingLedger(days: number) {
    return this.call('my_server_billing_ledger', { days }, R.readLedger);
  }
  myServerTopup(denomination: number, referralCode?: string) {
    return this.call('my_server_topup', { denomination, referralCode }, R.readTopup);
  }
  mobileExportGet() {
    return this.call('mobile_export_get', {}, R.readExportPage);
  }
  mobileExportRotate() {
    return this.call('mobile_export_rotate', { confirm: true }, R.readExportPage);
  }
  mobileClientsQr(client: ClientApp) {
    return this.call('mobile_clients_qr', { client }, R.readClientsQr);
  }
  mobileExportSaveFile(path: string) {
    return this.call('mobile_export_save_file', { path }, R.readSaveFileReply);
  }

  // ---- Proxy core ----
  coreInfo() {
    return this.call('core_info', {}, R.readCoreInfo);
  }
  coreCheckUpdates() {
    return this.call('core_check_updates', {}, R.readCoreCheck);
  }
  coreUpgrade(version: string) {
    return this.call('core_upgrade', { version }, (v) => R.reqStr(R.obj(v), 'job_id'));
  }
  async coreCancelUpgrade(jobId: string) {
    return (await this.any('core_cancel_upgrade', { jobId })).cancelled === true;
  }
  coreRollback() {
    return this.run('core_rollback');
  }

  // ---- Assistant and AI services ----
  sendMessage(sessionId: string, opts: { text?: string; hidden?: boolean; context?: unknown }) {
    return this.call(
      'ai_send_message',
      { sessionId, text: opts.text, hidden: opts.hidden ? true : undefined, context: opts.context },
      (v) => R.reqStr(R.obj(v), 'request_id'),
    );
  }
  async cancel(requestId: string) {
    return (await this.any('ai_cancel', { requestId })).cancelled === true;
  }
  async aiSessionKickoff() {
    const o = await this.any('ai_session_kickoff');
    return typeof o.text === 'string' ? o.text : '';
  }
  getChatHistory(sessionId?: string) {
    return this.call('chat_history', { sessionId }, R.readChatHistory);
  }
  renameSession(sessionId: string, title: string) {
    return this.any('rename_session', { sessionId, title });
  }
  chatDelete(sessionId: string) {
    return this.run('chat_delete', { sessionId });
  }
  replyUserQuestion(sessionId: string, questionId: string, answer: string) {
    return this.run('reply_user_question', { sessionId, questionId, answer });
  }
  listPendingQuestions(sessionId: string) {
    return this.call('list_pending_questions', { sessionId }, R.readPendingQuestions);
  }
  deepseekKeyStatus() {
    return this.any('deepseek_key_status');
  }
  deepseekSaveKey(key: string) {
    return this.any('deepseek_save_key', { key });
  }
  deepseekClearKey() {
    return this.run('deepseek_clear_key');
  }
  llmProviderList() {
    return this.call('llm_provider_list', {}, R.readProviderList);
  }
  llmProviderSave(input: ProviderInput) {
    return this.call('llm_provider_save', { ...input }, R.readProvider);
  }
  llmProviderDelete(providerId: string) {
    return this.run('llm_provider_delete', { providerId });
  }
  llmProviderActivate(providerId: string) {
    return this.run('llm_provider_activate', { providerId });
  }
  llmProviderTest(input: ProviderInput) {
    return this.call('llm_provider_test', { ...input }, R.readProviderTest);
  }

  // ---- Application ----
  appLanguageGet() {
    return this.call('app_language_get', {}, R.readLanguage);
  }
  appLanguageSet(language: 'zh' | 'en' | 'system') {
    return this.call('app_language_set', { language }, R.readLanguage);
  }
  /** The operating system, asked once per bridge; a failed ask is asked again next time. */
  osPlatform(): Promise<string> {
    if (!this.platform) {
      const p = this.call('os_platform', {}, (v) => (typeof v === 'string' ? v : ''));
      this.platform = p;
      p.catch(() => {
        if (this.platform === p) this.platform = undefined;
      });
    }
    return this.platform;
  }
  openLogDir() {
    return this.run('open_log_dir');
  }
  openExternal(url: string) {
    return this.run('open_external', { url });
  }
  issueReportReveal(reportId: string) {
    return this.any('issue_report_reveal', { reportId });
  }
  issueReportMail(reportId: string) {
    return this.any('issue_report_mail', { reportId });
  }
  // Without a value it only reads the stored preference.
  issueReportPreference(includeDomains?: boolean) {
    return this.any('issue_report_preference', includeDomains === undefined ? {} : { includeDomains });
  }

  // ---- The shell's own modules ----
  getAppVersion() {
    return this.plugin('plugin:app|version', {}, (v) => (typeof v === 'string' ? v : ''));
  }
  async pickNodeFile(): Promise<string | undefined> {
    const v = await this.plugin(
      'plugin:dialog|open',
      { options: { multiple: false, directory: false, filters: [{ name: 'Node files', extensions: ['txt', 'json'] }] } },
      (r) => r,
    );
    return typeof v === 'string' && v.trim() !== '' ? v : undefined;
  }
  async pickProfileSavePath(): Promise<string | undefined> {
    const v = await this.plugin(
      'plugin:dialog|save',
      { options: { defaultPath: 'tolm-profile.json', filters: [{ name: 'Profile file', extensions: ['json'] }] } },
      (r) => r,
    );
    return typeof v === 'string' && v.trim() !== '' ? v : undefined;
  }
  openUrl(url: string) {
    return this.plugin('plugin:opener|open_url', { url }, () => undefined);
  }
}

export { BridgeError };
