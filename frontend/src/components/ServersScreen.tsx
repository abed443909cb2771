// "My servers": the wallet line, the list of own servers (each row drawn again only when its server
// changed) and the detail of the selected one.
import { memo } from 'preact/compat';
import { useEffect } from 'preact/hooks';
import type { OwnServer } from '../agent/records';
import { useUiControls } from '../ai/useUiControls';
import { useT } from '../i18n';
import { money, STATE_KEYS, stateTone } from '../myservers/labels';
import { isSignedIn } from '../myservers/servers';
import { useStore } from '../ui/store';
import { ServerDetail } from './ServerDetail';
import type { AppActions, AppServices } from './services';

export function ServersScreen({ s, a }: { s: AppServices; a: AppActions }) {
  const t = useT();
  const st = useStore(s.servers.store);
  const wallet = useStore(s.own.wallet.store);
  const catalog = useStore(s.own.wizard.store).catalog;
  const signedIn = isSignedIn(st.account, s.servers.clock.now());
  const selected = st.servers.find((x) => x.serverId === st.selectedId);

  useEffect(() => {
    void s.own.wallet.refresh('open_servers');
    if (isSignedIn(s.servers.state.account, s.servers.clock.now())) void s.servers.loadList();
    // region and plan names for the rows and the detail
    if (!s.own.wizard.state.catalog) void s.own.wizard.load();
  }, []);

  useUiControls(s.assistant, 'servers', selected ? [{ id: 'servers.item', label: selected.name || selected.serverId, kind: 'row' }] : []);

  let body;
  if (st.accountError && !st.account) {
    body = (
      <div class="card" data-testid="servers-unavailable">
        <p class="error-text">{st.accountError}</p>
        <button class="btn" onClick={() => void s.servers.load()}>
          {t('common.retry')}
        </button>
      </div>
    );
  } else if (!st.accountLoaded) {
    body = <p class="muted">{t('common.loading')}</p>;
  } else if (!signedIn) {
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
          {st.listError && st.servers.length === 0 ? (
            <div>
              <p class="error-text">{st.listError}</p>
              <button class="btn" onClick={() => void s.servers.loadList()}>
                {t('common.retry')}
              </button>
            </div>
          ) : !st.listLoaded ? (
            <p class="muted">{t('common.loading')}</p>
          ) : st.servers.length === 0 ? (
            <div class="empty-servers" data-testid="servers-empty">
              <p class="muted">{t('serversPage.empty')}</p>
              <button class="btn primary" onClick={a.openNewServer}>
                {t('serversPage.new')}
              </button>
            </div>
          ) : (
            <ul class="rows" role="listbox" aria-label={t('rail.servers')}>
              {st.servers.map((x) => (
                <ServerRow key={x.serverId} server={x} region={catalog?.regions.find((r) => r.id === x.region)?.name} selected={x.serverId === st.selectedId} onPick={pick} />
              ))}
            </ul>
          )}
        </div>
        {selected ? (
          <ServerDetail s={s} a={a} server={selected} />
        ) : st.selectedId && st.detailError ? (
          <div class="card">
            <p class="error-text">{st.detailError}</p>
          </div>
        ) : null}
      </div>
    );
  }

  function pick(id: string) {
    s.servers.select(id);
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

interface RowProps {
  server: OwnServer;
  region: string | undefined;
  selected: boolean;
  onPick: (id: string) => void;
}

/** One server's row; the list passes the same server object while it is unchanged, so the row is skipped. */
const ServerRow = memo(
  function ServerRow({ server, region, selected, onPick }: RowProps) {
    const t = useT();
    return (
      <li
        class={`server-row${selected ? ' on' : ''}`}
        role="option"
        aria-selected={selected}
        tabIndex={0}
        data-server-id={server.serverId}
        onClick={() => onPick(server.serverId)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            onPick(server.serverId);
          }
        }}
      >
        <span class="server-name">{server.name || server.serverId}</span>
        <span class="muted small server-where">{[region ?? server.region, server.ip].filter(Boolean).join(' · ')}</span>
        <span class={`state-badge ${stateTone(server.state)}`} data-state={server.state}>
          {t(STATE_KEYS[server.state])}
        </span>
      </li>
    );
  },
  (a, b) => a.server === b.server && a.selected === b.selected && a.region === b.region,
);
