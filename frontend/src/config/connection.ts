// The connection session and the frame's runtime state: profiles, connect and disconnect, the
// runtime view, and keeping all of it in step with the backend (events first, a 5-second read as
// the safety net). Sequence numbers settle races between replies, events and user actions.
import type { AgentBridge } from '../agent/bridge';
import { BridgeError, toBridgeError } from '../agent/errors';
import type { AgentEvent } from '../agent/protocol';
import { EVENTS } from '../agent/protocol';
import type { CaptureMode, ConfigDetail, ConfigSummary, HelperInfo, RepairAction, RuntimeSnapshot } from '../agent/records';
import { readLayout, timeMs } from '../agent/records';
import {
  applyRuntimeEvent,
  carriesTraffic,
  EMPTY_VIEW,
  isOnline,
  keepLiveHealth,
  type RuntimeView,
  snapshotToView,
  viewAfterConnected,
  viewAfterStopped,
} from '../agent/runtimeView';
import type { Said } from '../i18n/errorText';
import { uiLog } from '../log/uiLog';
import { hasEverConnected, STORAGE, setFlag } from '../ui/storage';
import { Store } from '../ui/store';
import { awaitsApproval } from './helper';
import { createRuntimeAuthority, phaseOf, type RuntimeAuthority } from './runtimeAuthority';

export type ConnState = 'idle' | 'starting' | 'connected' | 'stopping';

export interface SessionState {
  profiles: ConfigSummary[];
  activeConfigId: string | undefined;
  detail: ConfigDetail | undefined;
  conn: ConnState;
  /** The backend's connection state was read at least once; until then `conn` is only the start value. */
  runtimeRead: boolean;
  connectedConfigId: string | undefined;
  startingConfigId: string | undefined;
  loading: boolean;
  loaded: boolean;
  /** Why the last connect or disconnect failed, drawn in the language of the moment. */
  error: Said | undefined;
  preparingHelper: boolean;
  checkingHelper: boolean;
  view: RuntimeView;
  /** Set when the last profile read failed for a reason other than the network. */
  loadError: Said | undefined;
}

export interface ActionResult {
  ok: boolean;
  configId?: string;
  message?: Said;
  connected?: boolean;
  stopped?: boolean;
  reason?: string;
}

export const RECONCILE_MS = 5000;
export const RECOVERY_MS = 60_000;

const PERMISSION_CODES = new Set(['AUTH_DENIED', 'PERMISSION_DENIED', 'USER_CANCELLED', 'CANCELLED']);

/** Lets the browser draw a frame (the "preparing" notice) before the system prompt appears. */
function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(resolve, 0));
    else setTimeout(resolve, 0);
  });
}

export class ConnectionController {
  readonly store: Store<SessionState>;
  readonly authority: RuntimeAuthority;
  private startSeq = 0;
  private cancelSeq = 0;
  private stopPending = false;
  /** Starts whose reply has not come yet; until then a snapshot that is neither starting nor connected is stale. */
  private startsInFlight = 0;
  private snapReq = 0;
  private ordinaryInFlight = false;
  private lastReadAt = 0;
  private healthCounter = 0;
  private recoveryUntil = 0;
  private timer: ReturnType<typeof setInterval> | undefined;
  private unsubscribe: (() => void) | undefined;
  private reloadSeq = 0;

  constructor(
    private readonly bridge: AgentBridge,
    private readonly now: () => number = () => Date.now(),
  ) {
    this.authority = createRuntimeAuthority();
    this.store = new Store<SessionState>({
      profiles: [],
      activeConfigId: undefined,
      detail: undefined,
      conn: 'idle',
      runtimeRead: false,
      connectedConfigId: undefined,
      startingConfigId: undefined,
      loading: false,
      loaded: false,
      error: undefined,
      preparingHelper: false,
      checkingHelper: false,
      view: EMPTY_VIEW,
      loadError: undefined,
    });
    // Connected once, whoever connected (the console, the assistant's tool, another window's start):
    // the empty conversation no longer says that the user hasn't connected yet.
    this.store.subscribe((st) => {
      if (st.conn === 'connected' && !hasEverConnected()) setFlag(STORAGE.hasEverConnected);
    });
  }

