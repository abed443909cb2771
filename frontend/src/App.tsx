// The application frame: the window's columns, the screens, the dialogs the backend or the
// screens open, and the connection state that everything else reads.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { AgentBridge } from './agent/bridge';
import { isNotBuilt } from './agent/errors';
import { type Said, said } from './i18n/errorText';
import { AI_EVENT_NAMES, EVENTS } from './agent/protocol';
import type { NodeRecord, Provider } from './agent/records';
import { AssistantController } from './ai/assistant';
import type { UiScreen } from './ai/port';
import { useUiControls } from './ai/useUiControls';
import logo from './assets/logo.png';
import { PRODUCT_NAME } from './brand';
import { AiRequiredDialog } from './components/AiRequired';
import { AssistantPanel } from './components/AssistantPanel';
import { AssistantSlot } from './components/AssistantSlot';
import { ConnectionStage } from './components/ConnectionStage';
import { DiagnosisPanel } from './components/DiagnosisPanel';
import { type GuideRequest, HelperGuide } from './components/HelperGuide';
import { NodeDialog } from './components/NodeDialog';
import { ProxyRecovery } from './components/ProxyRecovery';
import { Onboarding } from './components/Onboarding';
import { QuitDialog } from './components/QuitDialog';
import type { AppActions, AppServices, DiagnosisRequest, SettingsSection } from './components/services';
import { pointedRow, SettingsLayer } from './components/Settings';
import { ConnectionController, type SessionState } from './config/connection';
import { isWarning, STATE_LINE_KEYS, stateLine } from './config/console';
import { isAiReady } from './config/endpoint';
import { ModeSwitch } from './config/modeSwitch';
import { ProbeController } from './config/probes';
import { CoreUpgradeController } from './config/coreUpgrade';
import { CommunityController, FreeListController, RefreshController, SubscriptionsController } from './config/sources';
import { SyncIntervalSetting } from './config/syncInterval';
import { rowNotes } from './ui/rowNotes';
import { type TextKey, translate, useT } from './i18n';
import { AccountLayer, type AccountFocus } from './components/AccountLayer';
import { ExportLayer } from './components/ExportLayer';
import { NewServer } from './components/NewServer';
import { ServersScreen } from './components/ServersScreen';
import { SignInController } from './myservers/account';
import { DetailActions } from './myservers/detail';
import { ExportController } from './myservers/exportPage';
import { useServerNodePooling } from './myservers/pooling';
import { isSignedIn, ServersController } from './myservers/servers';
import { LedgerController, TopupController, WalletController } from './myservers/wallet';
import { WizardController } from './myservers/wizard';
import { assistantColumn, readPanelOpen, readWidthPref, resolvePaneWidths, shellLayout, writePanelChoice, writeWidthPref, dragLimits, RAIL, ASSISTANT } from './ui/layout';
import { addNotice, type Notice } from './ui/notices';
import { hasEverConnected, readFlag, setFlag, STORAGE } from './ui/storage';
import { useSelected, useStore } from './ui/store';
import { UpdateClient } from './update/appUpdate';

export const INFO_NOTICE_MS = 4000;

function useWindowWidth(): number {
  const [w, setW] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setW(window.innerWidth);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return w;
}

/** Outside the shell the language can't be read, so the message stands in both languages. */
export function BridgeMissing() {
  return (
    <div class="fatal" data-testid="bridge-missing">
      <h1>{PRODUCT_NAME}</h1>
      <p lang="zh-CN">{translate('zh', 'bridge.missing')}</p>
      <p lang="en">{translate('en', 'bridge.missing')}</p>
    </div>
  );
}

export function App({ bridge }: { bridge: AgentBridge | null }) {
  if (!bridge) return <BridgeMissing />;
  return <Frame bridge={bridge} />;
}

