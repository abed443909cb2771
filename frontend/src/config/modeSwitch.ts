// The capture-mode switch, one for the console and the settings, so that both share the busy guard,
// the helper guide with its single retry and the note under the switch.
import type { AgentBridge } from '../agent/bridge';
import type { CaptureMode } from '../agent/records';
import { type BridgeError, toBridgeError } from '../agent/errors';
import { errorText } from '../i18n/errorText';
import { t } from '../i18n';
import { Store } from '../ui/store';
import type { ConnectionController } from './connection';
import { awaitsApproval } from './helper';

export type ModeNote = { kind: 'restoring' } | { kind: 'error'; text: string };

export interface ModeSwitchState {
  busy: boolean;
  note: ModeNote | undefined;
}

export type OpenGuide = (req: { update: boolean; retry: () => void }) => void;

export class ModeSwitch {
  readonly store = new Store<ModeSwitchState>({ busy: false, note: undefined });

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
    await this.attempt(detail.configId, mode, openGuide, false);
  }

  private async attempt(configId: string, mode: CaptureMode, openGuide: OpenGuide, retried: boolean): Promise<void> {
    if (this.state.busy) return;
    this.store.set({ busy: true, note: undefined });
    try {
      await this.bridge.configSetMode(configId, mode);
      await this.conn.reload();
    } catch (err) {
      const e = toBridgeError(err);
      await this.conn.reloadDetail();
      const restoring: ModeNote | undefined = e.details?.restored === true ? { kind: 'restoring' } : undefined;
      // A connection the switch took down and could not bring back is said under the switch, guide or not.
      const dropped: ModeNote | undefined =
        e.details?.connected === false ? { kind: 'error', text: errorText(e, t('console.modeFailed')) } : undefined;
      const guide = retried ? undefined : await this.guideFor(e);
      if (guide) {
        this.store.set({ note: restoring ?? dropped });
        openGuide({ update: guide === 'update', retry: () => void this.attempt(configId, mode, openGuide, true) });
        return;
      }
      this.store.set({ note: restoring ?? { kind: 'error', text: errorText(e, t('console.modeFailed')) } });
    } finally {
      this.store.set({ busy: false });
    }
  }

  /** Whether the failure is the helper waiting for the user, and in which wording the guide opens. */
  private async guideFor(e: BridgeError): Promise<'approval' | 'update' | undefined> {
    const readiness = typeof e.details?.readiness === 'string' ? e.details.readiness : undefined;
    if (e.reason === 'tun_denied' || e.reason === 'helper_requires_approval') return readiness === 'update' ? 'update' : 'approval';
    if (e.reason !== 'helper_missing') return undefined;
    const info = await this.bridge.tunHelperInfo().catch(() => undefined);
    if (!awaitsApproval(info)) return undefined;
    return readiness === 'update' || info?.readiness === 'update' ? 'update' : 'approval';
  }
}
