// The wallet: when its balance is read again, the top-up with its invitation-code question, and the
// billing ledger. The checkout page is opened by the backend; this side waits and reads the balance
// again when the window comes back.
import { type BridgeError, toBridgeError } from '../agent/errors';
import type { Ledger, Wallet } from '../agent/records';
import type { Said } from '../i18n/errorText';
import { logToken, uiLog } from '../log/uiLog';
import { readStored, writeStored } from '../ui/storage';
import { Store } from '../ui/store';
import type { ServersController } from './servers';

export type WalletTrigger = 'open_menu' | 'open_settings' | 'open_servers' | 'visible' | 'focus' | 'retry' | 'manual' | 'login' | 'order' | 'topup';

export const MENU_REFRESH_MS = 5000;
export const WALLET_FRESH_MS = 30_000;

export interface WalletState {
  wallet: Wallet | undefined;
  loading: boolean;
  error: Said | undefined;
}

export type RefreshOutcome = 'ok' | 'failed' | 'skipped';

/** "tolm.referral.inviteNever." followed by the account id: "1" once the user asked not to be asked again. */
export function inviteNeverKey(accountId: string): string {
  return `tolm.referral.inviteNever.${accountId}`;
}

export class WalletController {
  readonly store = new Store<WalletState>({ wallet: undefined, loading: false, error: undefined });
  private inFlight = false;
  private lastOkAt: number | undefined;
  private lastMenuAt: number | undefined;

  constructor(private readonly servers: ServersController) {
    servers.onAccountChange((a) => {
      this.inFlight = false;
      this.lastOkAt = undefined;
      this.lastMenuAt = undefined;
      this.store.set({ wallet: undefined, loading: false, error: undefined });
      if (a) void this.refresh('login');
    });
  }

  get state(): WalletState {
    return this.store.get();
  }

  /** Reads the balance unless the rules say the one shown is recent enough; the old balance stays shown meanwhile. */
  async refresh(trigger: WalletTrigger, opts: { force?: boolean } = {}): Promise<RefreshOutcome> {
    const clock = this.servers.clock;
    const now = clock.now();
    if (!this.servers.signedIn() || this.inFlight) return 'skipped';
    if (trigger === 'open_menu' && !opts.force && this.lastMenuAt !== undefined && now - this.lastMenuAt < MENU_REFRESH_MS) return 'skipped';
    const cachedFresh = this.state.wallet !== undefined && this.lastOkAt !== undefined && now - this.lastOkAt < WALLET_FRESH_MS;
    if (!opts.force && trigger !== 'retry' && trigger !== 'open_menu' && cachedFresh) return 'skipped';
    if (trigger === 'open_menu') this.lastMenuAt = now;
    this.inFlight = true;
    const epoch = this.servers.state.epoch;
    this.store.set({ loading: true });
    try {
      const wallet = await this.servers.bridge.myServerWallet();
      if (epoch !== this.servers.state.epoch) return 'skipped';
      this.lastOkAt = clock.now();
      this.store.set({ wallet, loading: false, error: undefined });
      uiLog('debug', `wallet refresh trigger=${logToken(trigger)} ok`);
      return 'ok';
    } catch (e) {
      if (epoch !== this.servers.state.epoch) return 'skipped';
      const err = toBridgeError(e);
      this.store.set({ loading: false, error: { error: err, fallback: 'account.walletFailed' } });
      uiLog('warn', `wallet refresh trigger=${logToken(trigger)} failed code=${logToken(err.code.toLowerCase())} reason=${logToken(err.reason)}`);
      return 'failed';
    } finally {
      if (epoch === this.servers.state.epoch) this.inFlight = false;
    }
  }
}

// ---- Top-up ----

export type TopupPhase = 'amounts' | 'referral' | 'sending' | 'waiting' | 'credited';

export interface TopupState {
  phase: TopupPhase;
  amount: number | undefined;
  /** The typed invitation code, kept across a refused attempt. */
  code: string;
  error: Said | undefined;
  /** An error shown inside the invitation dialog. */
  dialogError: Said | undefined;
  credited: number | undefined;
  /** The amount was chosen through the invitation dialog, which stays open while it is sent. */
  viaDialog: boolean;
}

const IDLE_TOPUP: TopupState = { phase: 'amounts', amount: undefined, code: '', error: undefined, dialogError: undefined, credited: undefined, viaDialog: false };

const NETWORK_REASONS = new Set(['timeout', 'network', 'provider_unavailable', 'upstream_status']);

/** What a failed top-up says; the kinds the user can act on have their own sentence. */
export function topupError(err: unknown): Said {
  const e = toBridgeError(err);
  const r = e.reason;
  if (r === 'invalid_denomination') return { key: 'topup.error.denomination' };
  if (r === 'checkout_open_failed') return { key: 'topup.error.checkoutOpen' };
  if (r === 'checkout_unavailable' || r === 'payments_unavailable') return { key: 'topup.error.checkoutUnavailable' };
  if (r === 'auth_required' || r === 'token_invalid' || r === 'login_required' || e.code === 'UNAUTHENTICATED') return { key: 'topup.error.signIn' };
  if (r === 'payment_channel_not_allowed' || r === 'channel_not_allowed') return { key: 'topup.error.channel' };
  if (r === 'topup_rate_limited') return { key: 'topup.error.rateLimited' };
  if (e.code === 'NETWORK' || e.code === 'TIMEOUT' || (r !== undefined && NETWORK_REASONS.has(r))) return { key: 'topup.error.network' };
  return { error: e, fallback: 'topup.error.other' };
}

