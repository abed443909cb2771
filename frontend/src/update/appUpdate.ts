// The application's self-update as the interface shows it: one snapshot, changed by command
// replies and the three update events, never moved back from "ready" or "installing".
import type { AgentBridge } from '../agent/bridge';
import { isObj, words } from '../agent/checks';
import type { AgentEvent } from '../agent/protocol';
import { EVENTS } from '../agent/protocol';
import type { AppUpdateFailure } from '../agent/contract.gen';
import type { Said } from '../i18n/errorText';
import type { TextKey } from '../i18n';
import { Store } from '../ui/store';

export type UpdateStatus = 'idle' | 'checking' | 'downloading' | 'ready' | 'installing' | 'error';
const STATUSES: readonly UpdateStatus[] = ['idle', 'checking', 'downloading', 'ready', 'installing', 'error'];

export interface UpdateSnapshot {
  status: UpdateStatus;
  currentVersion: string | undefined;
  version: string | undefined;
  notes: string | undefined;
  size: number | undefined;
  percent: number | undefined;
  error: string | undefined;
  /** Why it failed, which the window words itself (the backend's own text is for its log). */
  errorReason: AppUpdateFailure | undefined;
}

const FAILURES = words<AppUpdateFailure>()(['unreachable', 'check_failed', 'download_failed', 'signature_invalid', 'install_failed', 'update_not_ready']);
const failureOf = (v: unknown): AppUpdateFailure | undefined => (typeof v === 'string' && (FAILURES as readonly string[]).includes(v) ? (v as AppUpdateFailure) : undefined);

const FAILURE_KEYS: Record<AppUpdateFailure, TextKey> = {
  unreachable: 'update.failed.unreachable',
  check_failed: 'update.failed.check_failed',
  download_failed: 'update.failed.download_failed',
  signature_invalid: 'update.failed.signature_invalid',
  install_failed: 'update.failed.install_failed',
  update_not_ready: 'update.failed.update_not_ready',
};

/** A failed manual check as the window says it: by its reason, else in general. */
export function checkFailure(reason: AppUpdateFailure | undefined): Said {
  return { key: reason ? FAILURE_KEYS[reason] : 'update.checkFailed' };
}

/** A failed install as the window says it: nothing was ready to install, or the install itself failed. */
export function installFailure(reason: AppUpdateFailure | undefined): Said {
  return { key: reason === 'update_not_ready' ? FAILURE_KEYS.update_not_ready : FAILURE_KEYS.install_failed };
}

export const IDLE_UPDATE: UpdateSnapshot = {
  status: 'idle',
  currentVersion: undefined,
  version: undefined,
  notes: undefined,
  size: undefined,
  percent: undefined,
  error: undefined,
  errorReason: undefined,
};

function field(o: Record<string, unknown>, camel: string, snake: string): unknown {
  return o[camel] !== undefined ? o[camel] : o[snake];
}

function clampPercent(v: unknown): number | undefined {
  if (typeof v !== 'number' || !Number.isFinite(v)) return undefined;
  return Math.min(100, Math.max(0, Math.round(v)));
}

export function readUpdateSnapshot(v: unknown): UpdateSnapshot {
  const o = isObj(v) ? v : {};
  const str = (x: unknown) => (typeof x === 'string' && x !== '' ? x : undefined);
  const size = field(o, 'size', 'size');
  const status = o.status;
  return {
    status: typeof status === 'string' && (STATUSES as readonly string[]).includes(status) ? (status as UpdateStatus) : 'idle',
    currentVersion: str(field(o, 'currentVersion', 'current_version')),
    version: str(o.version),
    notes: str(o.notes),
    size: typeof size === 'number' && size > 0 ? size : undefined,
    percent: clampPercent(o.percent),
    error: str(o.error),
    errorReason: failureOf(field(o, 'errorReason', 'error_reason')),
  };
}

