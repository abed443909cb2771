// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { recordedEvent, recordedReply, reply } from '../../tests/fixtures';
import type { CommandReplies, ConfigDetail, RuntimeStatus } from '../agent/contract.gen';
import { EVENTS } from '../agent/protocol';
import { deferred, fakeBridge, type Handlers } from '../testing/fakeTransport';
import { exited } from '../testing/replies';
import { readActionCards } from './actionCards';
import { ConnectionController } from './connection';
import { said } from '../i18n/errorText';

const detail = reply<ConfigDetail>('config_detail');
const idle = reply<RuntimeStatus>('runtime_status.idle');
const running = reply<RuntimeStatus>('runtime_status.running');

function setup(over: Handlers = {}) {
  const { bridge, t } = fakeBridge({
    config_list: reply('config_list'),
    config_detail: detail,
    runtime_status: idle,
    runtime_start: reply('runtime_start.running'),
    runtime_stop: idle,
    tun_helper_info: reply('tun_helper_info.none'),
    ...over,
  });
  const c = new ConnectionController(bridge, () => Date.now());
  return { c, t, bridge };
}

beforeEach(() => vi.useFakeTimers({ now: new Date('2026-12-17T03:00:00Z') }));
afterEach(() => vi.useRealTimers());

describe('connect and disconnect', () => {
  test('connect: starting at once, connected after the reply even when the snapshot is late', async () => {
    const { c, t } = setup();
    await c.reload();
    const start = c.startConnection();
    expect(c.state.conn).toBe('starting');
    const r = await start;
    expect(r).toMatchObject({ ok: true, connected: true });
    expect(c.state.conn).toBe('connected');
    expect(t.count('runtime_start')).toBe(1);
  });

  test('Fix network ends the connection in the window as soon as it says the network is direct', async () => {
    let status = running;
    const { c } = setup({ runtime_status: () => status });
    await c.reload();
    expect(await c.startConnection()).toMatchObject({ ok: true, connected: true });
    // Not confirmed direct: the window reads what the backend has.
    await c.afterRepair('restore_direct', { ok: false });
    expect(c.state.conn).toBe('connected');
    // Confirmed: idle at once, before anything is read back or any event arrives.
    status = idle;
    const after = c.afterRepair('restore_direct', { ok: true });
    expect(c.state.conn).toBe('idle');
    expect(c.state.connectedConfigId).toBeUndefined();
    await after;
    expect(c.state.conn).toBe('idle');
  });

  test('pressing connect twice quickly sends one start', async () => {
    const hold = deferred<RuntimeStatus>();
    const { c, t } = setup({ runtime_start: () => hold.promise });
    await c.reload();
    const a = c.startConnection();
    const b = c.startConnection();
    expect(await b).toEqual({ ok: true });
    hold.resolve(reply('runtime_start.running'));
    await a;
    expect(t.count('runtime_start')).toBe(1);
  });

  test('TUN with a helper that runs an older build: the start goes out, the backend restarts the helper', async () => {
    const { c, t } = setup({ config_detail: { ...detail, connect_mode: 'tun' }, tun_helper_info: reply('tun_helper_info.stale') });
    await c.reload();
    expect(await c.startConnection()).toEqual({ ok: true, connected: true });
    expect(t.count('runtime_start')).toBe(1);
    expect(c.state.conn).toBe('connected');
  });

  test('disconnect during the helper check sends no start at all', async () => {
    const helper = deferred<CommandReplies['tun_helper_info']>();
    const { c, t } = setup({ config_detail: { ...detail, connect_mode: 'tun' }, tun_helper_info: () => helper.promise });
    await c.reload();
    const start = c.startConnection();
    expect(c.state.checkingHelper).toBe(true);
    const stop = c.stopConnection();
    helper.resolve(reply('tun_helper_info.none'));
    await Promise.all([start, stop]);
    expect(t.count('runtime_start')).toBe(0);
    expect(c.state.conn).toBe('idle');
  });

  test('a stop requested after the start went out is followed by a stop', async () => {
    const hold = deferred<RuntimeStatus>();
    const { c, t } = setup({ runtime_start: () => hold.promise });
    await c.reload();
    const start = c.startConnection();
    await vi.advanceTimersByTimeAsync(0);
    const stop = c.stopConnection();
    hold.resolve(reply('runtime_start.running'));
    await Promise.all([start, stop]);
    expect(t.count('runtime_stop')).toBe(2);
  });

  test.each<[Record<string, unknown>, string | undefined, string | undefined]>([
    [{ code: 'CANCELLED', details: { reason: 'cancelled' } }, undefined, undefined],
    [{ code: 'PERMISSION_DENIED' }, 'Permission wasn\'t granted. Try again.', undefined],
    [{ code: 'INTERNAL', details: { reason: 'tun_denied' } }, undefined, 'helper_requires_approval'],
    [{ code: 'INTERNAL', details: { reason: 'not_built' } }, 'Not available in this version yet.', 'not_built'],
    [{ code: 'WHATEVER' }, "Couldn't connect", undefined],
  ])('a failed start %o', async (err, message, reason) => {
    const { setLanguage } = await import('../i18n');
    setLanguage('en');
    const { c } = setup({ runtime_start: () => Promise.reject(err) });
    await c.reload();
    const r = await c.startConnection();
    expect(r.message && said(r.message)).toBe(message);
    expect(r.reason).toBe(reason);
    expect(c.state.conn).toBe('idle');
    // Kept as what it says: it reads in the language of the moment, as the console's line does.
    expect(c.state.error && said(c.state.error)).toBe(message);
    setLanguage('zh');
    if (message) expect(said(r.message!)).not.toBe(message);
  });

  test('a failed stop restores the connected state', async () => {
    const { c } = setup({ runtime_stop: () => Promise.reject({ code: 'RUNTIME_STOP_TIMEOUT' }) });
    await c.reload();
    await c.startConnection();
    const r = await c.stopConnection();
    expect(r.ok).toBe(false);
    expect(c.state.conn).toBe('connected');
  });
});

