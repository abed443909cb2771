// The detail of one own server: its facts, the setup progress while it is being created, its failure
// with the assistant's help to locate it, and the actions (rename, rebuild, destroy, remove, password
// rotation, proxy-core upgrade). Names and texts from the service are shown as text, never markup.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { OwnServer } from '../agent/records';
import { useUiControls } from '../ai/useUiControls';
import { useT } from '../i18n';
import { said } from '../i18n/errorText';
import { gib, money, STATE_KEYS, stateTone, when } from '../myservers/labels';
import { inProgress, isReady, isTombstone, SETUP_STAGES } from '../myservers/servers';
import { useStore } from '../ui/store';
import { useConfirm } from './ConfirmDialog';
import { ServerProgress } from './ServerProgress';
import type { AppActions, AppServices } from './services';

export function ServerDetail({ s, a, server }: { s: AppServices; a: AppActions; server: OwnServer }) {
  const t = useT();
  const act = useStore(s.own.actions.store);
  const catalog = useStore(s.own.wizard.store).catalog;
  const actions = s.own.actions;
  const clock = s.servers.clock;
  const [renaming, setRenaming] = useState<string>();
  const renameField = useRef<HTMLInputElement>(null);
  // Rebuild and destroy are asked in the page's dialog, as every action that cannot be undone.
  const [confirm, confirmDialog] = useConfirm();
  const id = server.serverId;
  const busy = act.busy?.serverId === id ? act.busy.action : undefined;
  const error = act.error?.serverId === id ? act.error : undefined;
  const rotate = act.rotate?.serverId === id ? act.rotate : undefined;
  const upgrade = act.upgrade?.serverId === id ? act.upgrade.reply : undefined;
  const settingUp = (SETUP_STAGES as readonly string[]).includes(server.state);
  const tomb = isTombstone(server);
  const ready = isReady(server);
  const failed = server.state === 'error';
  const canDestroy = !tomb;
  const canAskAi = failed;
  const failedStage = SETUP_STAGES.find((x) => x === server.failure?.stage);

  // the destroy retry becomes available a minute after the first request
  const waitMs = actions.destroyAvailableIn(id);
  const [, redraw] = useState(0);
  useEffect(() => {
    if (waitMs <= 0) return;
    return clock.after(waitMs, () => redraw((n) => n + 1));
  }, [waitMs > 0, id, act.destroyAt]);

  useEffect(() => {
    setRenaming(undefined);
    actions.clearError();
  }, [id]);

  // The name field takes the focus when it opens.
  const editing = renaming !== undefined;
  useEffect(() => {
    if (editing) renameField.current?.focus();
  }, [editing]);

  const name = server.name || id;
  const askRebuild = () =>
    confirm({ question: t('detail.rebuildConfirm', { name }), action: t('detail.rebuildYes'), run: () => void actions.rebuild(id) });
  const askDestroy = () =>
    confirm({ question: t('detail.destroyConfirm', { name }), action: t('detail.destroyYes'), run: () => void actions.destroy(id) });

  useUiControls(s.assistant, 'servers.detail', [
    ...(canDestroy ? [{ id: 'servers.destroy', label: t('detail.destroy'), kind: 'button' as const }] : []),
    ...(canAskAi ? [{ id: 'servers.ai_locate', label: t('detail.aiLocate'), kind: 'button' as const }] : []),
  ]);

  const askAi = () => {
    if (!a.requireAi()) return;
    a.openAssistant();
    s.assistant.ask(t('assistant.prompt.serverFailure'), { id: 'servers.ai_locate', value: id });
  };

  const facts: [string, string][] = [
    [t('detail.region'), catalog?.regions.find((r) => r.id === server.region)?.name ?? server.region ?? '—'],
    [t('detail.plan'), catalog?.plans.find((p) => p.id === server.plan)?.label ?? server.plan ?? '—'],
    [t('detail.address'), server.ip ? (server.port ? `${server.ip}:${server.port}` : server.ip) : '—'],
    [t('detail.created'), when(t, server.createdAt)],
  ];
  if (server.dailyPriceCents !== undefined) facts.push([t('detail.price'), t('detail.perDay', { amount: money(server.dailyPriceCents) })]);
  if (server.paidUntil !== undefined) facts.push([t('detail.paidUntil'), when(t, server.paidUntil)]);
  const billing = server.billingState === 'past_due' || server.billingState === 'expired' || server.billingState === 'pending' ? server.billingState : undefined;
  if (billing) facts.push([t('detail.billing'), t(`detail.billing.${billing}`)]);
  if (server.trafficLimitBytes > 0)
    facts.push([t('detail.traffic'), t('detail.trafficUsed', { used: gib(server.trafficUsedBytes), limit: gib(server.trafficLimitBytes) })]);
  if (server.singboxVersion) facts.push([t('detail.core'), server.singboxVersion]);

  return (
    <div class="card server-detail" data-testid="server-detail" data-server-id={id}>
      <div class="detail-head">
        {renaming === undefined ? (
          <h3 class="server-title">{server.name || id}</h3>
        ) : (
          <form
            class="inline"
            onSubmit={(e) => {
              e.preventDefault();
              void actions.rename(id, renaming).then((ok) => ok && setRenaming(undefined));
            }}
          >
            <input
              value={renaming}
              maxLength={64}
              aria-label={t('detail.rename')}
              ref={renameField}
              data-testid="rename-field"
              onInput={(e) => setRenaming((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === 'Escape' && !e.isComposing) {
                  e.stopPropagation();
                  setRenaming(undefined);
                }
              }}
            />
            <button class="btn primary small" type="submit" disabled={!!busy}>
              {t('common.save')}
            </button>
            <button class="btn small" type="button" onClick={() => setRenaming(undefined)}>
              {t('common.cancel')}
            </button>
          </form>
        )}
        <span class={`state-badge ${stateTone(server.state)}`}>{t(STATE_KEYS[server.state])}</span>
      </div>

      <dl class="facts">
        {facts.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>

      {settingUp && <ServerProgress server={server} clock={clock} />}
      {server.state === 'destroying' && <p class="muted small">{t('detail.destroying')}</p>}
      {tomb && <p class="muted small">{t('detail.tombstone')}</p>}
      {server.providerGone && !tomb && <p class="warn-text small">{t('detail.providerGone')}</p>}
      {server.trafficState === 'unpaid' && <p class="warn-text small">{t('detail.trafficUnpaid')}</p>}

      {failed && (
        <div class="failure" data-testid="server-failure">
          <p>{failedStage ? t('detail.failedAt', { stage: t(`progress.stage.${failedStage}`) }) : t('detail.failed')}</p>
          {server.failure?.message && <p class="muted small">{server.failure.message}</p>}
        </div>
      )}

      <div class="detail-actions">
        {!tomb && renaming === undefined && (
          <button class="btn small" disabled={!!busy} onClick={() => setRenaming(server.name)} data-testid="rename">
            {t('detail.rename')}
          </button>
        )}
        {ready && (
          <>
            <button class="btn small" disabled={!!busy || rotate?.phase === 'running'} onClick={() => actions.askRotate(id)} data-testid="rotate">
              {t('detail.rotate')}
            </button>
            <button class="btn small" disabled={!!busy} onClick={() => void actions.upgrade(id)}>
              {busy === 'upgrade' ? t('common.working') : t('detail.upgrade')}
            </button>
          </>
        )}
        {(ready || failed) && (
          <button class="btn small" disabled={!!busy} onClick={askRebuild} data-testid="rebuild">
            {t('detail.rebuild')}
          </button>
        )}
        {canDestroy && (
          <button class="btn small danger" disabled={!!busy || waitMs > 0} onClick={askDestroy} data-testid="destroy">
            {server.state === 'destroying' ? t('detail.destroyAgain') : t('detail.destroy')}
          </button>
        )}
        {tomb && (
          <button class="btn small" disabled={!!busy} onClick={() => void actions.remove(id)} data-testid="remove-server">
            {t('detail.remove')}
          </button>
        )}
        {canAskAi && (
          <button class="btn small primary" onClick={askAi} data-testid="ai-locate">
            {t('detail.aiLocate')}
          </button>
        )}
      </div>
      {server.state === 'destroying' && waitMs > 0 && <p class="muted small">{t('detail.destroyWait')}</p>}

      {confirmDialog}

      {rotate?.phase === 'confirm' && (
        <div class="confirm" role="alertdialog" aria-label={t('detail.rotate')} data-testid="rotate-confirm" onPointerMove={() => actions.keepConfirm()} onFocusIn={() => actions.keepConfirm()}>
          <p>{t('detail.rotateConfirm')}</p>
          <div class="inline">
            <button class="btn small primary" onClick={() => void actions.confirmRotate()}>
              {t('detail.rotateYes')}
            </button>
            <button class="btn small" onClick={() => actions.cancelRotate()}>
              {t('common.cancel')}
            </button>
          </div>
        </div>
      )}
      {rotate?.phase === 'running' && <p class="muted small">{t('detail.rotate.running')}</p>}
      {(rotate?.phase === 'done' || rotate?.phase === 'failed') && (
        <p class={`small ${rotate.phase === 'failed' ? 'error-text' : 'ok-text'}`} data-testid="rotate-result" role={rotate.phase === 'failed' ? 'alert' : 'status'}>
          {rotate.said && said(rotate.said)}
        </p>
      )}
      {upgrade && (
        <p class="ok-text small" role="status">
          {upgrade.upgraded ? t('detail.upgraded', { version: upgrade.installed ?? upgrade.target ?? '' }) : t('detail.upToDate', { version: upgrade.installed ?? '' })}
        </p>
      )}
      {error && (
        <div class="detail-error" role="alert" data-testid="detail-error">
          <p class="error-text small">{said(error.said)}</p>
        </div>
      )}
      {inProgress(server) && <p class="muted small">{t('detail.watching')}</p>}
    </div>
  );
}
