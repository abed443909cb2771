// The settings layer: AI services, Connection and Advanced.
import { useEffect, useRef, useState } from 'preact/hooks';

import type { HelperInfo, Provider, ProxyPort, RepairAction } from '../agent/records';
import type { CoreNote } from '../config/coreUpgrade';
import { checkEndpoint, testFailure } from '../config/endpoint';
import { helperRow, type HelperRow, serviceRow } from '../config/helper';
import { repairSaid } from '../config/networkReset';
import { portValue } from '../config/nodeForm';
import { advancedFacts, aiFacts, consultPrompt, type Fact, networkFacts } from '../config/settingsConsult';
import { SYNC_INTERVALS } from '../config/syncInterval';
import { said } from '../i18n/errorText';
import { setLanguage, type TextKey, useT } from '../i18n';
import { useUiControls } from '../ai/useUiControls';
import { useLayer } from '../ui/layers';
import type { AiDraft, RowNotes } from '../ui/rowNotes';
import { useSelected, useStore } from '../ui/store';
import { updateNote } from '../update/appUpdate';
import { copyText } from '../ui/clipboard';
import { EndpointFields } from './EndpointFields';
import { ModeButtons, ModeNoteLine, ScopeButtons, useTrafficScope } from './ModeSwitch';
import { NetworkResetDialog } from './NetworkReset';
import type { AppActions, AppServices, SettingsSection } from './services';

interface Props {
  s: AppServices;
  a: AppActions;
  section: SettingsSection;
  /** A row to show: scrolled to, marked and focused, again for each new `seq`. */
  point?: { row: string; seq: number };
  setSection: (s: SettingsSection) => void;
  onClose: () => void;
  providers: Provider[];
  reloadProviders: () => Promise<void>;
  appVersion: string;
}

const SECTIONS: { id: SettingsSection; key: TextKey }[] = [
  { id: 'ai', key: 'settings.section.ai' },
  { id: 'network', key: 'settings.section.network' },
  { id: 'advanced', key: 'settings.section.advanced' },
];

const SECTION_CONTROLS: Record<SettingsSection, string> = { ai: 'settings.ai', network: 'settings.connection', advanced: 'settings.advanced' };

interface RowPlace {
  section: SettingsSection;
  /** The row's data-row. */
  row: string;
  /** The control in the row that takes focus, when it is not the row's first one. */
  control?: string;
}

// The rows the assistant may point at, by the ids it uses. The id's first word is where the assistant
// thinks of the row; the place is where the window shows it: the helper's row sits in Connection, beside
// the capture mode that needs it.
const POINTABLE: Record<string, RowPlace> = {
  'ai.provider': { section: 'ai', row: 'provider' },
  'ai.other': { section: 'ai', row: 'other' },
  'connection.mode': { section: 'network', row: 'mode' },
  'connection.scope': { section: 'network', row: 'scope' },
  'connection.port': { section: 'network', row: 'port' },
  'connection.sync': { section: 'network', row: 'sync' },
  'advanced.core': { section: 'advanced', row: 'core' },
  'advanced.helper': { section: 'network', row: 'helper' },
  'advanced.logs': { section: 'advanced', row: 'logs' },
  'advanced.reset': { section: 'advanced', row: 'network', control: '[data-testid="open-reset"]' },
};

/** Where a row id the assistant sent is shown; undefined for an id no row has. */
export function pointedRow(id: string): RowPlace | undefined {
  return Object.hasOwn(POINTABLE, id) ? POINTABLE[id] : undefined;
}

const FIRST_CONTROL = 'button:not([disabled]), input:not([disabled]), select:not([disabled])';

/**
 * Shows the row: scrolls it into view, marks it (data-pointed, cleared from the row marked before) and
 * focuses its control, or the row itself when it has none yet (the helper's row while it loads).
 */