describe('keeping in step with the backend', () => {
  test('until the first snapshot the idle start value is not taken for the backend\'s state', async () => {
    const status = deferred<RuntimeStatus>();
    const { c } = setup({ runtime_status: () => status.promise });
    const stopAll = c.start();
    await vi.advanceTimersByTimeAsync(10);
    expect([c.state.loaded, c.state.conn, c.state.runtimeRead]).toEqual([true, 'idle', false]);
    status.resolve(running);
    await vi.advanceTimersByTimeAsync(10);
    expect([c.state.conn, c.state.runtimeRead]).toEqual(['connected', true]);
    stopAll();
  });

  test('after a disconnect a stale "running" snapshot is refused by the ordinary read', async () => {
    const { c, t } = setup({ runtime_status: running });
    await c.reload();
    await c.startConnection();
    t.handlers.runtime_status = idle;
    await c.stopConnection();
    t.handlers.runtime_status = running; // the backend reports the old state late
    await c.ordinaryRead();
    expect(c.state.conn).toBe('idle');
    expect(c.state.view.state).toBe('idle');
  });

  test('a reconciling read requested before the stop finished is dropped', async () => {
    const status = deferred<RuntimeStatus>();
    const { c, t } = setup();
    await c.reload();
    await c.startConnection();
    t.handlers.runtime_status = () => status.promise;
    const read = c.reconcilingRead();
    t.handlers.runtime_status = idle;
    await c.stopConnection();
    status.resolve(running);
    await read;
    expect(c.state.conn).toBe('idle');
  });

  test('the core stopped from outside: the next 5-second reconciliation shows idle', async () => {
    const { c, t } = setup({ runtime_status: running });
    const stopAll = c.start();
    await vi.advanceTimersByTimeAsync(10);
    await c.startConnection();
    expect(c.state.conn).toBe('connected');
    t.handlers.runtime_status = { ...idle, last_transition_at: '2026-12-17T02:59:00Z' }; // older than the local mark
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.state.conn).toBe('idle');
    expect(c.state.view.state).toBe('idle');
    stopAll();
  });

  test('a start that answers while the core restarts follows the backend when the restart fails', async () => {
    const restarting: RuntimeStatus = { ...reply<RuntimeStatus>('runtime_start.running'), state: 'restarting', last_transition_at: '2026-12-17T03:00:01Z' };
    const { c, t } = setup({ runtime_start: restarting, runtime_status: { ...idle, state: 'restarting', last_transition_at: '2026-12-17T03:00:01Z' } });
    const stopAll = c.start();
    await vi.advanceTimersByTimeAsync(10);
    await c.startConnection();
    expect(c.state.conn).toBe('starting');
    // The restart fails: the event, and the 5-second read after it, both say so.
    const failed: RuntimeStatus = { ...idle, state: 'failed', last_error: exited(), last_transition_at: '2026-12-17T03:00:05Z' };
    t.emit(EVENTS.runtimeStateChanged, { from: 'starting', to: 'failed', emitted_at: '2026-12-17T03:00:05Z', snapshot: failed });
    t.handlers.runtime_status = failed;
    await vi.advanceTimersByTimeAsync(5000);
    expect([c.state.conn, c.state.view.state]).toEqual(['idle', 'failed']);
    stopAll();
  });

  test('a duplicated state event is applied once; an older one is refused', async () => {
    const { c, t } = setup();
    c.start();
    await vi.advanceTimersByTimeAsync(10);
    // Times after the idle snapshot the start read.
    const at = (s: number) => new Date(Date.parse(String(idle.last_transition_at)) + 60_000 + s * 1000).toISOString();
    const ev = { from: 'starting', to: 'running', emitted_at: at(1), snapshot: { state: 'running', node_id: 'node-manual-1' } };
    t.emit(EVENTS.runtimeStateChanged, ev);
    t.emit(EVENTS.runtimeStateChanged, ev);
    expect(c.state.view.state).toBe('running');
    t.emit(EVENTS.runtimeStateChanged, { from: 'running', to: 'idle', emitted_at: at(0) });
    expect(c.state.view.state).toBe('running');
    t.emit(EVENTS.runtimeStateChanged, { from: 'running', to: 'failed', emitted_at: at(2) });
    expect(c.state.view.state).toBe('failed');
    expect(c.state.conn).toBe('idle');
  });

  test('the window coming back after a failed read reconciles at once', async () => {
    const { c, t } = setup({ runtime_status: () => Promise.reject({ code: 'INTERNAL' }) });
    c.start();
    await vi.advanceTimersByTimeAsync(10);
    t.handlers.runtime_status = running;
    const before = t.count('runtime_status');
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(1);
    expect(t.count('runtime_status')).toBe(before + 1);
    expect(c.state.conn).toBe('connected');
  });
});

