// The interface language: a small store (Chinese by default), the text lookup and a hook that
// redraws a component when the language changes.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { getAgentBridge } from '../agent';
import { en } from './en';
import { type TextKey, zh } from './zh';

export type Lang = 'zh' | 'en';
export type { TextKey };
export type Values = Record<string, string | number>;

let current: Lang = 'zh';
let epoch = 0;
const subscribers = new Set<(l: Lang) => void>();
const warned = new Set<string>();

export function getLanguage(): Lang {
  return current;
}

export function languageEpoch(): number {
  return epoch;
}

export function setLanguage(lang: Lang): void {
  epoch += 1;
  if (typeof document !== 'undefined') document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
  if (lang === current) return;
  current = lang;
  for (const s of [...subscribers]) s(lang);
}

export function subscribeLanguage(fn: (l: Lang) => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

/** Reads the stored language at start; a read that a manual switch overtook is dropped. */
export async function initLanguage(read?: () => Promise<{ resolved: Lang }>): Promise<void> {
  const started = epoch;
  try {
    const b = getAgentBridge();
    const reply = read ? await read() : b ? await b.appLanguageGet() : undefined;
    if (!reply || epoch !== started) return;
    setLanguage(reply.resolved === 'en' ? 'en' : 'zh');
  } catch {
    // Chinese stays
  }
}

function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => (name in values ? String(values[name]) : m));
}

export function translate(lang: Lang, key: TextKey, values?: Values): string {
  let text: string | undefined;
  if (lang === 'en') {
    text = (en as Partial<Record<string, string>>)[key];
    if (text === undefined) {
      const tag = `${lang}:${key}`;
      if (!warned.has(tag)) {
        warned.add(tag);
        console.warn(`i18n missing key=${key} lang=${lang}`);
      }
    }
  }
  if (text === undefined) text = (zh as Record<string, string>)[key] ?? '';
  return fill(text, values);
}

/** For code outside components: reads the current language. */
export function t(key: TextKey, values?: Values): string {
  return translate(current, key, values);
}

/** Sentences one after another: Chinese runs them together, English puts a space between. */
export function sentences(...parts: string[]): string {
  return parts.filter((x) => x !== '').join(current === 'zh' ? '' : ' ');
}

export type T = (key: TextKey, values?: Values) => string;

/** For components: redraws on a language change. */
export function useT(): T {
  const [lang, setLang] = useState(current);
  useEffect(() => {
    setLang(current);
    return subscribeLanguage(setLang);
  }, []);
  return useMemo<T>(() => (key, values) => translate(lang, key, values), [lang]);
}

export function useLanguage(): Lang {
  const [lang, setLang] = useState(current);
  useEffect(() => subscribeLanguage(setLang), []);
  return lang;
}
