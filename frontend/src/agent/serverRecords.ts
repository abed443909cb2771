// Record types of the own-server, account, wallet and export replies, each with its reply check.
// Money stays in whole cents; times become milliseconds since 1970 where the screens compute with them.
import { isObj, type Obj, obj, oneOf, optBool, optInt, optList, optNum, optObj, optOneOf, optStr, reqList, reqNum, reqStr, timeMs } from './checks';
import { formatError } from './errors';

/** The currency code of a reply; a missing or blank one is US dollars. */
function currencyOf(o: Obj): string {
  const c = optStr(o, 'currency');
  return c && c.trim() ? c : 'USD';
}

// ---- Servers ----

export const SERVER_STATES = ['creating', 'booting', 'installing', 'verifying', 'healthy', 'active', 'error', 'destroying', 'destroyed', 'gone'] as const;
export type ServerState = (typeof SERVER_STATES)[number];

export interface ServerFailure {
  stage: string;
  code: string;
  message: string;
  retryable: boolean;
}

export function readServerFailure(v: unknown): ServerFailure | undefined {
  if (!isObj(v)) return undefined;
  const code = optStr(v, 'code');
  if (!code) return undefined;
  return { stage: optStr(v, 'stage') ?? '', code, message: optStr(v, 'message') ?? '', retryable: v.retryable === true };
}

export interface OwnServer {
  serverId: string;
  name: string;
  region: string | undefined;
  plan: string | undefined;
  /** One of SERVER_STATES; an unknown state reads as "error" so that it never counts as ready or in progress. */
  state: ServerState;
  createdAt: number | undefined;
  readyAt: number | undefined;
  installingAt: number | undefined;
  verifyingAt: number | undefined;
  ip: string | undefined;
  port: number | undefined;
  nodeId: string | undefined;
  localNodeId: string | undefined;
  dailyPriceCents: number | undefined;
  monthlyUsd: number | undefined;
  singboxVersion: string | undefined;
  paidUntil: number | undefined;
  billingState: string | undefined;
  graceEndsAt: number | undefined;
  transferGib: number | undefined;
  trafficUsedBytes: number;
  trafficLimitBytes: number;
  trafficState: 'ok' | 'unpaid';
  providerGone: boolean;
  failure: ServerFailure | undefined;
}

export function readOwnServer(v: unknown): OwnServer {
  const o = obj(v);
  return {
    serverId: reqStr(o, 'server_id'),
    name: optStr(o, 'name') ?? '',
    region: optStr(o, 'region'),
    plan: optStr(o, 'plan'),
    state: oneOf(reqStr(o, 'state'), SERVER_STATES, 'error'),
    createdAt: timeMs(o.created_at),
    readyAt: timeMs(o.ready_at),
    installingAt: timeMs(o.installing_at),
    verifyingAt: timeMs(o.verifying_at),
    ip: optStr(o, 'ip'),
    port: optInt(o, 'port'),
    nodeId: optStr(o, 'node_id'),
    localNodeId: optStr(o, 'local_node_id'),
    dailyPriceCents: optInt(o, 'daily_price_cents'),
    monthlyUsd: optNum(o, 'monthly_usd'),
    singboxVersion: optStr(o, 'singbox_version'),
    paidUntil: timeMs(o.paid_until),
    billingState: optStr(o, 'billing_state'),
    graceEndsAt: timeMs(o.grace_ends_at),
    transferGib: optInt(o, 'transfer_gib'),
    trafficUsedBytes: optNum(o, 'traffic_used_bytes') ?? 0,
    trafficLimitBytes: optNum(o, 'traffic_limit_bytes') ?? 0,
    trafficState: oneOf(o.traffic_state, ['ok', 'unpaid'] as const, 'ok'),
    providerGone: o.provider_gone === true,
    failure: readServerFailure(o.failure),
  };
}

export interface ServerList {
  servers: OwnServer[];
}

export function readServerList(v: unknown): ServerList {
  return { servers: reqList(obj(v), 'servers', readOwnServer) };
}

/** One local node whose port or password a sync changed. */
export interface SyncChange {
  serverId: string;
  nodeId: string;
  portChanged: boolean;
  passwordChanged: boolean;
}

