// The own servers and the account they belong to: sign-in state, the server list kept current by
// events and by polling while servers are being set up or destroyed, the selected server's detail
// with its background retries, and what the console needs of them (dangling and pending nodes, the
// balance warning, the stale connected node).
import type { AgentBridge } from '../agent/bridge';
import { type BridgeError, isNotBuilt, toBridgeError } from '../agent/errors';
import type { AgentEvent } from '../agent/protocol';
import { EVENTS } from '../agent/protocol';
import { type Account, type OwnServer, readServerFailure, SERVER_STATES, type ServerState, type Wallet } from '../agent/records';
import type { Said } from '../i18n/errorText';
import { logToken, uiLog } from '../log/uiLog';
import { Store } from '../ui/store';
import { accountErrorKind } from './accountErrors';
import { type Clock, systemClock, Timer } from './clock';

export function isSignedIn(a: Account | undefined, now: number): boolean {
  if (!a || !a.loggedIn || a.kind !== 'email') return false;
  return a.sessionExpiresAt === undefined || a.sessionExpiresAt > now;
}

const READY: ReadonlySet<string> = new Set(['active', 'healthy']);
export const SETUP_STAGES = ['creating', 'booting', 'installing', 'verifying'] as const;
const IN_PROGRESS: ReadonlySet<string> = new Set([...SETUP_STAGES, 'destroying']);

export const isReady = (s: OwnServer) => READY.has(s.state);
export const inProgress = (s: OwnServer) => IN_PROGRESS.has(s.state);
export const isTombstone = (s: OwnServer) => s.state === 'destroyed';

/** Local node ids of tombstone servers still in the profile. */
export function danglingNodeIds(servers: readonly OwnServer[], profileNodeIds: ReadonlySet<string>): Set<string> {
  const out = new Set<string>();
  for (const s of servers) if (isTombstone(s) && s.localNodeId && profileNodeIds.has(s.localNodeId)) out.add(s.localNodeId);
  return out;
}

export interface PendingNode {
  nodeId: string;
  name: string;
}

/** Ready servers whose node is not in the profile yet, once per node id. */
export function pendingServerNodes(servers: readonly OwnServer[], profileNodeIds: ReadonlySet<string>): PendingNode[] {
  const seen = new Set<string>();
  const out: PendingNode[] = [];
  for (const s of servers) {
    if (!isReady(s)) continue;
    const id = s.localNodeId ?? s.nodeId;
    if (!id || seen.has(id)) continue;
    if ((s.localNodeId && profileNodeIds.has(s.localNodeId)) || (s.nodeId && profileNodeIds.has(s.nodeId))) continue;
    seen.add(id);
    out.push({ nodeId: id, name: s.name });
  }
  return out;
}

/**
 * What the console reads of the servers, as one text: which of them are ready or tombstones, with
 * their node ids and names. A change of state within those kinds (healthy to active) leaves it alone.
 */
export function consoleServersKey(servers: readonly OwnServer[]): string {
  let key = '';
  for (const s of servers) key += `${s.serverId}\u0001${isReady(s) ? 'r' : isTombstone(s) ? 't' : 'o'}\u0001${s.localNodeId ?? ''}\u0001${s.nodeId ?? ''}\u0001${s.name}\u0002`;
  return key;
}

export const BALANCE_WARN_DAYS = 7;

export function balanceWarning(w: Wallet | undefined): number | undefined {
  if (!w || !w.dailyCents || w.dailyCents <= 0) return undefined;
  const days = w.remainingDays ?? w.balanceCents / w.dailyCents;
  return days < BALANCE_WARN_DAYS ? Math.max(0, Math.floor(days)) : undefined;
}

/** Polling while a server is being set up or destroyed. */
export const POLL_MS = 5000;
export const POLL_AFTER_FAILURE_MS = 2000;
/** Background re-reads of a failed detail read, then every last step. */
export const DETAIL_RETRY_MS = [1000, 2000, 4000, 8000] as const;
/** A detail error shows only when there is no data at all and the reads have failed this long. */
export const DETAIL_ERROR_AFTER_MS = 10_000;