  get state(): SessionState {
    return this.store.get();
  }

  /** Starts listening and the 5-second reconciliation; returns the stop function. */
  start(): () => void {
    this.unsubscribe = this.bridge.subscribe((e) => this.onEvent(e));
    this.openRecovery();
    this.timer = setInterval(() => this.tick(), RECONCILE_MS);
    const wake = () => {
      if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
      this.openRecovery();
      void this.reconcilingRead();
    };
    if (typeof window !== 'undefined') {
      window.addEventListener('focus', wake);
      document.addEventListener('visibilitychange', wake);
    }
    void this.reload();
    return () => {
      this.unsubscribe?.();
      if (this.timer) clearInterval(this.timer);
      if (typeof window !== 'undefined') {
        window.removeEventListener('focus', wake);
        document.removeEventListener('visibilitychange', wake);
      }
    };
  }

  private openRecovery() {
    this.recoveryUntil = this.now() + RECOVERY_MS;
  }

  private tick() {
    const s = this.state;
    const live = ['running', 'degraded', 'starting', 'restarting'].includes(s.view.state);
    if (live || s.conn !== 'idle' || this.now() < this.recoveryUntil) void this.reconcilingRead();
  }

  // ---- Reading the backend ----

  /** Reloads the profiles and the active profile's detail, then an ordinary snapshot read. */
  async reload(): Promise<void> {
    const seq = ++this.reloadSeq;
    this.store.set({ loading: true });
    try {
      const list = await this.bridge.configList();
      const activeId =
        list.activeConfigId ?? list.configs.find((c) => c.isActive)?.configId ?? list.configs[0]?.configId;
      const detail = activeId ? await this.bridge.configDetail(activeId) : undefined;
      if (seq !== this.reloadSeq) return;
      this.store.set({
        profiles: list.configs,
        activeConfigId: activeId,
        detail,
        loading: false,
        loaded: true,
        loadError: undefined,
      });
    } catch (e) {
      if (seq !== this.reloadSeq) return;
      this.store.set({ loading: false, loaded: true, loadError: { error: e, fallback: 'console.loadFailed' } });
    }
    await this.ordinaryRead();
  }

  async reloadDetail(): Promise<void> {
    const id = this.state.activeConfigId;
    if (!id) return this.reload();
    try {
      const detail = await this.bridge.configDetail(id);
      if (this.state.activeConfigId === id) this.store.set({ detail });
    } catch {
      // the next reload tries again
    }
  }

  /** A read that is applied only when the authority accepts it. */
  async ordinaryRead(): Promise<void> {
    if (this.ordinaryInFlight) return;
    this.ordinaryInFlight = true;
    const req = ++this.snapReq;
    const healthAt = this.healthCounter;
    this.lastReadAt = this.now();
    try {
      const snap = await this.bridge.getRuntimeSnapshot();
      if (!snap) {
        this.openRecovery();
        return;
      }
      if (req !== this.snapReq) return;
      if (!this.authority.acceptsSnapshot(snap)) return;
      this.applySnapshot(snap, healthAt);
    } finally {
      this.ordinaryInFlight = false;
    }
  }

  /** The 5-second read: it wins over an older mark unless something newer happened meanwhile. */
  async reconcilingRead(): Promise<void> {
    const req = ++this.snapReq;
    const markAt = this.authority.mark;
    const healthAt = this.healthCounter;
    this.lastReadAt = this.now();
    const snap = await this.bridge.getRuntimeSnapshot();
    if (!snap) {
      this.openRecovery();
      return;
    }
    if (req !== this.snapReq) return;
    const online = isOnline(snap.state);
    if (online && this.stopPending) return;
    if (!online && this.startsInFlight > 0 && phaseOf(snap.state) !== 'starting') return;
    if (this.authority.mark !== markAt) return;
    this.applySnapshot(snap, healthAt);
  }

