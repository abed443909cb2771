import { describe, expect, test } from 'vitest';
import { errorText } from '../i18n/errorText';
import { setLanguage } from '../i18n';
import { BridgeError, formatError, toBridgeError } from './errors';

describe('toBridgeError', () => {
  test.each<[unknown, string, string, boolean, boolean]>([
    ['boom', 'INTERNAL', 'boom', true, false],
    ['', 'INTERNAL', '操作失败', false, false],
    [{}, 'INTERNAL', '操作失败', false, false],
    [{ code: 'NOT_FOUND', message: '  ', retryable: 'yes' }, 'NOT_FOUND', '  ', false, false],
    [{ code: 'BUSY', message: 'busy', retryable: true }, 'BUSY', 'busy', true, true],
    [new Error('x'), 'INTERNAL', 'x', true, false],
    [42, 'INTERNAL', '操作失败', false, false],
    [null, 'INTERNAL', '操作失败', false, false],
  ])('%o', (input, code, message, hasMessage, retryable) => {
    const e = toBridgeError(input);
    expect([e.code, e.message, e.hasMessage, e.retryable]).toEqual([code, message, hasMessage, retryable]);
  });

  test('a BridgeError is kept; details only when an object', () => {
    const b = new BridgeError('CONFLICT', 'm');
    expect(toBridgeError(b)).toBe(b);
    expect(toBridgeError({ code: 'X', details: ['a'] }).details).toBeUndefined();
    expect(toBridgeError({ code: 'X', details: { reason: 'r' } }).reason).toBe('r');
  });
});

describe('errorText', () => {
  test.each<[unknown, string]>([
    [{ code: 'INTERNAL', details: { reason: 'not_built' } }, 'Not available in this version yet.'],
    [{ code: 'RUNTIME_EXITED', message: 'backend words' }, 'The proxy core exited unexpectedly.'],
    [{ code: 'RUNTIME_SOMETHING_NEW' }, 'The proxy core ran into a problem.'],
    [{ code: 'WEIRD' }, 'fallback'],
    [{ code: 'WEIRD', details: { reason: 'nope_not_a_reason' } }, 'fallback'],
    [{ code: 'RATE_LIMITED', details: { reason: 'email_cooldown' } }, 'Too many attempts. Try again later.'], // no waiting time: the code's text
    [{ code: 'RATE_LIMITED', details: { reason: 'email_cooldown', retry_after_seconds: 30 } }, 'Wait 30 seconds before sending another code.'],
    [formatError('reply_format'), 'The server data format is incorrect'],
    ['plain text thrown', 'Something went wrong inside Tolm.'],
  ])('%o', (e, text) => {
    setLanguage('en');
    expect(errorText(e, 'fallback')).toBe(text);
    setLanguage('zh');
  });

  test('the backend message is never shown', () => {
    setLanguage('en');
    expect(errorText({ code: 'CONFLICT', message: 'SECRET internal detail' }, 'f')).not.toContain('SECRET');
    setLanguage('zh');
  });
});