/** One server whose credential refresh failed in a sync, with the control plane's error code. */
export interface SyncFailure {
  serverId: string;
  code: string;
}

export interface SyncReply {
  servers: OwnServer[];
  /** Only the nodes named here changed; every other node kept its port and password. */
  changed: SyncChange[];
  failed: SyncFailure[];
}

function readSyncChange(v: unknown): SyncChange {
  const o = obj(v);
  return {
    serverId: optStr(o, 'server_id') ?? '',
    nodeId: optStr(o, 'node_id') ?? '',
    portChanged: o.port_changed === true,
    passwordChanged: o.password_changed === true,
  };
}

function readSyncFailure(v: unknown): SyncFailure {
  const o = obj(v);
  return { serverId: optStr(o, 'server_id') ?? '', code: optStr(o, 'code') ?? 'INTERNAL' };
}

// Without its list of changes a reply cannot tell a changed node from an unchanged one.
export function readSyncReply(v: unknown): SyncReply {
  const o = obj(v);
  return {
    servers: optList(o, 'servers', readOwnServer),
    changed: reqList(o, 'changed', readSyncChange),
    failed: optList(o, 'failed', readSyncFailure),
  };
}

/** What one sync did to one local node: its change, its server's failed refresh, or neither. */
export interface NodeSyncResult {
  change: SyncChange | undefined;
  failure: SyncFailure | undefined;
}

/**
 * Picks the node's own entries out of a sync reply. The node is named by its id, its server by the
 * server id given or, when none is, by the server of the reply that holds the node.
 */
export function syncResultFor(reply: SyncReply, nodeId: string, serverId?: string): NodeSyncResult {
  const server =
    serverId || reply.servers.find((s) => s.localNodeId === nodeId || s.nodeId === nodeId)?.serverId;
  const names = (entryServer: string) => !!server && entryServer === server;
  return {
    change: reply.changed.find((c) => (!!nodeId && c.nodeId === nodeId) || names(c.serverId)),
    failure: reply.failed.find((f) => names(f.serverId)),
  };
}

// ---- Orders ----

export interface OrderFailure {
  code: string;
  message: string;
  retryable: boolean;
}

export interface Order {
  orderId: string;
  state: string;
  region: string | undefined;
  plan: string | undefined;
  serverId: string | undefined;
  failure: OrderFailure | undefined;
}

export function readOrder(v: unknown): Order {
  const o = obj(v);
  const f = optObj(o, 'failure');
  const code = f ? optStr(f, 'code') : undefined;
  return {
    orderId: reqStr(o, 'order_id'),
    state: reqStr(o, 'state'),
    region: optStr(o, 'region'),
    plan: optStr(o, 'plan'),
    serverId: optStr(o, 'server_id') || undefined,
    failure: f && code ? { code, message: optStr(f, 'message') ?? '', retryable: f.retryable === true } : undefined,
  };
}

// ---- Catalogue ----

export const CONTINENTS = ['asia', 'europe', 'north_america', 'south_america', 'oceania', 'africa'] as const;
export type Continent = (typeof CONTINENTS)[number];

export interface Region {
  id: string;
  name: string;
  continent: Continent;
}

export interface Plan {
  id: string;
  label: string;
  dailyPriceCents: number;
  monthlyUsd: number | undefined;
  transferGib: number | undefined;
  regions: string[];
}

export interface Catalog {
  currency: string;
  regions: Region[];
  plans: Plan[];
}

function readRegion(v: unknown): Region {
  const o = obj(v);
  return { id: reqStr(o, 'id'), name: reqStr(o, 'name'), continent: oneOf(o.continent, CONTINENTS, 'asia') };
}

function readPlan(v: unknown): Plan {
  const o = obj(v);
  return {
    id: reqStr(o, 'id'),
    label: reqStr(o, 'label'),
    dailyPriceCents: reqNum(o, 'daily_price_cents'),
    monthlyUsd: optNum(o, 'monthly_usd'),
    transferGib: optInt(o, 'transfer_gib'),
    regions: Array.isArray(o.regions) ? o.regions.filter((x): x is string => typeof x === 'string') : [],
  };
}

