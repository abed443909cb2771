import { describe, expect, test } from 'vitest';
import { readRuntimeSnapshot } from '../agent/records';
import { createRuntimeAuthority, phaseOf } from './runtimeAuthority';

const snap = (state: string, at?: number) =>
  readRuntimeSnapshot({ state, last_transition_at: at === undefined ? undefined : new Date(at).toISOString() });

describe('phases', () => {
  test.each([
    ['starting', 'starting'],
    ['restarting', 'starting'],
    ['stopping', 'stopping'],
    ['running', 'connected'],
    ['degraded', 'connected'],
    ['idle', 'idle'],
    ['failed', 'idle'],
    ['bogus', 'idle'],
  ])('%s is %s', (s, p) => expect(phaseOf(s)).toBe(p));
});

describe('acceptEvent', () => {
  test('the same event seen by the frame and the session is accepted twice without moving the mark', () => {
    const a = createRuntimeAuthority();
    expect(a.acceptEvent('starting', 'running', 1000)).toBe(true);
    const mark = a.mark;
    expect(a.acceptEvent('starting', 'running', 1000)).toBe(true);
    expect(a.mark).toBe(mark);
    expect(a.mark).toEqual({ state: 'running', at: 1000 });
  });

  test.each([
    // mark (state, at), event (from, to, at), accepted
    ['running', 1000, 'running', 'idle', 999, false], // earlier than the mark
    ['running', 1000, 'starting', 'idle', 1000, false], // same millisecond, from differs
    ['running', 1000, 'running', 'stopping', 1000, true], // same millisecond from the mark's state
    ['running', 1000, 'running', 'idle', 1001, true],
    ['running', 1000, 'starting', 'running', 500, true], // lands on the mark, not later: duplicate
  ])('mark %s@%i, event %s→%s@%i accepted=%s', (ms, mat, from, to, at, ok) => {
    const a = createRuntimeAuthority();
    a.acceptEvent('x', ms, mat);
    expect(a.acceptEvent(from, to, at)).toBe(ok);
  });

  test('an event without a readable time is always accepted', () => {
    const a = createRuntimeAuthority();
    a.acceptEvent('idle', 'running', 5000);
    expect(a.acceptEvent('running', 'idle', undefined)).toBe(true);
  });
});

describe('snapshots', () => {
  test('a local stop refuses a stale "running" snapshot but takes an idle one', () => {
    const a = createRuntimeAuthority();
    a.acceptEvent('starting', 'running', 1000);
    a.markLocal('idle', 2000);
    expect(a.acceptsSnapshot(snap('running', 1000))).toBe(false);
    expect(a.acceptsSnapshot(snap('idle', 1000))).toBe(true);
    expect(a.acceptsSnapshot(snap('running', 3000))).toBe(true);
  });

  test('markLocal is later than every earlier event', () => {
    const a = createRuntimeAuthority();
    a.acceptEvent('idle', 'starting', 10_000);
    a.markLocal('running', 5);
    expect(a.mark!.at).toBeGreaterThan(10_000);
  });

  test('markSnapshot only moves the time forward', () => {
    const a = createRuntimeAuthority();
    a.acceptEvent('idle', 'running', 9000);
    a.markSnapshot(snap('idle', 100));
    expect(a.mark).toEqual({ state: 'idle', at: 9000 });
  });

  test('isNewer compares with the newest accepted event', () => {
    const a = createRuntimeAuthority();
    expect(a.isNewer(5)).toBe(true);
    a.acceptEvent('idle', 'running', 1000);
    expect(a.isNewer(999)).toBe(false);
    expect(a.isNewer(1000)).toBe(true);
    expect(a.isNewer(undefined)).toBe(true);
  });
});
