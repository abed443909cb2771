// What the connection side needs of the own servers: sign-in state, which own-server nodes are
// dangling or pending, the wallet's balance warning and the stale connected node.
import type { AgentBridge } from '../agent/bridge';
import type { AgentEvent } from '../agent/protocol';
import { EVENTS } from '../agent/protocol';
import type { Account, OwnServer, Wallet } from '../agent/records';
import { Store } from '../ui/store';

export function isSignedIn(a: Account | undefined, now: number): boolean {
  if (!a || !a.loggedIn || a.kind !== 'email') return false;
  return a.sessionExpiresAt === undefined || a.sessionExpiresAt > now;
}

const READY = new Set(['active', 'healthy']);

/** Local node ids of tombstone servers still in the profile. */
export function danglingNodeIds(servers: readonly OwnServer[], profileNodeIds: ReadonlySet<string>): Set<string> {
  const out = new Set<string>();
  for (const s of servers) if (s.state === 'destroyed' && s.localNodeId && profileNodeIds.has(s.localNodeId)) out.add(s.localNodeId);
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
    if (!READY.has(s.state)) continue;
    const id = s.localNodeId ?? s.nodeId;
    if (!id || seen.has(id)) continue;
    if ((s.localNodeId && profileNodeIds.has(s.localNodeId)) || (s.nodeId && profileNodeIds.has(s.nodeId))) continue;
    seen.add(id);
    out.push({ nodeId: id, name: s.name });
  }
  return out;
}

export const BALANCE_WARN_DAYS = 7;

export function balanceWarning(w: Wallet | undefined): number | undefined {
  if (!w || !w.dailyCents || w.dailyCents <= 0) return undefined;
  const days = w.remainingDays ?? w.balanceCents / w.dailyCents;
  return days < BALANCE_WARN_DAYS ? Math.max(0, Math.floor(days)) : undefined;
}

export interface ServersState {
  account: Account | undefined;
  servers: OwnServer[];
  wallet: Wallet | undefined;
  /** The connected node's configuration changed on its server. */
  staleNodeId: string | undefined;
}

export class ServersController {
  readonly store = new Store<ServersState>({ account: undefined, servers: [], wallet: undefined, staleNodeId: undefined });

  constructor(
    private readonly bridge: AgentBridge,
    private readonly now: () => number = () => Date.now(),
  ) {}

  get state() {
    return this.store.get();
  }

  async load() {
    try {
      const account = await this.bridge.myServerAccount();
      this.store.set({ account });
      if (!isSignedIn(account, this.now())) {
        this.store.set({ servers: [], wallet: undefined });
        return;
      }
      const [servers, wallet] = await Promise.all([
        this.bridge.myServerList().catch(() => this.state.servers),
        this.bridge.myServerWallet().catch(() => undefined),
      ]);
      this.store.set({ servers, wallet });
    } catch {
      // signed out or not available: the console shows no own servers
    }
  }

  onEvent(e: AgentEvent, connectedNodeId: string | undefined, online: boolean) {
    const p = e.payload;
    switch (e.event) {
      case EVENTS.myServerChanged:
      case EVENTS.myServerRenamed:
        void this.load();
        return;
      case EVENTS.myServerAccountCleared:
        this.store.set({ account: undefined, servers: [], wallet: undefined });
        return;
      case EVENTS.nodeListChanged: {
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

  clearStale() {
    this.store.set({ staleNodeId: undefined });
  }
}