export function readCatalog(v: unknown): Catalog {
  const o = obj(v);
  return { currency: currencyOf(o), regions: reqList(o, 'regions', readRegion), plans: reqList(o, 'plans', readPlan) };
}

// ---- Account ----

export interface Account {
  loggedIn: boolean;
  email: string | undefined;
  kind: string | undefined;
  accountId: string | undefined;
  sessionExpiresAt: number | undefined;
}

export function readAccount(v: unknown): Account {
  const o = obj(v);
  return {
    loggedIn: o.logged_in === true,
    email: optStr(o, 'email'),
    kind: optStr(o, 'account_kind'),
    accountId: optStr(o, 'account_id'),
    sessionExpiresAt: timeMs(o.session_expires_at),
  };
}

export interface LoginTicket {
  sent: boolean;
  cooldownSeconds: number | undefined;
}

export function readLoginTicket(v: unknown): LoginTicket {
  const o = obj(v);
  const cooldown = optInt(o, 'cooldown_seconds');
  return { sent: o.sent !== false, cooldownSeconds: cooldown !== undefined && cooldown >= 0 ? cooldown : undefined };
}

export interface Identity {
  hasIdentity: boolean;
  accountId: string | undefined;
}

export function readIdentity(v: unknown): Identity {
  const o = obj(v);
  return { hasIdentity: o.has_identity === true, accountId: optStr(o, 'account_id') };
}

// ---- Wallet, top-up and ledger ----

export interface Wallet {
  balanceCents: number;
  currency: string;
  denominationsCents: number[];
  dailyCents: number | undefined;
  remainingDays: number | undefined;
  referralUsed: boolean | undefined;
}

export function readWallet(v: unknown): Wallet {
  const o = obj(v);
  const denominations = Array.isArray(o.denominations_cents)
    ? o.denominations_cents.filter((x): x is number => typeof x === 'number' && Number.isInteger(x) && x >= 1)
    : [];
  return {
    balanceCents: reqNum(o, 'balance_cents'),
    currency: currencyOf(o),
    denominationsCents: denominations,
    dailyCents: optNum(o, 'daily_cents'),
    remainingDays: optNum(o, 'remaining_days'),
    referralUsed: optBool(o, 'referral_used'),
  };
}

export interface Topup {
  topupId: string;
  checkoutUrl: string | undefined;
  denominationCents: number | undefined;
}

export function readTopup(v: unknown): Topup {
  const o = obj(v);
  const url = optStr(o, 'checkout_url');
  return { topupId: reqStr(o, 'topup_id'), checkoutUrl: url && url.trim() ? url : undefined, denominationCents: optInt(o, 'denomination_cents') };
}

export interface LedgerEntry {
  id: string;
  kind: string;
  amountCents: number;
  at: number | undefined;
  serverName: string | undefined;
  note: string | undefined;
}

function readLedgerEntry(v: unknown): LedgerEntry {
  const o = obj(v);
  const server = optObj(o, 'server');
  return {
    id: reqStr(o, 'id'),
    kind: reqStr(o, 'kind'),
    amountCents: reqNum(o, 'amount_cents'),
    at: timeMs(o.at),
    serverName: server ? optStr(server, 'name') : undefined,
    note: optStr(o, 'note'),
  };
}

export interface Ledger {
  balanceCents: number;
  currency: string;
  windowDays: number;
  truncated: boolean;
  topupCents: number;
  chargeCents: number;
  entries: LedgerEntry[];
}

export function readLedger(v: unknown): Ledger {
  const o = obj(v);
  const totals = optObj(o, 'totals');
  if (!totals) throw formatError('reply_format');
  return {
    balanceCents: reqNum(o, 'balance_cents'),
    currency: currencyOf(o),
    windowDays: reqNum(o, 'window_days'),
    truncated: o.truncated === true,
    topupCents: reqNum(totals, 'topup_cents'),
    chargeCents: reqNum(totals, 'charge_cents'),
    entries: optList(o, 'entries', readLedgerEntry),
  };
}

// ---- Node agent and credentials ----

export interface ServerCredentials {
  serverId: string;
  nodeId: string;
}