  private applySnapshot(snap: RuntimeSnapshot, healthAt: number) {
    this.authority.markSnapshot(snap);
    let view = snapshotToView(snap);
    if (this.healthCounter !== healthAt) view = keepLiveHealth(view, this.state.view);
    this.store.set({ view });
    this.reconcile(snap);
  }

  /**
   * The session follows a snapshot unless a pending stop or a start in flight says otherwise. A start
   * becomes connected only once the traffic is carried: a running core without the system proxy yet
   * leaves a session that is starting at starting.
   */
  reconcile(snap: RuntimeSnapshot): void {
    const carried = carriesTraffic(snap) || this.state.conn !== 'starting';
    const phase = phaseOf(snap.state) === 'connected' && !carried ? 'starting' : phaseOf(snap.state);
    if ((phase === 'connected' && this.stopPending) || (phase !== 'connected' && phase !== 'starting' && this.startsInFlight > 0)) {
      // the user's start or stop decides `conn` (never idle then); the backend was read all the same
      if (!this.state.runtimeRead) this.store.set({ runtimeRead: true });
      return;
    }
    const conn: ConnState = phase === 'connected' ? 'connected' : phase === 'starting' ? 'starting' : phase === 'stopping' ? 'stopping' : 'idle';
    this.store.set({
      conn,
      runtimeRead: true,
      connectedConfigId: phase === 'connected' ? snap.configId : undefined,
      startingConfigId: phase === 'starting' ? (snap.configId ?? this.state.startingConfigId) : undefined,
    });
  }

  // ---- Events ----

  onEvent(e: AgentEvent): void {
    switch (e.event) {
      case EVENTS.runtimeStateChanged: {
        const p = e.payload;
        const to = typeof p.to === 'string' ? p.to : undefined;
        if (!to) return;
        if (isOnline(to) && this.stopPending) return;
        const at = timeMs(p.emitted_at);
        const from = typeof p.from === 'string' ? p.from : undefined;
        if (!this.authority.acceptEvent(from, to, at)) return;
        const newer = this.authority.isNewer(at);
        const view = applyRuntimeEvent(this.state.view, { event: 'runtime-state-changed', payload: p, newer });
        this.store.set({ view });
        if (to === 'failed' || p.event === 'crash') this.openRecovery();
        this.followEvent(to, view);
        return;
      }
      case EVENTS.runtimeHealthChanged: {
        this.healthCounter += 1;
        const view = applyRuntimeEvent(this.state.view, { event: 'runtime-health-changed', payload: e.payload });
        this.store.set({ view });
        if (isOnline(view.state) && this.now() - this.lastReadAt >= RECONCILE_MS) void this.ordinaryRead();
        return;
      }
      case EVENTS.configChanged:
      case EVENTS.nodeSwitched:
        void this.reload();
        return;
      case EVENTS.nodeListChanged: {
        const p = e.payload;
        const cid = typeof p.config_id === 'string' ? p.config_id : undefined;
        if (!cid || cid === this.state.activeConfigId) void this.reloadDetail();
        return;
      }
      case EVENTS.layoutUpdated: {
        // The assistant wrote a layout for the profile on screen: its cards show without a reload.
        const p = e.payload;
        const d = this.state.detail;
        const newer = typeof p.revision === 'number' && (d?.layoutRevision === undefined || p.revision > d.layoutRevision);
        if (d && p.config_id === d.configId && newer) this.store.set({ detail: { ...d, layout: readLayout(p.layout), layoutRevision: p.revision } });
        return;
      }
      case EVENTS.routingChanged: {
        const p = e.payload;
        const d = this.state.detail;
        const mode = p.routing_mode;
        if (d && p.config_id === d.configId && (mode === 'direct' || mode === 'proxy_all')) {
          this.store.set({ detail: { ...d, routingMode: mode } });
        }
        return;
      }
      default:
        return;
    }
  }

