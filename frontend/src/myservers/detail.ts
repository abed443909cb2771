// The actions of a server's detail: rename, rebuild, destroy (again only a minute after the first
// request), removing a tombstone, rotating the node's connection password through its node agent
// (with the follow-up reads of its credentials after a time-out) and upgrading its proxy core.
import { type BridgeError, toBridgeError } from '../agent/errors';
import type { UpgradeReply } from '../agent/records';
import type { Said } from '../i18n/errorText';
import type { TextKey } from '../i18n';
import { logToken, uiLog } from '../log/uiLog';
import { Store } from '../ui/store';
import { Timer } from './clock';
import type { ServersController } from './servers';

export const DESTROY_RETRY_MS = 60_000;
export const ROTATE_CONFIRM_MS = 8000;
/** After a rotation timed out, the credentials alone are read again at these times (never a second rotation). */
export const ROTATE_FOLLOW_UP_MS = [30_000, 120_000] as const;

export type DetailAction = 'rename' | 'rebuild' | 'destroy' | 'remove' | 'rotate' | 'upgrade';

const ROTATE_REASONS = [
  'agent_token_unavailable',
  'agent_tls_untrusted',
  'agent_token_rejected',
  'agent_tool_failed',
  'agent_timeout',
  'agent_unreachable',
  'agent_bad_response',
  'UNSUPPORTED',
] as const;
type RotateReason = (typeof ROTATE_REASONS)[number];

/** The node-agent failure of a rotation: the details' reason, else one named in the message, else the code. */
export function rotateReason(err: unknown): RotateReason | undefined {
  const e = toBridgeError(err);
  const known = (v: string | undefined) => (ROTATE_REASONS as readonly string[]).includes(v ?? '') ? (v as RotateReason) : undefined;
  return known(e.reason) ?? (e.hasMessage ? ROTATE_REASONS.find((r) => e.message.includes(r)) : undefined) ?? known(e.code);
}

const ROTATE_KEYS: Record<RotateReason, TextKey> = {
  agent_token_unavailable: 'detail.rotate.tokenUnavailable',
  agent_tls_untrusted: 'detail.rotate.tlsUntrusted',
  agent_token_rejected: 'detail.rotate.tokenRejected',
  agent_tool_failed: 'detail.rotate.toolFailed',
  agent_timeout: 'detail.rotate.timeout',
  agent_unreachable: 'detail.rotate.unreachable',
  agent_bad_response: 'detail.rotate.badResponse',
  UNSUPPORTED: 'detail.rotate.unsupported',
};

export function rotateError(err: unknown): Said {
  const r = rotateReason(err);
  return r ? { key: ROTATE_KEYS[r] } : { error: err, fallback: 'detail.rotate.failed' };
}

/** A detail error: what went wrong, then that nothing was changed (and that another try may help). */
export interface DetailError {
  serverId: string;
  action: DetailAction;
  said: Said;
  retryable: boolean;
}

export function detailError(serverId: string, action: DetailAction, err: unknown, fallback: TextKey): DetailError {
  const e = toBridgeError(err);
  const hint: Said[] = e.retryable ? [{ key: 'detail.retryHint' }] : [];
  return {
    serverId,
    action,
    said: { sentences: [{ error: e, fallback }, { key: 'detail.nothingChanged' }, ...hint] },
    retryable: e.retryable,
  };
}

export type RotatePhase = 'idle' | 'confirm' | 'running' | 'done' | 'failed';

export interface DetailActionsState {
  busy: { serverId: string; action: DetailAction } | undefined;
  error: DetailError | undefined;
  rotate: { serverId: string; phase: RotatePhase; said: Said | undefined } | undefined;
  upgrade: { serverId: string; reply: UpgradeReply } | undefined;
  /** When each server's first destroy request was sent. */
  destroyAt: ReadonlyMap<string, number>;
}

export class DetailActions {
  readonly store = new Store<DetailActionsState>({ busy: undefined, error: undefined, rotate: undefined, upgrade: undefined, destroyAt: new Map() });
  private readonly fold: Timer;
  /** One follow-up schedule per server; a new time-out replaces it. */
  private readonly followUps = new Map<string, (() => void)[]>();

  constructor(
    private readonly servers: ServersController,
    /** Reloads the connection profile after a server's node went away. */
    private readonly reloadProfile: () => Promise<void> = async () => {},
  ) {
    this.fold = new Timer(servers.clock);
    servers.onAccountChange(() => {
      for (const id of [...this.followUps.keys()]) this.cancelFollowUps(id);
      this.fold.clear();
      this.store.set({ busy: undefined, error: undefined, rotate: undefined, upgrade: undefined, destroyAt: new Map() });
    });
  }

  get state(): DetailActionsState {
    return this.store.get();
  }

  private get bridge() {
    return this.servers.bridge;
  }

  clearError(): void {
    this.store.set({ error: undefined });
  }

  private async run<T>(serverId: string, action: DetailAction, fallback: TextKey, fn: () => Promise<T>): Promise<T | undefined> {
    if (this.state.busy) return undefined;
    this.store.set({ busy: { serverId, action }, error: undefined });
    try {
      return await fn();
    } catch (err) {
      const e: BridgeError = toBridgeError(err);
      uiLog('warn', `server ${action} failed code=${logToken(e.code.toLowerCase())} reason=${logToken(e.reason)}`, 'myservers');
      this.store.set({ error: detailError(serverId, action, e, fallback) });
      return undefined;
    } finally {
      this.store.set({ busy: undefined });
    }
  }