function showRow(layer: HTMLElement, place: RowPlace): void {
  const row = layer.querySelector<HTMLElement>(`[data-row="${place.row}"]`);
  if (!row) return;
  for (const old of layer.querySelectorAll('[data-pointed]')) old.removeAttribute('data-pointed');
  row.setAttribute('data-pointed', '');
  row.scrollIntoView?.({ block: 'center' });
  const control = row.matches(FIRST_CONTROL) ? row : row.querySelector<HTMLElement>(place.control ?? FIRST_CONTROL);
  if (control) control.focus({ preventScroll: true });
  else {
    row.tabIndex = -1;
    row.focus({ preventScroll: true });
  }
}

export function SettingsLayer(p: Props) {
  const t = useT();
  const update = useStore(p.s.update.store);
  useUiControls(
    p.s.assistant,
    'settings',
    SECTIONS.map((x) => ({ id: SECTION_CONTROLS[x.id], label: t(x.key), kind: 'choice' as const })),
  );
  const ref = useRef<HTMLDivElement>(null);
  useLayer(ref, false, p.onClose);
  // After the layer took focus (its effect comes first), so that the row keeps it.
  useEffect(() => {
    const place = p.point && pointedRow(p.point.row);
    if (place && ref.current) showRow(ref.current, place);
  }, [p.point?.seq]);
  return (
    <div class="layer" data-testid="settings" ref={ref} tabIndex={-1}>
      <nav class="layer-nav">
        <h2>{t('settings.title')}</h2>
        {SECTIONS.map((x) => (
          <button key={x.id} class={p.section === x.id ? 'on' : ''} aria-current={p.section === x.id ? 'page' : undefined} data-autofocus={p.section === x.id ? true : undefined} onClick={() => p.setSection(x.id)}>
            {t(x.key)}
            {x.id === 'advanced' && update.snapshot.status === 'ready' && <span class="dot" aria-label={t('update.dotLabel')} />}
          </button>
        ))}
        <span class="spacer" />
        <button class="btn" onClick={p.onClose}>
          {t('common.close')}
        </button>
      </nav>
      <div class="layer-body">
        {p.section === 'ai' && <AiSection {...p} />}
        {p.section === 'network' && <NetworkSection {...p} />}
        {p.section === 'advanced' && <AdvancedSection {...p} />}
      </div>
    </div>
  );
}

/** The section's title, and the question to the assistant about it with its values as shown. */
function SectionHead({ s, a, section, facts }: { s: AppServices; a: AppActions; section: SettingsSection; facts: () => Fact[] }) {
  const t = useT();
  const key = SECTIONS.find((x) => x.id === section)!.key;
  return (
    <div class="section-head">
      <h3>{t(key)}</h3>
      <button
        class="link"
        data-testid="settings-consult"
        onClick={() => {
          if (!a.requireAi()) return;
          a.openAssistant();
          s.assistant.ask(consultPrompt(t, key, facts()), { id: SECTION_CONTROLS[section] });
        }}
      >
        {t('settings.consult.ask')}
      </button>
    </div>
  );
}

// ---- AI services ----

type Draft = AiDraft;