function Frame({ bridge }: { bridge: AgentBridge }) {
  const t = useT();
  // The assistant reaches the frame's dialogs and panel through these, set on every render.
  const frameRef = useRef<{ requireAi: () => boolean; openPanel: () => void; openGuide: () => void; showServer: (id: string) => void }>({
    requireAi: () => false,
    openPanel: () => {},
    openGuide: () => {},
    showServer: () => {},
  });
  const chat = useMemo(
    () =>
      new AssistantController({
        bridge,
        requireAi: () => frameRef.current.requireAi(),
        openPanel: () => frameRef.current.openPanel(),
        openGuide: () => frameRef.current.openGuide(),
      }),
    [bridge],
  );
  const s = useMemo<AppServices>(() => {
    const conn = new ConnectionController(bridge);
    const servers = new ServersController(bridge);
    const wallet = new WalletController(servers);
    return {
      bridge,
      conn,
      modeSwitch: new ModeSwitch(bridge, conn),
      probes: new ProbeController(bridge),
      subs: new SubscriptionsController(bridge),
      community: new CommunityController(bridge),
      freeList: new FreeListController(bridge),
      refresh: new RefreshController(bridge),
      sync: new SyncIntervalSetting(bridge),
      core: new CoreUpgradeController(bridge),
      notes: rowNotes(),
      servers,
      own: {
        wallet,
        topup: new TopupController(servers, wallet),
        ledger: new LedgerController(servers),
        signIn: new SignInController(servers),
        wizard: new WizardController(servers, wallet, servers.clock, (id) => frameRef.current.showServer(id)),
        actions: new DetailActions(servers, () => conn.reload()),
        exporter: new ExportController(bridge),
      },
      update: new UpdateClient(bridge),
      assistant: chat,
    };
  }, [bridge, chat]);
  const session = useStore(s.conn.store);
  const accountSignedIn = useSelected(s.servers.store, (st) => isSignedIn(st.account, s.servers.clock.now()));
  const update = useStore(s.update.store);
  const width = useWindowWidth();
  const layout = shellLayout(width);
  const [panelOpen, setPanelOpen] = useState(() => readPanelOpen(shellLayout(window.innerWidth)));
  const [prefs, setPrefs] = useState(() => ({
    rail: readWidthPref(STORAGE.railWidth, RAIL),
    assistant: readWidthPref(STORAGE.assistantWidth, ASSISTANT),
  }));
  const [unread, setUnread] = useState(false);
  const [screen, setScreen] = useState<'client' | 'servers' | 'new_node'>('client');
  /** The open settings; `point` is a row to show, set anew (with a new `seq`) each time one is asked for. */
  const [settings, setSettingsState] = useState<{ section: SettingsSection; point?: { row: string; seq: number } }>();
  const pointSeq = useRef(0);
  /** The account or export layer; at most one layer (these or the settings) is open. */
  const [overlay, setOverlayState] = useState<{ kind: 'account'; focus: AccountFocus } | { kind: 'export' }>();
  /** The quit question on the screen: 0 for none, else the count of questions asked so far. */
  const [quit, setQuit] = useState(0);
  const [guide, setGuide] = useState<GuideRequest>();
  const [diag, setDiag] = useState<DiagnosisRequest>();
  const [nodeDialog, setNodeDialog] = useState<{ node?: NodeRecord }>();
  const [aiRequired, setAiRequired] = useState(false);
  const [notices, setNotices] = useState<Notice[]>([]);
  const [providers, setProviders] = useState<Provider[]>();
  const [skipped, setSkipped] = useState(() => readFlag(STORAGE.onboardingSkipped));
  const [appVersion, setAppVersion] = useState('');
  const [ready, setReady] = useState(false);
  const noticeId = useRef(0);
  const panelOpenRef = useRef(panelOpen);
  panelOpenRef.current = panelOpen;
  const guideRef = useRef(guide);
  guideRef.current = guide;
  const screenRef = useRef(screen);
  screenRef.current = screen;
  useServerNodePooling(bridge, s.servers, s.conn);

  const setSettings = useCallback(
    (next: { section: SettingsSection; row?: string } | undefined) => {
      // A row is shown in the section that holds it, whichever section the request named.
      const target = next?.row ? pointedRow(next.row) : undefined;
      setSettingsState(
        next && (target ? { section: target.section, point: { row: next.row!, seq: ++pointSeq.current } } : { section: next.section }),
      );
      if (next) {
        setOverlayState(undefined);
        void s.own.wallet.refresh('open_settings');
      }
    },
    [s],
  );
  const setOverlay = useCallback(
    (next: { kind: 'account'; focus: AccountFocus } | { kind: 'export' } | undefined) => {
      setOverlayState(next);
      if (!next) return;
      setSettingsState(undefined);
      if (next.kind === 'account') void s.own.wallet.refresh('open_menu');
    },
    [s],
  );
  const aiWasReady = useRef<boolean>();

  const notify = useCallback((kind: 'info' | 'error', what: Said) => {
    const id = ++noticeId.current;
    setNotices((n) => addNotice(n, id, kind, what));
    if (kind === 'info') setTimeout(() => setNotices((n) => n.filter((x) => x.id !== id)), INFO_NOTICE_MS);
  }, []);

  const reloadProviders = useCallback(async () => {
    try {
      const r = await bridge.llmProviderList();
      setProviders(r.providers);
    } catch (e) {
      setProviders((p) => p ?? []);
      if (!isNotBuilt(e)) return;
    }
  }, [bridge]);

  const togglePanel = useCallback((open?: boolean) => {
    const next = open ?? !panelOpenRef.current;
    setPanelOpen(next);
    writePanelChoice(next);
    if (next) setUnread(false);
    else setFlag(STORAGE.panelClosedByUser);
  }, []);

  // Start-up: controllers, the update snapshot (waited for at most 1.5 s), version and AI status.
  useEffect(() => {
    const stopConn = s.conn.start();
    void s.subs.load();
    void s.community.load();
    void s.freeList.load();
    void s.servers.load();
    void reloadProviders();
    bridge.getAppVersion().then(setAppVersion, () => {});
    void s.update.start().then(() => setReady(true));
    void chat.loadHistory();
    const off = bridge.subscribe((e) => {
      chat.onEvent(e);
      s.probes.onEvent(e);
      s.subs.onEvent(e);
      s.community.onEvent(e);
      s.freeList.onEvent(e);
      s.refresh.onEvent(e);
      s.core.onEvent(e);
      const st = s.conn.state;
      s.servers.onEvent(e, st.view.nodeId ?? st.detail?.currentNodeId, st.view.state === 'running' || st.view.state === 'degraded');
      switch (e.event) {
        case EVENTS.quitRequested:
          setQuit((n) => n + 1);
          return;
        case EVENTS.quitDismissed:
          setQuit(0);
          return;
        case EVENTS.settingsPoint: {
          const p = e.payload;
          const section = p.section === 'connection' || p.section === 'network' ? 'network' : p.section === 'advanced' ? 'advanced' : 'ai';
          setSettings({ section, row: typeof p.row === 'string' ? p.row : undefined });
          return;
        }
        case EVENTS.helperGuideRequested: {
          const p = e.payload;
          const requestId = typeof p.request_id === 'string' ? p.request_id : undefined;
          setGuide({ requestId });
          return;
        }
        case EVENTS.helperGuideSettled:
          if (typeof e.payload.request_id === 'string' && guideRef.current?.requestId === e.payload.request_id) setGuide(undefined);
          return;
        case EVENTS.stageSelect: {
          const p = e.payload;
          if (screenRef.current === 'new_node' && (p.screen === undefined || p.screen === 'new_node')) {
            s.own.wizard.stageSelect(typeof p.region === 'string' ? p.region : undefined, typeof p.plan === 'string' ? p.plan : undefined);
          }
          return;
        }
        default:
          if ((AI_EVENT_NAMES.has(e.event) || e.event === EVENTS.askUserQuestion) && !panelOpenRef.current) setUnread(true);
      }
    });
    // Every start-up subscriber is in place: what the backend sent while the page was loading comes now.
    bridge.open();
    // the wallet is read again when the window comes back; a checkout page in the browser is why
    const onVisible = () => {
      if (document.visibilityState !== 'visible') return;
      void s.own.wallet.refresh('visible');
      s.own.topup.onFocus();
    };
    const onFocus = () => {
      void s.own.wallet.refresh('focus');
      s.own.topup.onFocus();
    };
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('focus', onFocus);
    return () => {
      off();
      stopConn();
      chat.dispose();
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('focus', onFocus);
      s.servers.dispose();
      s.own.signIn.dispose();
      s.own.actions.dispose();
    };
  }, [s]);

  // Drawn: the backend waits for the answer from now on (a question never shown is asked in its own dialog).
  useEffect(() => {
    if (quit > 0) void bridge.quitPromptShown().catch(() => {});
  }, [quit, bridge]);

  const aiReady = providers !== undefined && isAiReady(providers);
  // When an AI service becomes usable after start-up the panel opens once by itself.
  useEffect(() => {
    if (providers === undefined) return;
    if (aiWasReady.current === false && aiReady && !readFlag(STORAGE.panelAutoOpened) && !readFlag(STORAGE.panelClosedByUser)) {
      setFlag(STORAGE.panelAutoOpened);
      setPanelOpen(true);
    }
    aiWasReady.current = aiReady;
  }, [aiReady, providers]);

  const openGuide = useCallback(
    (req: GuideRequest) => {
      const waiting = guideRef.current?.requestId;
      if (waiting) void bridge.helperGuideCancel(waiting).catch(() => {});
      setGuide({ ...req, requestId: undefined });
    },
    [bridge],
  );

  const actions: AppActions = {
    notify,
    openGuide,
    openDiagnosis: setDiag,
    openNodeDialog: (node) => setNodeDialog({ node }),
    requireAi: () => {
      if (aiReady) return true;
      setAiRequired(true);
      return false;
    },
    openSettings: (section = 'ai', row) => setSettings({ section, row }),
    openAccount: (focus) => setOverlay({ kind: 'account', focus }),
    openExport: () => setOverlay({ kind: 'export' }),
    openNewServer: () => {
      setOverlay(undefined);
      setSettings(undefined);
      setScreen('new_node');
    },
    goServers: (serverId) => {
      setOverlay(undefined);
      setSettings(undefined);
      setScreen('servers');
      if (serverId) s.servers.select(serverId);
    },
    openAssistant: () => togglePanel(true),
  };

  const detail = session.detail;
  const onboarding = providers !== undefined && !aiReady && !skipped;
  const uiScreen: UiScreen = settings
    ? 'settings'
    : onboarding
      ? 'onboarding'
      : screen === 'servers' || screen === 'new_node'
        ? screen
        : session.loaded && detail && detail.nodes.length === 0
          ? 'no_nodes'
          : 'client';
  useEffect(() => chat.setScreen(uiScreen), [uiScreen]);
  useUiControls(chat, 'no_nodes', uiScreen === 'no_nodes' ? [{ id: 'no_nodes.new_node', label: t('console.addNode'), kind: 'button' }] : []);
  frameRef.current = {
    requireAi: actions.requireAi,
    openPanel: () => togglePanel(true),
    openGuide: () => openGuide({}),
    showServer: (id) => actions.goServers(id),
  };
  const openLink = (url: string) => {
    bridge.openExternal(url).catch((e) => notify('error', { error: e, fallback: 'common.failed' }));
  };
  const goTo = (where: UiScreen) => {
    if (where === 'settings') setSettings({ section: 'ai' });
    else {
      setSettings(undefined);
      setOverlay(undefined);
      if (where === 'servers' || where === 'new_node') setScreen(where);
      else setScreen('client');
    }
  };

  const widths = resolvePaneWidths(width, panelOpen, prefs);
  const assistantWidth = layout.docked ? (panelOpen ? widths.assistant : assistantColumn(layout, false)) : 56;

  const drag = (which: 'rail' | 'assistant') => (e: PointerEvent) => {
    if (layout.mode === 'drawer') return;
    e.preventDefault();
    const startX = e.clientX;
    const start = which === 'rail' ? widths.rail : widths.assistant;
    const limits = dragLimits(width, widths);
    let last = start;
    const move = (ev: PointerEvent) => {
      const dx = ev.clientX - startX;
      last = which === 'rail'
        ? Math.min(limits.railMax, Math.max(RAIL.min, start + dx))
        : Math.min(limits.assistantMax, Math.max(ASSISTANT.min, start - dx));
      setPrefs((p) => ({ ...p, [which]: last }));
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      writeWidthPref(which === 'rail' ? STORAGE.railWidth : STORAGE.assistantWidth, last);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const finishOnboarding = async () => {
    await reloadProviders();
    void s.community.load();
    togglePanel(true);
    try {
      const text = (await bridge.aiSessionKickoff()).trim();
      if (text && s.conn.state.profiles.length === 0) s.assistant.ask(text);
    } catch {
      // no opening then
    }
  };
  const skipOnboarding = () => {
    setFlag(STORAGE.onboardingSkipped);
    setSkipped(true);
    togglePanel(false);
  };

  const connected = session.conn === 'connected';
  const navOn = (id: 'client' | 'servers' | 'settings' | 'account') => {
    if (id === 'settings') return !!settings;
    if (id === 'account') return overlay?.kind === 'account';
    if (settings || overlay) return false;
    return id === 'servers' ? screen === 'servers' || screen === 'new_node' : screen === id;
  };
  const navGo = (id: 'client' | 'servers' | 'settings' | 'account') => {
    if (id === 'settings') return setSettings({ section: 'ai' });
    if (id === 'account') return setOverlay({ kind: 'account', focus: undefined });
    setSettings(undefined);
    setOverlay(undefined);
    setScreen(id);
  };
  const accountLabel: TextKey = accountSignedIn ? 'rail.account' : 'rail.signIn';
  const navItem = (id: 'client' | 'servers' | 'settings' | 'account', key: TextKey, icon: string) => (
    <button class={`nav-item${navOn(id) ? ' on' : ''}`} onClick={() => navGo(id)} title={t(key)} data-nav={id}>
      <span class="nav-icon" aria-hidden="true">
        {icon}
      </span>
      {layout.mode !== 'drawer' && <span>{t(key)}</span>}
      {id === 'settings' && update.snapshot.status === 'ready' && <span class="dot" data-testid="settings-dot" />}
    </button>
  );

  return (
    <div class={`frame mode-${layout.mode}`} data-testid="frame">
      <nav class="rail" style={{ width: `${widths.rail}px` }}>
        <div class="brand">
          <img class="logo" src={logo} alt="" width={28} height={28} />
          {layout.mode !== 'drawer' && <strong>{PRODUCT_NAME}</strong>}
        </div>
        {navItem('client', 'rail.console', '◉')}
        {navItem('servers', 'rail.servers', '▣')}
        {navItem('settings', 'rail.settings', '⚙')}
        <span class="spacer" />
        {navItem('account', accountLabel, '◎')}
        {layout.mode !== 'drawer' && detail && (
          <div class="rail-foot">
            <span class="muted small">{t('rail.profile')}</span>
            <span class="profile-name" title={detail.name}>
              {detail.name}
            </span>
            <RailState session={session} />
          </div>
        )}
      </nav>
      {layout.mode !== 'drawer' && <div class="drag-handle" onPointerDown={drag('rail')} role="separator" aria-orientation="vertical" />}
      <main class="center">
        {/* The screen under an open layer takes no focus and no click: Tab from the layer must not walk it. */}
        <div class="under-layer" inert={!!settings || !!overlay} data-testid="under-layer">
          {/* In the page's flow above the screen, so that it covers none of its controls. */}
          <ProxyRecovery s={s} appVersion={appVersion} />
          {!ready ? <div class="loading" data-testid="loading" /> : uiScreen === 'onboarding' ? (
            <Onboarding s={s} onDone={finishOnboarding} onSkip={skipOnboarding} />
          ) : screen === 'servers' ? (
            <ServersScreen s={s} a={actions} />
          ) : screen === 'new_node' ? (
            <NewServer s={s} a={actions} />
          ) : uiScreen === 'no_nodes' ? (
            <section class="placeholder card" data-testid="no-nodes">
              <h2>{t('console.noNodes.title')}</h2>
              <p class="muted">{t('console.noNodes.body')}</p>
              <div class="dialog-actions left">
                <button class="btn primary" onClick={() => setNodeDialog({})}>
                  {t('console.addNode')}
                </button>
              </div>
            </section>
          ) : session.loadError && !detail ? (
            <section class="placeholder card">
              <p class="error-text">{said(session.loadError)}</p>
              <button class="btn" onClick={() => void s.conn.reload()}>
                {t('common.retry')}
              </button>
            </section>
          ) : (
            <ConnectionStage s={s} a={actions} />
          )}
        </div>
        {settings && (
          <SettingsLayer
            s={s}
            a={actions}
            section={settings.section}
            point={settings.point}
            setSection={(section) => setSettings({ section })}
            onClose={() => setSettings(undefined)}
            providers={providers ?? []}
            reloadProviders={reloadProviders}
            appVersion={appVersion}
          />
        )}
        {overlay?.kind === 'account' && <AccountLayer s={s} a={actions} focus={overlay.focus} onClose={() => setOverlay(undefined)} />}
        {overlay?.kind === 'export' && <ExportLayer s={s} a={actions} onClose={() => setOverlay(undefined)} />}
      </main>
      {layout.docked && panelOpen && <div class="drag-handle" onPointerDown={drag('assistant')} role="separator" aria-orientation="vertical" />}
      <AssistantSlot open={panelOpen} docked={layout.docked} width={assistantWidth} unread={unread} onToggle={() => togglePanel()}>
        <AssistantPanel c={chat} aiReady={aiReady} everConnected={hasEverConnected()} openLink={openLink} onClose={() => togglePanel(false)} goTo={goTo} />
      </AssistantSlot>

      <div class="notices" aria-live="polite">
        {notices.map((n) => (
          <div key={n.id} class={`notice ${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
            <span>{said(n.said)}</span>
            {n.count > 1 && (
              <span class="badge" data-testid="notice-count">
                ×{n.count}
              </span>
            )}
            <button class="icon-btn" aria-label={t('common.close')} onClick={() => setNotices((x) => x.filter((y) => y.id !== n.id))}>
              ×
            </button>
          </div>
        ))}
      </div>

      {quit > 0 && <QuitDialog bridge={bridge} connected={connected} onClose={() => setQuit(0)} />}
      {guide && (
        <HelperGuide
          bridge={bridge}
          request={guide}
          onClose={(byHand) => {
            if (byHand && guide.requestId) void bridge.helperGuideCancel(guide.requestId).catch(() => {});
            setGuide(undefined);
          }}
        />
      )}
      {diag && <DiagnosisPanel s={s} a={actions} req={diag} appVersion={appVersion} onClose={() => setDiag(undefined)} />}
      {nodeDialog && (
        <NodeDialog
          s={s}
          node={nodeDialog.node}
          renameOnly={!!nodeDialog.node && nodeDialog.node.source !== 'manual'}
          onClose={(changed) => {
            setNodeDialog(undefined);
            if (changed) void s.conn.reload();
          }}
        />
      )}
      {aiRequired && (
        <AiRequiredDialog
          onClose={() => setAiRequired(false)}
          onSetup={() => {
            setAiRequired(false);
            setSettings({ section: 'ai' });
          }}
        />
      )}
      {update.snapshot.status === 'installing' && (
        <div class="overlay installing" data-testid="installing">
          <div class="dialog">
            <p>{t('update.installing')}</p>
          </div>
        </div>
      )}
    </div>
  );
}

/**
 * The connection's state under the profile's name, worded as the console's state line (connected with no
 * traffic is not plain "connected"), redrawn as the last traffic check ages.
 */
function RailState({ session }: { session: Pick<SessionState, 'conn' | 'view' | 'preparingHelper'> }) {
  const t = useT();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 5000);
    return () => clearInterval(id);
  }, []);
  const line = stateLine({ conn: session.conn, view: session.view, preparingHelper: session.preparingHelper, now });
  const tone = isWarning(line) ? ' warn' : line === 'failed' ? ' bad' : line === 'connected' ? ' on' : '';
  return (
    <span class={`mini-state${tone}`} data-testid="rail-state">
      {t(STATE_LINE_KEYS[line])}
    </span>
  );
}