  private followEvent(to: string, view: RuntimeView) {
    const s = this.state;
    const phase = phaseOf(to) === 'connected' && s.conn === 'starting' && !carriesTraffic(view) ? 'starting' : phaseOf(to);
    if (phase === 'connected') {
      this.store.set({
        conn: 'connected',
        connectedConfigId: view.configId ?? s.startingConfigId ?? s.connectedConfigId,
        startingConfigId: undefined,
      });
    } else if (phase === 'starting') {
      if (!this.stopPending && s.conn !== 'starting') this.store.set({ conn: 'starting' });
    } else if (phase === 'stopping') {
      if (this.startsInFlight === 0) this.store.set({ conn: 'stopping' });
    } else if (this.startsInFlight === 0 && !this.stopPending) {
      this.store.set({ conn: 'idle', connectedConfigId: undefined });
    }
  }

  // ---- Actions ----

  async startConnection(): Promise<ActionResult> {
    this.startsInFlight += 1;
    try {
      return await this.startOnce();
    } finally {
      this.startsInFlight -= 1;
    }
  }

  private async startOnce(): Promise<ActionResult> {
    const s = this.state;
    const detail = s.detail;
    if (!detail) return { ok: false, message: { key: 'console.noConfig' } };
    if (detail.nodes.length === 0) return { ok: false, message: { key: 'console.noNodesInConfig' } };
    if (s.conn === 'starting' && s.startingConfigId === detail.configId) return { ok: true };
    const seq = ++this.startSeq;
    const cancelAt = this.cancelSeq;
    const configId = detail.configId;
    const superseded = () => seq !== this.startSeq || cancelAt !== this.cancelSeq;
    this.store.set({ conn: 'starting', connectedConfigId: undefined, startingConfigId: configId, error: undefined });

    let helper: HelperInfo | undefined;
    if (detail.connectMode === 'tun') {
      this.store.set({ checkingHelper: true });
      try {
        helper = await this.bridge.tunHelperInfo();
      } catch {
        helper = undefined;
      }
      if (superseded()) return { ok: true };
      this.store.set({ checkingHelper: false });
      if (helper?.needsAdminRestart && helper.readiness !== 'reinstall') {
        this.store.set({ preparingHelper: true });
        await nextFrame();
        if (superseded()) return { ok: true };
      }
    }

    try {
      const reply = await this.bridge.runtimeStart(configId);
      if (seq !== this.startSeq) return { ok: true };
      this.store.set({ preparingHelper: false });
      if (cancelAt !== this.cancelSeq) {
        try {
          await this.bridge.runtimeStop();
        } catch {
          // the reload below shows what the backend has
        }
        await this.reload();
        return { ok: true };
      }
      const st = reply.snapshot.state;
      if (st === 'starting' || st === 'restarting') {
        await this.reload();
        return { ok: true };
      }
      this.authority.markLocal('running', this.now());
      this.store.set({
        conn: 'connected',
        connectedConfigId: configId,
        startingConfigId: undefined,
        view: viewAfterConnected(this.state.view),
      });
      uiLog('info', 'connect ok', 'connection');
      await this.reload();
      return { ok: true, connected: true };
    } catch (err) {
      if (superseded()) return { ok: true };
      const e = toBridgeError(err);
      this.store.set({ preparingHelper: false, checkingHelper: false });
      await this.reload();
      if (this.state.conn === 'starting') this.store.set({ conn: 'idle', startingConfigId: undefined });
      uiLog('warn', `connect failed code=${e.code}`, 'connection');
      return this.startFailure(e, helper);
    }
  }

  private async startFailure(e: BridgeError, helper: HelperInfo | undefined): Promise<ActionResult> {
    const reason = e.reason;
    if (reason === 'cancelled') return { ok: true };
    if (reason === 'helper_missing') {
      const info = await this.freshHelper(helper);
      if (awaitsApproval(info)) return { ok: false, reason: 'helper_requires_approval' };
    }
    if (reason === 'tun_denied' || reason === 'helper_requires_approval') {
      return { ok: false, reason: 'helper_requires_approval' };
    }
    if (reason === 'helper_admin_cancelled' || PERMISSION_CODES.has(e.code)) {
      const message: Said = { key: 'console.permissionNotGranted' };
      this.store.set({ error: message });
      return { ok: false, message, reason };
    }
    const message: Said = { error: e, fallback: 'console.connectFailed' };
    this.store.set({ error: message });
    return { ok: false, message, reason };
  }

