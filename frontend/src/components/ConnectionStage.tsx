// The connection console: the primary button and state line, the quick switches, the assistant's
// cards, and the node list by source with its speed tests.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ConfigDetail, NodeRecord } from '../agent/records';
import { readActionCards } from '../config/actionCards';
import {
  failureStage,
  isWarning,
  noTraffic,
  noTrafficAdvice,
  primaryButton,
  STATE_LINE_KEYS,
  stateLine,
} from '../config/console';
import type { ActionResult } from '../config/connection';
import {
  connectTarget,
  defaultTab,
  displayNames,
  GROUP_ORDER,
  type GroupId,
  groupOf,
  latencyText,
  tabAfterImport,
} from '../config/nodes';
import { said } from '../i18n/errorText';
import { type TextKey, useLanguage, useT } from '../i18n';
import { balanceWarning, consoleServersKey, danglingNodeIds, type PendingNode, pendingServerNodes } from '../myservers/servers';
import { useUiControls } from '../ai/useUiControls';
import { useSelected, useStore } from '../ui/store';
import { installFailure } from '../update/appUpdate';
import { useConfirm } from './ConfirmDialog';
import { ModeButtons, ModeNoteLine, ScopeButtons, useTrafficScope } from './ModeSwitch';
import { NodeList, RowCache, type RowHandlers, type RowModel } from './NodeList';
import type { AppActions, AppServices } from './services';
import { CommunityGroup, FreeListProblem, SubscriptionsPanel } from './Sources';

const BUTTON_KEYS = {
  connecting: 'console.btn.connecting',
  disconnecting: 'console.btn.disconnecting',
  disconnect: 'console.btn.disconnect',
  diagnose: 'console.btn.diagnose',
  reconnect: 'console.btn.reconnect',
  connect: 'console.btn.connect',
} as const;

const GROUP_KEYS: Record<GroupId, TextKey> = {
  servers: 'console.tab.servers',
  custom: 'console.tab.custom',
  free: 'console.tab.free',
};

