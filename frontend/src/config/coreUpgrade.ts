// The proxy core's version and its upgrade job. Events that arrive before the job id is known are
// held; an upgrade started elsewhere is taken over at its first event.
import type { AgentBridge } from '../agent/bridge';
import { isNotBuilt, toBridgeError } from '../agent/errors';
import type { AgentEvent } from '../agent/protocol';
import { EVENTS } from '../agent/protocol';
import type { CoreInfo } from '../agent/records';
import type { Said } from '../i18n/errorText';
import { Store } from '../ui/store';

/**
 * What the row says besides the version: up to date; the update source not reached (the shipped version
 * stays); after a roll back, that the shipped version was in use already or is in use now.
 */
export type CoreNote = 'upToDate' | 'unreachable' | 'rollbackAlready' | 'rolledBack';

export interface CoreState {
  info: CoreInfo | undefined;
  readOnly: boolean;
  checking: boolean;
  candidate: string | undefined;
  note: CoreNote | undefined;
  jobId: string | undefined;
  starting: boolean;
  percent: number | undefined;
  finished: { ok: boolean; version?: string } | undefined;
  error: Said | undefined;
}

export class CoreUpgradeController {
  readonly store = new Store<CoreState>({
    info: undefined,
    readOnly: false,
    checking: false,
    candidate: undefined,
    note: undefined,
    jobId: undefined,
    starting: false,
    percent: undefined,
    finished: undefined,
    error: undefined,
  });
  private held: AgentEvent[] = [];
  private done = new Set<string>();

  constructor(private readonly bridge: AgentBridge) {}

  get state() {
    return this.store.get();
  }

  async load() {
    try {
      this.store.set({ info: await this.bridge.coreInfo() });
    } catch (e) {
      if (isNotBuilt(e)) this.store.set({ readOnly: true });
    }
  }

  async check() {
    this.store.set({ checking: true, error: undefined, note: undefined, candidate: undefined });
    try {
      const r = await this.bridge.coreCheckUpdates();
      if (r.network !== 'ok') this.store.set({ note: 'unreachable' });
      else if (r.candidates.length === 0) this.store.set({ note: 'upToDate' });
      else this.store.set({ candidate: r.candidates[0] });
    } catch (e) {
      const b = toBridgeError(e);
      if (isNotBuilt(b) || b.code === 'UNSUPPORTED') this.store.set({ readOnly: true });
      // No source answered and nothing was cached: the shipped version stays, which is no failure.
      else if (b.code === 'NETWORK_UNREACHABLE') this.store.set({ note: 'unreachable' });
      else this.store.set({ error: { error: b, fallback: 'core.checkFailed' } });
    } finally {
      this.store.set({ checking: false });
    }
  }

  async upgrade(version: string) {
    this.held = [];
    this.store.set({ starting: true, error: undefined, note: undefined, finished: undefined, percent: 0 });
    try {
      const jobId = await this.bridge.coreUpgrade(version);
      this.store.set({ jobId, starting: false });
      for (const e of this.held.splice(0)) this.onEvent(e);
    } catch (e) {
      this.store.set({ starting: false, percent: undefined, error: { error: e, fallback: 'core.upgradeFailed' } });
    }
  }

  async cancel() {
    const id = this.state.jobId;
    if (!id) return;
    try {
      await this.bridge.coreCancelUpgrade(id);
    } catch (e) {
      this.store.set({ error: { error: e, fallback: 'core.upgradeFailed' } });
    }
  }

  /** Back to the version that ships with the application; says so, also when it was in use already. */
  async rollback() {
    this.store.set({ error: undefined, note: undefined });
    let shipped = false;
    try {
      shipped = (await this.bridge.coreInfo()).activeSource === 'bundled';
    } catch {
      // the roll back says what it can
    }
    try {
      await this.bridge.coreRollback();
      this.store.set({ note: shipped ? 'rollbackAlready' : 'rolledBack' });
      await this.load();
    } catch (e) {
      const b = toBridgeError(e);
      this.store.set({ error: b.code === 'NOT_FOUND' ? { key: 'core.rollbackNothing' } : { error: b, fallback: 'core.rollbackFailed' } });
    }
  }

  onEvent(e: AgentEvent) {
    if (e.event !== EVENTS.coreUpgradeProgress && e.event !== EVENTS.coreUpgradeFinished && e.event !== EVENTS.jobProgress) return;
    const jobId = typeof e.payload.job_id === 'string' ? e.payload.job_id : undefined;
    if (!jobId || this.done.has(jobId)) return;
    const s = this.state;
    if (s.starting) {
      this.held.push(e);
      return;
    }
    if (s.jobId === undefined) this.store.set({ jobId, finished: undefined }); // started elsewhere
    else if (s.jobId !== jobId) return;
    if (e.event === EVENTS.coreUpgradeProgress) {
      const p = e.payload;
      const received = typeof p.received === 'number' ? p.received : 0;
      const total = typeof p.total === 'number' && p.total > 0 ? p.total : undefined;
      this.store.set({ percent: total ? Math.min(100, Math.round((received / total) * 100)) : undefined });
    } else if (e.event === EVENTS.jobProgress) {
      const p = e.payload;
      if (typeof p.progress === 'number') this.store.set({ percent: Math.round(p.progress <= 1 ? p.progress * 100 : p.progress) });
    } else {
      this.done.add(jobId);
      const p = e.payload;
      const ok = p.code === undefined || p.code === 'ok' || p.code === 'OK';
      this.store.set({
        jobId: undefined,
        percent: undefined,
        finished: { ok, version: typeof p.version === 'string' ? p.version : undefined },
        error: ok ? undefined : { error: { code: p.code }, fallback: 'core.upgradeFailed' },
      });
      void this.load();
    }
  }
}
