// The account layer over the frame: e-mail sign-in, or the signed-in account with its wallet, top-up
// (with the invitation-code question) and billing ledger. Addresses, amounts and ledger texts are
// shown as text.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { LedgerEntry } from '../agent/records';
import { useT } from '../i18n';
import { type Said, said } from '../i18n/errorText';
import { money, when } from '../myservers/labels';
import { isSignedIn } from '../myservers/servers';
import { useStore } from '../ui/store';
import { Dialog } from './Dialog';
import { ErrorRetry, LayerFrame } from './LayerFrame';
import type { AppActions, AppServices } from './services';

export type AccountFocus = 'topup' | undefined;

export function AccountLayer({ s, a, focus, onClose }: { s: AppServices; a: AppActions; focus: AccountFocus; onClose: () => void }) {
  const t = useT();
  const st = useStore(s.servers.store);
  const signedIn = isSignedIn(st.account, s.servers.clock.now());
  const [signingOut, setSigningOut] = useState(false);
  const [outError, setOutError] = useState<Said>();

  useEffect(() => {
    if (!st.accountLoaded) void s.servers.load();
  }, []);

  const signOut = async () => {
    setSigningOut(true);
    setOutError(undefined);
    const e = await s.servers.signOut();
    setSigningOut(false);
    if (e) setOutError({ key: 'account.signOutFailed' });
    else void s.conn.reload();
  };

  return (
    <LayerFrame
      title={t('account.title')}
      testId="account"
      onClose={onClose}
      side={
        signedIn && (
          <button class="link left" onClick={a.openExport} data-testid="account-export">
            {t('serversPage.export')}
          </button>
        )
      }
    >
      {st.accountError && !st.account ? (
        <ErrorRetry what={st.accountError} onRetry={() => void s.servers.load()} testId="account-unavailable" />
      ) : !st.accountLoaded ? (
        <p class="muted">{t('common.loading')}</p>
      ) : !signedIn ? (
        <SignInForm s={s} />
      ) : (
        <>
          <div class="setting">
            <div>
              <div class="muted small">{t('account.signedInAs')}</div>
              <strong data-testid="account-email">{st.account?.email ?? ''}</strong>
            </div>
            <div class="inline">
              {outError && <span class="error-text small">{said(outError)}</span>}
              <button class="btn small" disabled={signingOut} onClick={() => void signOut()} data-testid="sign-out">
                {t('account.signOut')}
              </button>
            </div>
          </div>
          <WalletCard s={s} />
          <TopupCard s={s} focus={focus === 'topup'} />
          <LedgerCard s={s} />
        </>
      )}
    </LayerFrame>
  );
}

function SignInForm({ s }: { s: AppServices }) {
  const t = useT();
  const f = useStore(s.own.signIn.store);
  const c = s.own.signIn;
  return (
    <div class="card signin" data-testid="sign-in">
      <h3>{t('login.title')}</h3>
      <p class="muted small">{t('login.body')}</p>
      {f.step === 'email' ? (
        // The page checks the address itself: the web view's own check would block the submit without a word.
        <form
          class="form"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void c.sendCode();
          }}
        >
          <label>
            {t('login.email')}
            <input type="email" autoComplete="email" value={f.email} data-testid="login-email" onInput={(e) => c.setEmail((e.currentTarget as HTMLInputElement).value)} />
          </label>
          <div class="inline">
            <button class="btn primary" type="submit" disabled={f.busy || f.cooldown > 0} data-testid="send-code">
              {f.cooldown > 0 ? t('login.resendIn', { seconds: f.cooldown }) : t('login.sendCode')}
            </button>
          </div>
        </form>
      ) : (
        <form
          class="form"
          onSubmit={(e) => {
            e.preventDefault();
            void c.verify();
          }}
        >
          <p class="small">
            {t('login.codeSent')} <strong>{f.email}</strong>{' '}
            <button class="link" type="button" onClick={() => c.editEmail()}>
              {t('login.changeEmail')}
            </button>
          </p>
          <label>
            {t('login.code')}
            <input
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              value={f.code}
              data-testid="login-code"
              onInput={(e) => c.setCode((e.currentTarget as HTMLInputElement).value)}
            />
          </label>
          <div class="inline">
            <button class="btn primary" type="submit" disabled={f.busy} data-testid="verify-code">
              {t('login.signIn')}
            </button>
            <button class="btn" type="button" disabled={f.busy || f.cooldown > 0} onClick={() => void c.sendCode()} data-testid="resend-code">
              {f.cooldown > 0 ? t('login.resendIn', { seconds: f.cooldown }) : t('login.resend')}
            </button>
          </div>
        </form>
      )}
      {f.error && (
        <p class="error-text small" role="alert" data-testid="login-error">
          {said(f.error)}
        </p>
      )}
      {f.deviceLost && (
        <div class="inline">
          <span class="small">{t('login.deviceLost')}</span>
          <button class="btn small" disabled={f.busy} onClick={() => void c.registerDevice()}>
            {t('login.register')}
          </button>
        </div>
      )}
    </div>
  );
}