export function ConnectionStage({ s, a }: { s: AppServices; a: AppActions }) {
  const t = useT();
  const lang = useLanguage();
  const session = useStore(s.conn.store);
  // the console redraws for the servers only when what it shows of them changed
  const serversKey = useSelected(s.servers.store, (st) => consoleServersKey(st.servers));
  const staleNodeId = useSelected(s.servers.store, (st) => st.staleNodeId);
  const walletNow = useSelected(s.own.wallet.store, (st) => st.wallet);
  const update = useStore(s.update.store);
  const [now, setNow] = useState(() => Date.now());
  const [selected, setSelected] = useState<string>();
  const [switching, setSwitching] = useState<string>();
  const [confirm, confirmDialog] = useConfirm();

  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 5000);
    return () => clearInterval(id);
  }, []);

  const detail = session.detail;
  const allNodes = detail?.nodes ?? [];
  const nodeIdSet = useMemo(() => new Set(allNodes.map((n) => n.nodeId)), [allNodes]);
  const dangling = useMemo(() => danglingNodeIds(s.servers.state.servers, nodeIdSet), [serversKey, nodeIdSet]);
  const pending = useMemo(() => pendingServerNodes(s.servers.state.servers, nodeIdSet), [serversKey, nodeIdSet]);
  const names = useMemo(() => displayNames(allNodes, lang), [allNodes, lang]);

  useEffect(() => {
    if (detail) void s.probes.loadSnapshot(detail.configId);
  }, [detail?.configId]);


  const view = session.view;
  const target = connectTarget({ nodes: allNodes, selectedId: selected, currentId: detail?.currentNodeId, dangling });
  const connectedNodeId = view.nodeId ?? (session.conn === 'connected' ? detail?.currentNodeId : undefined);
  const connectedNode = allNodes.find((n) => n.nodeId === connectedNodeId);
  const failedNode = allNodes.find((n) => n.nodeId === (view.nodeId ?? detail?.currentNodeId));
  const input = {
    conn: session.conn,
    view,
    preparingHelper: session.preparingHelper,
    switching: switching !== undefined,
    targetExists: !!target.node,
    targetUsable: target.usable,
    failedNodeOwned: failedNode?.source === 'owned',
    diagnosisAvailable: true,
    staleConnectedNode: !!staleNodeId && staleNodeId === connectedNodeId,
    now,
  };
  const line = stateLine(input);
  const button = primaryButton(input);
  const quiet = noTraffic(view, now);
  const anyUsable = useMemo(() => allNodes.some((n) => !dangling.has(n.nodeId)), [allNodes, dangling]);

  const report = (r: ActionResult) => {
    if (r.reason === 'helper_requires_approval') {
      a.openGuide({ retry: () => void connect() });
      return;
    }
    if (!r.ok && r.message) a.notify('error', r.message);
  };

  const connect = async () => {
    const node = target.node;
    if (!node || !target.usable) return;
    if (detail && node.nodeId !== detail.currentNodeId) {
      setSwitching(node.nodeId);
      const r = await s.conn.switchNode(node.nodeId);
      setSwitching(undefined);
      if (!r.ok) {
        a.notify('error', r.message ?? { key: 'console.switchFailed', values: { message: '' } });
        return;
      }
    }
    report(await s.conn.startConnection());
  };

  const onPrimary = async () => {
    if (button.disabled) return;
    switch (button.label) {
      case 'disconnect':
        report(await s.conn.stopConnection());
        return;
      case 'diagnose':
        if (failedNode) {
          a.openDiagnosis({
            profile: 'connection',
            target: nodeTarget(failedNode),
            failure: { stage: failureStage(view.state), code: view.lastError?.code, reason: view.lastError?.reason },
          });
        }
        return;
      case 'reconnect':
        if (button.reconnectStale || session.conn === 'connected' || view.state === 'running' || view.state === 'degraded') {
          const stopped = await s.conn.stopConnection();
          if (!stopped.ok) return report(stopped);
          s.servers.clearStale();
        }
        await connect();
        if (connectedNode) void s.probes.probeOne(connectedNode.nodeId);
        return;
      case 'connect':
        await connect();
        return;
      default:
        return;
    }
  };

  const nodeTarget = (n: NodeRecord) => {
    const server = s.servers.state.servers.find((x) => x.localNodeId === n.nodeId || x.nodeId === n.nodeId);
    return {
      nodeId: n.nodeId,
      name: names.get(n.nodeId) ?? n.name,
      serverId: server?.serverId,
      serverIp: server?.ip ?? n.server,
      region: server?.region,
      serverState: server?.state,
      serverCreatedAt: server?.createdAt,
      source: n.source === 'owned' ? ('owned' as const) : ('manual' as const),
      configId: detail?.configId,
    };
  };

  const handlers = useRef<RowHandlers>({} as RowHandlers);
  handlers.current.pick = (n) => {
    // A connect goes on with the node it started with: another pick now would show a node it does not use.
    if (line === 'connecting' && n.nodeId !== target.node?.nodeId) {
      a.notify('info', { key: 'console.pickWhileConnecting' });
      return;
    }
    setSelected(n.nodeId);
  };
  handlers.current.test = (n) => {
    if (switching) {
      a.notify('info', { key: 'console.switchingWait' });
      return;
    }
    void s.probes.probeOne(n.nodeId);
  };
  handlers.current.edit = (n) => a.openNodeDialog(n);
  handlers.current.remove = (n) =>
    confirm({
      question: t('console.removeConfirm', { name: names.get(n.nodeId) ?? n.name }),
      action: t('console.row.remove'),
      run: async () => {
        try {
          await s.bridge.nodeRemove(n.nodeId);
          s.probes.forget(n.nodeId);
          await s.conn.reloadDetail();
        } catch (e) {
          a.notify('error', { error: e, fallback: 'console.removeFailed' });
        }
      },
    });
  handlers.current.askAi = (n) => {
    if (!a.requireAi()) return;
    a.openAssistant();
    s.assistant.ask(t('assistant.prompt.nodeUnreachable', { name: names.get(n.nodeId) ?? n.name }), { id: 'client.ask_ai' });
  };
  handlers.current.diagnose = (n) => a.openDiagnosis({ profile: 'node', target: nodeTarget(n) });
  const stableHandlers = useMemo<RowHandlers>(
    () => ({
      pick: (n) => handlers.current.pick(n),
      test: (n) => handlers.current.test(n),
      edit: (n) => handlers.current.edit(n),
      remove: (n) => void handlers.current.remove(n),
      askAi: (n) => handlers.current.askAi(n),
      diagnose: (n) => handlers.current.diagnose(n),
    }),
    [],
  );


  const scope = useTrafficScope(s, detail);

  const cards = readActionCards(detail?.layout);
  useUiControls(s.assistant, 'client', [
    { id: 'client.primary', label: t(BUTTON_KEYS[button.label]), kind: 'button' },
    ...(target.node ? [{ id: 'client.node_pick', label: names.get(target.node.nodeId) ?? target.node.name, kind: 'row' as const }] : []),
    ...cards.flatMap((c) => c.actions.map((act) => ({ id: act.id, label: act.label, kind: 'button' as const, card: true }))),
  ]);
  const warnDays = balanceWarning(walletNow);
  const snap = update.snapshot;
  // The ready version is offered until "Later"; a failed install says so where it was started, the banner.
  const offer = snap.status === 'ready' && !!snap.version && update.dismissedVersion !== snap.version;
  const installFailed = update.failed?.action === 'install' ? update.failed : undefined;


  const subLine =
    line === 'failed'
      ? view.failedFrom === 'running' || view.failedFrom === 'degraded'
        ? t('console.sub.dropped')
        : t('console.sub.notConnected')
      : connectedNode
        ? t('console.sub.node', { name: names.get(connectedNode.nodeId) ?? connectedNode.name })
        : target.node
          ? t('console.sub.target', { name: names.get(target.node.nodeId) ?? target.node.name })
          : t('console.sub.noNode');

  return (
    <section class="stage" data-testid="console">
      {confirmDialog}
      {(offer || installFailed) && (
        <div class={`banner${installFailed ? ' warn' : ''}`} data-testid="update-banner">
          {installFailed && (
            <span class="error-text" role="alert" data-testid="update-install-failed">
              {said(installFailure(installFailed.reason))}
            </span>
          )}
          {offer && <span>{t('update.bannerReady', { version: snap.version ?? '' })}</span>}
          {offer && (
            <button class="btn primary small" onClick={() => void s.update.install()}>
              {t('update.install')}
            </button>
          )}
          <button class="btn small" onClick={() => s.update.dismiss()}>
            {offer ? t('update.later') : t('common.close')}
          </button>
        </div>
      )}
      <div class="hero card">
        <div class="hero-text">
          <div class={`state-line${isWarning(line) ? ' warn' : ''}${line === 'failed' ? ' bad' : ''}`} data-testid="state-line">
            <span class={`state-dot ${line}`} aria-hidden="true" />
            {t(STATE_LINE_KEYS[line])}
          </div>
          <div class="sub-line">{subLine}</div>
          {view.latencyMs !== undefined && (line === 'connected' || line === 'degraded') && (
            <div class="muted small">{t('console.latency', { value: latencyText(view.latencyMs) })}</div>
          )}
          {quiet && (
            <p class="advice" data-testid="advice">
              {t(`console.advice.${noTrafficAdvice(target.usable, anyUsable)}` as TextKey)}
            </p>
          )}
          {session.error && <p class="error-text">{said(session.error)}</p>}
        </div>
        <button
          class={`btn hero-btn ${button.label === 'disconnect' || button.label === 'disconnecting' ? '' : 'primary'}`}
          data-testid="primary"
          disabled={button.disabled}
          onClick={() => void onPrimary()}
        >
          {t(BUTTON_KEYS[button.label])}
        </button>
      </div>

      <div class="switches card">
        <div class="switch-row">
          <span class="switch-label">{t('console.mode.label')}</span>
          <ModeButtons s={s} a={a} detail={detail} />
          <span class="switch-label">{t('console.scope.label')}</span>
          <ScopeButtons detail={detail} pick={scope.pick} />
          <button
            class="link"
            onClick={() => {
              if (!a.requireAi() || !detail) return;
              a.openAssistant();
              s.assistant.ask(
                t('advanced.modeScope', {
                  mode: t(detail.connectMode === 'tun' ? 'console.mode.tun' : 'console.mode.proxy'),
                  scope: t(detail.routingMode === 'proxy_all' ? 'console.scope.global' : 'console.scope.smart'),
                }),
              );
            }}
          >
            {t('console.mode.explain')}
          </button>
        </div>
        <ModeNoteLine s={s} />
        {scope.error && <p class="error-text small">{scope.error}</p>}
      </div>

      {warnDays !== undefined && (
        <button class="banner warn" onClick={() => a.openAccount()}>
          {t('console.balanceWarning', { days: warnDays })}
        </button>
      )}

      {cards.length > 0 && (
        <div class="cards">
          {cards.map((c) => (
            <div class="card action-card" key={c.id}>
              <strong>{c.title}</strong>
              {c.detail && <p class="muted small">{c.detail}</p>}
              <div class="card-actions">
                {c.actions.map((act) => (
                  <button
                    key={act.id}
                    class={`btn small${act.kind === 'primary' ? ' primary' : ''}`}
                    onClick={() => {
                      if (!a.requireAi()) return;
                      a.openAssistant();
                      s.assistant.send(act.label, { id: act.id });
                    }}
                  >
                    {act.label}
                  </button>
                ))}
              </div>
            </div>
          ))}
        </div>
      )}

      <NodesCard
        s={s}
        a={a}
        detail={detail}
        names={names}
        dangling={dangling}
        pending={pending}
        selected={selected}
        switching={switching}
        handlers={stableHandlers}
      />
    </section>
  );
}

