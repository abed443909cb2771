// Where custom and free nodes come from: subscriptions, the public free nodes and the refresh of
// every source.
import type { AgentBridge } from '../agent/bridge';
import type { SeedOfflineReason } from '../agent/contract.gen';
import { toBridgeError } from '../agent/errors';
import type { AgentEvent } from '../agent/protocol';
import { EVENTS } from '../agent/protocol';
import type { CommunityStatus, NodeRecord, RefreshSettings, Subscription } from '../agent/records';
import type { CommandReplies } from '../agent/contract.gen';
import { type Said, skipTextKey } from '../i18n/errorText';
import { Store } from '../ui/store';

export const SUBSCRIPTION_RELOAD_MS = 350;

export interface SubscriptionEntry extends Subscription {
  nodes: NodeRecord[];
  detailFailed: boolean;
}

export interface SubscriptionsState {
  list: SubscriptionEntry[];
  loadedOnce: boolean;
  pending: string | undefined; // "create" or a subscription id
  // What the last action said, drawn in the language of the moment; it stays until the next action (a reload
  // of the list, which every action and event brings, leaves it).
  error: Said | undefined;
  notice: Said | undefined;
  /** Why the list itself could not be read last time; the next good read clears it. */
  loadError: Said | undefined;
}

/** What a subscription's refresh found, as its line says it. */
export function refreshNotice(r: CommandReplies['subscription_refresh']): { said: Said; failed: boolean } {
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  if (r.state === 'updated') {
    const values = { added: count(r.added), removed: count(r.removed) };
    return r.current_node_changed && r.replacement_node_name
      ? { said: { key: 'subs.refreshedReplaced', values: { ...values, name: r.replacement_node_name } }, failed: false }
      : { said: { key: 'subs.refreshed', values }, failed: false };
  }
  if (r.state === 'offline') return { said: { key: r.reason === 'timeout' ? 'subs.refreshTimeout' : 'subs.refreshOffline' }, failed: true };
  if (r.state === 'invalid') {
    // A list whose entries were all passed over for one reason names it.
    const why = skipTextKey(r.skip_reason);
    if (why) return { said: { key: 'subs.refreshSkipped', texts: { why } }, failed: true };
    const key = r.reason === 'secret_unavailable' ? 'subs.addressMissing' : r.reason === 'invalid_url' ? 'subs.addressInvalid' : 'subs.refreshInvalid';
    return { said: { key }, failed: true };
  }
  return { said: { key: 'subs.unchanged' }, failed: false };
}

export class SubscriptionsController {
  readonly store = new Store<SubscriptionsState>({
    list: [],
    loadedOnce: false,
    pending: undefined,
    error: undefined,
    notice: undefined,
    loadError: undefined,
  });
  private loadSeq = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly bridge: AgentBridge) {}

  get state() {
    return this.store.get();
  }

  /** The ids of nodes that belong to a subscription (never shown among the manual ones). */
  subscriptionNodeIds(): Set<string> {
    const ids = new Set<string>();
    for (const s of this.state.list) for (const n of s.nodes) ids.add(n.nodeId);
    return ids;
  }

  async load(): Promise<void> {
    const seq = ++this.loadSeq;
    try {
      const subs = await this.bridge.subscriptionList();
      const previous = new Map(this.state.list.map((s) => [s.id, s]));
      const entries = await Promise.all(
        subs.map(async (s: Subscription): Promise<SubscriptionEntry> => {
          try {
            const d = await this.bridge.subscriptionGet(s.id);
            return { ...s, nodes: d.nodes, detailFailed: false };
          } catch {
            return { ...s, nodes: previous.get(s.id)?.nodes ?? [], detailFailed: true };
          }
        }),
      );
      if (seq !== this.loadSeq) return;
      this.store.set({ list: entries, loadedOnce: true, loadError: undefined });
    } catch (e) {
      if (seq !== this.loadSeq) return;
      this.store.set({ loadedOnce: true, loadError: { error: e, fallback: 'subs.loadFailed' } });
    }
  }

  /** One reload 350 ms after the last trigger. */
  scheduleLoad() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.load();
    }, SUBSCRIPTION_RELOAD_MS);
  }

  onEvent(e: AgentEvent) {
    if (e.event === EVENTS.subscriptionChanged) this.scheduleLoad();
  }

  /** Runs one action; what it answers is a line to show, as a notice or, when it failed, as the error. */
  private async act(pending: string, op: () => Promise<{ said: Said; failed: boolean } | undefined>): Promise<boolean> {
    this.store.set({ pending, error: undefined, notice: undefined });
    try {
      const line = await op();
      this.store.set({ pending: undefined, notice: line && !line.failed ? line.said : undefined, error: line?.failed ? line.said : undefined });
      this.scheduleLoad();
      return !line?.failed;
    } catch (e) {
      this.store.set({ pending: undefined, error: { error: e, fallback: 'subs.actionFailed' } });
      return false;
    }
  }

  create(url: string, name?: string) {
    return this.act('create', async () => {
      await this.bridge.subscriptionCreate(url.trim(), name?.trim() || undefined);
      return undefined;
    });
  }

  rename(id: string, name: string) {
    return this.act(id, async () => {
      await this.bridge.subscriptionUpdate(id, name.trim());
      return undefined;
    });
  }

  setEnabled(id: string, enabled: boolean) {
    return this.act(id, async () => {
      await this.bridge.subscriptionSetEnabled(id, enabled);
      return undefined;
    });
  }

  refresh(id: string) {
    return this.act(id, async () => {
      try {
        return refreshNotice(await this.bridge.subscriptionRefresh(id));
      } catch (e) {
        // The backend is refreshing it already: no failure.
        if (toBridgeError(e).reason !== 'refresh_in_progress') throw e;
        return { said: { key: 'subs.refreshRunning' }, failed: false };
      }
    });
  }

  remove(id: string) {
    return this.act(id, async () => {
      const r = await this.bridge.subscriptionDelete(id);
      const values = { removed: r.removedNodes, kept: r.keptNodes };
      const said: Said =
        r.replacementNodeName !== undefined
          ? { key: 'subs.deletedReplaced', values: { ...values, name: r.replacementNodeName } }
          : { key: 'subs.deleted', values };
      return { said, failed: false };
    });
  }
}

