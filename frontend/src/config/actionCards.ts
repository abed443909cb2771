// The cards the assistant writes into a profile's layout; a card that breaks a rule is skipped alone.
import { isObj } from '../agent/checks';

export interface CardAction {
  id: string;
  label: string;
  kind: 'primary' | 'secondary';
}

export interface ActionCard {
  id: string;
  title: string;
  detail: string | undefined;
  actions: CardAction[];
}

const ID = /^[a-z0-9_-]{1,32}$/;
const CITIES = ['东京', '新加坡', '纽约', '法兰克福', '伦敦', '悉尼', '多伦多', '旧金山', '阿姆斯特丹'];

function chars(s: string): number {
  return [...s].length;
}

/** Texts the assistant must not put on a card: addresses, prices, ports, versions and city names. */
export function forbiddenText(s: string): boolean {
  if (/\b(?:\d{1,3}\.){3}\d{1,3}\b/.test(s)) return true;
  if (/[$¥￥€£]\s*\d/.test(s)) return true;
  if (s.includes('端口')) return true;
  if (/\bv?\d+\.\d+(?:\.\d+)*\b/i.test(s)) return true;
  return CITIES.some((c) => s.includes(c));
}

function readCard(v: unknown): ActionCard | undefined {
  if (!isObj(v)) return undefined;
  const { id, title, detail, actions } = v;
  if (typeof id !== 'string' || !ID.test(id)) return undefined;
  if (typeof title !== 'string' || chars(title) < 1 || chars(title) > 40) return undefined;
  if (detail !== undefined && detail !== null && (typeof detail !== 'string' || chars(detail) > 120)) return undefined;
  if (!Array.isArray(actions) || actions.length < 1 || actions.length > 3) return undefined;
  const out: CardAction[] = [];
  const seen = new Set<string>();
  for (const a of actions) {
    if (!isObj(a)) return undefined;
    if (typeof a.id !== 'string' || !ID.test(a.id) || seen.has(a.id)) return undefined;
    if (typeof a.label !== 'string' || chars(a.label) < 1 || chars(a.label) > 12) return undefined;
    seen.add(a.id);
    out.push({ id: a.id, label: a.label, kind: a.kind === 'primary' ? 'primary' : 'secondary' });
  }
  const texts = [title, typeof detail === 'string' ? detail : '', ...out.map((a) => a.label)];
  if (texts.some(forbiddenText)) return undefined;
  return { id, title, detail: typeof detail === 'string' ? detail : undefined, actions: out };
}

/** The cards of a layout value (a list, or an object holding `cards`). */
export function readActionCards(layout: unknown): ActionCard[] {
  const list = Array.isArray(layout) ? layout : isObj(layout) && Array.isArray(layout.cards) ? layout.cards : [];
  const out: ActionCard[] = [];
  for (const c of list) {
    const card = readCard(c);
    if (card) out.push(card);
  }
  return out;
}
