import { expect, test } from 'vitest';
import { readResetReply } from '../agent/records';
import { type TextKey, translate, type Values } from '../i18n';
import { recoveryNotice, repairText, resetOutcome, staleRouteCommand } from './networkReset';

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
  const t = (key: TextKey, values?: Values) => translate('en', key, values);
  const direct = { ok: true, exit_ip: '198.51.100.7' };
  const noIp = { ok: true, exit_ip: null };
  // "Fix network" ends a connection that was up: the answer says so, then that the network is direct.
  expect(repairText(t, 'restore_direct', direct, true)).toBe(
    'The connection was ended and the network is direct again (exit IP 198.51.100.7).',
  );
  expect(repairText(t, 'restore_direct', noIp, true)).toBe('The connection was ended and the network is direct again.');
  expect(repairText(t, 'restore_direct', direct, false)).toBe('The network is direct again (exit IP 198.51.100.7).');
  expect(repairText(t, 'restore_direct', noIp, false)).toBe('The network is direct again.');
  // Not confirmed is never "fixed", whatever ran before; the other repairs keep their short answer.
  expect(repairText(t, 'restore_direct', { ok: false, exit_ip: '198.51.100.7' }, true)).toBe(t('settings.repair.notOk'));
  expect(repairText(t, 'clear_proxy', noIp, true)).toBe(t('settings.repair.ok'));
  expect(translate('zh', 'repair.endedDirectIp', { ip: '198.51.100.7' })).toBe('已断开连接，网络已恢复直连，当前出口 IP 198.51.100.7。');
});

test.each<[string, Parameters<typeof recoveryNotice>[0], ReturnType<typeof recoveryNotice>]>([
  ['nothing to recover', null, undefined],
  ['restored', { status: 'restored', endpoint: '127.0.0.1:7890', current: null, error: null, source: 'startup', at: 1 }, 'restored'],
  ['failed', { status: 'failed', endpoint: '127.0.0.1:7890', current: '127.0.0.1:7890', error: 'x', source: 'startup', at: 1 }, 'failed'],
  ['already restored', { status: 'already_restored', endpoint: '127.0.0.1:7890', current: null, error: null, source: 'watchdog', at: 1 }, undefined],
  ['left alone', { status: 'left_alone', endpoint: '127.0.0.1:7890', current: '10.0.0.2:3128', error: null, source: 'startup', at: 1 }, undefined],
])('the start-up recovery shown: %s', (_n, report, shown) => expect(recoveryNotice(report)).toBe(shown));
