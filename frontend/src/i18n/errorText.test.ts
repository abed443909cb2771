import { afterEach, describe, expect, test } from 'vitest';
import { COMMAND_ERRORS } from '../agent/contract.gen';
import { en } from './en';
import { errorText } from './errorText';
import { setLanguage } from './index';
import { zh } from './zh';

afterEach(() => setLanguage('zh'));

// Every reason the backend may put in an error's details and the interface must be able to tell.
const REASONS = [
  'auth_required', 'token_invalid', 'email_invalid', 'email_cooldown', 'email_rate_limited', 'rate_limited',
  'code_invalid', 'code_expired', 'too_many_attempts', 'account_conflict', 'device_revoked', 'account_blocked',
  'account_frozen', 'invalid_name', 'insufficient_balance', 'settle_insufficient', 'confirm_required',
  'confirmation_required', 'idempotency_in_flight', 'conflict', 'server_gone', 'sync_in_flight', 'server_busy',
  'server_provisioning', 'invalid_denomination', 'provider_unavailable', 'unexpected_status', 'unexpected_code',
  'invalid_response', 'timeout', 'request_in_flight', 'active_request', 'session_gone', 'empty_text', 'empty_title',
  'title_too_long', 'invalid_payload', 'invalid_config_id', 'url_not_allowed', 'no_logs', 'budget_exceeded',
  'name_required', 'model_required', 'protocol_unsupported', 'base_url_invalid', 'base_url_scheme',
  'base_url_credentials', 'base_url_http_local_only', 'key_required', 'provider_key_invalid', 'ai_not_configured',
  'store_unavailable', 'store_error', 'job_read_failed', 'keychain_failed', 'open_browser_failed',
  'checkout_open_failed', 'internal', 'not_owned', 'dismiss_failed', 'reset_in_flight', 'invalid_port',
  'invalid_language', 'invalid_interval', 'invalid_action', 'helper_missing', 'helper_file_invalid', 'helper_busy',
  'helper_lease_unavailable', 'dev_unbundled', 'tun_denied', 'helper_admin_cancelled', 'helper_requires_reinstall',
  'helper_registration_failed', 'helper_start_failed', 'proxy_restore_failed', 'cancelled', 'config_launching',
  'config_not_running', 'config_unknown', 'no_config', 'no_nodes', 'connected', 'switch_in_progress',
  'runtime_busy', 'node_server_unresolved', 'tun_start_failed', 'duplicate_name', 'invalid_cidr',
  'seed_unavailable', 'source_required', 'use_config_set_mode', 'insecure_url', 'fetch_failed', 'not_node_text',
  'not_subscription', 'unsupported_method', 'invalid_argument', 'node_not_in_config', 'credential_expired',
  'credential_key_unknown', 'credential_key_missing', 'credential_key_invalid', 'credential_signature_invalid',
  'credential_server_mismatch', 'login_required', 'unknown_client', 'qr_encode_failed', 'insecure_profile_origin',
  'mobile_token_corrupt', 'no_key', 'model_unsupported', 'output_truncated',
];

const holes = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('reason texts', () => {
  test('every reason has a Chinese and an English text with the same placeholders', () => {
    const missing = REASONS.filter((r) => !(`error.reason.${r}` in zh) || !(`error.reason.${r}` in en));
    expect(missing).toEqual([]);
    for (const r of REASONS) {
      const key = `error.reason.${r}` as keyof typeof zh;
      expect(holes(en[key]), r).toEqual(holes(zh[key]));
    }
  });

  test.each(['zh', 'en'] as const)('in %s every reason is told by its own text, never by the fallback', (lang) => {
    setLanguage(lang);
    const table: Record<string, string> = lang === 'en' ? en : zh;
    for (const reason of REASONS) {
      const shown = errorText(
        { code: 'SOMETHING_ELSE', details: { reason, retry_after_seconds: 30, shortfall_cents: 250, supported_models: ['gpt-4o'] } },
        'fallback',
      );
      expect(shown, reason).not.toBe('fallback');
      expect(shown, reason).not.toMatch(/\{\w+\}/);
      if (holes(table[`error.reason.${reason}`]).length === 0) expect(shown, reason).toBe(table[`error.reason.${reason}`]);
    }
  });
});

// A chat the OpenAI provider would not send names the models the API type takes, as the backend lists them;
// details without the list fall through to the code's text.
test.each([
  ['en', 'Models that are: gpt-4o, gpt-4o-mini.', "This version doesn't support that."],
  ['zh', '支持的模型：gpt-4o, gpt-4o-mini。', null],
] as const)('in %s an unsupported model names the models to use', (lang, named, bare) => {
  setLanguage(lang);
  const details = { model: 'o3-mini', reason: 'model_unsupported', supported_models: ['gpt-4o', 'gpt-4o-mini'] };
  expect(errorText({ code: 'UNSUPPORTED', details }, 'fallback')).toContain(named);
  expect(errorText({ code: 'UNSUPPORTED', details }, 'fallback')).not.toContain('service had a problem');
  const without = errorText({ code: 'UNSUPPORTED', details: { reason: 'model_unsupported' } }, 'fallback');
  expect(without).toBe(bare ?? zh['error.code.UNSUPPORTED']);
});

// A refused method is named when the details carry it (the core's check refusing a node, say), in both
// languages; without it the general text stands.
test.each(['zh', 'en'] as const)('in %s an unsupported method is named when the details carry it', (lang) => {
  setLanguage(lang);
  const refused = { code: 'RUNTIME_CONFIG_INVALID', details: { reason: 'unsupported_method', method: '2022-blake3-aes-256-gcm', connect_changed: 'none' } };
  expect(errorText(refused, 'fallback')).toContain('2022-blake3-aes-256-gcm');
  const table: Record<string, string> = lang === 'en' ? en : zh;
  expect(errorText({ code: 'UNSUPPORTED', details: { reason: 'unsupported_method' } }, 'fallback')).toBe(table['error.reason.unsupported_method']);
  expect(holes(en['error.reason.unsupported_method_named'])).toEqual(holes(zh['error.reason.unsupported_method_named']));
});

// Every code a command documents in the backend's table (the generated contract) is told in the window's
// own words, in both languages: none falls through to the caller's general text.
test.each(['zh', 'en'] as const)('in %s every error code a command documents has a text', (lang) => {
  setLanguage(lang);
  const untold = Object.entries(COMMAND_ERRORS).flatMap(([command, codes]) =>
    codes.filter((code) => errorText({ code }, 'fallback') === 'fallback').map((code) => `${command}: ${code}`),
  );
  expect(untold).toEqual([]);
});