export type CommunityAction = 'consent' | 'refresh' | 'revoke';
/** Why a list of free nodes could not be fetched, in the backend's words. */
export type CommunityError = SeedOfflineReason;

export interface CommunityState {
  status: CommunityStatus | undefined;
  busy: CommunityAction | undefined;
  error: CommunityError | undefined;
  revokeFailed: boolean;
}

function communityError(e: unknown): CommunityError {
  const b = toBridgeError(e);
  const r = b.reason ?? '';
  if (r === 'invalid_content' || r === 'not_node_text') return 'invalid_content';
  if (r === 'local_write' || r === 'store_error' || r === 'store_unavailable') return 'local_write';
  return 'offline';
}

export class CommunityController {
  readonly store = new Store<CommunityState>({ status: undefined, busy: undefined, error: undefined, revokeFailed: false });

  constructor(private readonly bridge: AgentBridge) {}

  get state() {
    return this.store.get();
  }

  async load() {
    try {
      this.store.set({ status: await this.bridge.communityNodesStatus() });
    } catch {
      // the group keeps its last state
    }
  }

  onEvent(e: AgentEvent) {
    if (e.event === EVENTS.nodeListChanged) {
      const r = e.payload.reason;
      if (r === 'community_refreshed' || r === 'community_revoked') void this.load();
    }
  }

  async use() {
    this.store.set({ busy: 'consent', error: undefined });
    try {
      this.store.set({ status: await this.bridge.communityNodesConsentSet(true) });
      await this.refreshNow();
    } catch (e) {
      this.store.set({ error: communityError(e) });
    } finally {
      this.store.set({ busy: undefined });
    }
  }

  private async refreshNow() {
    this.store.set({ busy: 'refresh' });
    const r = await this.bridge.communityNodesRefresh();
    // A failed fetch answers the state "offline" and says why in its reason.
    if (r.state === 'offline') this.store.set({ error: r.reason });
    await this.load();
  }

  async retry() {
    this.store.set({ busy: 'refresh', error: undefined });
    try {
      await this.refreshNow();
    } catch (e) {
      this.store.set({ error: communityError(e) });
    } finally {
      this.store.set({ busy: undefined });
    }
  }

  async revoke() {
    this.store.set({ busy: 'revoke', revokeFailed: false });
    try {
      await this.bridge.communityNodesRevoke();
      // Turned off, the list has no fetch left to have failed.
      this.store.set({ error: undefined });
      await this.load();
    } catch {
      this.store.set({ revokeFailed: true });
    } finally {
      this.store.set({ busy: undefined });
    }
  }
}

/** Why the maker's free-node list could not be fetched; the same words as the public nodes'. */
export type FreeListFailure = CommunityError;

const FAILURES: readonly string[] = ['offline', 'invalid_content', 'local_write'];
const failureOf = (v: unknown): FreeListFailure | undefined => (typeof v === 'string' && FAILURES.includes(v) ? (v as FreeListFailure) : undefined);
// A refresh round's states of the list, as its failures say them.
const ROUND_FAILURES: Record<string, FreeListFailure> = { offline: 'offline', invalid: 'invalid_content', error: 'local_write' };

export interface FreeListState {
  failure: FreeListFailure | undefined;
  busy: boolean;
}

/**
 * Whether the maker's free-node list could be fetched: the backend keeps why its last fetch failed (a fetch
 * at start-up runs before the window listens), refresh rounds say it again, and Retry fetches it now.
 */
export class FreeListController {
  readonly store = new Store<FreeListState>({ failure: undefined, busy: false });

  constructor(private readonly bridge: AgentBridge) {}

  get state() {
    return this.store.get();
  }

  async load() {
    try {
      const r = await this.bridge.defaultProfileStatus();
      const last = r.last_failure;
      this.store.set({ failure: last && typeof last === 'object' ? failureOf((last as Record<string, unknown>).reason) : undefined });
    } catch {
      // the tab keeps what it knew
    }
  }

