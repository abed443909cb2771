import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { reply } from '../../tests/fixtures';
import { readOwnServer } from '../agent/records';
import { systemClock } from './clock';
import { progressNotes, StageStepper } from './progress';

const T0 = new Date('2026-12-17T03:00:00Z').getTime();
beforeEach(() => vi.useFakeTimers({ now: T0 }));
afterEach(() => vi.useRealTimers());

describe('ServerProgress stepping', () => {
  test('a jump from creating to verifying steps through each stage, 800 ms on each', () => {
    const s = new StageStepper(systemClock, 'creating');
    const seen: [number, string][] = [];
    s.store.subscribe((v) => seen.push([Date.now() - T0, v.stage]));
    s.report('verifying');
    vi.advanceTimersByTime(5000);
    expect(seen).toEqual([
      [800, 'booting'],
      [1600, 'installing'],
      [2400, 'verifying'],
    ]);
  });

  test('a stage shown long enough already moves on at once; a late snapshot with an earlier state changes nothing', () => {
    const s = new StageStepper(systemClock, 'booting');
    vi.advanceTimersByTime(10_000);
    s.report('installing');
    expect(s.stage).toBe('installing');
    s.report('creating');
    s.report('booting');
    vi.advanceTimersByTime(5000);
    expect(s.stage).toBe('installing');
  });

  test('a report while stepping raises the target without restarting the stage on show', () => {
    const s = new StageStepper(systemClock, 'creating');
    s.report('booting');
    vi.advanceTimersByTime(500);
    s.report('verifying');
    vi.advanceTimersByTime(300);
    expect(s.stage).toBe('booting');
    vi.advanceTimersByTime(800);
    expect(s.stage).toBe('installing');
  });
});

describe('notes', () => {
  const server = readOwnServer(reply('my_server_get.installing'));
  const installingAt = server.installingAt!;
  const createdAt = server.createdAt!;

  test.each<[string, 'creating' | 'booting' | 'installing', number, boolean, boolean]>([
    ['installing for 180 s', 'installing', installingAt + 180_000, false, false],
    ['installing for 181 s: still going', 'installing', installingAt + 181_000, true, false],
    ['booting has no time stamp of its own', 'booting', installingAt + 600_000, false, false],
    ['15 minutes from creation', 'installing', createdAt + 15 * 60_000, true, false],
    ['past 15 minutes: timed out', 'installing', createdAt + 15 * 60_000 + 1, true, true],
  ])('%s', (_n, stage, now, slow, timedOut) => {
    expect(progressNotes(server, stage, T0, now)).toEqual({ stage, slow, timedOut });
  });

  test('without a creation time the setup is measured from the opening of the detail', () => {
    const s = { ...server, createdAt: undefined };
    expect(progressNotes(s, 'creating', T0, T0 + 15 * 60_000 + 1).timedOut).toBe(true);
    expect(progressNotes(s, 'creating', T0, T0 + 15 * 60_000).timedOut).toBe(false);
  });
});