function AiSection({ s, a, providers, reloadProviders }: Props) {
  const t = useT();
  // The form and its line outlive the section (another one opened and this one back): both are kept in
  // the window's notes, the line as what it says, drawn in the language of the moment.
  const notes = useStore(s.notes);
  const draft = notes.aiDraft;
  const msg = notes.aiNote;
  const setMsg = (aiNote: RowNotes['aiNote']) => s.notes.set({ aiNote });
  const [busy, setBusy] = useState(false);
  // What the line says holds for the draft it was said of: an edit, a cancel or a save ends it, and a test
  // of a draft edited meanwhile says nothing.
  const shown = () => s.notes.get().aiDraft;
  const setDraft = (d: Draft | undefined) => s.notes.set({ aiDraft: d, aiNote: undefined });
  const act = async (op: () => Promise<unknown>) => {
    setMsg(undefined);
    try {
      await op();
      await reloadProviders();
    } catch (e) {
      setMsg({ kind: 'error', said: { error: e, fallback: 'common.failed' } });
    }
  };
  const input = (d: Draft) => ({
    providerId: d.providerId,
    name: d.name.trim() || d.model.trim(),
    protocol: d.protocol,
    baseUrl: d.baseUrl.trim(),
    model: d.model.trim(),
    apiKey: d.apiKey.trim() || undefined,
  });
  const check = (d: Draft) => checkEndpoint({ baseUrl: d.baseUrl, model: d.model, apiKey: d.apiKey, hasKey: d.hasKey });
  const test = async () => {
    if (!draft) return;
    const bad = check(draft);
    if (bad) return setMsg({ kind: 'error', said: { key: bad } });
    setBusy(true);
    const tested = draft;
    try {
      const r = await s.bridge.llmProviderTest(input(tested));
      if (shown() !== tested) return;
      setMsg(r.ok ? { kind: 'ok', said: { key: 'settings.ai.testOk', values: { ms: Math.round(r.latencyMs ?? 0) } } } : { kind: 'error', said: testFailure(r) });
    } catch (e) {
      if (shown() === tested) setMsg({ kind: 'error', said: { error: e, fallback: 'onboarding.testFailed' } });
    } finally {
      setBusy(false);
    }
  };
  const save = async (e?: Event) => {
    e?.preventDefault();
    if (!draft || busy) return;
    const bad = check(draft);
    if (bad) return setMsg({ kind: 'error', said: { key: bad } });
    setBusy(true);
    try {
      await s.bridge.llmProviderSave(input(draft));
      setDraft(undefined);
      await reloadProviders();
    } catch (e) {
      setMsg({ kind: 'error', said: { error: e, fallback: 'common.failed' } });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="section">
      <SectionHead s={s} a={a} section="ai" facts={() => aiFacts(t, providers)} />
      <p class="muted small">{t('settings.ai.warning')}</p>
      <div class="list" data-row="provider">
        {providers.map((pr) => (
          <div class="list-row" key={pr.providerId} data-provider-id={pr.providerId}>
            <span class="node-name">{pr.name || pr.model}</span>
            <span class="muted small">{pr.model}</span>
            {pr.isActive && <span class="badge">{t('settings.ai.current')}</span>}
            <span class="row-actions visible">
              {!pr.isActive && (
                <button class="link" onClick={() => void act(() => s.bridge.llmProviderActivate(pr.providerId))}>
                  {t('settings.ai.use')}
                </button>
              )}
              <button
                class="link"
                onClick={() => setDraft({ providerId: pr.providerId, name: pr.name, protocol: pr.protocol, baseUrl: pr.baseUrl, model: pr.model, apiKey: '', hasKey: pr.hasKey })}
              >
                {t('console.row.edit')}
              </button>
              <button
                class="link danger"
                onClick={() =>
                  pr.isBuiltin
                    ? setMsg({ kind: 'error', said: { key: 'settings.ai.builtinDelete' } })
                    : void act(() => s.bridge.llmProviderDelete(pr.providerId))
                }
              >
                {t('console.row.remove')}
              </button>
            </span>
          </div>
        ))}
      </div>
      {!draft && (
        <button class="btn small" data-row="other" onClick={() => setDraft({ name: '', protocol: 'openai', baseUrl: '', model: '', apiKey: '', hasKey: false })}>
          {t('settings.ai.add')}
        </button>
      )}
      {draft && (
        <form class="form card" data-row="other" onSubmit={(e) => void save(e)}>
          <EndpointFields draft={draft} onChange={setDraft} />
          <div class="dialog-actions">
            <button type="button" class="btn" disabled={busy} onClick={() => setDraft(undefined)}>
              {t('common.cancel')}
            </button>
            <button type="button" class="btn" disabled={busy} onClick={() => void test()}>
              {t('settings.ai.test')}
            </button>
            <button class="btn primary" disabled={busy}>
              {t('common.save')}
            </button>
          </div>
        </form>
      )}
      {msg && (
        <p class={msg.kind === 'ok' ? 'ok-text' : 'error-text'} data-testid="ai-note" role={msg.kind === 'error' ? 'alert' : 'status'}>
          {said(msg.said)}
        </p>
      )}
    </div>
  );
}

// ---- Connection ----

function NetworkSection({ s, a }: Props) {
  const t = useT();
  const session = useStore(s.conn.store);
  const rf = useStore(s.refresh.store);
  const sync = s.sync;
  const syncState = useStore(sync.store);
  const [port, setPort] = useState<ProxyPort>();
  const [portInput, setPortInput] = useState('');
  const portMsg = useSelected(s.notes, (n) => n.port);
  const setPortMsg = (note: RowNotes['port']) => s.notes.set({ port: note });
  const [helper, setHelper] = useState<{ row?: HelperRow; info?: HelperInfo; error?: boolean }>({});
  const seenReadiness = useRef(false);
  const detail = session.detail;
  const connected = session.conn === 'connected';
  const scope = useTrafficScope(s, detail);

  const loadHelper = async () => {
    try {
      const info = await s.bridge.tunHelperInfo();
      const row = helperRow(info, connected);
      if (row) {
        seenReadiness.current = true;
        setHelper({ row, info });
        return;
      }
      setHelper({ row: serviceRow(await s.bridge.tunServiceStatus()), info });
    } catch {
      setHelper(seenReadiness.current ? { row: { line: 'helper.line.unavailable', action: undefined }, error: true } : {});
    }
  };

  useEffect(() => {
    void sync.load();
    void s.refresh.loadSettings();
    void loadHelper();
    s.bridge
      .proxyPortGet()
      .then((p) => {
        setPort(p);
        setPortInput(String(p.port));
      })
      .catch(() => {});
  }, []);

  const savePort = async (e: Event) => {
    e.preventDefault();
    const n = portValue(portInput);
    if (n === undefined) return setPortMsg({ kind: 'error', said: { key: 'node.form.portInvalid' } });
    try {
      const r = await s.bridge.proxyPortSet(n);
      setPort({ port: r.port, defaultPort: port?.defaultPort ?? 7890 });
      setPortInput(String(r.port));
      setPortMsg(
        r.availability === 'occupied'
          ? { kind: 'note', said: { key: 'settings.port.busy' } }
          : r.availability === 'unavailable'
            ? { kind: 'note', said: { key: 'settings.port.unavailable' } }
            : { kind: 'ok', said: { key: 'settings.port.saved' } },
      );
    } catch (err) {
      setPortMsg({ kind: 'error', said: { error: err, fallback: 'common.failed' } });
    }
  };
  const helperAction = async () => {
    const act = helper.row?.action;
    try {
      if (act === 'openSettings') await s.bridge.tunHelperOpenSettings();
      else if (act === 'install') await s.bridge.installTunService();
      else if (act === 'restart') await s.bridge.tunHelperRestart();
      else if (act === 'register') await s.bridge.tunHelperPrepare();
    } catch (e) {
      a.notify('error', { error: e, fallback: 'common.failed' });
    }
    await loadHelper();
  };

  const view = session.view;
  const fallback = view.portFallback;
  const inUse = connected && view.mode !== 'tun' && view.mixedPort ? view.mixedPort : port?.port;
  const address = inUse ? `127.0.0.1:${inUse}` : '—';
  const settings = rf.settings;
  return (
    <div class="section">
      <SectionHead
        s={s}
        a={a}
        section="network"
        facts={() =>
          networkFacts(t, {
            mode: detail?.connectMode,
            scope: detail?.routingMode,
            port: port?.port,
            refresh: settings,
            syncMinutes: syncState.minutes,
            helper: helper.row?.line,
          })
        }
      />
      <div class="setting" data-row="mode">
        <div>
          <strong>{t('console.mode.label')}</strong>
          <p class="muted small">{t('settings.mode.warning')}</p>
        </div>
        <ModeButtons s={s} a={a} detail={detail} />
      </div>
      <ModeNoteLine s={s} />
      <div class="setting" data-row="scope">
        <div>
          <strong>{t('console.scope.label')}</strong>
          {scope.error && <p class="error-text small">{scope.error}</p>}
        </div>
        <ScopeButtons detail={detail} pick={scope.pick} />
      </div>
      <div class="setting" data-row="port">
        <div>
          <strong>{t('settings.port.title')}</strong>
          <p class="muted small">
            {fallback && connected
              ? t('settings.port.fallback', { actual: fallback.actual, saved: fallback.requested })
              : connected && view.systemProxyEnabled
                ? t('settings.port.browserSet')
                : t('settings.port.otherApps')}
          </p>
          <code data-testid="proxy-address">{address}</code>
        </div>
        <form class="inline" onSubmit={(e) => void savePort(e)}>
          <input
            class="port"
            aria-label={t('settings.port.title')}
            inputMode="numeric"
            value={portInput}
            onInput={(e) => setPortInput((e.currentTarget as HTMLInputElement).value)}
          />
          <button class="btn small">{t('common.save')}</button>
          <button type="button" class="btn small" onClick={() => void copyText(address).catch(() => setPortMsg({ kind: 'error', said: { key: 'settings.copyFailed' } }))}>
            {t('common.copy')}
          </button>
        </form>
      </div>
      {portMsg && (
        <p class={`small ${portMsg.kind === 'error' ? 'error-text' : portMsg.kind === 'ok' ? 'ok-text' : 'muted'}`} data-testid="port-note" role={portMsg.kind === 'error' ? 'alert' : 'status'}>
          {said(portMsg.said)}
        </p>
      )}
      <div class="setting" data-row="refresh">
        <div>
          <strong>{t('settings.refresh.title')}</strong>
          {(rf.settingsSaveError ?? rf.settingsError) && (
            <p class="error-text small" data-testid="refresh-settings-error">
              {said((rf.settingsSaveError ?? rf.settingsError)!)}
            </p>
          )}
        </div>
        <div class="checks">
          {(
            [
              ['serversEnabled', 'settings.refresh.servers'],
              ['seedEnabled', 'settings.refresh.seed'],
              ['subscriptionsEnabled', 'settings.refresh.subscriptions'],
            ] as const
          ).map(([k, key]) => (
            <label key={k} class="check">
              <input
                type="checkbox"
                checked={settings ? settings[k] : false}
                disabled={!settings}
                onChange={(e) => void s.refresh.setSwitch({ [k]: (e.currentTarget as HTMLInputElement).checked })}
              />
              {t(key)}
            </label>
          ))}
        </div>
      </div>
      <div class="setting" data-row="sync">
        <div>
          <strong>{t('settings.sync.title')}</strong>
          {syncState.error && <p class="error-text small">{said(syncState.error)}</p>}
        </div>
        <select value={String(syncState.minutes)} onChange={(e) => void sync.choose(Number((e.currentTarget as HTMLSelectElement).value))}>
          {SYNC_INTERVALS.map((m) => (
            <option key={m} value={String(m)}>
              {m === 0 ? t('settings.sync.off') : t('settings.sync.hours', { hours: m / 60 })}
            </option>
          ))}
        </select>
      </div>
      <div class="setting" data-row="helper">
        <div>
          <strong>{t('settings.helper.title')}</strong>
          <p class="muted small" data-testid="helper-line">
            {helper.row ? t(helper.row.line) : t('common.loading')}
          </p>
        </div>
        {helper.row?.action && (
          <button class="btn small" onClick={() => void helperAction()}>
            {t(`settings.helper.action.${helper.row.action}` as TextKey)}
          </button>
        )}
      </div>
    </div>
  );
}

// ---- Advanced ----

const CORE_NOTES: Record<CoreNote, TextKey> = {
  unreachable: 'core.unreachable',
  upToDate: 'core.upToDate',
  rollbackAlready: 'core.rollbackAlready',
  rolledBack: 'core.rolledBack',
};

function AdvancedSection({ s, a, appVersion }: Props) {
  const t = useT();
  const session = useStore(s.conn.store);
  const update = useStore(s.update.store);
  const core = s.core;
  const coreState = useStore(core.store);
  const [lang, setLang] = useState<'zh' | 'en' | 'system'>();
  const [resetOpen, setResetOpen] = useState(false);
  const repairMsg = useSelected(s.notes, (n) => n.repair);
  const setRepairMsg = (repair: RowNotes['repair']) => s.notes.set({ repair });
  const [includeDomains, setIncludeDomains] = useState(false);

  useEffect(() => {
    void core.load();
    s.bridge
      .appLanguageGet()
      .then((r) => setLang(r.selected))
      .catch(() => {});
    s.bridge
      .issueReportPreference()
      .then((r) => {
        if (r && typeof r === 'object' && typeof (r as { includeDomains?: unknown }).includeDomains === 'boolean')
          setIncludeDomains((r as { includeDomains: boolean }).includeDomains);
      })
      .catch(() => {});
  }, []);

  const chooseLang = async (v: 'zh' | 'en' | 'system') => {
    try {
      const r = await s.bridge.appLanguageSet(v);
      setLang(r.selected);
      setLanguage(r.resolved);
    } catch (e) {
      a.notify('error', { error: e, fallback: 'settings.language.failed' });
    }
  };
  const copyDiagnostics = () => {
    const v = session.view;
    const text = JSON.stringify(
      {
        app: appVersion,
        eventSource: s.bridge.kind,
        runtimeState: v.state,
        singBox: coreState.info?.activeVersion ?? v.upstreamVersion ?? null,
        mixedPort: v.mixedPort ?? null,
        pid: v.pid ?? null,
        configId: v.configId ?? session.activeConfigId ?? null,
        configHash: v.configHash ?? null,
        latencyMs: v.latencyMs ?? null,
        lastError: v.lastError?.code ?? null,
      },
      null,
      2,
    );
    copyText(text).then(
      () => a.notify('info', { key: 'settings.copied' }),
      () => a.notify('error', { key: 'settings.copyFailed' }),
    );
  };
  const repair = async (action: RepairAction) => {
    setRepairMsg(undefined);
    const wasUp = session.conn !== 'idle';
    try {
      const r = await s.bridge.netRepair(action);
      setRepairMsg({ action, said: repairSaid(action, r, wasUp) });
      void s.conn.afterRepair(action, r);
    } catch (e) {
      setRepairMsg({ action, said: { error: e, fallback: 'settings.repair.failed' } });
    }
  };
  const snap = update.snapshot;
  const note = updateNote(update);
  return (
    <div class="section">
      <SectionHead
        s={s}
        a={a}
        section="advanced"
        facts={() =>
          advancedFacts(t, {
            language: lang,
            version: appVersion || undefined,
            updateReady: snap.status === 'ready' ? snap.version : undefined,
            core: coreState.info?.activeVersion ?? coreState.info?.bundledVersion,
            includeDomains,
          })
        }
      />
      <div class="setting" data-row="language">
        <strong>{t('settings.language.title')}</strong>
        <select value={lang ?? ''} onChange={(e) => void chooseLang((e.currentTarget as HTMLSelectElement).value as 'zh' | 'en' | 'system')}>
          {lang === undefined && <option value="">…</option>}
          <option value="system">{t('settings.language.system')}</option>
          <option value="zh">中文</option>
          <option value="en">English</option>
        </select>
      </div>
      <div class="setting" data-row="version">
        <div>
          <strong>{t('settings.version.title')}</strong>
          <p class="muted small">{appVersion || '—'}</p>
          {snap.status === 'ready' && snap.version && <p class="ok-text small">{t('update.rowReady', { version: snap.version })}</p>}
          {note && (
            <p class={`small ${note.failed ? 'error-text' : 'muted'}`} data-testid="update-note" role={note.failed ? 'alert' : 'status'}>
              {said(note.said)}
            </p>
          )}
        </div>
        {snap.status === 'ready' ? (
          <button class="btn small primary" onClick={() => void s.update.install()}>
            {t('update.install')}
          </button>
        ) : (
          <button class="btn small" disabled={update.checking} onClick={() => void s.update.check(true)}>
            {update.checking ? t('update.checking') : t('update.check')}
          </button>
        )}
      </div>
      <div class="setting" data-row="core">
        <div>
          <strong>{t('core.title')}</strong>
          <p class="muted small">{coreState.info?.activeVersion ?? coreState.info?.bundledVersion ?? '—'}</p>
          {coreState.readOnly && <p class="muted small">{t('core.readOnly')}</p>}
          {coreState.note && (
            <p class="muted small" data-testid="core-note">
              {t(CORE_NOTES[coreState.note])}
            </p>
          )}
          {(coreState.jobId || coreState.starting) && (
            <p class="muted small">{t('core.upgrading', { percent: coreState.percent ?? 0 })}</p>
          )}
          {coreState.finished?.ok && <p class="ok-text small">{t('core.upgraded')}</p>}
          {coreState.error && (
            <p class="error-text small" data-testid="core-error">
              {said(coreState.error)}
            </p>
          )}
        </div>
        {!coreState.readOnly && (
          <div class="inline">
            {coreState.jobId ? (
              <button class="btn small" onClick={() => void core.cancel()}>
                {t('common.cancel')}
              </button>
            ) : coreState.candidate ? (
              <button class="btn small primary" disabled={coreState.starting} onClick={() => void core.upgrade(coreState.candidate!)}>
                {t('core.upgradeTo', { version: coreState.candidate })}
              </button>
            ) : (
              <button class="btn small" disabled={coreState.checking} onClick={() => void core.check()}>
                {coreState.checking ? t('update.checking') : t('update.check')}
              </button>
            )}
            <button class="btn small" onClick={() => void core.rollback()}>
              {t('core.rollback')}
            </button>
          </div>
        )}
      </div>
      <div class="setting" data-row="network">
        <div>
          <strong>{t('settings.repair.title')}</strong>
          <p class="muted small">{t('settings.repair.hint')}</p>
          {repairMsg && (
            <p class="muted small" data-testid="repair-result" data-action={repairMsg.action}>
              {said(repairMsg.said)}
            </p>
          )}
        </div>
        <div class="inline">
          <button class="btn small" onClick={() => void repair('restore_direct')}>
            {t('settings.repair.fix')}
          </button>
          <button class="btn small" onClick={() => void repair('clear_proxy')}>
            {t('settings.repair.clearProxy')}
          </button>
          <button class="btn small danger" data-testid="open-reset" onClick={() => setResetOpen(true)}>
            {t('settings.reset.open')}
          </button>
        </div>
      </div>
      <div class="setting" data-row="logs">
        <strong>{t('settings.logs.title')}</strong>
        <div class="inline">
          <button class="btn small" onClick={() => void s.bridge.openLogDir().catch((e) => a.notify('error', { error: e, fallback: 'common.failed' }))}>
            {t('settings.logs.open')}
          </button>
          <button class="btn small" onClick={copyDiagnostics}>
            {t('settings.logs.copy')}
          </button>
        </div>
      </div>
      <div class="setting" data-row="report">
        <div>
          <strong>{t('settings.report.title')}</strong>
          <label class="check small">
            <input
              type="checkbox"
              checked={includeDomains}
              onChange={(e) => {
                const v = (e.currentTarget as HTMLInputElement).checked;
                setIncludeDomains(v);
                s.bridge.issueReportPreference(v).catch((err) => {
                  setIncludeDomains(!v);
                  a.notify('error', { error: err, fallback: 'common.failed' });
                });
              }}
            />
            {t('settings.report.domains')}
          </label>
        </div>
        <button
          class="btn small"
          onClick={() => {
            if (!a.requireAi()) return;
            a.openAssistant();
            s.assistant.reportProblem();
          }}
        >
          {t('settings.report.create')}
        </button>
      </div>
      {resetOpen && <NetworkResetDialog s={s} appVersion={appVersion} onClose={() => setResetOpen(false)} />}
    </div>
  );
}