  onEvent(e: AgentEvent) {
    if (e.event !== EVENTS.nodeRefreshProgress || e.payload.source !== 'seed' || typeof e.payload.state !== 'string') return;
    const state = e.payload.state;
    if (state === 'updated' || state === 'unchanged') this.store.set({ failure: undefined });
    else if (ROUND_FAILURES[state]) this.store.set({ failure: ROUND_FAILURES[state] });
  }

  async retry() {
    if (this.state.busy) return;
    this.store.set({ busy: true });
    try {
      // A cached list that could not be checked answers the status with the reason.
      const r = await this.bridge.defaultProfileRefresh();
      this.store.set({ failure: failureOf(r.reason) });
    } catch (e) {
      // Another refresh is on its way: its round reports how it went.
      if (toBridgeError(e).reason !== 'refresh_in_progress') this.store.set({ failure: communityError(e) });
    } finally {
      this.store.set({ busy: false });
    }
  }
}

export type RefreshSource = 'servers' | 'seed' | 'community' | 'subscriptions';
export const REFRESH_SOURCES: readonly RefreshSource[] = ['servers', 'seed', 'community', 'subscriptions'];
export const BACKGROUND_SETTLE_MS = 1500;

export interface SourceReport {
  state: string;
  reason: string | undefined;
}

export interface RefreshState {
  running: boolean;
  manual: boolean;
  backgroundBusy: boolean;
  reports: Partial<Record<RefreshSource, SourceReport>>;
  settings: RefreshSettings | undefined;
  /** Why the switches could not be read; the next good read clears it. */
  settingsError: Said | undefined;
  /** Why the user's last change of a switch was not saved; it stays until a change is saved. */
  settingsSaveError: Said | undefined;
  error: Said | undefined;
}

export class RefreshController {
  readonly store = new Store<RefreshState>({
    running: false,
    manual: false,
    backgroundBusy: false,
    reports: {},
    settings: undefined,
    settingsError: undefined,
    settingsSaveError: undefined,
    error: undefined,
  });
  private settleTimer: ReturnType<typeof setTimeout> | undefined;
  private manualRunId: string | undefined;

  constructor(private readonly bridge: AgentBridge) {}

  get state() {
    return this.store.get();
  }

  async loadSettings() {
    try {
      this.store.set({ settings: await this.bridge.nodeRefreshSettingsGet(), settingsError: undefined });
    } catch (e) {
      this.store.set({ settingsError: { error: e, fallback: 'refresh.settingsFailed' } });
    }
  }

  async setSwitch(patch: { serversEnabled?: boolean; seedEnabled?: boolean; subscriptionsEnabled?: boolean }) {
    try {
      this.store.set({ settings: await this.bridge.nodeRefreshSettingsSet(patch), settingsError: undefined, settingsSaveError: undefined });
    } catch (e) {
      this.store.set({ settingsSaveError: { error: e, fallback: 'refresh.settingsFailed' } });
    }
  }

  async refreshAll() {
    if (this.state.backgroundBusy && !this.state.manual) {
      this.store.set({ error: { key: 'refresh.backgroundRunning' } });
      return;
    }
    this.store.set({ running: true, manual: true, reports: {}, error: undefined });
    try {
      const r = await this.bridge.nodeRefreshAll();
      this.manualRunId = typeof r.run_id === 'string' ? r.run_id : undefined;
      const reports: Partial<Record<RefreshSource, SourceReport>> = { ...this.state.reports };
      for (const src of REFRESH_SOURCES) {
        const v = r[src];
        if (v && typeof v === 'object' && typeof (v as Record<string, unknown>).state === 'string') {
          const o = v as Record<string, unknown>;
          reports[src] = { state: o.state as string, reason: typeof o.reason === 'string' ? o.reason : undefined };
        }
      }
      this.store.set({ reports, running: false, manual: false });
    } catch (e) {
      this.store.set({ running: false, manual: false, error: { error: e, fallback: 'refresh.failed' } });
    }
  }

  onEvent(e: AgentEvent) {
    if (e.event !== EVENTS.nodeRefreshProgress) return;
    const p = e.payload;
    const src = p.source as RefreshSource;
    if (!REFRESH_SOURCES.includes(src)) return;
    const background = p.run_id !== this.manualRunId || !this.state.manual;
    const reports = { ...this.state.reports };
    if (typeof p.state === 'string') reports[src] = { state: p.state, reason: typeof p.reason === 'string' ? p.reason : undefined };
    this.store.set({ reports, backgroundBusy: background ? true : this.state.backgroundBusy });
    if (background) {
      if (this.settleTimer) clearTimeout(this.settleTimer);
      this.settleTimer = setTimeout(() => {
        const done = { ...this.state.reports };
        for (const s of REFRESH_SOURCES) if (!done[s]) done[s] = { state: 'skipped', reason: undefined };
        this.store.set({ backgroundBusy: false, reports: done });
      }, BACKGROUND_SETTLE_MS);
    }
  }
}
