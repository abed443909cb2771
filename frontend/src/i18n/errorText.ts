// The text shown for a failed command. The backend's own message is never shown: the reason's
// text first (some take values from the details), then the code's, then the general runtime text
// for other runtime codes, else the caller's fallback.
import { type BridgeError, toBridgeError } from '../agent/errors';
import { sentences, t, type TextKey, type Values } from './index';
import { zh } from './zh';

function has(key: string): key is TextKey {
  return Object.prototype.hasOwnProperty.call(zh, key);
}

// Reason texts that need a value from the details; without it they fall through to the code.
const REASON_VALUES: Record<string, string> = {
  email_cooldown: 'retry_after_seconds',
  insufficient_balance: 'shortfall_cents',
};

// Reason texts that list the details' texts under a name ("{models}"); without them they fall through to the
// code.
const REASON_LISTS: Record<string, [string, string]> = {
  model_unsupported: ['supported_models', 'models'],
};

// Reason texts with a fuller form ("<key>_named") for when the details name the thing.
const REASON_NAMES: Record<string, string> = {
  unsupported_method: 'method',
};

// Reasons of a text or a subscription that gave no usable node, whose details may name the one reason every
// entry was passed over for ("skip_reason").
const NO_NODE_REASONS: readonly string[] = ['not_subscription', 'not_node_text'];

/** The text key of an import's skip reason word, when the window knows the word. */
export function skipTextKey(word: unknown): TextKey | undefined {
  if (typeof word !== 'string') return undefined;
  const key = `import.skip.${word}`;
  return has(key) ? key : undefined;
}

function reasonText(e: BridgeError): string | undefined {
  const reason = e.reason;
  if (!reason) return undefined;
  if (NO_NODE_REASONS.includes(reason)) {
    const why = skipTextKey(e.details?.skip_reason);
    if (why) return t('import.allSkipped', { why: t(why) });
  }
  const key = `error.reason.${reason}`;
  if (!has(key)) return undefined;
  const listed = REASON_LISTS[reason];
  if (listed) {
    const items = e.details?.[listed[0]];
    const texts = Array.isArray(items) ? items.filter((x): x is string => typeof x === 'string') : [];
    return texts.length > 0 ? t(key, { [listed[1]]: texts.join(', ') }) : undefined;
  }
  const name = REASON_NAMES[reason];
  const named = name ? e.details?.[name] : undefined;
  const namedKey = `${key}_named`;
  if (name && typeof named === 'string' && named !== '' && has(namedKey)) return t(namedKey, { [name]: named });
  const needed = REASON_VALUES[reason];
  if (needed) {
    const v = e.details?.[needed];
    if (typeof v !== 'number' && typeof v !== 'string') return undefined;
    if (needed === 'shortfall_cents') return t(key, { amount: (Number(v) / 100).toFixed(2) });
    return t(key, { seconds: String(v) });
  }
  return t(key);
}

export function errorText(err: unknown, fallback: string): string {
  const e = toBridgeError(err);
  const byReason = reasonText(e);
  if (byReason) return byReason;
  const codeKey = `error.code.${e.code}`;
  if (has(codeKey)) return t(codeKey);
  if (e.code.startsWith('RUNTIME_')) return t('error.code.RUNTIME_GENERAL');
  return fallback;
}

/**
 * What a line of the window says, kept as what to say rather than as its text, so that it is drawn in the
 * language of the moment (a language switch redraws it): a text of the table (`texts` fills placeholders
 * with other texts of the table, `parts` with other said lines), or a failure told by errorText with the
 * text of `fallback` (an empty fallback when it is '').
 */
export type Said =
  | { key: TextKey; values?: Values; texts?: Record<string, TextKey>; parts?: Record<string, Said> }
  | { error: unknown; fallback: TextKey | '' }
  /** Said lines one after another, joined as the language of the moment joins sentences. */
  | { sentences: Said[] };

/** The text of a said line in the current language; call it while drawing. */
export function said(s: Said): string {
  if ('sentences' in s) return sentences(...s.sentences.map(said));
  if (!('key' in s)) return errorText(s.error, s.fallback === '' ? '' : t(s.fallback));
  if (!s.texts && !s.parts) return t(s.key, s.values);
  const filled: Values = { ...s.values };
  for (const [name, key] of Object.entries(s.texts ?? {})) filled[name] = t(key);
  for (const [name, part] of Object.entries(s.parts ?? {})) filled[name] = said(part);
  return t(s.key, filled);
}
