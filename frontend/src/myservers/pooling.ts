// The node of every own server that becomes ready joins the connection profile by itself. Nodes are
// attached only while the connection is idle, so attaching never restarts a running connection.
import { useEffect, useMemo } from 'preact/hooks';
import type { AgentBridge } from '../agent/bridge';
import { toBridgeError } from '../agent/errors';
import type { OwnServer } from '../agent/records';
import type { ConnectionController } from '../config/connection';
import { logToken, uiLog } from '../log/uiLog';
import { type Clock, Timer } from './clock';
import { isReady, type ServersController } from './servers';

export const POOL_RETRY_MS = 10_000;

export interface PoolInput {
  servers: readonly OwnServer[];
  /** The connection is idle: not connecting, connected or disconnecting. */
  idle: boolean;
  accountId: string | undefined;
  profileNodeIds: ReadonlySet<string>;
  configId: string | undefined;
}

export class ServerNodePooling {
  private input: PoolInput = { servers: [], idle: false, accountId: undefined, profileNodeIds: new Set(), configId: undefined };
  /** Node ids learnt from credential answers, by server. */
  private readonly answers = new Map<string, string>();
  /** Servers asked for credentials this session. */
  private readonly asked = new Set<string>();
  /** Servers whose known node id proved dead: their credentials are asked for again. */
  private readonly reask = new Set<string>();
  private readonly cooling = new Set<string>();
  /** Node ids queued once this session. */
  private readonly queuedOnce = new Set<string>();
  private readonly attached = new Set<string>();
  private queue: string[] = [];
  private sending = false;
  private epoch = 0;
  private readonly retry: Timer;
  private readonly cooldowns: (() => void)[] = [];

  constructor(
    private readonly bridge: AgentBridge,
    private readonly clock: Clock,
    /** Reloads the profile after nodes were attached. */
    private readonly reloadProfile: () => Promise<void>,
  ) {
    this.retry = new Timer(clock);
  }

  /** The list, the connection state, the account or the profile's nodes changed. */
  update(next: PoolInput): void {
    if (next.accountId !== this.input.accountId) this.forget();
    this.input = next;
    this.scan();
  }

  /** A change of account forgets everything learnt; answers for the earlier account are dropped. */
  private forget(): void {
    this.epoch += 1;
    this.answers.clear();
    this.asked.clear();
    this.reask.clear();
    this.cooling.clear();
    this.queuedOnce.clear();
    this.attached.clear();
    this.queue = [];
    this.sending = false;
    this.retry.clear();
    for (const c of this.cooldowns.splice(0)) c();
  }

  private readyServers(): OwnServer[] {
    return this.input.accountId ? this.input.servers.filter(isReady) : [];
  }

  private nodeIdOf(s: OwnServer): string | undefined {
    if (this.reask.has(s.serverId)) return undefined;
    // a credential answer is newer than the list's link until the list is read again
    return this.answers.get(s.serverId) ?? s.localNodeId;
  }

  scan(): void {
    const { profileNodeIds } = this.input;
    for (const s of this.readyServers()) {
      const id = this.nodeIdOf(s);
      if (!id) {
        this.askCredentials(s.serverId);
        continue;
      }
      if (profileNodeIds.has(id)) {
        this.attached.add(id);
        continue;
      }
      if (this.attached.has(id) || this.queuedOnce.has(id)) continue;
      this.queuedOnce.add(id);
      this.queue.push(id);
    }
    this.flush();
  }

  private askCredentials(serverId: string): void {
    if (this.asked.has(serverId) || this.cooling.has(serverId)) return;
    this.asked.add(serverId);
    const epoch = this.epoch;
    this.bridge.myServerCredentials(serverId).then(
      (c) => {
        if (epoch !== this.epoch) return;
        this.reask.delete(serverId);
        this.answers.set(serverId, c.nodeId);
        this.scan();
      },
      (err) => {
        if (epoch !== this.epoch) return;
        uiLog('warn', `pool credentials failed reason=${logToken(toBridgeError(err).reason)}`, 'myservers');
        this.asked.delete(serverId);
        this.cooling.add(serverId);
        this.cooldowns.push(
          this.clock.after(POOL_RETRY_MS, () => {
            if (epoch !== this.epoch) return;
            this.cooling.delete(serverId);
            this.scan();
          }),
        );
      },
    );
  }

