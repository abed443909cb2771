// Rules for an AI service's address and key, and the words for a failed test of one, shared by the
// onboarding and the settings.
import type { AiTestFailure, ProviderTest } from '../agent/records';
import type { Said } from '../i18n/errorText';
import type { TextKey } from '../i18n';

export function hostOf(url: string): string | undefined {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return undefined;
  }
}

export function isLocalEndpoint(url: string): boolean {
  const h = hostOf(url.trim());
  if (h === undefined) return false;
  return h === 'localhost' || h === '127.0.0.1' || h === '::1' || h === '[::1]' || h.endsWith('.localhost');
}

/** Empty (the service's official address) or an http(s) URL. */
export function isHttpUrl(url: string): boolean {
  const u = url.trim();
  if (u === '') return true;
  try {
    const p = new URL(u);
    return p.protocol === 'http:' || p.protocol === 'https:';
  } catch {
    return false;
  }
}

export interface EndpointInput {
  baseUrl: string;
  model: string;
  apiKey: string;
  /** The service already holds a key (editing): an empty key keeps it. */
  hasKey?: boolean;
}

export function checkEndpoint(i: EndpointInput): TextKey | undefined {
  if (i.model.trim() === '') return 'onboarding.modelRequired';
  const url = i.baseUrl.trim();
  if (!isHttpUrl(url)) return 'onboarding.baseUrlScheme';
  if (url !== '' && url.toLowerCase().startsWith('http:') && !isLocalEndpoint(url)) return 'onboarding.httpLocalOnly';
  if (i.apiKey.trim() === '' && !i.hasKey && !(url !== '' && isLocalEndpoint(url))) return 'onboarding.keyRequired';
  return undefined;
}

export interface ProviderLike {
  isActive: boolean;
  hasKey: boolean;
  baseUrl: string;
}

/** Whether the active AI service can be used: it has a key or talks to a local endpoint. */
export function isAiReady(providers: readonly ProviderLike[]): boolean {
  const active = providers.find((p) => p.isActive);
  return !!active && (active.hasKey || isLocalEndpoint(active.baseUrl));
}

/** The three-character prefix every DeepSeek key starts with. */
export const DEEPSEEK_KEY_PREFIX = 'sk-';

const FAILURE_KEYS: Record<AiTestFailure, TextKey> = {
  timeout: 'aiTest.failure.timeout',
  local_unreachable: 'aiTest.failure.local_unreachable',
  unreachable: 'aiTest.failure.unreachable',
  name_not_found: 'aiTest.failure.name_not_found',
  key_refused: 'aiTest.failure.key_refused',
  endpoint_missing: 'aiTest.failure.endpoint_missing',
  rate_limited: 'aiTest.failure.rate_limited',
  http_error: 'aiTest.failure.http_error',
  bad_format: 'aiTest.failure.bad_format',
  model_unsupported: 'aiTest.failure.model_unsupported',
  busy: 'aiTest.failure.busy',
};

/**
 * A failed connection test as the user reads it: the window's own words for the kind of failure, in the
 * language shown when it is drawn (the HTTP client's and the service's texts stay in the backend's log).
 */
export function testFailure(test: ProviderTest): Said {
  if (!test.failure) return { key: 'onboarding.testFailed' };
  return { key: FAILURE_KEYS[test.failure], values: { status: test.status ?? '—', models: test.supportedModels.join(', ') || '—' } };
}
