import { afterEach, describe, expect, test } from 'vitest';
import type { AgentEvent } from '../agent/protocol';
import { said } from '../i18n/errorText';
import { setLanguage } from '../i18n';
import { fakeBridge } from '../testing/fakeTransport';
import { applyUpdateEvent, IDLE_UPDATE, mergeCommandSnapshot, readUpdateSnapshot, UpdateClient, type UpdateSnapshot } from './appUpdate';

afterEach(() => setLanguage('zh'));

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
    expect(applyUpdateEvent(p, ev('app-update-failed', { code: 'CHECK_FAILED', message: 'm', manual: true, reason: 'unreachable' }), false)).toMatchObject({ status: 'error', error: 'm', errorReason: 'unreachable' });
    expect(applyUpdateEvent(p, ev('app-update-failed', { code: 'DOWNLOAD_FAILED', manual: false }), false).status).toBe('idle');
    expect(applyUpdateEvent(r, ev('app-update-failed', { code: 'DOWNLOAD_FAILED', manual: false }), false).status).toBe('ready');
  });
});

test('a manual check that failed says why in the window\'s own words, in the language shown when it is drawn', async () => {
  const failed = { status: 'error', currentVersion: '1.1.5', version: null, notes: null, size: null, percent: null, error: 'connection failed: Failed to connect to 127.0.0.1 port 9', errorReason: 'unreachable' } as const;
  const { bridge } = fakeBridge({ app_update_check: failed });
  const u = new UpdateClient(bridge);
  setLanguage('en');
  await u.check(true);
  const note = u.state.checkNote!;
  expect(said(note)).toBe("Couldn't check for updates: the update source couldn't be reached. Check the network and try again later.");
  setLanguage('zh');
  expect(said(note)).toBe('检查更新失败：连不上更新源，请检查网络后稍后再试。');
});