interface NodesProps {
  s: AppServices;
  a: AppActions;
  detail: ConfigDetail | undefined;
  names: Map<string, string>;
  dangling: Set<string>;
  pending: PendingNode[];
  selected: string | undefined;
  switching: string | undefined;
  handlers: RowHandlers;
}

/** The node tabs and list; speed-test events redraw only this part of the console. */
function NodesCard({ s, a, detail, names, dangling, pending, selected, switching, handlers }: NodesProps) {
  const t = useT();
  const probe = useStore(s.probes.store);
  const subs = useStore(s.subs.store);
  const serversKey = useSelected(s.servers.store, (st) => consoleServersKey(st.servers));
  const ownNodeIds = useMemo(() => {
    const ids = new Set<string>();
    for (const x of s.servers.state.servers) for (const id of [x.localNodeId, x.nodeId]) if (id) ids.add(id);
    return ids;
  }, [serversKey]);
  const [tab, setTab] = useState<GroupId>();
  const [search, setSearch] = useState('');
  const baseline = useRef<{ configId: string; ids: Set<string> }>();
  const rowCache = useRef(new RowCache());
  const allNodes = useMemo(() => detail?.nodes ?? [], [detail]);
  rowCache.current.sync(detail?.configId, allNodes);
  const subNodeIds = useMemo(() => s.subs.subscriptionNodeIds(), [subs.list]);

  // Tabs: the default once per profile, and the tab of newly imported custom nodes.
  useEffect(() => {
    if (!detail) return;
    const next = tabAfterImport(baseline.current, detail.configId, allNodes);
    if (!baseline.current || baseline.current.configId !== detail.configId) setTab(defaultTab(allNodes, detail.currentNodeId));
    else if (next) {
      setTab(next);
      setSearch('');
    }
    baseline.current = { configId: detail.configId, ids: new Set(allNodes.map((n) => n.nodeId)) };
  }, [allNodes]);

  // Nodes by tab; subscription nodes wait for the first subscription load.
  const grouped = useMemo(() => {
    const g: Record<GroupId, NodeRecord[]> = { servers: [], custom: [], free: [] };
    for (const n of allNodes) {
      if (n.source === 'url' && !subs.loadedOnce) continue;
      g[groupOf(n.source)].push(n);
    }
    return g;
  }, [allNodes, subs.loadedOnce]);
  const activeTab = tab ?? 'custom';
  const q = search.trim().toLowerCase();
  const tabNodes = useMemo(
    () => grouped[activeTab].filter((n) => !q || (names.get(n.nodeId) ?? n.name).toLowerCase().includes(q)),
    [grouped, activeTab, q, names],
  );
  const pendingRows = useMemo<RowModel[]>(
    () =>
      activeTab !== 'servers'
        ? []
        : pending.map((p) => ({
            node: { nodeId: p.nodeId, name: p.name, server: undefined, port: undefined, method: undefined, source: 'owned', serverId: undefined, subscriptionId: undefined },
            name: p.name,
            result: undefined,
            testing: false,
            current: false,
            selected: false,
            switching: false,
            dangling: false,
            pending: true,
            canEdit: false,
            canRemove: false,
            askAi: false,
            diagnose: false,
          })),
    [pending, activeTab],
  );

  // A row's model is rebuilt when it is drawn; an unchanged one keeps its object so the row is not redrawn.
  const ownServerNode = (n: NodeRecord) => ownNodeIds.has(n.nodeId);
  const rowAt = (i: number): RowModel => {
    if (i >= tabNodes.length) return pendingRows[i - tabNodes.length];
    const n = tabNodes[i];
    const result = probe.results.get(n.nodeId);
    const unreachableOwn = n.source === 'owned' && !!result && result.reachable === false;
    const m: RowModel = {
      node: n,
      name: names.get(n.nodeId) ?? n.name,
      result,
      testing: probe.single.has(n.nodeId) || !!probe.run?.lit.includes(n.nodeId),
      current: n.nodeId === detail?.currentNodeId,
      selected: n.nodeId === (selected ?? detail?.currentNodeId),
      switching: switching === n.nodeId,
      dangling: dangling.has(n.nodeId),
      canEdit: n.source === 'manual' && !subNodeIds.has(n.nodeId),
      canRemove: n.source === 'manual' && !subNodeIds.has(n.nodeId),
      askAi: unreachableOwn,
      diagnose: unreachableOwn && ownServerNode(n),
    };
    return rowCache.current.row(m);
  };
  const run = probe.run;
  useUiControls(s.assistant, 'client.probe', [{ id: 'client.probe', label: t('console.probe.all'), kind: 'button', hidden: !!run || probe.batchUnsupported }]);
  const summary = probe.summary && probe.summary.configId === detail?.configId ? probe.summary : undefined;

  const startBatch = () => {
    if (!detail || switching) {
      if (switching) a.notify('info', { key: 'console.switchingWait' });
      return;
    }
    const ids = grouped[activeTab].filter((n) => !dangling.has(n.nodeId)).map((n) => n.nodeId);
    void s.probes.startBatch(detail.configId, ids, true);
  };

  return (
      <div class="nodes card">
        <div class="tabs" role="tablist">
          {GROUP_ORDER.map((g) => (
            <button key={g} role="tab" aria-selected={activeTab === g} class={activeTab === g ? 'on' : ''} onClick={() => setTab(g)}>
              {t(GROUP_KEYS[g])}
              <span class="count">{grouped[g].length}</span>
            </button>
          ))}
          <span class="spacer" />
          <input
            class="search"
            type="search"
            placeholder={t('console.search')}
            value={search}
            onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
          />
          {!probe.batchUnsupported &&
            (run ? (
              <span class="probe-entry" data-testid="probe-entry">
                <span class="muted small">
                  {t('console.probe.testing', { done: run.done, total: run.total })}
                </span>
                <button class="btn small" disabled={!run.runId} onClick={() => void s.probes.cancelBatch()}>
                  {t('console.probe.stop')}
                </button>
              </span>
            ) : (
              <button class="btn small" data-testid="probe-all" disabled={!detail || grouped[activeTab].length === 0} onClick={startBatch}>
                {t('console.probe.all')}
              </button>
            ))}
        </div>
        {summary && <p class="summary muted small" data-testid="probe-summary">{summaryText(t, summary)}</p>}
        {probe.error && <p class="error-text small">{said(probe.error)}</p>}
        {activeTab === 'custom' && <SubscriptionsPanel s={s} a={a} />}
        {activeTab === 'free' && <CommunityGroup s={s} />}
        {activeTab === 'free' && grouped.free.length === 0 && <FreeListProblem s={s} />}
        <NodeList
          count={tabNodes.length + pendingRows.length}
          rowAt={rowAt}
          handlers={handlers}
          t={t}
          label={t(GROUP_KEYS[activeTab])}
          empty={activeTab === 'custom' ? t('console.empty.custom') : activeTab === 'servers' ? t('console.empty.servers') : t('console.empty.free')}
        />
      </div>
  );
}

function summaryText(t: ReturnType<typeof useT>, s: { total: number; ok: number; failed: number; untested: number; cancelled: boolean; reason?: string; network: string }): string {
  if (s.network === 'offline') return t('console.probe.offline');
  if (s.cancelled) return t('console.probe.cancelled', { ok: s.ok, total: s.total });
  if (s.total > 0 && s.failed === s.total) return t('console.probe.allFailed');
  if (s.total > 0 && s.untested === s.total) return s.reason === 'connected' ? t('console.probe.allUntestedConnected') : t('console.probe.allUntested');
  return t('console.probe.summary', { ok: s.ok, failed: s.failed, untested: s.untested, total: s.total });
}
