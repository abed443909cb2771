import { describe, expect, test } from 'vitest';
import { type Lang, type TextKey, translate } from '../i18n';
import { advancedFacts, aiFacts, consultPrompt, networkFacts } from './settingsConsult';

const tr = (lang: Lang) => (key: TextKey, values?: Record<string, string | number>) => translate(lang, key, values);
const en = tr('en');
const zh = tr('zh');

describe('the settings consultation', () => {
  test('names the section and its values as shown, in the interface language', () => {
    const facts = networkFacts(en, {
      mode: 'tun',
      scope: 'direct',
      port: 7890,
      refresh: { serversEnabled: true, seedEnabled: false, subscriptionsEnabled: true },
      syncMinutes: 360,
      helper: 'helper.line.install',
    });
    const prompt = consultPrompt(en, 'settings.section.network', facts);
    expect(prompt.split('\n')[0]).toBe(
      `I'm on Tolm's Settings screen, currently on the "Connection" section. Current values here: Capture mode: Tun mode; Traffic scope: Smart; ` +
        `Local proxy port: 7890; Refresh nodes automatically: My servers, Subscriptions; Server sync interval: Every 6 hours; ` +
        `Background helper: Not installed.`,
    );
    expect(prompt).toContain("Don't list every setting, and don't assume what I want to change.");

    const chinese = consultPrompt(zh, 'settings.section.ai', aiFacts(zh, [{ name: 'DeepSeek', model: 'deepseek-chat', isActive: true }, { name: 'qwen3', model: 'qwen3', isActive: false }]));
    expect(chinese.split('\n')[0]).toBe('我在 Tolm 的设置页，当前在「AI 服务」分区。这一区当前的值是：当前 AI 服务：DeepSeek (deepseek-chat)；已添加的 AI 服务：2。');
  });

  test.each<[string, ReturnType<typeof aiFacts>, string]>([
    ['values still loading are left out', networkFacts(en, { mode: 'system_proxy', syncMinutes: 0 }), 'Capture mode: Proxy mode; Server sync interval: Off'],
    ['nothing known yet', networkFacts(en, {}), 'none'],
    ['no AI service yet', aiFacts(en, []), 'Current AI service: none; AI services added: 0'],
    ['a service named after its model', aiFacts(en, [{ name: 'qwen3', model: 'qwen3', isActive: true }]), 'Current AI service: qwen3; AI services added: 1'],
    ['every refresh off', networkFacts(en, { refresh: { serversEnabled: false, seedEnabled: false, subscriptionsEnabled: false } }), 'Refresh nodes automatically: Off'],
    [
      'the advanced section with an update ready',
      advancedFacts(en, { language: 'system', version: '1.1.5', updateReady: '1.2.0', core: '1.12.4', includeDomains: false }),
      'Language: Follow system; Version and updates: 1.1.5 · New version ready: 1.2.0; Proxy core: 1.12.4; Include visited domain names in reports: no',
    ],
  ])('%s', (_name, facts, shown) => {
    const line = consultPrompt(en, 'settings.section.network', facts).split('\n')[0];
    expect(line.slice(line.indexOf('Current values here: ') + 'Current values here: '.length)).toBe(`${shown}.`);
  });
});
