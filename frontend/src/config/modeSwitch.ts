// The capture-mode switch, one for the console and the settings, so that both share the busy guard,
// the helper guide with its single retry and the note under the switch.
import type { AgentBridge } from '../agent/bridge';
import type { CaptureMode, ConfigDetail } from '../agent/records';
import { type BridgeError, toBridgeError } from '../agent/errors';
import type { Said } from '../i18n/errorText';
import { Store } from '../ui/store';
import type { ConnectionController, SessionState } from './connection';
import { awaitsApproval } from './helper';

/** The note under the switch; what it says is drawn in the language of the moment. */
export type ModeNote =
  | { kind: 'restoring' }
  /** The switch failed and the profile is back in `mode`: `reason` says why it failed. */
  | { kind: 'restored'; mode: CaptureMode; reason: Said }
  | { kind: 'error'; text: Said };

export interface ModeSwitchState {
  busy: boolean;
  note: ModeNote | undefined;
}

export type OpenGuide = (req: { retry: () => void }) => void;

/**
 * The mode the switch shows: while the profile on screen is connected, the mode its connection runs in (the
 * backend's word), else the mode stored for it.
 */
export function shownMode(s: Pick<SessionState, 'conn' | 'view' | 'connectedConfigId'>, detail: ConfigDetail | undefined): CaptureMode | undefined {
  const running = s.conn === 'connected' && s.view.mode !== undefined && (s.connectedConfigId ?? s.view.configId) === detail?.configId;
  return running ? s.view.mode : detail?.connectMode;
}

/** What the note under the switch belongs to, once the connection is neither starting nor stopping. */
function settledKey(s: SessionState): string | undefined {
  if (s.conn === 'starting' || s.conn === 'stopping') return undefined;
  return JSON.stringify([s.activeConfigId, s.detail?.connectMode, s.conn]);
}

export class ModeSwitch {
  readonly store = new Store<ModeSwitchState>({ busy: false, note: undefined });
  private stopWatching: (() => void) | undefined;

  constructor(
    private readonly bridge: AgentBridge,
    private readonly conn: ConnectionController,
  ) {}

  get state(): ModeSwitchState {
    return this.store.get();
  }

  /** Switches the active profile to `mode`; nothing while a switch runs or when it is already so. */
  async switchTo(mode: CaptureMode, openGuide: OpenGuide): Promise<void> {
    const detail = this.conn.state.detail;
    if (!detail || this.state.busy || detail.connectMode === mode) return;
    await this.attempt(detail.configId, mode, detail.connectMode, openGuide, false);
  }

  private async attempt(configId: string, mode: CaptureMode, previous: CaptureMode, openGuide: OpenGuide, retried: boolean): Promise<void> {
    if (this.state.busy) return;
    this.setNote(undefined);
    this.store.set({ busy: true });
    try {
      await this.bridge.configSetMode(configId, mode);
      await this.conn.reload();
    } catch (err) {
      const e = toBridgeError(err);
      const reason: Said = { error: e, fallback: 'console.modeFailed' };
      // A later operation took over while the new mode started (the user's own Disconnect, say): the switch
      // ended there with the new mode stored, and the console says where the connection stands.
      if (e.reason === 'cancelled' && e.details?.changed === true) {
        await this.conn.reload();
        await this.conn.ordinaryRead();
        return;
      }
      if (e.details?.restored === true) this.setNote({ kind: 'restoring' });
      await this.conn.reloadDetail();
      // Said once the profile reads in its previous mode again, with the reason of the failure.
      const detail = this.conn.state.detail;
      const back = e.details?.restored === true && detail?.configId === configId && detail.connectMode === previous;
      const restored: ModeNote | undefined = back ? { kind: 'restored', mode: previous, reason } : undefined;
      // A connection the switch took down and could not bring back is said under the switch, guide or not.
      const dropped: ModeNote | undefined = e.details?.connected === false ? { kind: 'error', text: reason } : undefined;
      if (!retried && (await this.awaitsHelper(e))) {
        this.setNote(restored ?? dropped);
        openGuide({ retry: () => void this.attempt(configId, mode, previous, openGuide, true) });
        return;
      }
      this.setNote(restored ?? { kind: 'error', text: reason });
    } finally {
      this.store.set({ busy: false });
    }
  }

  /**
   * A note that the previous mode is back holds only until the connection or the profile changes next
   * (a connect or disconnect, another profile, another mode); starting and stopping on the way, also
   * the switch's own late events, don't count.
   */
  private setNote(note: ModeNote | undefined): void {
    this.stopWatching?.();
    this.stopWatching = undefined;
    this.store.set({ note });
    if (note?.kind !== 'restored') return;
    let seen: string | undefined;
    const check = (s: SessionState) => {
      const now = settledKey(s);
      if (now === undefined) return;
      seen ??= now;
      if (now !== seen && this.state.note === note) this.setNote(undefined);
    };
    this.stopWatching = this.conn.store.subscribe(check);
    check(this.conn.state);
  }

  /** Whether the failure is the helper waiting for the user to allow it. */
  private async awaitsHelper(e: BridgeError): Promise<boolean> {
    if (e.reason === 'tun_denied' || e.reason === 'helper_requires_approval') return true;
    if (e.reason !== 'helper_missing') return false;
    return awaitsApproval(await this.bridge.tunHelperInfo().catch(() => undefined));
  }
}