export function readCredentials(v: unknown): ServerCredentials {
  const o = obj(v);
  return { serverId: optStr(o, 'server_id') ?? '', nodeId: reqStr(o, 'node_id') };
}

export interface RotateReply {
  port: number | undefined;
  refreshed: boolean;
}

export function readRotateReply(v: unknown): RotateReply {
  const o = obj(v);
  return { port: optInt(o, 'port'), refreshed: o.refreshed === true };
}

export interface UpgradeReply {
  installed: string | undefined;
  target: string | undefined;
  upgraded: boolean;
}

export function readUpgradeReply(v: unknown): UpgradeReply {
  const o = obj(v);
  return { installed: optStr(o, 'installed'), target: optStr(o, 'target'), upgraded: o.upgraded === true };
}

export interface RebuildReply {
  newServerId: string;
  state: string;
}

export function readRebuildReply(v: unknown): RebuildReply {
  const o = obj(v);
  return { newServerId: reqStr(o, 'newServerId'), state: optStr(o, 'state') ?? 'creating' };
}

// ---- Export to other devices ----

export const EXPORT_FORMATS = ['singbox', 'clash', 'ss', 'shadowrocket'] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];

export interface ExportEntry {
  format: ExportFormat;
  url: string;
  qrDataUrl: string | undefined;
}

export type ExportPage =
  | { state: 'login_required' }
  | { state: 'no_ready_server' }
  | { state: 'ok'; nodeCount: number; createdAt: number | undefined; formats: ExportEntry[] };

// The backend draws its codes as SVG; both raster and vector base64 images are accepted, nothing else
// (no remote address, no markup, no script scheme), and they are only ever drawn by an <img>.
const QR_PREFIXES = ['data:image/png;base64,', 'data:image/svg+xml;base64,'];
const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

/** The image of a QR code when it is a base64 image data URL; anything else shows no image. */
export function safeQr(v: unknown): string | undefined {
  if (typeof v !== 'string') return undefined;
  const prefix = QR_PREFIXES.find((p) => v.startsWith(p));
  if (!prefix) return undefined;
  return BASE64.test(v.slice(prefix.length)) ? v : undefined;
}

function readExportEntry(v: unknown): ExportEntry | undefined {
  if (!isObj(v)) return undefined;
  const format = optOneOf(v.format, EXPORT_FORMATS);
  const url = optStr(v, 'url');
  if (!format || !url) return undefined;
  return { format, url, qrDataUrl: safeQr(v.qr_data_url) };
}

export function readExportPage(v: unknown): ExportPage {
  const o = obj(v);
  const state = reqStr(o, 'state');
  if (state === 'login_required' || state === 'no_ready_server') return { state };
  if (state !== 'ok') throw formatError('reply_format');
  const formats = Array.isArray(o.formats) ? o.formats.map(readExportEntry).filter((x): x is ExportEntry => !!x) : [];
  return { state, nodeCount: optInt(o, 'node_count') ?? 0, createdAt: timeMs(o.created_at), formats };
}

export interface ClientDownload {
  platform: 'ios' | 'android';
  url: string;
  qrDataUrl: string | undefined;
}

export function readClientsQr(v: unknown): ClientDownload[] {
  const o = obj(v);
  const out: ClientDownload[] = [];
  for (const p of Array.isArray(o.platforms) ? o.platforms : []) {
    if (!isObj(p)) continue;
    const platform = optOneOf(p.platform, ['ios', 'android'] as const);
    const url = optStr(p, 'url');
    if (platform && url) out.push({ platform, url, qrDataUrl: safeQr(p.qr_data_url) });
  }
  return out;
}

export type SaveFileReply = { state: 'login_required' } | { state: 'no_ready_server' } | { state: 'saved'; path: string; nodeCount: number };

export function readSaveFileReply(v: unknown): SaveFileReply {
  const o = obj(v);
  const state = reqStr(o, 'state');
  if (state === 'login_required' || state === 'no_ready_server') return { state };
  if (state !== 'saved') throw formatError('reply_format');
  return { state, path: optStr(o, 'path') ?? '', nodeCount: optInt(o, 'node_count') ?? 0 };
}
