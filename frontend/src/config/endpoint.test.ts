import { expect, test } from 'vitest';
import { checkEndpoint, isAiReady, isHttpUrl, isLocalEndpoint } from './endpoint';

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