function inDialog(e: BridgeError): boolean {
  return (e.code === 'INVALID_ARGUMENT' && e.reason === 'referral_code_invalid') || (e.code === 'RATE_LIMITED' && e.reason === 'topup_rate_limited');
}

export class TopupController {
  readonly store = new Store<TopupState>(IDLE_TOPUP);

  constructor(
    private readonly servers: ServersController,
    private readonly wallet: WalletController,
  ) {
    servers.onAccountChange(() => this.store.set(IDLE_TOPUP));
  }

  get state(): TopupState {
    return this.store.get();
  }

  /** The invitation question is asked while the referral is unused and the user has not turned it off. */
  asksForCode(): boolean {
    const id = this.servers.accountId;
    return !!id && this.wallet.state.wallet?.referralUsed === false && readStored(inviteNeverKey(id)) !== '1';
  }

  choose(amount: number): void {
    if (this.state.phase === 'sending') return;
    const offered = this.wallet.state.wallet?.denominationsCents ?? [];
    if (!offered.includes(amount)) {
      this.store.set({ ...IDLE_TOPUP, error: { key: 'topup.error.denomination' } });
      return;
    }
    if (this.asksForCode()) {
      this.store.set({ ...IDLE_TOPUP, phase: 'referral', amount, code: this.state.code, viaDialog: true });
      return;
    }
    void this.send(amount, undefined);
  }

  setCode(code: string): void {
    this.store.set({ code });
  }

  submitCode(): void {
    const { amount, code } = this.state;
    if (amount === undefined || !code.trim()) return;
    void this.send(amount, code.trim());
  }

  skipCode(neverAsk: boolean): void {
    const { amount } = this.state;
    if (amount === undefined) return;
    const id = this.servers.accountId;
    if (neverAsk && id) writeStored(inviteNeverKey(id), '1');
    void this.send(amount, undefined);
  }

  backToAmounts(): void {
    this.store.set({ ...IDLE_TOPUP, code: this.state.code });
  }

  private async send(amount: number, code: string | undefined): Promise<void> {
    const fromDialog = this.state.viaDialog;
    const epoch = this.servers.state.epoch;
    this.store.set({ phase: 'sending', amount, error: undefined, dialogError: undefined });
    try {
      const r = await this.servers.bridge.myServerTopup(amount, code);
      if (epoch !== this.servers.state.epoch) return;
      uiLog('info', `topup created checkout=${r.checkoutUrl ? 'yes' : 'no'}`);
      if (r.checkoutUrl) {
        this.store.set({ phase: 'waiting', viaDialog: false });
        return;
      }
      this.store.set({ phase: 'credited', credited: r.denominationCents ?? amount, viaDialog: false });
      void this.wallet.refresh('topup', { force: true });
    } catch (err) {
      if (epoch !== this.servers.state.epoch) return;
      const e = toBridgeError(err);
      uiLog('warn', `topup failed code=${logToken(e.code.toLowerCase())} reason=${logToken(e.reason)}`);
      if (fromDialog && inDialog(e)) {
        this.store.set({ phase: 'referral', dialogError: { key: e.reason === 'referral_code_invalid' ? 'referral.invalid' : 'topup.error.rateLimited' } });
        return;
      }
      this.store.set({ phase: 'amounts', amount: undefined, error: topupError(e), viaDialog: false });
    }
  }

  /** The window came back while the checkout page was open: the balance is read again. */
  onFocus(): void {
    if (this.state.phase === 'waiting') void this.wallet.refresh('topup', { force: true });
  }

  done(): void {
    this.store.set(IDLE_TOPUP);
    void this.wallet.refresh('topup', { force: true });
  }
}

// ---- Billing ledger ----

export const LEDGER_DAYS = 30;
export const LEDGER_FIRST = 40;
export const LEDGER_MORE = 100;

export interface LedgerState {
  ledger: Ledger | undefined;
  shown: number;
  loading: boolean;
  error: Said | undefined;
}

export class LedgerController {
  readonly store = new Store<LedgerState>({ ledger: undefined, shown: LEDGER_FIRST, loading: false, error: undefined });

  constructor(private readonly servers: ServersController) {
    servers.onAccountChange(() => this.store.set({ ledger: undefined, shown: LEDGER_FIRST, loading: false, error: undefined }));
  }

  get state(): LedgerState {
    return this.store.get();
  }

  async load(): Promise<void> {
    if (!this.servers.signedIn() || this.state.loading) return;
    const epoch = this.servers.state.epoch;
    this.store.set({ loading: true, error: undefined });
    try {
      const ledger = await this.servers.bridge.myServerBillingLedger(LEDGER_DAYS);
      if (epoch !== this.servers.state.epoch) return;
      this.store.set({ ledger, shown: LEDGER_FIRST, loading: false });
    } catch (e) {
      if (epoch !== this.servers.state.epoch) return;
      this.store.set({ loading: false, error: { error: e, fallback: 'billing.failed' } });
    }
  }

  more(): void {
    this.store.set({ shown: this.state.shown + LEDGER_MORE });
  }
}