const LOCKED = new Set<UpdateStatus>(['ready', 'installing']);
const RANK: Record<UpdateStatus, number> = { idle: 0, error: 0, checking: 1, downloading: 2, ready: 3, installing: 4 };

/** A command's snapshot; it never moves the state back from "ready" or "installing". */
export function mergeCommandSnapshot(prev: UpdateSnapshot, next: UpdateSnapshot): UpdateSnapshot {
  if (LOCKED.has(prev.status) && RANK[next.status] < RANK[prev.status]) return { ...prev, currentVersion: next.currentVersion ?? prev.currentVersion };
  return next;
}

export function applyUpdateEvent(prev: UpdateSnapshot, e: AgentEvent, manualCheck: boolean): UpdateSnapshot {
  if (e.event === EVENTS.appUpdateProgress) {
    if (LOCKED.has(prev.status)) return prev;
    return { ...prev, status: 'downloading', percent: clampPercent(e.payload.percent), error: undefined, errorReason: undefined };
  }
  if (e.event === EVENTS.appUpdateReady) {
    const p = e.payload;
    const size = p.size;
    return {
      ...prev,
      status: 'ready',
      version: typeof p.version === 'string' ? p.version : prev.version,
      notes: typeof p.notes === 'string' ? p.notes : undefined,
      size: typeof size === 'number' && size > 0 ? size : undefined,
      percent: 100,
      error: undefined,
      errorReason: undefined,
    };
  }
  if (e.event === EVENTS.appUpdateFailed) {
    const p = e.payload;
    const manual = p.manual === true || manualCheck;
    if (manual) {
      return { ...prev, status: 'error', error: typeof p.message === 'string' ? p.message : undefined, errorReason: failureOf(p.reason) };
    }
    if (prev.status === 'ready') return prev;
    return { ...prev, status: 'idle', percent: undefined };
  }
  return prev;
}

export const START_WAIT_MS = 1500;
export const INSTALL_WAIT_MS = 30_000;

export interface UpdateState {
  snapshot: UpdateSnapshot;
  /** A check the user started runs: from the click until it found nothing, or its download is ready or failed. */
  checking: boolean;
  /** What the user's last check found when it did not fail (up to date), or why the command itself failed. */
  checkNote: Said | undefined;
  /**
   * Why the user's last check or install failed, whether its reply said so or a later event did. It stays until
   * the user checks or installs again, or a version becomes ready after a failed check: neither the automatic
   * check's own rounds (which the backend runs silently) nor the package offered again after a failed install
   * take it away.
   */
  failed: { action: 'check' | 'install'; reason: AppUpdateFailure | undefined } | undefined;
  dismissedVersion: string | undefined;
}

/** What the version row says besides the version: why the user's last check or install failed, else what the
 * last check found. */
export function updateNote(s: UpdateState): { said: Said; failed: boolean } | undefined {
  if (s.failed) return { said: s.failed.action === 'install' ? installFailure(s.failed.reason) : checkFailure(s.failed.reason), failed: true };
  return s.checkNote && { said: s.checkNote, failed: 'error' in s.checkNote };
}

/** The failures that only an install meets. */
const INSTALL_FAILURES: readonly AppUpdateFailure[] = ['install_failed', 'update_not_ready'];

