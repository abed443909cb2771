// What the screens share: the bridge, the controllers that hold connection-side state, and the
// frame's actions that open dialogs or move the user somewhere.
import type { AgentBridge } from '../agent/bridge';
import type { NodeRecord } from '../agent/records';
import type { AssistantPort } from '../ai/port';
import type { ConnectionController } from '../config/connection';
import type { ModeSwitch } from '../config/modeSwitch';
import type { ProbeController } from '../config/probes';
import type { CommunityController, FreeListController, RefreshController, SubscriptionsController } from '../config/sources';
import type { NodeTarget } from '../diagnosis/engine';
import type { SignInController } from '../myservers/account';
import type { DetailActions } from '../myservers/detail';
import type { ExportController } from '../myservers/exportPage';
import type { ServersController } from '../myservers/servers';
import type { LedgerController, TopupController, WalletController } from '../myservers/wallet';
import type { WizardController } from '../myservers/wizard';
import type { UpdateClient } from '../update/appUpdate';
import type { GuideRequest } from './HelperGuide';
import type { Said } from '../i18n/errorText';
import type { CoreUpgradeController } from '../config/coreUpgrade';
import type { SyncIntervalSetting } from '../config/syncInterval';
import type { RowNotes } from '../ui/rowNotes';
import type { Store } from '../ui/store';

/** The own-server screens' controllers, over the server list of `AppServices.servers`. */
export interface OwnServices {
  wallet: WalletController;
  topup: TopupController;
  ledger: LedgerController;
  signIn: SignInController;
  wizard: WizardController;
  actions: DetailActions;
  exporter: ExportController;
}

export interface AppServices {
  bridge: AgentBridge;
  conn: ConnectionController;
  modeSwitch: ModeSwitch;
  probes: ProbeController;
  subs: SubscriptionsController;
  community: CommunityController;
  /** The maker's free-node list: why it could not be fetched, and its Retry. */
  freeList: FreeListController;
  refresh: RefreshController;
  /** The own servers' sync interval (Settings › Connection). */
  sync: SyncIntervalSetting;
  /** The proxy core's version and upgrade (Settings › Advanced). */
  core: CoreUpgradeController;
  /** What rows said of the user's last action, kept while the window lives. */
  notes: Store<RowNotes>;
  servers: ServersController;
  own: OwnServices;
  update: UpdateClient;
  assistant: AssistantPort;
}

export type SettingsSection = 'ai' | 'network' | 'advanced';

export interface DiagnosisRequest {
  profile: 'node' | 'connection';
  target: NodeTarget;
  failure?: { stage: string; code?: string; reason?: string };
}

export interface AppActions {
  /** A short notice; it keeps what it says and is drawn in the language of the moment. */
  notify(kind: 'info' | 'error', what: Said): void;
  openGuide(req: GuideRequest): void;
  openDiagnosis(d: DiagnosisRequest): void;
  openNodeDialog(node?: NodeRecord): void;
  /** True when an AI service is ready; otherwise opens the AI-required dialog. */
  requireAi(): boolean;
  openSettings(section?: SettingsSection, row?: string): void;
  /** The account layer; "topup" brings its top-up into view. */
  openAccount(focus?: 'topup'): void;
  openExport(): void;
  openNewServer(): void;
  /** "My servers", with this server's detail when one is given. */
  goServers(serverId?: string): void;
  openAssistant(): void;
}