  async rename(serverId: string, name: string): Promise<boolean> {
    const trimmed = name.trim();
    if (!trimmed) {
      this.store.set({ error: { serverId, action: 'rename', said: { key: 'detail.renameEmpty' }, retryable: false } });
      return false;
    }
    const server = await this.run(serverId, 'rename', 'detail.renameFailed', () => this.bridge.myServerRename(serverId, trimmed));
    if (server) this.servers.upsert(server);
    return !!server;
  }

  async rebuild(serverId: string): Promise<void> {
    const r = await this.run(serverId, 'rebuild', 'detail.rebuildFailed', () => this.bridge.myServerRebuild(serverId));
    if (!r) return;
    await this.servers.loadList();
    this.servers.select(r.newServerId);
  }

  /** A server already being destroyed may be destroyed again, a minute after the first request. */
  destroyAvailableIn(serverId: string): number {
    const server = this.servers.byId(serverId);
    const first = this.state.destroyAt.get(serverId);
    if (!server || server.state !== 'destroying' || first === undefined) return 0;
    return Math.max(0, first + DESTROY_RETRY_MS - this.servers.clock.now());
  }

  async destroy(serverId: string): Promise<void> {
    if (this.destroyAvailableIn(serverId) > 0) return;
    const sentAt = this.servers.clock.now();
    const server = await this.run(serverId, 'destroy', 'detail.destroyFailed', () => this.bridge.myServerDestroy(serverId));
    if (!server) return;
    if (!this.state.destroyAt.has(serverId)) this.store.set({ destroyAt: new Map(this.state.destroyAt).set(serverId, sentAt) });
    this.servers.upsert(server);
    await this.reloadProfile();
  }

  /** A tombstone's row goes together with its local node. */
  async remove(serverId: string): Promise<void> {
    const nodeId = this.servers.byId(serverId)?.localNodeId;
    const done = await this.run(serverId, 'remove', 'detail.removeFailed', async () => {
      if (nodeId) await this.bridge.nodeForget(nodeId);
      return true;
    });
    if (!done) return;
    this.servers.dismiss(serverId);
    if (nodeId) await this.reloadProfile();
  }

  // ---- Rotation ----

  askRotate(serverId: string): void {
    if (this.state.rotate?.phase === 'running') return;
    this.store.set({ rotate: { serverId, phase: 'confirm', said: undefined } });
    this.keepConfirm();
  }

  /** The user is still at the confirmation: it stays open another 8 seconds. */
  keepConfirm(): void {
    if (this.state.rotate?.phase !== 'confirm') return;
    this.fold.set(ROTATE_CONFIRM_MS, () => this.cancelRotate());
  }

  cancelRotate(): void {
    this.fold.clear();
    if (this.state.rotate?.phase === 'confirm') this.store.set({ rotate: undefined });
  }

  async confirmRotate(): Promise<void> {
    const r = this.state.rotate;
    if (!r || r.phase !== 'confirm') return;
    this.fold.clear();
    const { serverId } = r;
    this.store.set({ rotate: { serverId, phase: 'running', said: undefined } });
    try {
      const reply = await this.bridge.nodeRotateCredentials(serverId);
      this.store.set({ rotate: { serverId, phase: 'done', said: reply.port !== undefined ? { key: 'detail.rotate.donePort', values: { port: reply.port } } : { key: 'detail.rotate.done' } } });
      uiLog('info', 'node rotate ok', 'myservers');
      await this.reloadProfile();
    } catch (err) {
      const reason = rotateReason(err);
      uiLog('warn', `node rotate failed reason=${logToken(reason ?? toBridgeError(err).reason)}`, 'myservers');
      this.store.set({ rotate: { serverId, phase: 'failed', said: { sentences: [rotateError(err), { key: 'detail.nothingChanged' }] } } });
      if (reason === 'agent_timeout') this.scheduleFollowUps(serverId);
    }
  }

  private cancelFollowUps(serverId: string): void {
    for (const cancel of this.followUps.get(serverId) ?? []) cancel();
    this.followUps.delete(serverId);
  }

  private scheduleFollowUps(serverId: string): void {
    this.cancelFollowUps(serverId);
    const epoch = this.servers.state.epoch;
    const read = async () => {
      if (epoch !== this.servers.state.epoch) return;
      try {
        await this.bridge.myServerCredentials(serverId);
        await this.reloadProfile();
      } catch {
        // the next follow-up or a later sync tries again
      }
    };
    this.followUps.set(
      serverId,
      ROTATE_FOLLOW_UP_MS.map((ms) => this.servers.clock.after(ms, () => void read())),
    );
  }

  async upgrade(serverId: string): Promise<void> {
    const reply = await this.run(serverId, 'upgrade', 'detail.upgradeFailed', () => this.bridge.nodeUpgradeSingbox(serverId));
    if (reply) this.store.set({ upgrade: { serverId, reply } });
  }

  dispose(): void {
    this.fold.clear();
    for (const id of [...this.followUps.keys()]) this.cancelFollowUps(id);
  }
}
