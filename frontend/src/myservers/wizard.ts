// The new-server wizard: the catalogue, the region and plan chosen (or preselected, also by the
// assistant), the balance check before ordering, and the order itself with an idempotency key that is
// kept while its outcome is unknown so that a retry cannot buy a second server.
import { type BridgeError, toBridgeError } from '../agent/errors';
import type { Catalog, Continent, Order, Plan, Region } from '../agent/records';
import { CONTINENTS } from '../agent/records';
import type { Said } from '../i18n/errorText';
import type { TextKey } from '../i18n';
import { logToken, uiLog } from '../log/uiLog';
import { Store } from '../ui/store';
import type { Clock } from './clock';
import type { ServersController } from './servers';
import type { WalletController } from './wallet';

export const PREFERRED_PLAN = 's-1vcpu-1gb';
/** The balance must cover this many days of the plan before an order is sent. */
export const PREPAID_DAYS = 7;

/** "s-1vcpu-1gb" when offered, else the middle of the list (the cheaper one of two middles). */
export function preselectPlan(plans: readonly Plan[]): string | undefined {
  if (plans.length === 0) return undefined;
  if (plans.some((p) => p.id === PREFERRED_PLAN)) return PREFERRED_PLAN;
  return plans[Math.floor((plans.length - 1) / 2)].id;
}

export function plansIn(catalog: Catalog | undefined, region: string | undefined): Plan[] {
  if (!catalog || !region) return [];
  return catalog.plans.filter((p) => p.regions.includes(region));
}

export function regionsByContinent(regions: readonly Region[]): { continent: Continent; regions: Region[] }[] {
  return CONTINENTS.map((continent) => ({ continent, regions: regions.filter((r) => r.continent === continent) })).filter((g) => g.regions.length > 0);
}

/** The shortfall in cents when the balance does not cover a week of the plan, else none. */
export function balanceShortfall(balanceCents: number, dailyCents: number): number | undefined {
  const need = dailyCents * PREPAID_DAYS;
  return need > balanceCents ? need - balanceCents : undefined;
}

/** Failures after which the same order may still be under way: a retry sends the same key. */
const KEEP_KEY_REASONS = new Set(['timeout', 'idempotency_in_flight', 'provider_unavailable', 'rate_limited', 'auth_required', 'insufficient_balance']);
/** Failures that settled the order: the next attempt is a new order. */
const RENEW_KEY_REASONS = new Set([
  'instance_create_failed',
  'region_unavailable',
  'idempotency_conflict',
  'order_not_payable',
  'order_expired',
  'price_mismatch',
  'invalid_region',
  'invalid_plan',
  'account_blocked',
  'device_revoked',
]);

/**
 * What a failed order says of its outcome: "retry" (it may still be under way), "final" (it is settled)
 * or "unknown". Only a final failure renews the key; an unknown outcome keeps it, so that no retry can
 * buy a second server.
 */
export function orderOutcome(err: unknown): 'retry' | 'final' | 'unknown' {
  const e = toBridgeError(err);
  if (e.reason && RENEW_KEY_REASONS.has(e.reason)) return 'final';
  if (e.reason && KEEP_KEY_REASONS.has(e.reason)) return 'retry';
  if (e.code === 'TIMEOUT' || e.code === 'NETWORK' || (e.code === 'UPSTREAM_ERROR' && e.retryable)) return 'retry';
  return 'unknown';
}

const ORDER_ERROR_KEYS: Record<string, TextKey> = {
  price_mismatch: 'wizard.error.price_mismatch',
  region_unavailable: 'wizard.error.region_unavailable',
  instance_create_failed: 'wizard.error.instance_create_failed',
  order_expired: 'wizard.error.order_expired',
  order_not_payable: 'wizard.error.order_not_payable',
  idempotency_conflict: 'wizard.error.idempotency_conflict',
  invalid_region: 'wizard.error.invalid_choice',
  invalid_plan: 'wizard.error.invalid_choice',
};

/** What a failed order says: the settled outcomes have their own sentence, the rest the error's text. */
export function orderError(err: unknown): Said {
  const e = toBridgeError(err);
  const key = e.reason ? ORDER_ERROR_KEYS[e.reason] : undefined;
  return key ? { key } : { error: e, fallback: 'wizard.createFailed' };
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

export function newIdempotencyKey(now: number): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  let tail = '';
  for (const b of bytes) tail += BASE36[b % 36];
  return `wiz_${now}_${tail}`;
}

export interface BalanceDialog {
  shortfallCents: number;
  currency: string;
}

export interface WizardState {
  catalog: Catalog | undefined;
  loading: boolean;
  catalogError: Said | undefined;
  region: string | undefined;
  plan: string | undefined;
  busy: boolean;
  error: Said | undefined;
  balance: BalanceDialog | undefined;
}

export class WizardController {
  readonly store = new Store<WizardState>({
    catalog: undefined,
    loading: false,
    catalogError: undefined,
    region: undefined,
    plan: undefined,
    busy: false,
    error: undefined,
    balance: undefined,
  });
  private pendingKey: { region: string; plan: string; key: string } | undefined;

  constructor(
    private readonly servers: ServersController,
    private readonly wallet: WalletController,
    private readonly clock: Clock,
    /** Shows the server an order produced. */
    private readonly showServer: (serverId: string) => void,
  ) {
    servers.onAccountChange(() => {
      this.pendingKey = undefined;
    });
  }

  get state(): WizardState {
    return this.store.get();
  }

