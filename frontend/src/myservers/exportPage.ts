// Export of the own nodes to other devices: the page's client rows, the links and QR codes of their
// formats, the download codes of each client app (plain links when the codes cannot be had), saving a
// profile file, and replacing the links, which keeps the old codes on screen when it fails.
import type { AgentBridge } from '../agent/bridge';
import type { ClientDownload, ExportFormat, ExportPage } from '../agent/records';
import type { Said } from '../i18n/errorText';
import { logToken, uiLog } from '../log/uiLog';
import { toBridgeError } from '../agent/errors';
import { Store } from '../ui/store';

export type Platform = 'ios' | 'android';
export type ClientKey = 'singbox' | 'shadowrocket' | 'cmfa' | 'hiddify';

export interface ExportRow {
  id: 'tolmcli' | 'singbox' | 'shadowrocket' | 'cmfa' | 'hiddify' | 'other';
  name: string | undefined;
  format: ExportFormat | undefined;
  /** The key of the client's app downloads, for rows that have one. */
  client: ClientKey | undefined;
  platforms: Platform[];
  recommended: boolean;
}

/** The rows of the page, in order; the maker's own client first, open by default. */
export const EXPORT_ROWS: readonly ExportRow[] = [
  { id: 'tolmcli', name: undefined, format: 'singbox', client: undefined, platforms: [], recommended: true },
  { id: 'singbox', name: 'sing-box', format: 'singbox', client: 'singbox', platforms: ['ios', 'android'], recommended: false },
  { id: 'shadowrocket', name: 'Shadowrocket', format: 'shadowrocket', client: 'shadowrocket', platforms: ['ios'], recommended: false },
  { id: 'cmfa', name: 'Clash Meta for Android', format: 'clash', client: 'cmfa', platforms: ['android'], recommended: false },
  { id: 'hiddify', name: 'Hiddify', format: 'singbox', client: 'hiddify', platforms: ['ios', 'android'], recommended: false },
  { id: 'other', name: undefined, format: undefined, client: undefined, platforms: [], recommended: false },
];

/** The download pages offered as plain links when the download codes cannot be had (app-store pages and project release pages). */
export const DOWNLOAD_PAGES: Record<ClientKey, Partial<Record<Platform, string>>> = {
  singbox: { ios: 'https://apps.apple.com/app/sing-box-vt/id6673731168', android: 'https://github.com/SagerNet/sing-box/releases/latest' },
  shadowrocket: { ios: 'https://apps.apple.com/us/app/shadowrocket/id932747118' },
  cmfa: { android: 'https://github.com/MetaCubeX/ClashMetaForAndroid/releases/latest' },
  hiddify: { ios: 'https://apps.apple.com/us/app/hiddify-proxy-vpn/id6596777532', android: 'https://github.com/hiddify/hiddify-app/releases/latest' },
};

export type Downloads = { state: 'loading' } | { state: 'ok'; items: ClientDownload[] } | { state: 'failed' };

export interface ExportState {
  page: ExportPage | undefined;
  loading: boolean;
  /** The page could not be had and there is nothing to show. */
  error: Said | undefined;
  rotating: boolean;
  /** Replacing failed while the old codes stay on screen. */
  rotateFailed: boolean;
  open: ReadonlySet<ExportRow['id']>;
  downloads: ReadonlyMap<ClientKey, Downloads>;
  saving: boolean;
  saveNote: { kind: 'ok' | 'error'; said: Said } | undefined;
}

export class ExportController {
  readonly store = new Store<ExportState>({
    page: undefined,
    loading: false,
    error: undefined,
    rotating: false,
    rotateFailed: false,
    open: new Set(['tolmcli']),
    downloads: new Map(),
    saving: false,
    saveNote: undefined,
  });
  private seq = 0;

  constructor(private readonly bridge: AgentBridge) {}

  get state(): ExportState {
    return this.store.get();
  }

  async load(): Promise<void> {
    const seq = ++this.seq;
    this.store.set({ loading: true, error: undefined });
    try {
      const page = await this.bridge.mobileExportGet();
      if (seq !== this.seq) return;
      this.store.set({ page, loading: false, rotateFailed: false });
    } catch (e) {
      if (seq !== this.seq) return;
      this.store.set({ loading: false, error: this.state.page ? undefined : { error: e, fallback: 'mobile.failed' } });
    }
  }

  /** Replaces the links (asked for confirmation before); a failure keeps codes that were shown. */
  async rotate(): Promise<void> {
    if (this.state.rotating) return;
    const seq = ++this.seq;
    this.store.set({ rotating: true, rotateFailed: false, error: undefined });
    try {
      const page = await this.bridge.mobileExportRotate();
      if (seq !== this.seq) return;
      this.store.set({ page, rotating: false });
      uiLog('info', 'export links replaced', 'mobile');
    } catch (e) {
      if (seq !== this.seq) return;
      const shown = this.state.page?.state === 'ok';
      this.store.set({ rotating: false, rotateFailed: shown, error: shown ? undefined : { error: e, fallback: 'mobile.failed' } });
      uiLog('warn', `export replace failed reason=${logToken(toBridgeError(e).reason)}`, 'mobile');
    }
  }

  toggle(id: ExportRow['id']): void {
    const open = new Set(this.state.open);
    if (open.has(id)) open.delete(id);
    else open.add(id);
    this.store.set({ open });
  }

  async loadDownloads(client: ClientKey): Promise<void> {
    const cur = this.state.downloads.get(client);
    if (cur && cur.state !== 'failed') return;
    this.store.set({ downloads: new Map(this.state.downloads).set(client, { state: 'loading' }) });
    let next: Downloads;
    try {
      const items = await this.bridge.mobileClientsQr(client);
      next = items.some((i) => i.qrDataUrl) ? { state: 'ok', items } : { state: 'failed' };
    } catch {
      next = { state: 'failed' };
    }
    this.store.set({ downloads: new Map(this.state.downloads).set(client, next) });
  }

  /** Saves the sing-box profile where the user chooses. */
  async save(pick: () => Promise<string | undefined>): Promise<void> {
    if (this.state.saving) return;
    this.store.set({ saving: true, saveNote: undefined });
    try {
      const path = await pick();
      if (!path) {
        this.store.set({ saving: false });
        return;
      }
      const r = await this.bridge.mobileExportSaveFile(path);
      const saveNote: ExportState['saveNote'] =
        r.state === 'saved'
          ? { kind: 'ok', said: { key: 'mobile.saved', values: { path: r.path, count: r.nodeCount } } }
          : { kind: 'error', said: { key: r.state === 'login_required' ? 'mobile.loginRequired' : 'mobile.noReadyServer' } };
      this.store.set({ saving: false, saveNote });
    } catch (e) {
      this.store.set({ saving: false, saveNote: { kind: 'error', said: { error: e, fallback: 'mobile.saveFailed' } } });
    }
  }
}
