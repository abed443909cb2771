import { expect, test } from 'vitest';
import { readResetReply } from '../agent/records';
import { setLanguage, translate } from '../i18n';
import { said } from '../i18n/errorText';
import { recoveryNotice, repairSaid, resetOutcome, staleRouteCommand, stepNames } from './networkReset';

const reply = (ok: boolean, verified: boolean, steps: [string, boolean][]) =>
  readResetReply({ ok, verified, exit_ip: null, steps: steps.map(([id, done]) => ({ id, ok: done, detail: '' })) });

test.each<[string, ReturnType<typeof reply>, object]>([
  ['all ok and verified', reply(true, true, [['stop_runtime', true], ['verify', true]]), { kind: 'back' }],
  ['ok and verified, no steps', reply(true, true, []), { kind: 'back' }],
  ['no steps', reply(false, false, []), { kind: 'noSteps' }],
  ['all ok, not verified', reply(true, false, [['flush_dns', true]]), { kind: 'unverified' }],
  ['a critical step failed (by alias)', reply(false, false, [['restore_routes', false]]), { kind: 'failed', failedSteps: ['restore_routes'] }],
  ['an unknown step failed', reply(false, false, [['mystery', false]]), { kind: 'failed', failedSteps: ['mystery'] }],
  ['one minor step failed', reply(false, false, [['restore_dns', false], ['verify', true]]), { kind: 'partial', count: 1 }],
  ['two minor steps', reply(false, false, [['flush_dns', false], ['remove_temp_config', false]]), { kind: 'partial', count: 2 }],
])('%s', (_n, r, outcome) => expect(resetOutcome(r)).toEqual(outcome));

test('the hand command for a stale route on Linux', () => {
  expect(staleRouteCommand()).toBe('sudo ip route del <stale-subnet>');
});

test('what the window says after a repair', () => {
  setLanguage('en');
  const text = (...args: Parameters<typeof repairSaid>) => said(repairSaid(...args));
  const direct = { ok: true, exit_ip: '198.51.100.7' };
  const noIp = { ok: true, exit_ip: null };
  // "Fix network" ends a connection that was up: the answer says so, then that the network is direct.
  expect(text('restore_direct', direct, true)).toBe('The connection was ended and the network is direct again (exit IP 198.51.100.7).');
  expect(text('restore_direct', noIp, true)).toBe('The connection was ended and the network is direct again.');
  expect(text('restore_direct', direct, false)).toBe('The network is direct again (exit IP 198.51.100.7).');
  expect(text('restore_direct', noIp, false)).toBe('The network is direct again.');
  // Not confirmed is never "fixed", whatever ran before; the other repairs keep their short answer.
  expect(text('restore_direct', { ok: false, exit_ip: '198.51.100.7' }, true)).toBe(translate('en', 'settings.repair.notOk'));
  expect(text('clear_proxy', noIp, true)).toBe(translate('en', 'settings.repair.ok'));
  // Said in English, it reads in Chinese once the window speaks Chinese.
  const said_before = repairSaid('restore_direct', direct, true);
  setLanguage('zh');
  expect(said(said_before)).toBe('已断开连接，网络已恢复直连，当前出口 IP 198.51.100.7。');
});

// Each of the reset's steps has a name in both languages; a step the window does not know reads as its id.
test('the unfinished steps read by their names in the language of the moment', () => {
  const steps = ['stop_tun', 'stop_runtime', 'restore_proxy', 'sweep_processes', 'clear_routes', 'flush_dns', 'clear_plaintext', 'verify'];
  for (const lang of ['zh', 'en'] as const) {
    setLanguage(lang);
    const names = stepNames(steps).split(translate(lang, 'reset.stepsJoin'));
    expect(names.length).toBe(steps.length);
    expect(new Set(names).size).toBe(steps.length);
    for (const [i, name] of names.entries()) expect(name).not.toBe(steps[i]);
  }
  setLanguage('en');
  expect(stepNames(['sweep_processes', 'flush_dns', 'verify'])).toBe('ending leftover processes, flushing the DNS cache, checking the direct connection');
  expect(stepNames(['mystery'])).toBe('mystery');
  setLanguage('zh');
  expect(stepNames(['sweep_processes', 'flush_dns', 'verify'])).toBe('结束残留进程、刷新 DNS 缓存、复查直连网络');
});

test.each<[string, Parameters<typeof recoveryNotice>[0], ReturnType<typeof recoveryNotice>]>([
  ['nothing to recover', null, undefined],
  ['restored', { status: 'restored', endpoint: '127.0.0.1:7890', current: null, error: null, source: 'startup', at: 1 }, 'restored'],
  ['failed', { status: 'failed', endpoint: '127.0.0.1:7890', current: '127.0.0.1:7890', error: 'x', source: 'startup', at: 1 }, 'failed'],
  ['already restored', { status: 'already_restored', endpoint: '127.0.0.1:7890', current: null, error: null, source: 'watchdog', at: 1 }, undefined],
  ['left alone', { status: 'left_alone', endpoint: '127.0.0.1:7890', current: '10.0.0.2:3128', error: null, source: 'startup', at: 1 }, undefined],
])('the start-up recovery shown: %s', (_n, report, shown) => expect(recoveryNotice(report)).toBe(shown));
