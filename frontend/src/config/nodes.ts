// Pure rules of the console's node list: groups, display names, the connect target and row states.
import type { NodeRecord, NodeSource, ProbeResult } from '../agent/records';
import type { Lang } from '../i18n';

export type GroupId = 'servers' | 'custom' | 'free';
export const GROUP_ORDER: readonly GroupId[] = ['servers', 'custom', 'free'];

export function groupOf(source: NodeSource): GroupId {
  if (source === 'owned') return 'servers';
  if (source === 'manual' || source === 'url') return 'custom';
  return 'free';
}

const COUNTRY_CODES: Record<string, string> = {
  中国大陆: 'cn',
  中国: 'cn',
  大陆: 'cn',
  中国香港: 'hk',
  香港: 'hk',
  中国台湾: 'tw',
  台湾: 'tw',
  中国澳门: 'mo',
  澳门: 'mo',
  日本: 'jp',
  美国: 'us',
  新加坡: 'sg',
  英国: 'gb',
  德国: 'de',
  法国: 'fr',
  加拿大: 'ca',
  澳大利亚: 'au',
  澳洲: 'au',
  韩国: 'kr',
};

const COUNTRY_NAMES: Record<string, { zh: string; en: string }> = {
  cn: { zh: '中国大陆', en: 'Mainland China' },
  hk: { zh: '中国香港', en: 'Hong Kong' },
  tw: { zh: '中国台湾', en: 'Taiwan' },
  mo: { zh: '中国澳门', en: 'Macao' },
  jp: { zh: '日本', en: 'Japan' },
  us: { zh: '美国', en: 'United States' },
  sg: { zh: '新加坡', en: 'Singapore' },
  gb: { zh: '英国', en: 'United Kingdom' },
  de: { zh: '德国', en: 'Germany' },
  fr: { zh: '法国', en: 'France' },
  ca: { zh: '加拿大', en: 'Canada' },
  au: { zh: '澳大利亚', en: 'Australia' },
  kr: { zh: '韩国', en: 'South Korea' },
};

/** The country code of a free node's name: the bracketed country, a trailing number ignored. */
export function bracketCountry(name: string): string | undefined {
  const m = /\[([^\]]+)\]/.exec(name);
  if (!m) return undefined;
  const inner = m[1].trim().replace(/\s*\d+$/, '');
  return COUNTRY_CODES[inner];
}

/** Display names for a list of nodes, in list order (free nodes get country + a counter). */
export function displayNames(nodes: readonly NodeRecord[], lang: Lang): Map<string, string> {
  const counters = new Map<string, number>();
  const out = new Map<string, string>();
  for (const n of nodes) {
    const free = n.source === 'seed' || n.source === 'community';
    const code = free ? bracketCountry(n.name) : undefined;
    if (!code) {
      out.set(n.nodeId, n.name);
      continue;
    }
    const k = (counters.get(code) ?? 0) + 1;
    counters.set(code, k);
    out.set(n.nodeId, `${COUNTRY_NAMES[code][lang]} ${String(k).padStart(2, '0')}`);
  }
  return out;
}

export function latencyText(ms: number | undefined): string {
  return ms === undefined || !Number.isFinite(ms) ? '—' : `${Math.round(ms)} ms`;
}

export type RowState =
  | { kind: 'none' }
  | { kind: 'testing' }
  | { kind: 'unreachable' }
  | { kind: 'untested' }
  | { kind: 'latency'; ms: number };

export function isUntested(r: ProbeResult): boolean {
  return r.status === 'untested';
}

export function rowState(r: ProbeResult | undefined, testing: boolean): RowState {
  if (testing) return { kind: 'testing' };
  if (!r) return { kind: 'none' };
  if (isUntested(r)) return { kind: 'untested' };
  if (r.reachable === false || r.status === 'unreachable') return { kind: 'unreachable' };
  if (r.latencyMs === undefined) return { kind: 'unreachable' };
  return { kind: 'latency', ms: r.latencyMs };
}

export interface TargetInput {
  nodes: readonly NodeRecord[];
  selectedId: string | undefined;
  currentId: string | undefined;
  dangling: ReadonlySet<string>;
}

export function connectTarget(i: TargetInput): { node: NodeRecord | undefined; usable: boolean } {
  const byId = (id: string | undefined) => (id ? i.nodes.find((n) => n.nodeId === id) : undefined);
  const node = byId(i.selectedId) ?? byId(i.currentId) ?? i.nodes[0];
  return { node, usable: !!node && !i.dangling.has(node.nodeId) };
}

/** The tab shown first: the current node's when it is an own server's or custom, else the first with nodes. */
export function defaultTab(nodes: readonly NodeRecord[], currentId: string | undefined): GroupId {
  const cur = nodes.find((n) => n.nodeId === currentId);
  if (cur) {
    const g = groupOf(cur.source);
    if (g === 'servers' || g === 'custom') return g;
  }
  for (const g of GROUP_ORDER) if (nodes.some((n) => groupOf(n.source) === g)) return g;
  return 'custom';
}

/**
 * After an import: the tab of the last newly seen "url" or "manual" node, or nothing. A profile
 * change only records the baseline.
 */
export function tabAfterImport(
  baseline: { configId: string; ids: ReadonlySet<string> } | undefined,
  configId: string,
  nodes: readonly NodeRecord[],
): GroupId | undefined {
  if (!baseline || baseline.configId !== configId) return undefined;
  let last: NodeRecord | undefined;
  for (const n of nodes) if ((n.source === 'url' || n.source === 'manual') && !baseline.ids.has(n.nodeId)) last = n;
  return last ? groupOf(last.source) : undefined;
}