  private async freshHelper(known: HelperInfo | undefined): Promise<HelperInfo | undefined> {
    try {
      return await this.bridge.tunHelperInfo();
    } catch {
      return known;
    }
  }

  async stopConnection(): Promise<ActionResult> {
    this.cancelSeq += 1;
    const startAt = this.startSeq;
    const before = { conn: this.state.conn, connectedConfigId: this.state.connectedConfigId };
    this.stopPending = true;
    this.store.set({
      preparingHelper: false,
      checkingHelper: false,
      startingConfigId: undefined,
      conn: 'stopping',
      error: undefined,
    });
    try {
      await this.bridge.runtimeStop();
    } catch (err) {
      this.stopPending = false;
      if (startAt !== this.startSeq) return { ok: true };
      const restored = before.conn === 'connected' ? 'connected' : 'idle';
      const message: Said = { error: err, fallback: 'console.disconnectFailed' };
      this.store.set({
        conn: restored,
        connectedConfigId: restored === 'connected' ? before.connectedConfigId : undefined,
        error: message,
      });
      return { ok: false, message };
    }
    this.stopPending = false;
    if (startAt !== this.startSeq) return { ok: true };
    this.authority.markLocal('idle', this.now());
    this.store.set({ conn: 'idle', connectedConfigId: undefined, view: viewAfterStopped(this.state.view) });
    await this.reload();
    return { ok: true, stopped: true };
  }

  /**
   * A repair answered. "Fix network" ends every connection before it answers (it stops the core and the
   * tunnel): once it says the network is direct again, the session says so at once, whatever events are
   * still on their way; any other answer is read back from the backend.
   */
  async afterRepair(action: RepairAction, reply: { ok: boolean }): Promise<void> {
    if (action === 'restore_direct' && reply.ok) {
      this.authority.markLocal('idle', this.now());
      this.store.set({
        conn: 'idle',
        connectedConfigId: undefined,
        startingConfigId: undefined,
        preparingHelper: false,
        checkingHelper: false,
        view: viewAfterStopped(this.state.view),
      });
    }
    await this.reload();
  }

  /** Makes a node the profile's current one; a failure starts nothing. */
  async switchNode(nodeId: string): Promise<ActionResult> {
    const d = this.state.detail;
    if (!d) return { ok: false };
    if (d.currentNodeId === nodeId) return { ok: true };
    try {
      await this.bridge.nodeSwitch(d.configId, nodeId);
      await this.reloadDetail();
      return { ok: true };
    } catch (e) {
      return { ok: false, message: { key: 'console.switchFailed', parts: { message: { error: e, fallback: '' } } } };
    }
  }

  async createProfile(name: string): Promise<ActionResult> {
    try {
      const d = await this.bridge.configCreate({ name, connectMode: 'system_proxy', routingMode: 'direct' });
      await this.reload();
      return { ok: true, configId: d.configId };
    } catch (e) {
      return { ok: false, message: { error: e, fallback: 'common.failed' } };
    }
  }

  async renameProfile(configId: string, name: string): Promise<ActionResult> {
    try {
      await this.bridge.configUpdate(configId, name);
      await this.reload();
      return { ok: true };
    } catch (e) {
      return { ok: false, message: { error: e, fallback: 'common.failed' } };
    }
  }

  async attachNodes(nodeIds: string[], source?: string): Promise<ActionResult> {
    try {
      await this.bridge.nodeAttach(nodeIds, source, this.state.activeConfigId);
      await this.reload();
      return { ok: true };
    } catch (e) {
      return { ok: false, message: { error: e, fallback: 'common.failed' }, reason: toBridgeError(e).reason };
    }
  }

  /** Tells the session that the runtime moved on outside an action (for the diagnosis and cards). */
  setMode(mode: CaptureMode) {
    const d = this.state.detail;
    if (d) this.store.set({ detail: { ...d, connectMode: mode } });
  }
}
