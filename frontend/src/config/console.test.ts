import { describe, expect, test } from 'vitest';
import { EMPTY_HEALTH } from '../agent/records';
import { EMPTY_VIEW, type RuntimeView } from '../agent/runtimeView';
import { type ConsoleInput, failureStage, noTraffic, noTrafficAdvice, primaryButton, stateLine } from './console';

const NOW = 1_000_000;
const view = (state: RuntimeView['state'], dataPlane?: boolean, ageMs = 5000): RuntimeView => ({
  ...EMPTY_VIEW,
  state,
  health: { ...EMPTY_HEALTH, dataPlane, checkedAt: dataPlane === undefined ? undefined : NOW - ageMs },
});
const input = (over: Partial<ConsoleInput>): ConsoleInput => ({
  conn: 'idle',
  view: view('idle'),
  preparingHelper: false,
  switching: false,
  targetExists: true,
  targetUsable: true,
  failedNodeOwned: false,
  diagnosisAvailable: true,
  staleConnectedNode: false,
  now: NOW,
  ...over,
});

describe('no traffic', () => {
  test.each([
    ['running', false, 30_000, true],
    ['running', false, 31_000, false], // the check is too old
    ['running', true, 1000, false],
    ['degraded', false, 1000, false], // degraded never counts
  ] as const)('%s data plane %s checked %i ms ago → %s', (st, dp, age, expected) => {
    expect(noTraffic(view(st, dp, age), NOW)).toBe(expected);
  });
});

describe('primary button', () => {
  test.each<[string, Partial<ConsoleInput>, string, boolean]>([
    ['idle with a target', {}, 'connect', false],
    ['idle without a target', { targetExists: false }, 'connect', true],
    ['idle with a dangling target', { targetUsable: false }, 'connect', true],
    ['preparing the helper', { preparingHelper: true }, 'connecting', true],
    ['session starting', { conn: 'starting' }, 'connecting', true],
    ['runtime restarting', { view: view('restarting') }, 'connecting', true],
    ['stopping', { conn: 'stopping', view: view('running') }, 'disconnecting', true],
    ['connected with traffic', { conn: 'connected', view: view('running', true) }, 'disconnect', false],
    ['connected, no traffic, usable target', { conn: 'connected', view: view('running', false) }, 'reconnect', false],
    ['connected, no traffic, server deleted', { conn: 'connected', view: view('running', false), targetUsable: false }, 'disconnect', false],
    ['failed on an own server', { view: view('failed'), failedNodeOwned: true }, 'diagnose', false],
    ['failed on a free node', { view: view('failed') }, 'reconnect', false],
    ['failed, diagnosis unavailable', { view: view('failed'), failedNodeOwned: true, diagnosisAvailable: false }, 'reconnect', false],
    ['switching a node', { switching: true }, 'connect', true],
    ['connected, node changed on its server', { conn: 'connected', view: view('running', true), staleConnectedNode: true }, 'reconnect', false],
  ])('%s', (_name, over, label, disabled) => {
    const b = primaryButton(input(over));
    expect([b.label, b.disabled]).toEqual([label, disabled]);
  });
});

describe('state line', () => {
  test.each<[Partial<ConsoleInput>, string]>([
    [{}, 'idle'],
    [{ conn: 'starting' }, 'connecting'],
    [{ conn: 'connected', view: view('running', true) }, 'connected'],
    [{ conn: 'connected', view: view('running', false) }, 'noTraffic'],
    [{ conn: 'connected', view: view('degraded') }, 'degraded'],
    [{ view: view('failed') }, 'failed'],
    [{ conn: 'stopping', view: view('running') }, 'disconnecting'],
  ])('%o → %s', (over, line) => expect(stateLine(input(over))).toBe(line));
});

test('advice and failure stage', () => {
  expect(noTrafficAdvice(true, true)).toBe('reconnect');
  expect(noTrafficAdvice(false, true)).toBe('switch');
  expect(noTrafficAdvice(false, false)).toBe('fix');
  expect(['failed', 'restarting', 'degraded', 'idle'].map(failureStage)).toEqual(['failed', 'starting', 'running', 'connect']);
});
