// The new-server screen: regions by continent, the plans offered there, and the order. The assistant
// may preselect a region and a plan ("stage-select").
import { useEffect } from 'preact/hooks';
import { useUiControls } from '../ai/useUiControls';
import { useT } from '../i18n';
import { said } from '../i18n/errorText';
import { CONTINENT_KEYS, money } from '../myservers/labels';
import { isSignedIn } from '../myservers/servers';
import { plansIn, PREPAID_DAYS, regionsByContinent } from '../myservers/wizard';
import { useStore } from '../ui/store';
import { Dialog } from './Dialog';
import { ErrorRetry } from './LayerFrame';
import type { AppActions, AppServices } from './services';

export function NewServer({ s, a }: { s: AppServices; a: AppActions }) {
  const t = useT();
  const w = useStore(s.own.wizard.store);
  const st = useStore(s.servers.store);
  const wizard = s.own.wizard;
  const signedIn = isSignedIn(st.account, s.servers.clock.now());
  const catalog = w.catalog;
  const plans = plansIn(catalog, w.region);
  const region = catalog?.regions.find((r) => r.id === w.region);
  const plan = plans.find((p) => p.id === w.plan);
  const currency = catalog?.currency ?? 'USD';

  useEffect(() => {
    if (!w.catalog) void wizard.load();
  }, []);

  useUiControls(s.assistant, 'new_node', [
    ...(region ? [{ id: 'new_node.region', label: region.name, kind: 'choice' as const }] : []),
    ...(plan ? [{ id: 'new_node.plan', label: plan.label, kind: 'choice' as const }] : []),
    { id: 'new_node.create', label: t('wizard.create'), kind: 'button', hidden: !plan || !region },
  ]);

  return (
    <section class="stage new-server" data-testid="new-node" aria-busy={w.busy ? 'true' : undefined}>
      <div class="card page-head">
        <div class="page-title">
          <button class="link" onClick={() => a.goServers()}>
            {t('wizard.back')}
          </button>
          <h2>{t('wizard.title')}</h2>
        </div>
      </div>
      {!signedIn && st.accountLoaded && (
        <div class="banner" data-testid="wizard-signin">
          <span>{t('wizard.signInFirst')}</span>
          <button class="btn small primary" onClick={() => a.openAccount()}>
            {t('login.signIn')}
          </button>
        </div>
      )}
      {w.catalogError && !catalog ? (
        <ErrorRetry what={w.catalogError} onRetry={() => void wizard.load(true)} />
      ) : !catalog ? (
        <p class="muted">{t('common.loading')}</p>
      ) : (
        <>
          <div class="card">
            <h3>{t('wizard.region')}</h3>
            {catalog.regions.length === 0 && <p class="muted">{t('wizard.noRegions')}</p>}
            {regionsByContinent(catalog.regions).map((g) => (
              <div class="continent" key={g.continent}>
                <span class="muted small">{t(CONTINENT_KEYS[g.continent])}</span>
                <div class="chips" role="radiogroup" aria-label={t(CONTINENT_KEYS[g.continent])}>
                  {g.regions.map((r) => (
                    <button
                      key={r.id}
                      role="radio"
                      aria-checked={r.id === w.region}
                      class={`chip${r.id === w.region ? ' on' : ''}`}
                      disabled={w.busy}
                      data-region={r.id}
                      onClick={() => wizard.selectRegion(r.id)}
                    >
                      {r.name}
                    </button>
                  ))}
                </div>
              </div>
            ))}
          </div>
          <div class="card">
            <h3>{t('wizard.plan')}</h3>
            {plans.length === 0 && <p class="muted">{t('wizard.noPlans')}</p>}
            <div class="plans" role="radiogroup" aria-label={t('wizard.plan')}>
              {plans.map((p) => (
                <button
                  key={p.id}
                  role="radio"
                  aria-checked={p.id === w.plan}
                  class={`plan${p.id === w.plan ? ' on' : ''}`}
                  disabled={w.busy}
                  data-plan={p.id}
                  onClick={() => wizard.selectPlan(p.id)}
                >
                  <strong>{p.label}</strong>
                  <span>{t('wizard.perDay', { amount: money(p.dailyPriceCents, currency) })}</span>
                  {p.transferGib !== undefined && <span class="muted small">{t('wizard.transfer', { gib: p.transferGib })}</span>}
                </button>
              ))}
            </div>
          </div>
          <div class="card order-bar">
            <div class="order-summary">
              {region && plan ? (
                <>
                  <strong>
                    {region.name} · {plan.label}
                  </strong>
                  <span class="muted small">{t('wizard.prepaid', { days: PREPAID_DAYS, amount: money(plan.dailyPriceCents * PREPAID_DAYS, currency) })}</span>
                </>
              ) : (
                <span class="muted">{t('wizard.pick')}</span>
              )}
            </div>
            <button class="btn primary" data-testid="create-server" disabled={w.busy || !region || !plan || !signedIn} onClick={() => void wizard.create()}>
              {w.busy ? t('wizard.creating') : t('wizard.create')}
            </button>
          </div>
          {w.error && (
            <p class="error-text" role="alert" data-testid="wizard-error">
              {said(w.error)}
            </p>
          )}
        </>
      )}
      {w.balance && (
        <Dialog title={t('wizard.balanceTitle')} onCancel={() => wizard.closeBalance()} testId="balance-dialog">
          <p data-testid="shortfall">{t('wizard.balanceBody', { amount: money(w.balance.shortfallCents, w.balance.currency), days: PREPAID_DAYS })}</p>
          <div class="dialog-actions">
            <button class="btn" onClick={() => wizard.closeBalance()}>
              {t('common.close')}
            </button>
            <button
              class="btn primary"
              data-autofocus
              onClick={() => {
                wizard.closeBalance();
                a.openAccount('topup');
              }}
            >
              {t('wizard.topUp')}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
