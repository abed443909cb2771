// The cards the assistant writes into a profile's layout (its "action_card" blocks); a card that breaks a
// rule is skipped alone.
import type { ActionCardProps, ActionKind, LayoutDocument } from '../agent/contract.gen';

export interface CardAction {
  id: string;
  label: string;
  kind: ActionKind;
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

function readCard(props: ActionCardProps): ActionCard | undefined {
  const { id, title, detail, actions } = props;
  if (!ID.test(id) || chars(title) < 1 || chars(title) > 40) return undefined;
  if (detail !== undefined && chars(detail) > 120) return undefined;
  if (actions.length < 1 || actions.length > 3) return undefined;
  const seen = new Set<string>();
  for (const a of actions) {
    if (!ID.test(a.id) || seen.has(a.id) || chars(a.label) < 1 || chars(a.label) > 12) return undefined;
    seen.add(a.id);
  }
  if ([title, detail ?? '', ...actions.map((a) => a.label)].some(forbiddenText)) return undefined;
  return { id, title, detail, actions: actions.map((a) => ({ id: a.id, label: a.label, kind: a.kind })) };
}

/** The cards of a profile's layout: its action-card blocks, in the layout's order. */
export function readActionCards(layout: LayoutDocument | undefined): ActionCard[] {
  const out: ActionCard[] = [];
  for (const block of layout?.blocks ?? []) {
    if (block.type !== 'action_card') continue;
    const card = readCard(block.props);
    if (card) out.push(card);
  }
  return out;
}
