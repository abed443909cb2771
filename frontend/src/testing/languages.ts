// Test support: what a line of the window says, read in Chinese and then, after a language switch, in
// English, as a window that was left open across the switch would draw it again.
import { getLanguage, setLanguage, translate, type TextKey, type Values } from '../i18n';
import { type Said, said } from '../i18n/errorText';

/** The line in Chinese, then in English; the language is the one of before afterwards. */
export function readAcrossSwitch(what: Said | undefined): [string, string] | undefined {
  if (what === undefined) return undefined;
  const was = getLanguage();
  setLanguage('zh');
  const zh = said(what);
  setLanguage('en');
  const en = said(what);
  setLanguage(was);
  return [zh, en];
}

/** A text of the table in Chinese and in English. */
export function inBoth(key: TextKey, values?: Values): [string, string] {
  return [translate('zh', key, values), translate('en', key, values)];
}

/** Texts of the table said one after another, in Chinese and in English. */
export function sentencesInBoth(...keys: TextKey[]): [string, string] {
  return [keys.map((k) => translate('zh', k)).join(''), keys.map((k) => translate('en', k)).join(' ')];
}