export interface ServersState {
  account: Account | undefined;
  /** The account read failed (a backend without own servers says so here). */
  accountError: Said | undefined;
  accountLoaded: boolean;
  servers: OwnServer[];
  listLoaded: boolean;
  /** Shown only while there is no list at all. */
  listError: Said | undefined;
  selectedId: string | undefined;
  detailError: Said | undefined;
  /** The last read said to sign in again, or that this device's identity is lost: nothing is retried by itself. */
  blocked: 'sign_in' | 'device_lost' | undefined;
  /** Account changes: answers that arrive for an earlier one are dropped. */
  epoch: number;
  /** The connected node's configuration changed on its server. */
  staleNodeId: string | undefined;
}

export class ServersController {
  readonly store = new Store<ServersState>({
    account: undefined,
    accountError: undefined,
    accountLoaded: false,
    servers: [],
    listLoaded: false,
    listError: undefined,
    selectedId: undefined,
    detailError: undefined,
    blocked: undefined,
    epoch: 0,
    staleNodeId: undefined,
  });
  private readonly poll: Timer;
  private readonly detailRetry: Timer;
  private listSeq = 0;
  private listInFlight = false;
  private listAgain = false;
  private failedReads = 0;
  private detailSeq = 0;
  private detailFailures = 0;
  private detailFailingSince: number | undefined;
  private readonly dismissed = new Set<string>();
  private index: { list: readonly OwnServer[]; at: Map<string, number> } | undefined;
  private readonly accountListeners = new Set<(a: Account | undefined) => void>();

  constructor(
    readonly bridge: AgentBridge,
    readonly clock: Clock = systemClock,
  ) {
    this.poll = new Timer(clock);
    this.detailRetry = new Timer(clock);
  }

  get state(): ServersState {
    return this.store.get();
  }

  signedIn(): boolean {
    return isSignedIn(this.state.account, this.clock.now());
  }

  get accountId(): string | undefined {
    return this.signedIn() ? this.state.account?.accountId : undefined;
  }

  /** Called with the new account whenever the signed-in account changes (signing out included). */
  onAccountChange(fn: (a: Account | undefined) => void): () => void {
    this.accountListeners.add(fn);
    return () => this.accountListeners.delete(fn);
  }

  /** Reads the account, then the list when signed in. */
  async load(): Promise<void> {
    const epoch = this.state.epoch;
    try {
      const account = await this.bridge.myServerAccount();
      if (epoch !== this.state.epoch) return;
      this.setAccount(account);
      this.store.set({ accountError: undefined, accountLoaded: true });
    } catch (e) {
      if (epoch !== this.state.epoch) return;
      this.store.set({ accountError: { error: e, fallback: 'myservers.accountFailed' }, accountLoaded: true });
      uiLog('warn', `account read failed code=${logToken(toBridgeError(e).code.toLowerCase())}`, 'myservers');
      return;
    }
    if (this.signedIn()) await this.loadList();
  }

  /** Takes an account state from a sign-in, sign-out or read; a different account forgets the old one's data. */
  setAccount(account: Account | undefined): void {
    const before = this.accountId;
    this.store.set({ account });
    const after = this.accountId;
    if (before === after) return;
    this.poll.clear();
    this.detailRetry.clear();
    this.dismissed.clear();
    this.failedReads = 0;
    this.store.set({ epoch: this.state.epoch + 1, servers: [], listLoaded: false, listError: undefined, selectedId: undefined, detailError: undefined, blocked: undefined });
    for (const fn of [...this.accountListeners]) fn(after ? account : undefined);
  }

  async signOut(): Promise<BridgeError | undefined> {
    try {
      const account = await this.bridge.myServerLogout();
      this.setAccount(account);
      await this.bridge.myServersForgetOwned().catch(() => {});
      return undefined;
    } catch (e) {
      return toBridgeError(e);
    }
  }

