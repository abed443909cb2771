import { expect, test } from 'vitest';
import { readResetReply } from '../agent/records';
import { resetOutcome, staleRouteCommand } from './networkReset';

const reply = (ok: boolean, verified: boolean, steps: object[]) => readResetReply({ ok, verified, steps });

test.each<[string, ReturnType<typeof reply>, object]>([
  ['all ok and verified', reply(true, true, [{ id: 'stop_runtime', status: 'ok' }, { id: 'verify', ok: true }]), { kind: 'back' }],
  ['ok and verified, no steps', reply(true, true, []), { kind: 'back' }],
  ['no steps', reply(false, false, []), { kind: 'noSteps' }],
  ['all ok, not verified', reply(true, false, [{ id: 'flush_dns', status: 'ok' }]), { kind: 'unverified' }],
  ['a critical step failed (by alias)', reply(false, false, [{ id: 'restore_routes', status: 'failed' }]), { kind: 'failed', failedSteps: ['restore_routes'] }],
  ['an unknown step failed', reply(false, false, [{ id: 'mystery', ok: false }]), { kind: 'failed', failedSteps: ['mystery'] }],
  ['one minor step skipped', reply(false, false, [{ id: 'restore_dns', status: 'skipped' }, { id: 'verify', ok: true }]), { kind: 'partial', count: 1 }],
  ['two minor steps', reply(false, false, [{ id: 'flush_dns', ok: false }, { id: 'remove_temp_config', ok: false }]), { kind: 'partial', count: 2 }],
])('%s', (_n, r, outcome) => expect(resetOutcome(r)).toEqual(outcome));

test('the hand command for a stale route on Linux', () => {
  expect(staleRouteCommand()).toBe('sudo ip route del <stale-subnet>');
});