describe('connected only once the traffic is carried', () => {
  // The core is up a moment before the system proxy points at it; TUN says running only after the takeover.
  const gap = { ...running, system_proxy_enabled: false };
  const at = (s: number) => new Date(Date.parse(String(running.last_transition_at)) + s * 1000).toISOString();
  const stateEvent = (from: string, to: string, s: number, snapshot?: Record<string, unknown>) => ({ from, to, event: 'process_ready', emitted_at: at(s), snapshot });

  test.each([
    ['the window started it', true],
    ['something else started it (the assistant)', false],
  ])('%s: a running core without the system proxy still reads as starting, in events and in the 5-second read', async (_, local) => {
    const hold = deferred<RuntimeStatus>();
    const { c, t } = setup({ runtime_start: () => hold.promise, runtime_status: idle });
    c.start();
    await vi.advanceTimersByTimeAsync(10);
    const start = local ? c.startConnection() : undefined;
    t.emit(EVENTS.runtimeStateChanged, stateEvent('idle', 'starting', 1, { ...gap, state: 'starting' }));
    expect(c.state.conn).toBe('starting');

    t.emit(EVENTS.runtimeStateChanged, stateEvent('starting', 'running', 2, gap));
    expect(c.state.conn).toBe('starting');
    t.handlers.runtime_status = gap;
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.state.view.state).toBe('running');
    expect(c.state.conn).toBe('starting');

    t.emit(EVENTS.runtimeStateChanged, stateEvent('starting', 'running', 8, running));
    expect(c.state.conn).toBe('connected');
    hold.resolve(reply('runtime_start.running'));
    if (start) expect(await start).toMatchObject({ ok: true, connected: true });
    expect(c.state.conn).toBe('connected');
  });

  test('a connection something else made (the assistant) counts as connected once, only when it carries traffic', async () => {
    // A fresh storage module: other tests here connected already.
    localStorage.clear();
    vi.resetModules();
    const { ConnectionController: Fresh } = await import('./connection');
    const { hasEverConnected } = await import('../ui/storage');
    const { bridge, t } = fakeBridge({ config_list: reply('config_list'), config_detail: detail, runtime_status: idle });
    const c = new Fresh(bridge, () => Date.now());
    c.start();
    await vi.advanceTimersByTimeAsync(10);
    t.emit(EVENTS.runtimeStateChanged, stateEvent('idle', 'starting', 1, { ...gap, state: 'starting' }));
    t.emit(EVENTS.runtimeStateChanged, stateEvent('starting', 'running', 2, gap));
    expect(hasEverConnected()).toBe(false);
    t.emit(EVENTS.runtimeStateChanged, stateEvent('starting', 'running', 8, running));
    expect(c.state.conn).toBe('connected');
    expect(hasEverConnected()).toBe(true);
    expect(localStorage.getItem('tolm.hasEverConnected')).toBe('1');
  });

  test('in TUN mode running means the takeover is done: connected without a system proxy', async () => {
    const { c, t } = setup({ runtime_start: () => deferred<RuntimeStatus>().promise });
    c.start();
    await vi.advanceTimersByTimeAsync(10);
    void c.startConnection();
    t.emit(EVENTS.runtimeStateChanged, stateEvent('starting', 'running', 2, { ...gap, mode: 'tun', mixed_port: null }));
    expect(c.state.conn).toBe('connected');
  });

  test('a connection the window already shows stays connected when a read finds the system proxy withdrawn', async () => {
    const { c, t } = setup({ runtime_status: running });
    c.start();
    await vi.advanceTimersByTimeAsync(10);
    expect(c.state.conn).toBe('connected');
    t.handlers.runtime_status = gap;
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.state.conn).toBe('connected');
  });
});

describe('the assistant\'s cards', () => {
  test('a layout written for the profile on screen shows its card at once; other profiles and older revisions change nothing', async () => {
    // Recorded from the dispatcher: the profile a real session wrote a card for, and that session's event.
    const profile = recordedReply<ConfigDetail>('config_detail.action_card');
    const { payload } = recordedEvent('event.layout-updated.action_card');
    const { c, t } = setup({ config_detail: { ...profile, layout: null, layout_revision: null } });
    c.start();
    await c.reload();
    expect(readActionCards(c.state.detail?.layout)).toEqual([]);
    t.emit(EVENTS.layoutUpdated, { ...payload, config_id: 'cfg_other', revision: 9 });
    expect(c.state.detail?.layout).toBeUndefined();
    t.emit(EVENTS.layoutUpdated, payload);
    expect(readActionCards(c.state.detail?.layout).map((card) => card.id)).toEqual(['slow_nodes']);
    t.emit(EVENTS.layoutUpdated, { ...payload, layout: { version: 1, blocks: [] }, revision: 0 });
    expect(readActionCards(c.state.detail?.layout).map((card) => card.id)).toEqual(['slow_nodes']);
  });
});