  // ---- The list ----

  /** Reads the list; a read while one runs is made once more after it. True when the read succeeded. */
  async loadList(): Promise<boolean> {
    if (!this.signedIn()) return false;
    if (this.listInFlight) {
      this.listAgain = true;
      return false;
    }
    this.listInFlight = true;
    const epoch = this.state.epoch;
    const seq = ++this.listSeq;
    let ok = false;
    try {
      const servers = await this.bridge.myServerList();
      if (epoch !== this.state.epoch || seq !== this.listSeq) return false;
      this.failedReads = 0;
      this.store.set({ servers: this.keepUnchanged(servers.filter((s) => !this.dismissed.has(s.serverId))), listLoaded: true, listError: undefined, blocked: undefined });
      ok = true;
    } catch (e) {
      if (epoch !== this.state.epoch) return false;
      this.failedReads += 1;
      this.store.set({ listError: this.state.listLoaded ? undefined : { error: e, fallback: 'myservers.listFailed' }, blocked: accountErrorKind(e) });
      if (!isNotBuilt(e)) uiLog('warn', `server list failed code=${logToken(toBridgeError(e).code.toLowerCase())}`, 'myservers');
    } finally {
      this.listInFlight = false;
    }
    if (this.listAgain) {
      this.listAgain = false;
      return this.loadList();
    }
    this.schedulePoll();
    if (ok && this.state.selectedId) void this.readDetail(this.state.selectedId);
    return ok;
  }

  /** A server whose record did not change keeps its object, so its row is not drawn again. */
  private keepUnchanged(next: OwnServer[]): OwnServer[] {
    const old = new Map(this.state.servers.map((s) => [s.serverId, s]));
    return next.map((s) => {
      const o = old.get(s.serverId);
      return o && JSON.stringify(o) === JSON.stringify(s) ? o : s;
    });
  }

  /** Polls while any server is being set up or destroyed: 5 s after a good read, 2 s after the first failed one. */
  private schedulePoll(): void {
    if (!this.signedIn() || this.state.blocked || !this.state.servers.some(inProgress)) {
      this.poll.clear();
      return;
    }
    const ms = this.failedReads === 1 ? POLL_AFTER_FAILURE_MS : POLL_MS;
    this.poll.set(ms, () => void this.loadList());
  }

  private ensurePolling(): void {
    if (!this.poll.pending && !this.listInFlight) this.schedulePoll();
  }

  /** Replaces one server (or adds it) in place. */
  upsert(server: OwnServer): void {
    if (this.dismissed.has(server.serverId)) return;
    const list = this.state.servers;
    const i = list.findIndex((s) => s.serverId === server.serverId);
    const next = list.slice();
    if (i >= 0) next[i] = server;
    else next.push(server);
    this.store.set({ servers: next });
    this.ensurePolling();
  }

  private patch(serverId: string, change: Partial<OwnServer>): boolean {
    const list = this.state.servers;
    const i = list.findIndex((s) => s.serverId === serverId);
    if (i < 0) return false;
    const next = list.slice();
    next[i] = { ...list[i], ...change };
    this.store.set({ servers: next });
    return true;
  }

  /** A tombstone the user removed stays out of the list for the rest of the session. */
  dismiss(serverId: string): void {
    this.dismissed.add(serverId);
    this.store.set({
      servers: this.state.servers.filter((s) => s.serverId !== serverId),
      selectedId: this.state.selectedId === serverId ? undefined : this.state.selectedId,
    });
  }

  byId(serverId: string | undefined): OwnServer | undefined {
    if (serverId === undefined) return undefined;
    const list = this.state.servers;
    // one index per list; an event replaces one server in a copy of the list, so it is rebuilt once per change
    if (this.index?.list !== list) this.index = { list, at: new Map(list.map((s, i) => [s.serverId, i])) };
    const i = this.index.at.get(serverId);
    return i === undefined ? undefined : list[i];
  }

