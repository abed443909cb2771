// The own-server sync interval: the user's last choice wins over any late read or write, and a choice that
// could not be stored stays said when the setting is read again (the section drawn anew), until the next
// choice.
import type { AgentBridge } from '../agent/bridge';
import type { Said } from '../i18n/errorText';
import { Store } from '../ui/store';

export const SYNC_INTERVALS = [0, 120, 240, 360, 600, 1440] as const;
export const DEFAULT_SYNC_INTERVAL = 360;

export interface SyncIntervalState {
  minutes: number;
  error: Said | undefined;
}

export class SyncIntervalSetting {
  readonly store = new Store<SyncIntervalState>({ minutes: DEFAULT_SYNC_INTERVAL, error: undefined });
  private choice = 0; // number of the user's newest choice
  private writing = false;
  private writeFailed = false; // the newest choice could not be stored

  constructor(private readonly bridge: Pick<AgentBridge, 'serverSyncIntervalGet' | 'serverSyncIntervalSet'>) {}

  async load() {
    const at = this.choice;
    try {
      const m = await this.bridge.serverSyncIntervalGet();
      if (at === this.choice) this.store.set(this.writeFailed ? { minutes: m } : { minutes: m, error: undefined });
    } catch (e) {
      if (at === this.choice && !this.writeFailed) this.store.set({ error: { error: e, fallback: 'settings.syncFailed' } });
    }
  }

  async choose(minutes: number) {
    this.choice += 1;
    this.writeFailed = false;
    this.store.set({ minutes, error: undefined });
    if (this.writing) return; // the running write sends the newest value when it ends
    this.writing = true;
    try {
      for (;;) {
        const at = this.choice;
        const want = this.store.get().minutes;
        try {
          const stored = await this.bridge.serverSyncIntervalSet(want);
          if (at === this.choice) {
            this.store.set({ minutes: stored });
            return;
          }
        } catch (e) {
          if (at === this.choice) {
            this.writeFailed = true;
            this.store.set({ error: { error: e, fallback: 'settings.syncFailed' } });
            return;
          }
        }
      }
    } finally {
      this.writing = false;
    }
  }
}
