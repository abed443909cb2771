import { describe, expect, test } from 'vitest';
import type { AgentEvent } from '../agent/protocol';
import { applyUpdateEvent, IDLE_UPDATE, mergeCommandSnapshot, readUpdateSnapshot, type UpdateSnapshot } from './appUpdate';

const ev = (event: string, payload: Record<string, unknown>) => ({ event, payload }) as AgentEvent;
const at = (status: UpdateSnapshot['status']): UpdateSnapshot => ({ ...IDLE_UPDATE, status, version: '1.2.0' });

describe('update snapshot', () => {
  test('camel case first, snake case as fallback; percent rounded and clamped; size only when positive', () => {
    expect(readUpdateSnapshot({ status: 'downloading', current_version: '1.1.5', percent: 100.6, size: 0 })).toMatchObject({
      status: 'downloading',
      currentVersion: '1.1.5',
      percent: 100,
      size: undefined,
    });
    expect(readUpdateSnapshot({ status: 'exploded', currentVersion: 'a', current_version: 'b' })).toMatchObject({ status: 'idle', currentVersion: 'a' });
  });

  test.each<[UpdateSnapshot['status'], UpdateSnapshot['status'], UpdateSnapshot['status']]>([
    ['ready', 'idle', 'ready'],
    ['ready', 'downloading', 'ready'],
    ['installing', 'ready', 'installing'],
    ['ready', 'installing', 'installing'],
    ['downloading', 'idle', 'idle'],
  ])('a command snapshot %s → %s gives %s', (prev, next, result) => {
    expect(mergeCommandSnapshot(at(prev), at(next)).status).toBe(result);
  });

  test('a late progress event after "ready" is ignored', () => {
    const s = applyUpdateEvent(at('ready'), ev('app-update-progress', { percent: 40 }), false);
    expect(s.status).toBe('ready');
  });

  test('events: progress, ready, manual and automatic failures', () => {
    const p = applyUpdateEvent(IDLE_UPDATE, ev('app-update-progress', { percent: null }), false);
    expect([p.status, p.percent]).toEqual(['downloading', undefined]);
    const r = applyUpdateEvent(p, ev('app-update-ready', { version: '1.2.0', notes: 'n', size: 10 }), false);
    expect([r.status, r.version, r.percent, r.size]).toEqual(['ready', '1.2.0', 100, 10]);
    expect(applyUpdateEvent(p, ev('app-update-failed', { code: 'CHECK_FAILED', message: 'm', manual: true }), false)).toMatchObject({ status: 'error', error: 'm' });
    expect(applyUpdateEvent(p, ev('app-update-failed', { code: 'DOWNLOAD_FAILED', manual: false }), false).status).toBe('idle');
    expect(applyUpdateEvent(r, ev('app-update-failed', { code: 'DOWNLOAD_FAILED', manual: false }), false).status).toBe('ready');
  });
});