export class UpdateClient {
  readonly store = new Store<UpdateState>({
    snapshot: IDLE_UPDATE,
    checking: false,
    checkNote: undefined,
    failed: undefined,
    dismissedVersion: undefined,
  });
  private manualCheck = false;
  private installTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly bridge: AgentBridge) {}

  get state() {
    return this.store.get();
  }

  private setSnapshot(s: UpdateSnapshot) {
    this.store.set({ snapshot: s });
  }

  /** Reads the snapshot at start; resolves after at most 1.5 s (a late reply still applies). */
  start(): Promise<void> {
    const read = this.bridge
      .call('app_update_status', {}, readUpdateSnapshot)
      .then((s) => {
        this.setSnapshot(mergeCommandSnapshot(this.state.snapshot, s));
        // The backend keeps a manual failure of this run until the next check: a page drawn again says it.
        if (s.status === 'error' && !this.state.failed) {
          const reason = s.errorReason;
          this.store.set({ failed: { action: reason && INSTALL_FAILURES.includes(reason) ? 'install' : 'check', reason } });
        }
      })
      .catch(() => {});
    const unsub = this.bridge.subscribe((e) => {
      if (e.event !== EVENTS.appUpdateProgress && e.event !== EVENTS.appUpdateReady && e.event !== EVENTS.appUpdateFailed) return;
      const installing = this.state.snapshot.status === 'installing';
      this.setSnapshot(applyUpdateEvent(this.state.snapshot, e, this.manualCheck));
      if (e.event === EVENTS.appUpdateFailed) {
        const reason = failureOf(e.payload.reason);
        if (installing) this.installEnded({ action: 'install', reason });
        else if (this.manualCheck || e.payload.manual === true) this.store.set({ failed: { action: 'check', reason } });
      } else if (e.event === EVENTS.appUpdateReady && this.state.failed?.action === 'check') {
        this.store.set({ failed: undefined });
      }
      // The user's check ends with its download: ready, or failed.
      if (e.event !== EVENTS.appUpdateProgress && this.state.checking) this.checkEnded();
    });
    void unsub;
    return Promise.race([read, new Promise<void>((r) => setTimeout(r, START_WAIT_MS))]);
  }

  /**
   * Checks for a new version. A manual check shows as running until it has an answer: nothing new, a failure,
   * or, when it found a version, the end of that download (ready or failed), which comes as an event.
   */
  async check(manual: boolean): Promise<void> {
    if (manual) {
      this.manualCheck = true;
      this.store.set({ checking: true, checkNote: undefined, failed: undefined });
    }
    try {
      const s = await this.bridge.call('app_update_check', { manual }, readUpdateSnapshot);
      this.setSnapshot(mergeCommandSnapshot(this.state.snapshot, s));
      if (!manual) return;
      if (s.status === 'idle') this.store.set({ checkNote: { key: 'update.upToDate' } });
      if (s.status === 'error') this.store.set({ failed: { action: 'check', reason: s.errorReason } });
      // A download ends with its event (ready or failed); any other answer is the check's whole outcome.
      if (this.state.snapshot.status !== 'downloading') this.checkEnded();
    } catch (e) {
      if (!manual) return;
      this.store.set({ checkNote: { error: e, fallback: 'update.checkFailed' } });
      this.checkEnded();
    }
  }

  private checkEnded() {
    this.manualCheck = false;
    this.store.set({ checking: false });
  }

  private installEnded(failed: UpdateState['failed']) {
    if (this.installTimer) clearTimeout(this.installTimer);
    this.installTimer = undefined;
    this.store.set({ failed });
  }

  async install(): Promise<void> {
    this.store.set({ failed: undefined, checkNote: undefined });
    this.setSnapshot({ ...this.state.snapshot, status: 'installing' });
    if (this.installTimer) clearTimeout(this.installTimer);
    this.installTimer = setTimeout(() => this.setSnapshot({ ...this.state.snapshot, status: 'idle' }), INSTALL_WAIT_MS);
    try {
      const s = await this.bridge.call('app_update_install', {}, readUpdateSnapshot);
      this.setSnapshot(mergeCommandSnapshot(this.state.snapshot, s));
    } catch {
      this.installEnded({ action: 'install', reason: undefined });
      this.setSnapshot({ ...this.state.snapshot, status: 'idle' });
    }
  }

  /** "Later": the ready version's banner goes, and with it what a failed install said there. */
  dismiss() {
    this.store.set({ dismissedVersion: this.state.snapshot.version, failed: this.state.failed?.action === 'install' ? undefined : this.state.failed });
  }
}