function WalletCard({ s }: { s: AppServices }) {
  const t = useT();
  const w = useStore(s.own.wallet.store);
  const wallet = w.wallet;
  return (
    <div class="card wallet" data-testid="wallet">
      <div class="inline spread">
        <div>
          <div class="muted small">{t('account.balance')}</div>
          <div class="balance" data-testid="balance">
            {wallet ? money(wallet.balanceCents, wallet.currency) : '—'}
          </div>
          {wallet?.dailyCents !== undefined && wallet.dailyCents > 0 && (
            <div class="muted small">
              {t('account.daily', { amount: money(wallet.dailyCents, wallet.currency) })}
              {wallet.remainingDays !== undefined && ` · ${t('serversPage.daysLeft', { days: Math.floor(wallet.remainingDays) })}`}
            </div>
          )}
        </div>
        <button class="btn small" disabled={w.loading} onClick={() => void s.own.wallet.refresh(w.error ? 'retry' : 'manual', { force: true })}>
          {w.loading ? t('common.loading') : w.error ? t('common.retry') : t('account.refresh')}
        </button>
      </div>
      {w.error && <p class="error-text small">{said(w.error)}</p>}
    </div>
  );
}

function TopupCard({ s, focus }: { s: AppServices; focus: boolean }) {
  const t = useT();
  const tp = useStore(s.own.topup.store);
  const w = useStore(s.own.wallet.store);
  const topup = s.own.topup;
  const ref = useRef<HTMLDivElement>(null);
  const [neverAsk, setNeverAsk] = useState(false);
  useEffect(() => {
    if (focus) ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [focus]);
  const currency = w.wallet?.currency ?? 'USD';
  const amounts = w.wallet?.denominationsCents ?? [];
  const dialogOpen = tp.viaDialog && (tp.phase === 'referral' || tp.phase === 'sending');

  return (
    <div class="card topup" data-testid="topup" ref={ref}>
      <h3>{t('topup.title')}</h3>
      {tp.phase === 'waiting' ? (
        <div class="result" data-testid="topup-waiting">
          <p>{t('topup.waiting')}</p>
          <button class="btn small" onClick={() => topup.done()}>
            {t('topup.done')}
          </button>
        </div>
      ) : tp.phase === 'credited' ? (
        <div class="result" data-testid="topup-credited">
          <p>{t('topup.credited', { amount: money(tp.credited ?? 0, currency) })}</p>
          <button class="btn small" onClick={() => topup.backToAmounts()}>
            {t('common.close')}
          </button>
        </div>
      ) : amounts.length === 0 ? (
        <p class="muted small">{w.wallet ? t('topup.none') : t('common.loading')}</p>
      ) : (
        <div class="amounts" role="group" aria-label={t('topup.title')}>
          {amounts.map((c) => (
            <button key={c} class="btn amount" disabled={tp.phase === 'sending'} onClick={() => topup.choose(c)} data-amount={c}>
              {money(c, currency)}
            </button>
          ))}
        </div>
      )}
      {tp.phase === 'sending' && !dialogOpen && <p class="muted small">{t('common.working')}</p>}
      {tp.error && (
        <p class="error-text small" role="alert" data-testid="topup-error">
          {said(tp.error)}
        </p>
      )}
      {dialogOpen && (
        <Dialog title={t('referral.title')} onCancel={() => topup.backToAmounts()} busy={tp.phase === 'sending'} testId="referral-dialog">
          <p class="muted small">{t('referral.body', { amount: money(tp.amount ?? 0, currency) })}</p>
          <form
            class="form"
            onSubmit={(e) => {
              e.preventDefault();
              topup.submitCode();
            }}
          >
            <label>
              {t('referral.code')}
              <input value={tp.code} data-autofocus data-testid="referral-code" onInput={(e) => topup.setCode((e.currentTarget as HTMLInputElement).value)} />
            </label>
            {tp.dialogError && (
              <p class="error-text small" role="alert" data-testid="referral-error">
                {said(tp.dialogError)}
              </p>
            )}
            <label class="check">
              <input type="checkbox" checked={neverAsk} onChange={(e) => setNeverAsk((e.currentTarget as HTMLInputElement).checked)} data-testid="referral-never" />
              {t('referral.neverAsk')}
            </label>
            <div class="dialog-actions">
              <button class="btn" type="button" disabled={tp.phase === 'sending'} onClick={() => topup.skipCode(neverAsk)} data-testid="referral-skip">
                {t('referral.skip')}
              </button>
              <button class="btn primary" type="submit" disabled={tp.phase === 'sending' || !tp.code.trim()} data-testid="referral-submit">
                {t('referral.submit')}
              </button>
            </div>
          </form>
        </Dialog>
      )}
    </div>
  );
}

function LedgerCard({ s }: { s: AppServices }) {
  const t = useT();
  const l = useStore(s.own.ledger.store);
  useEffect(() => {
    void s.own.ledger.load();
  }, []);
  const ledger = l.ledger;
  const rows = ledger ? ledger.entries.slice(0, l.shown) : [];
  return (
    <div class="card ledger" data-testid="ledger">
      <h3>{t('billing.title', { days: ledger?.windowDays ?? 30 })}</h3>
      {l.error && !ledger ? (
        <div class="inline">
          <span class="error-text small">{said(l.error)}</span>
          <button class="btn small" onClick={() => void s.own.ledger.load()}>
            {t('common.retry')}
          </button>
        </div>
      ) : !ledger ? (
        <p class="muted small">{t('common.loading')}</p>
      ) : (
        <>
          <p class="muted small">
            {t('billing.totals', { topup: money(ledger.topupCents, ledger.currency), charge: money(ledger.chargeCents, ledger.currency) })}
          </p>
          {rows.length === 0 ? (
            <p class="muted small">{t('billing.empty')}</p>
          ) : (
            <ul class="ledger-rows">
              {rows.map((e) => (
                <LedgerRow key={e.id} e={e} currency={ledger.currency} />
              ))}
            </ul>
          )}
          {ledger.entries.length > l.shown && (
            <button class="btn small" onClick={() => s.own.ledger.more()} data-testid="ledger-more">
              {t('billing.more')}
            </button>
          )}
          {ledger.truncated && ledger.entries.length <= l.shown && <p class="muted small">{t('billing.truncated')}</p>}
        </>
      )}
    </div>
  );
}

const KIND_KEYS = { topup: 'billing.kind.topup', charge: 'billing.kind.charge', bonus: 'billing.kind.bonus', refund: 'billing.kind.refund' } as const;

function LedgerRow({ e, currency }: { e: LedgerEntry; currency: string }) {
  const t = useT();
  const kind = e.kind in KIND_KEYS ? t(KIND_KEYS[e.kind as keyof typeof KIND_KEYS]) : e.kind;
  return (
    <li class="ledger-row">
      <span class="muted small ledger-at">{when(t, e.at)}</span>
      <span class="ledger-what">
        {kind}
        {e.serverName ? ` · ${e.serverName}` : ''}
        {e.note ? <span class="muted small"> {e.note}</span> : null}
      </span>
      <span class={`ledger-amount${e.amountCents < 0 ? ' neg' : ''}`}>{money(e.amountCents, currency)}</span>
    </li>
  );
}
