// "My servers": the wallet line, the list of own servers and the detail of the selected one. An event
// about one server redraws that server's row (and the detail when it is the selected one), nothing else.
import { memo } from 'preact/compat';
import { useEffect, useMemo } from 'preact/hooks';
import { useUiControls } from '../ai/useUiControls';
import { useT } from '../i18n';
import { said } from '../i18n/errorText';
import { money, STATE_KEYS, stateTone } from '../myservers/labels';
import { isSignedIn } from '../myservers/servers';
import { useSelected, useStore } from '../ui/store';
import { ServerDetail } from './ServerDetail';
import { ErrorRetry } from './LayerFrame';
import type { AppActions, AppServices } from './services';

export function ServersScreen({ s, a }: { s: AppServices; a: AppActions }) {
  const t = useT();
  const st = useSelected(s.servers.store, (x) => ({
    account: x.account,
    accountError: x.accountError,
    accountLoaded: x.accountLoaded,
    listLoaded: x.listLoaded,
    listError: x.listError,
    empty: x.servers.length === 0,
    selectedId: x.selectedId,
    selected: s.servers.byId(x.selectedId),
    detailError: x.detailError,
    blocked: x.blocked,
  }));
  const wallet = useStore(s.own.wallet.store);
  const signedIn = isSignedIn(st.account, s.servers.clock.now());
  const selected = st.selected;

  useEffect(() => {
    void s.own.wallet.refresh('open_servers');
    if (isSignedIn(s.servers.state.account, s.servers.clock.now())) void s.servers.loadList();
    // region and plan names for the rows and the detail
    if (!s.own.wizard.state.catalog) void s.own.wizard.load();
  }, []);

  useUiControls(s.assistant, 'servers', selected ? [{ id: 'servers.item', label: selected.name || selected.serverId, kind: 'row' }] : []);

  let body;
  if (st.accountError && !st.account) {
    body = <ErrorRetry what={st.accountError} onRetry={() => void s.servers.load()} testId="servers-unavailable" />;
  } else if (!st.accountLoaded) {
    body = <p class="muted">{t('common.loading')}</p>;
  } else if (st.blocked === 'device_lost' && signedIn) {
    body = (
      <div class="setting" data-testid="servers-device-lost">
        <span>{t('login.deviceLost')}</span>
        <button class="btn small" onClick={() => void s.own.signIn.registerDevice().then(() => s.servers.loadList())}>
          {t('login.register')}
        </button>
      </div>
    );
  } else if (!signedIn || st.blocked === 'sign_in') {
    body = (
      <div class="card signin-cta" data-testid="servers-signed-out">
        <h3>{t('serversPage.signedOutTitle')}</h3>
        <p class="muted">{t('serversPage.signedOutBody')}</p>
        <div class="inline">
          <button class="btn primary" onClick={() => a.openAccount()}>
            {t('login.signIn')}
          </button>
        </div>
      </div>
    );
  } else {
    body = (
      <div class="servers-body">
        <div class="card server-list" data-testid="server-list">
          {st.listError && st.empty ? (
            <ErrorRetry what={st.listError} onRetry={() => void s.servers.loadList()} />
          ) : !st.listLoaded ? (
            <p class="muted">{t('common.loading')}</p>
          ) : st.empty ? (
            <div class="empty-servers" data-testid="servers-empty">
              <p class="muted">{t('serversPage.empty')}</p>
              <button class="btn primary" onClick={a.openNewServer}>
                {t('serversPage.new')}
              </button>
            </div>
          ) : (
            <ServerList s={s} selectedId={st.selectedId} label={t('rail.servers')} />
          )}
        </div>
        {selected ? (
          <ServerDetail s={s} a={a} server={selected} />
        ) : st.selectedId && st.detailError ? (
          <div class="card">
            <p class="error-text">{said(st.detailError)}</p>
          </div>
        ) : null}
      </div>
    );
  }

  return (
    <section class="stage servers-page" data-testid="servers-screen">
      <div class="card page-head">
        <div class="page-title">
          <h2>{t('rail.servers')}</h2>
          {signedIn && wallet.wallet && (
            <span class="muted small" data-testid="servers-balance">
              {t('serversPage.balance', { amount: money(wallet.wallet.balanceCents, wallet.wallet.currency) })}
              {wallet.wallet.remainingDays !== undefined && ` · ${t('serversPage.daysLeft', { days: Math.floor(wallet.wallet.remainingDays) })}`}
            </span>
          )}
        </div>
        {signedIn && (
          <div class="inline">
            <button class="btn" onClick={() => a.openAccount('topup')}>
              {t('serversPage.topup')}
            </button>
            <button class="btn" onClick={a.openExport} data-testid="open-export">
              {t('serversPage.export')}
            </button>
            <button class="btn primary" onClick={a.openNewServer} data-testid="open-new-server">
              {t('serversPage.new')}
            </button>
          </div>
        )}
      </div>
      {body}
    </section>
  );
}

/** The rows, drawn again only when servers come, go or change places. */
const ServerList = memo(function ServerList({ s, selectedId, label }: { s: AppServices; selectedId: string | undefined; label: string }) {
  const ids = useSelected(s.servers.store, (st) => st.servers.map((x) => x.serverId).join('\n'));
  const catalog = useStore(s.own.wizard.store).catalog;
  const regionNames = useMemo(() => new Map(catalog?.regions.map((r) => [r.id, r.name])), [catalog]);
  return (
    <ul class="rows" role="listbox" aria-label={label}>
      {ids === ''
        ? null
        : ids.split('\n').map((id, i, all) => (
            // one row is in the Tab order (the selected one, else the first); the arrow keys move between rows
            <ServerRow key={id} s={s} id={id} regionNames={regionNames} selected={id === selectedId} tabbable={selectedId && all.includes(selectedId) ? id === selectedId : i === 0} />
          ))}
    </ul>
  );
});

interface RowProps {
  s: AppServices;
  id: string;
  regionNames: ReadonlyMap<string, string>;
  selected: boolean;
  tabbable: boolean;
}

/** One server's row; it follows its own server, so an event about another one leaves it alone. */
const ServerRow = memo(function ServerRow({ s, id, regionNames, selected, tabbable }: RowProps) {
  const t = useT();
  const server = useSelected(s.servers.store, () => s.servers.byId(id), Object.is);
  if (!server) return null;
  const pick = () => s.servers.select(id);
  return (
    <li
      class={`server-row${selected ? ' on' : ''}`}
      role="option"
      aria-selected={selected}
      tabIndex={tabbable ? 0 : -1}
      data-server-id={id}
      onClick={pick}
      onKeyDown={(e) => {
        const row = e.currentTarget;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          pick();
        } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          ((e.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling) as HTMLElement | null)?.focus();
        }
      }}
    >
      <span class="server-name">{server.name || id}</span>
      <span class="muted small server-where">{[(server.region && regionNames.get(server.region)) ?? server.region, server.ip].filter(Boolean).join(' · ')}</span>
      <span class={`state-badge ${stateTone(server.state)}`} data-state={server.state}>
        {t(STATE_KEYS[server.state])}
      </span>
    </li>
  );
});
