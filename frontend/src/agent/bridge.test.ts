import { describe, expect, test, vi } from 'vitest';
import { reply } from '../../tests/fixtures';
import { deferred, FakeTransport, fakeBridge, flush, malformedBridge } from '../testing/fakeTransport';
import { AgentBridge, HELD_EVENTS_MAX } from './bridge';
import { BridgeError } from './errors';
import { createListenerManager } from './listeners';
import { ALL_EVENT_NAMES, EVENTS } from './protocol';

describe('operations', () => {
  test('one named command each, camel-case arguments, unset optional ones left out', async () => {
    const { bridge, t } = fakeBridge({ node_probe_all: reply('node_probe_all'), ai_send_message: { request_id: 'q' }, subscription_create: reply('subscription_get') });
    await bridge.nodeProbeAll('c1');
    await bridge.sendMessage('s1', { text: 'hi' });
    await bridge.subscriptionCreate('https://x', undefined);
    expect(t.calls).toEqual([
      { cmd: 'node_probe_all', args: { configId: 'c1' } },
      { cmd: 'ai_send_message', args: { sessionId: 's1', text: 'hi' } },
      { cmd: 'subscription_create', args: { url: 'https://x' } },
    ]);
  });

  test('a failing command throws a BridgeError; a missing one is not built', async () => {
    const { bridge } = fakeBridge({ runtime_stop: () => Promise.reject({ code: 'RUNTIME_NOT_RUNNING', message: 'x', retryable: true }) });
    await expect(bridge.runtimeStop()).rejects.toMatchObject({ code: 'RUNTIME_NOT_RUNNING', retryable: true });
    const e = await bridge.coreInfo().catch((x) => x);
    expect(e).toBeInstanceOf(BridgeError);
    expect([e.code, e.reason]).toEqual(['INTERNAL', 'not_built']);
  });

  test('getRuntimeSnapshot never throws', async () => {
    const { bridge } = malformedBridge({ runtime_status: { nope: 1 } });
    expect(await bridge.getRuntimeSnapshot()).toBeUndefined();
    expect(await fakeBridge().bridge.getRuntimeSnapshot()).toBeUndefined();
  });

  test('special replies: cancel, kickoff, dialogs, export rotation', async () => {
    const { bridge, t } = malformedBridge({
      ai_cancel: { cancelled: 'true' },
      ai_session_kickoff: { text: 5 },
      'plugin:dialog|open': '  ',
      'plugin:dialog|save': '/tmp/p.json',
      mobile_export_rotate: { state: 'login_required' },
    });
    expect(await bridge.cancel('r')).toBe(false);
    expect(await bridge.aiSessionKickoff()).toBe('');
    expect(await bridge.pickNodeFile()).toBeUndefined();
    expect(await bridge.pickProfileSavePath()).toBe('/tmp/p.json');
    await bridge.mobileExportRotate();
    expect(t.calls.at(-1)).toEqual({ cmd: 'mobile_export_rotate', args: { confirm: true } });
    expect(t.calls.find((c) => c.cmd === 'plugin:dialog|save')?.args).toEqual({
      options: { defaultPath: 'tolm-profile.json', filters: [{ name: 'Profile file', extensions: ['json'] }] },
    });
  });

  test('the platform is asked once; a failed ask is not kept', async () => {
    let n = 0;
    const { bridge } = fakeBridge({ os_platform: () => (++n === 1 ? Promise.reject({ code: 'INTERNAL' }) : 'linux') });
    await expect(bridge.osPlatform()).rejects.toBeInstanceOf(BridgeError);
    await flush();
    expect(await bridge.osPlatform()).toBe('linux');
    expect(await bridge.osPlatform()).toBe('linux');
    expect(n).toBe(2);
  });
});

describe('events', () => {
  test('listens to every event once; subscribers in order; unsubscribe; dispose', async () => {
    const { bridge, t } = fakeBridge();
    await flush();
    const seen: string[] = [];
    const off = bridge.subscribe((e) => seen.push(`a:${e.event}`));
    bridge.subscribe((e) => seen.push(`b:${e.event}`));
    t.emit(EVENTS.quitRequested, {});
    off();
    t.emit(EVENTS.quitDismissed, {});
    expect(seen).toEqual(['a:quit-requested', 'b:quit-requested', 'b:quit-dismissed']);
    expect(new Set(ALL_EVENT_NAMES).size).toBe(ALL_EVENT_NAMES.length);
    bridge.dispose();
    t.emit(EVENTS.quitRequested, {});
    expect(seen.length).toBe(3);
  });

  test('a held bridge keeps what comes before the frame opens it, in order and within its bound', async () => {
    const t = new FakeTransport();
    const bridge = new AgentBridge(t, { held: true });
    await flush();
    const seen: string[] = [];
    // The page listens as it loads; the frame subscribes later, once it is drawn.
    t.emit(EVENTS.quitRequested, { n: 1 });
    bridge.subscribe((e) => seen.push(`a:${e.event}`));
    t.emit(EVENTS.configChanged, {});
    bridge.subscribe((e) => seen.push(`b:${e.event}`));
    expect(seen).toEqual([]);
    bridge.open();
    expect(seen).toEqual(['a:quit-requested', 'b:quit-requested', 'a:config-changed', 'b:config-changed']);
    t.emit(EVENTS.quitDismissed, {});
    expect(seen.slice(4)).toEqual(['a:quit-dismissed', 'b:quit-dismissed']);
    bridge.open();
    expect(seen.length).toBe(6);

    const flood = new AgentBridge(t, { held: true });
    await flush();
    const kept: unknown[] = [];
    flood.subscribe((e) => kept.push((e.payload as Record<string, unknown>).n));
    for (let n = 0; n < HELD_EVENTS_MAX + 5; n++) t.emit(EVENTS.quitRequested, { n });
    flood.open();
    expect(kept.length).toBe(HELD_EVENTS_MAX);
    expect(kept[0]).toBe(5);
    expect(kept.at(-1)).toBe(HELD_EVENTS_MAX + 4);
    bridge.dispose();
    flood.dispose();
  });

  test('a probe progress event carries a checked result; an incomplete one is dropped', async () => {
    const { bridge, t } = fakeBridge();
    await flush();
    const got: unknown[] = [];
    bridge.subscribe((e) => {
      if (e.event === EVENTS.nodeProbeProgress) got.push(e.payload.result);
    });
    t.emit(EVENTS.nodeProbeProgress, { run_id: 'r', result: { node_id: 'a', status: 'ok', reachable: true, latency_ms: 5 } });
    t.emit(EVENTS.nodeProbeProgress, { run_id: 'r', result: { status: 'ok' } });
    expect(got).toEqual([expect.objectContaining({ nodeId: 'a', latencyMs: 5 })]);
  });
});

describe('listener manager', () => {
  test('dispose cancels each handle once; a late handle is cancelled at once; failures are swallowed', async () => {
    const debug = vi.fn();
    const m = createListenerManager(debug);
    const a = vi.fn();
    const late = deferred<() => void>();
    m.add(Promise.resolve(a));
    m.add(Promise.resolve(() => {
      throw new Error('listener not found');
    }));
    m.add(Promise.resolve(() => {
      throw new Error('socket gone');
    }));
    m.add(late.promise);
    await flush();
    m.dispose();
    m.dispose();
    expect(a).toHaveBeenCalledTimes(1);
    const b = vi.fn();
    late.resolve(b);
    await flush();
    expect(b).toHaveBeenCalledTimes(1);
    expect(debug.mock.calls).toEqual([['[bridge] unlisten failed: socket gone']]);
  });
});