  async load(fresh = false): Promise<void> {
    if (this.state.loading) return;
    this.store.set({ loading: true, catalogError: undefined });
    try {
      const catalog = await this.servers.bridge.myServerCatalog(fresh || undefined);
      const region = catalog.regions.some((r) => r.id === this.state.region) ? this.state.region : catalog.regions[0]?.id;
      this.store.set({ catalog, loading: false, region });
      this.fitPlan(this.state.plan);
    } catch (e) {
      this.store.set({ loading: false, catalogError: { error: e, fallback: 'wizard.catalogFailed' } });
    }
  }

  /** Keeps the wanted plan when the region offers it, else preselects one. */
  private fitPlan(wanted: string | undefined): void {
    const plans = plansIn(this.state.catalog, this.state.region);
    this.store.set({ plan: wanted && plans.some((p) => p.id === wanted) ? wanted : preselectPlan(plans) });
  }

  selectRegion(id: string): void {
    if (this.state.busy || !this.state.catalog?.regions.some((r) => r.id === id)) return;
    this.store.set({ region: id, error: undefined });
    this.fitPlan(this.state.plan);
  }

  selectPlan(id: string): void {
    if (this.state.busy || !plansIn(this.state.catalog, this.state.region).some((p) => p.id === id)) return;
    this.store.set({ plan: id, error: undefined });
  }

  /** The assistant's choice; a value it did not name stays as it is. Ignored while an order is being sent. */
  stageSelect(region: string | undefined, plan: string | undefined): void {
    if (this.state.busy || (!region && !plan)) return;
    if (region) this.selectRegion(region);
    if (plan) this.selectPlan(plan);
  }

  closeBalance(): void {
    this.store.set({ balance: undefined });
  }

  private keyFor(region: string, plan: string): string {
    const k = this.pendingKey;
    if (k && k.region === region && k.plan === plan) return k.key;
    const key = newIdempotencyKey(this.clock.now());
    this.pendingKey = { region, plan, key };
    return key;
  }

  selectedPlan(): Plan | undefined {
    return this.state.catalog?.plans.find((p) => p.id === this.state.plan);
  }

  async create(): Promise<void> {
    const { region, plan, busy, catalog } = this.state;
    const chosen = this.selectedPlan();
    if (busy || !region || !plan || !chosen || !catalog) return;
    if (!this.servers.signedIn()) {
      this.store.set({ error: { key: 'error.reason.auth_required' } });
      return;
    }
    this.store.set({ busy: true, error: undefined, balance: undefined });
    try {
      await this.wallet.refresh('order');
      const w = this.wallet.state.wallet;
      const short = w ? balanceShortfall(w.balanceCents, chosen.dailyPriceCents) : undefined;
      if (w && short !== undefined) {
        this.store.set({ balance: { shortfallCents: short, currency: w.currency } });
        return;
      }
      if (!(await this.ensureIdentity())) return;
      await this.order(region, plan, chosen);
    } finally {
      this.store.set({ busy: false });
    }
  }

  private async ensureIdentity(): Promise<boolean> {
    try {
      const id = await this.servers.bridge.myServerIdentity();
      if (!id.hasIdentity) await this.servers.bridge.myServerRegisterDevice();
      return true;
    } catch {
      this.store.set({ error: { key: 'error.reason.auth_required' } });
      return false;
    }
  }

  private async order(region: string, plan: string, chosen: Plan): Promise<void> {
    const key = this.keyFor(region, plan);
    let order: Order | undefined;
    try {
      order = await this.servers.bridge.myServerCreate(region, plan, key);
      const paid = await this.servers.bridge.myServerCheckout(order.orderId);
      this.pendingKey = undefined;
      uiLog('info', `order placed state=${logToken(paid.state)}`, 'wizard');
      void this.wallet.refresh('order', { force: true });
      const serverId = paid.serverId ?? order.serverId ?? (await this.serverOfOrder(order.orderId));
      await this.servers.loadList();
      if (serverId) this.showServer(serverId);
      else this.store.set({ error: { key: 'wizard.orderWaiting' } });
    } catch (err) {
      await this.failed(toBridgeError(err), order, chosen);
    }
  }

  // The order names its server once it made one; the server records name no order.
  private async serverOfOrder(orderId: string): Promise<string | undefined> {
    try {
      return (await this.servers.bridge.myServerOrderGet(orderId)).serverId;
    } catch {
      return undefined;
    }
  }

  private async failed(e: BridgeError, order: Order | undefined, chosen: Plan): Promise<void> {
    const outcome = orderOutcome(e);
    if (outcome === 'final') this.pendingKey = undefined;
    uiLog('warn', `order failed code=${logToken(e.code.toLowerCase())} reason=${logToken(e.reason)} outcome=${outcome}`, 'wizard');
    if (e.reason === 'insufficient_balance') {
      const d = e.details ?? {};
      const w = this.wallet.state.wallet;
      const fromDetails =
        typeof d.shortfall_cents === 'number'
          ? d.shortfall_cents
          : typeof d.required_cents === 'number' && typeof d.balance_cents === 'number'
            ? d.required_cents - d.balance_cents
            : undefined;
      const shortfall = fromDetails ?? (w ? (balanceShortfall(w.balanceCents, chosen.dailyPriceCents) ?? 0) : 0);
      this.store.set({ balance: { shortfallCents: Math.max(0, shortfall), currency: w?.currency ?? this.state.catalog?.currency ?? 'USD' } });
      return;
    }
    // a failure after the order made a server: its detail is where it is retried
    const serverId = order && (order.serverId ?? (await this.serverOfOrder(order.orderId)));
    if (serverId) {
      this.showServer(serverId);
      return;
    }
    this.store.set({ error: orderError(e) });
  }
}
