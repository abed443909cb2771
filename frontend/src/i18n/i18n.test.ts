// @vitest-environment happy-dom
import { afterEach, describe, expect, test, vi } from 'vitest';
import { en } from './en';
import { getLanguage, initLanguage, setLanguage, t, translate } from './index';
import { zh } from './zh';

afterEach(() => setLanguage('zh'));

describe('text tables', () => {
  test('Chinese and English have the same keys and the same placeholders', () => {
    expect(Object.keys(en).sort()).toEqual(Object.keys(zh).sort());
    const holes = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const k of Object.keys(zh) as (keyof typeof zh)[]) expect(holes(en[k]), k).toEqual(holes(zh[k]));
  });

  test('no text is empty, and the product name is written as Tolm', () => {
    for (const [k, v] of [...Object.entries(zh), ...Object.entries(en)]) {
      expect(v.trim(), k).not.toBe('');
      expect(v, k).not.toMatch(/tolm(?!-cli)/);
    }
  });
});

describe('translate', () => {
  test('placeholders: filled, or kept as written without a value', () => {
    expect(translate('en', 'console.probe.testing', { done: 3 })).toBe('Testing 3/{total}');
  });

  test('a key missing in English warns once and falls back to Chinese', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const key = 'common.cancel' as const;
    const saved = en[key];
    delete (en as Record<string, string>)[key];
    try {
      expect(translate('en', key)).toBe('取消');
      translate('en', key);
      expect(warn).toHaveBeenCalledTimes(1);
      expect(warn.mock.calls[0][0]).toBe('i18n missing key=common.cancel lang=en');
    } finally {
      (en as Record<string, string>)[key] = saved;
      warn.mockRestore();
    }
  });
});

describe('language store', () => {
  test('setLanguage sets the document language; t follows', () => {
    setLanguage('en');
    expect(document.documentElement.lang).toBe('en');
    expect(t('common.cancel')).toBe('Cancel');
    setLanguage('zh');
    expect(document.documentElement.lang).toBe('zh-CN');
  });

  test('the start-up read applies its result, unless the user switched meanwhile', async () => {
    await initLanguage(async () => ({ resolved: 'en' }));
    expect(getLanguage()).toBe('en');
    setLanguage('zh');
    let release!: (v: { resolved: 'en' | 'zh' }) => void;
    const pending = initLanguage(() => new Promise((r) => (release = r)));
    setLanguage('zh'); // a switch by hand while the read runs
    release({ resolved: 'en' });
    await pending;
    expect(getLanguage()).toBe('zh');
  });

  test('a failed read keeps Chinese', async () => {
    await initLanguage(async () => {
      throw new Error('x');
    });
    expect(getLanguage()).toBe('zh');
  });
});
