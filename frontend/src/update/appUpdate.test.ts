import { afterEach, describe, expect, test } from 'vitest';
import type { AgentEvent } from '../agent/protocol';
import type { AppUpdate, AppUpdateFailure } from '../agent/contract.gen';
import { said } from '../i18n/errorText';
import { setLanguage, translate } from '../i18n';
import { fakeBridge } from '../testing/fakeTransport';
import { applyUpdateEvent, IDLE_UPDATE, mergeCommandSnapshot, readUpdateSnapshot, UpdateClient, type UpdateSnapshot, updateNote } from './appUpdate';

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
  const note = updateNote(u.state)!.said;
  expect(said(note)).toBe("Couldn't check for updates: the update source couldn't be reached. Check the network and try again later.");
  setLanguage('zh');
  expect(said(note)).toBe('检查更新失败：连不上更新源，请检查网络后稍后再试。');
});

describe('what the version row says of a failure', () => {
  const at = (over: Partial<AppUpdate>): AppUpdate => ({ status: 'idle', currentVersion: '1.1.5', version: null, notes: null, size: null, percent: null, error: null, errorReason: null, ...over });
  const failed = (reason: AppUpdateFailure) => ({ code: reason.toUpperCase(), contract_version: '2.32.0', emitted_at: '2026-12-17T00:00:00Z', message: 'm', manual: true, reason });
  const note = (u: UpdateClient) => {
    const n = updateNote(u.state);
    return n && { text: said(n.said), failed: n.failed };
  };

  test('a check that found a version runs until its download failed, and then says why', async () => {
    const { bridge, t } = fakeBridge({ app_update_status: at({}), app_update_check: at({ status: 'downloading', version: '1.2.0' }) });
    const u = new UpdateClient(bridge);
    await u.start();
    setLanguage('en');
    await u.check(true);
    expect([u.state.checking, note(u)]).toEqual([true, undefined]);
    t.emit('app-update-failed', failed('signature_invalid'));
    expect(u.state.checking).toBe(false);
    expect(note(u)).toEqual({ text: translate('en', 'update.failed.signature_invalid'), failed: true });
    // The automatic check of the start-up runs silently after it, and fails again: what the user's check met is
    // still said.
    t.emit('app-update-progress', { contract_version: '2.32.0', emitted_at: '2026-12-17T00:00:00Z', downloaded: 5, percent: 50, total: 10 });
    t.emit('app-update-failed', { ...failed('signature_invalid'), manual: false });
    expect(note(u)).toEqual({ text: translate('en', 'update.failed.signature_invalid'), failed: true });
    // A page drawn again reads the failure from the backend, which keeps it until the next check.
    const again = new UpdateClient(fakeBridge({ app_update_status: at({ status: 'error', version: '1.2.0', error: 'm', errorReason: 'download_failed' }) }).bridge);
    await again.start();
    expect(note(again)).toEqual({ text: translate('en', 'update.failed.download_failed'), failed: true });
  });

  test('an install that failed says so, also when the package is offered again, until the next check', async () => {
    const { bridge, t } = fakeBridge({ app_update_status: at({ status: 'ready', version: '1.2.0', size: 10, percent: 100 }), app_update_install: null, app_update_check: at({ status: 'ready', version: '1.2.0', size: 10, percent: 100 }) });
    const u = new UpdateClient(bridge);
    await u.start();
    await u.install();
    t.emit('app-update-failed', failed('install_failed'));
    t.emit('app-update-ready', { contract_version: '2.32.0', emitted_at: '2026-12-17T00:00:00Z', version: '1.2.0', notes: null, size: 10 });
    expect(u.state.snapshot.status).toBe('ready');
    expect(note(u)).toEqual({ text: translate('zh', 'update.failed.install_failed'), failed: true });
    await u.check(true);
    expect(note(u)).toBeUndefined();
  });
});
