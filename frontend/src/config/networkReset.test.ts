import { expect, test } from 'vitest';
import { readResetReply } from '../agent/records';
import { resetOutcome, staleRouteCommand } from './networkReset';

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