  /** Sends the queue while the connection is idle; ids that no longer belong to a ready server go first. */
  private flush(): void {
    if (this.sending || !this.input.idle || this.retry.pending || this.queue.length === 0) return;
    const live = new Set<string>();
    for (const s of this.readyServers()) {
      const id = this.nodeIdOf(s);
      if (id) live.add(id);
    }
    this.queue = this.queue.filter((id) => live.has(id) || this.input.profileNodeIds.has(id));
    const batch = this.queue.filter((id) => !this.input.profileNodeIds.has(id));
    if (batch.length === 0) {
      this.queue = [];
      return;
    }
    void this.send(batch, false);
  }

  private async send(batch: string[], afterSeedRefresh: boolean): Promise<void> {
    const epoch = this.epoch;
    this.sending = true;
    try {
      await this.bridge.nodeAttach(batch, undefined, this.input.configId);
      if (epoch !== this.epoch) return;
      for (const id of batch) this.attached.add(id);
      this.queue = this.queue.filter((id) => !batch.includes(id));
      this.sending = false;
      await this.reloadProfile();
      if (epoch === this.epoch) this.flush();
    } catch (err) {
      if (epoch !== this.epoch) return;
      this.sending = false;
      const e = toBridgeError(err);
      if (e.reason === 'seed_unavailable' && !afterSeedRefresh) {
        this.sending = true;
        try {
          await this.bridge.defaultProfileRefresh();
        } catch {
          // the attach below says whether it helped
        }
        if (epoch !== this.epoch) return;
        this.sending = false;
        return this.send(batch, true);
      }
      uiLog('warn', `pool attach failed count=${batch.length} reason=${logToken(e.reason)}`, 'myservers');
      if (e.reason === 'node_not_found') this.dropDead(batch, e.details);
      this.retry.set(POOL_RETRY_MS, () => this.scan());
    }
  }

  /** The dead ids (named by the backend, else the whole batch) are dropped and their servers asked again. */
  private dropDead(batch: string[], details: Record<string, unknown> | undefined): void {
    const named = [details?.node_ids, details?.missing_node_ids, details?.node_id].flat().filter((x): x is string => typeof x === 'string');
    const dead = new Set(named.length > 0 ? named.filter((id) => batch.includes(id)) : batch);
    for (const s of this.input.servers) {
      const id = this.answers.get(s.serverId) ?? s.localNodeId;
      if (!id || !dead.has(id)) continue;
      this.answers.delete(s.serverId);
      this.asked.delete(s.serverId);
      this.reask.add(s.serverId);
    }
    for (const id of dead) this.queuedOnce.delete(id);
    this.queue = this.queue.filter((id) => !dead.has(id));
  }

  dispose(): void {
    this.forget();
  }
}

/** Keeps the pooling in step with the server list, the connection, the account and the profile's nodes. */
export function useServerNodePooling(bridge: AgentBridge, servers: ServersController, conn: ConnectionController): void {
  const pooling = useMemo(() => new ServerNodePooling(bridge, servers.clock, () => conn.reload()), [bridge, servers, conn]);
  useEffect(() => {
    let last: PoolInput | undefined;
    let lastNodes: unknown;
    const push = () => {
      const c = conn.state;
      const nodes = c.detail?.nodes;
      const sameNodes = !!last && last.configId === c.detail?.configId && nodes === lastNodes;
      lastNodes = nodes;
      const next: PoolInput = {
        servers: servers.state.servers,
        // At start-up `conn` says idle before the backend was asked: a running connection must not get
        // nodes attached under it.
        idle: c.runtimeRead && c.conn === 'idle',
        accountId: servers.accountId,
        profileNodeIds: sameNodes && last ? last.profileNodeIds : new Set((nodes ?? []).map((n) => n.nodeId)),
        configId: c.detail?.configId,
      };
      if (last && next.servers === last.servers && next.idle === last.idle && next.accountId === last.accountId && next.profileNodeIds === last.profileNodeIds) return;
      last = next;
      pooling.update(next);
    };
    push();
    const offServers = servers.store.subscribe(push);
    const offConn = conn.store.subscribe(push);
    return () => {
      offServers();
      offConn();
      pooling.dispose();
    };
  }, [pooling]);
}
