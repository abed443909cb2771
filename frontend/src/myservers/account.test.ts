import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { reply } from '../../tests/fixtures';
import type { TextKey } from '../i18n';
import { fakeBridge, type Handlers } from '../testing/fakeTransport';
import { inBoth, readAcrossSwitch } from '../testing/languages';
import { refusal } from '../testing/replies';
import { SignInController, validCode, validEmail } from './account';
import { accountErrorKind } from './accountErrors';
import { ServersController } from './servers';

beforeEach(() => vi.useFakeTimers({ now: new Date('2026-12-17T03:00:00Z') }));
afterEach(() => vi.useRealTimers());

test.each<[string, boolean]>([
  ['mei@example.com', true],
  ['a.b+c@mail.example.co', true],
  ['mei@example', false],
  ['mei@@example.com', false],
  ['mei@exa@mple.com', false],
  ['mei example@example.com', false],
  ['@example.com', false],
  ['mei@.com', false],
  ['mei@example.', false],
  ['', false],
])('e-mail %j valid: %s', (email, ok) => expect(validEmail(email)).toBe(ok));

test.each<[string, boolean]>([
  ['123456', true],
  ['12345', false],
  ['1234567', false],
  ['12a456', false],
  ['１２３４５６', false],
])('code %j valid: %s', (code, ok) => expect(validCode(code)).toBe(ok));

test.each<[string, 'sign_in' | 'device_lost' | undefined]>([
  ['auth_required', 'sign_in'],
  ['token_invalid', 'sign_in'],
  ['device_identity_lost', 'device_lost'],
  ['device_missing', 'device_lost'],
  ['device_mismatch', 'device_lost'],
  ['code_invalid', undefined],
])('reason %s asks the user to: %s', (reason, kind) => expect(accountErrorKind({ code: 'UNAUTHENTICATED', details: { reason } })).toBe(kind));

function setup(handlers: Handlers = {}) {
  const { bridge, t: transport } = fakeBridge({
    my_server_account: reply('my_server_account'),
    my_server_login_start: reply('my_server_login_start'),
    my_server_login_verify: reply('my_server_login_verify'),
    my_server_list: reply('my_server_list.empty'),
    my_server_wallet: reply('my_server_wallet'),
    ...handlers,
  });
  const servers = new ServersController(bridge);
  return { transport, servers, c: new SignInController(servers) };
}

describe('sign-in', () => {
  test('bad input is refused in the form and nothing is sent', async () => {
    const { transport, c } = setup();
    c.setEmail('mei@example');
    await c.sendCode();
    expect(readAcrossSwitch(c.state.error)).toEqual(inBoth('login.emailInvalid'));
    c.setEmail('mei@example.com');
    await c.sendCode();
    c.setCode('12345');
    expect(await c.verify()).toBe(false);
    expect(readAcrossSwitch(c.state.error)).toEqual(inBoth('login.codeInvalid'));
    expect(transport.calls.map((x) => x.cmd)).toEqual(['my_server_login_start']);
  });

  test('the code request starts the countdown; "resend" waits for it; the code signs in and reads the list', async () => {
    const { transport, servers, c } = setup();
    c.setEmail(' mei@example.com ');
    await c.sendCode();
    expect(transport.calls[0].args).toEqual({ email: 'mei@example.com' });
    expect([c.state.step, c.state.cooldown]).toEqual(['code', 60]);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(c.state.cooldown).toBe(1);
    await c.sendCode();
    expect(transport.count('my_server_login_start')).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(c.state.cooldown).toBe(0);
    c.setCode('482913');
    expect(await c.verify()).toBe(true);
    expect(servers.signedIn()).toBe(true);
    expect(transport.calls.find((x) => x.cmd === 'my_server_login_verify')!.args).toEqual({ email: 'mei@example.com', code: '482913' });
    expect(transport.count('my_server_list')).toBe(1);
  });

  test('the reply\'s cooldown is waited; "email_cooldown" takes its wait from the error', async () => {
    let n = 0;
    const { c } = setup({
      my_server_login_start: () => (++n === 1 ? reply('my_server_login_start') : Promise.reject(refusal('RATE_LIMITED', { reason: 'email_cooldown', retry_after_seconds: 42 }, true))),
    });
    c.setEmail('mei@example.com');
    await c.sendCode();
    expect(c.state.cooldown).toBe(60);
    await vi.advanceTimersByTimeAsync(60_000);
    await c.sendCode();
    expect(c.state.cooldown).toBe(42);
    expect(readAcrossSwitch(c.state.error)).toEqual(inBoth('error.reason.email_cooldown', { seconds: '42' }));
  });

  // Said while the window spoke Chinese, a refusal reads in English after a switch.
  test.each<[string, Handlers, (c: SignInController) => Promise<unknown>, TextKey]>([
    ['the code refused', { my_server_login_verify: () => Promise.reject(refusal('UNAUTHENTICATED', { reason: 'code_invalid' })) }, (c) => c.verify(), 'error.reason.code_invalid'],
    ['the device not registered', { my_server_register_device: () => Promise.reject(refusal('TIMEOUT', null, true)) }, (c) => c.registerDevice(), 'error.code.TIMEOUT'],
  ])('%s: the error reads in the language of the moment', async (_name, handlers, act, text) => {
    const { c } = setup(handlers);
    c.setEmail('mei@example.com');
    await c.sendCode();
    c.setCode('123456');
    await act(c);
    expect(readAcrossSwitch(c.state.error)).toEqual(inBoth(text));
  });

  test('a lost device identity offers registering again instead of another try', async () => {
    const { transport, c } = setup({ my_server_login_verify: () => Promise.reject({ code: 'PRECONDITION_FAILED', details: { reason: 'device_identity_lost' } }), my_server_register_device: reply('my_server_register_device') });
    c.setEmail('mei@example.com');
    await c.sendCode();
    c.setCode('123456');
    await c.verify();
    expect(c.state.deviceLost).toBe(true);
    await c.registerDevice();
    expect(c.state.deviceLost).toBe(false);
    expect(transport.count('my_server_login_verify')).toBe(1);
  });
});
