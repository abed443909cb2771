import { afterEach, expect, test } from 'vitest';
import { REPLY_WORDS } from '../agent/contract.gen';
import { said } from '../i18n/errorText';
import { setLanguage } from '../i18n';
import { checkEndpoint, isAiReady, isHttpUrl, isLocalEndpoint, testFailure } from './endpoint';

afterEach(() => setLanguage('zh'));

test.each([
  ['http://127.0.0.1:11434/v1', true],
  ['http://localhost:8080', true],
  ['http://[::1]:8080', true],
  ['http://model.localhost', true],
  ['https://api.example.com', false],
  ['not a url', false],
])('local %s → %s', (url, local) => expect(isLocalEndpoint(url)).toBe(local));

test.each([
  ['', true],
  ['https://x.example', true],
  ['ftp://x.example', false],
  ['x.example', false],
])('web url %s → %s', (url, ok) => expect(isHttpUrl(url)).toBe(ok));

test.each<[string, string, string, string | undefined]>([
  ['http://127.0.0.1:11434/v1', 'llama3', '', undefined], // local http without a key passes
  ['http://api.example.com/v1', 'gpt', 'k', 'onboarding.httpLocalOnly'],
  ['https://api.example.com/v1', 'gpt', '', 'onboarding.keyRequired'],
  ['https://api.example.com/v1', '', 'k', 'onboarding.modelRequired'],
  ['api.example.com', 'gpt', 'k', 'onboarding.baseUrlScheme'],
  ['', 'deepseek-chat', 'k', undefined],
])('%s model=%s key=%s', (baseUrl, model, apiKey, key) => {
  expect(checkEndpoint({ baseUrl, model, apiKey })).toBe(key);
});

test('AI readiness: the active service needs a key or a local endpoint', () => {
  const p = (o: object) => ({ isActive: true, hasKey: false, baseUrl: '', ...o });
  expect(isAiReady([p({})])).toBe(false); // the built-in one without a key
  expect(isAiReady([p({ hasKey: true })])).toBe(true);
  expect(isAiReady([p({ baseUrl: 'http://localhost:1234' })])).toBe(true);
  expect(isAiReady([p({ isActive: false, hasKey: true })])).toBe(false);
});

// Every kind of failure the backend names has the window's own sentence in both languages, with the status
// of the reply where one came; the English one holds no Chinese, and neither holds the client's text.
test.each(['en', 'zh'] as const)('in %s a failed test is told by its kind', (lang) => {
  setLanguage(lang);
  const lines = REPLY_WORDS.AiTestFailure.map((failure) =>
    said(testFailure({ ok: false, latencyMs: 3, failure, status: 401, supportedModels: ['gpt-4o', 'gpt-4o-mini'] })),
  );
  expect(new Set(lines).size).toBe(REPLY_WORDS.AiTestFailure.length);
  for (const line of lines) {
    expect(line).not.toMatch(/\{\w+\}|Failed to connect|Could not resolve|connection failed/);
    if (lang === 'en') expect(line).not.toMatch(/[\u3000-\u9fff\uff00-\uffef]/);
  }
  expect(said(testFailure({ ok: false, latencyMs: 3, failure: 'key_refused', status: 401, supportedModels: [] }))).toContain('401');
  expect(said(testFailure({ ok: false, latencyMs: 3, failure: 'model_unsupported', status: undefined, supportedModels: ['gpt-4o', 'gpt-4o-mini'] }))).toContain(
    'gpt-4o, gpt-4o-mini',
  );
  expect(said(testFailure({ ok: false, latencyMs: 3, failure: undefined, status: undefined, supportedModels: [] }))).toBe(
    lang === 'en' ? 'Connection failed. Check the endpoint and key.' : '连接失败，请检查服务地址和 Key。',
  );
});