  // ---- The selected server ----

  select(serverId: string | undefined): void {
    if (serverId === this.state.selectedId) return;
    this.detailRetry.clear();
    this.detailFailures = 0;
    this.detailFailingSince = undefined;
    this.store.set({ selectedId: serverId, detailError: undefined });
    if (serverId) void this.readDetail(serverId);
  }

  /** Reads one server; a failure keeps the last data and retries in the background. */
  async readDetail(serverId: string): Promise<void> {
    const epoch = this.state.epoch;
    const seq = ++this.detailSeq;
    try {
      const server = await this.bridge.myServerGet(serverId);
      if (epoch !== this.state.epoch || seq !== this.detailSeq || this.state.selectedId !== serverId) return;
      this.detailFailures = 0;
      this.detailFailingSince = undefined;
      this.detailRetry.clear();
      this.store.set({ detailError: undefined });
      this.upsert(server);
    } catch (e) {
      if (epoch !== this.state.epoch || seq !== this.detailSeq || this.state.selectedId !== serverId) return;
      const now = this.clock.now();
      this.detailFailingSince ??= now;
      const wait = DETAIL_RETRY_MS[Math.min(this.detailFailures, DETAIL_RETRY_MS.length - 1)];
      this.detailFailures += 1;
      const noData = !this.byId(serverId);
      const blocked = accountErrorKind(e);
      this.store.set({ detailError: noData && (blocked || now - this.detailFailingSince >= DETAIL_ERROR_AFTER_MS) ? { error: e, fallback: 'myservers.detailFailed' } : undefined });
      // a sign-in or device problem is not mended by asking again
      if (!blocked) this.detailRetry.set(wait, () => void this.readDetail(serverId));
    }
  }

  // ---- Events ----

  onEvent(e: AgentEvent, connectedNodeId: string | undefined, online: boolean): void {
    switch (e.event) {
      case EVENTS.myServerChanged: {
        const p = e.payload;
        const id = typeof p.server_id === 'string' ? p.server_id : undefined;
        const state = typeof p.state === 'string' && (SERVER_STATES as readonly string[]).includes(p.state) ? (p.state as ServerState) : undefined;
        if (!id || !this.signedIn()) return;
        const change: Partial<OwnServer> = {};
        if (state) change.state = state;
        if ('failure' in p) change.failure = readServerFailure(p.failure);
        if (typeof p.node_id === 'string') change.nodeId = p.node_id;
        if (this.patch(id, change)) this.ensurePolling();
        else void this.loadList();
        return;
      }
      case EVENTS.myServerRenamed: {
        const p = e.payload;
        const id = typeof p.server_id === 'string' ? p.server_id : undefined;
        if (!id || !this.signedIn()) return;
        const change: Partial<OwnServer> = {};
        if (typeof p.name === 'string') change.name = p.name;
        if (typeof p.local_node_id === 'string') change.localNodeId = p.local_node_id;
        if (!this.patch(id, change)) void this.loadList();
        return;
      }
      case EVENTS.myServerOrderChanged: {
        const p = e.payload;
        const serverId = typeof p.server_id === 'string' ? p.server_id : undefined;
        if (serverId && this.signedIn() && !this.byId(serverId)) void this.loadList();
        return;
      }
      case EVENTS.myServerAccountCleared:
        this.setAccount(undefined);
        return;
      case EVENTS.nodeListChanged: {
        const p = e.payload;
        const r = p.reason;
        const ids = Array.isArray(p.changed_node_ids) ? p.changed_node_ids : [];
        if (online && connectedNodeId && (r === 'node_synced' || r === 'community_refreshed') && ids.includes(connectedNodeId)) {
          this.store.set({ staleNodeId: connectedNodeId });
        }
        return;
      }
      default:
        return;
    }
  }

  clearStale(): void {
    this.store.set({ staleNodeId: undefined });
  }

  dispose(): void {
    this.poll.clear();
    this.detailRetry.clear();
  }
}
