// @vitest-environment happy-dom
import { describe, expect, test } from 'vitest';
import { recordedReply, reply } from '../../tests/fixtures';
import type { CommandReplies, ConfigDetail } from '../agent/contract.gen';
import type { GuideRequest } from '../components/HelperGuide';
import { setLanguage } from '../i18n';
import { said } from '../i18n/errorText';
import { deferred, fakeBridge, type Handlers } from '../testing/fakeTransport';
import { refusal } from '../testing/replies';
import { ConnectionController } from './connection';
import { type ModeNote, ModeSwitch, shownMode } from './modeSwitch';
import { EMPTY_VIEW } from '../agent/runtimeView';
import { readConfigDetail } from '../agent/records';

/** What the backend answers a switch to Tun mode that went through while disconnected. */
const switched: CommandReplies['config_set_mode'] = {
  changed: true,
  config_id: 'cfg_0000000000000001',
  confirmation: 'not_needed',
  connected: false,
  mode: 'tun',
  previous_mode: 'system_proxy',
  restored: false,
};

function setup(over: Handlers = {}) {
  const { bridge, t } = fakeBridge({
    config_list: reply('config_list'),
    config_detail: reply('config_detail'),
    runtime_status: reply('runtime_status.idle'),
    tun_helper_info: reply('tun_helper_info.none'),
    config_set_mode: switched,
    ...over,
  });
  const conn = new ConnectionController(bridge);
  const guides: GuideRequest[] = [];
  const sw = new ModeSwitch(bridge, conn);
  return { sw, conn, t, guides, openGuide: (g: GuideRequest) => guides.push(g) };
}

const fail = (reason: string, extra: Record<string, unknown> = {}) => () => {
  throw refusal('PRECONDITION_FAILED', { reason, ...extra });
};
/** The note as the window draws it now. */
const drawn = (note: ModeNote | undefined) =>
  note === undefined ? undefined : note.kind === 'error' ? { kind: 'error', text: said(note.text) } : note.kind === 'restored' ? { ...note, reason: said(note.reason) } : note;
const helper = (fields: Partial<CommandReplies['tun_helper_info']>) => ({ ...reply<CommandReplies['tun_helper_info']>('tun_helper_info.none'), ...fields });

describe('capture-mode switch', () => {
  test('success reloads the profile; a second press while one runs sends nothing', async () => {
    const hold = deferred<CommandReplies['config_set_mode']>();
    const { sw, conn, t, openGuide } = setup({ config_set_mode: () => hold.promise });
    await conn.reload();
    const first = sw.switchTo('tun', openGuide);
    expect(sw.state.busy).toBe(true);
    await sw.switchTo('tun', openGuide);
    hold.resolve(switched);
    await first;
    expect(t.count('config_set_mode')).toBe(1);
    expect(t.calls.find((c) => c.cmd === 'config_set_mode')?.args).toEqual({ configId: 'cfg_0000000000000001', mode: 'tun' });
    expect(sw.state).toMatchObject({ busy: false, note: undefined });
    expect(t.count('config_list')).toBe(2);
  });

  test('from Tun mode the switch back sends the system-proxy mode as the backend names it', async () => {
    const { sw, conn, t, openGuide } = setup({ config_detail: { ...reply<ConfigDetail>('config_detail'), connect_mode: 'tun' } });
    await conn.reload();
    expect(conn.state.detail?.connectMode).toBe('tun');
    await sw.switchTo('system_proxy', openGuide);
    expect(t.calls.find((c) => c.cmd === 'config_set_mode')?.args).toEqual({ configId: 'cfg_0000000000000001', mode: 'system_proxy' });
  });

  test.each<[string, Handlers, boolean]>([
    ['tun_denied', { config_set_mode: fail('tun_denied') }, true],
    ['helper_requires_approval', { config_set_mode: fail('helper_requires_approval', { readiness: 'approval' }) }, true],
    ['helper_missing, helper awaiting approval', { config_set_mode: fail('helper_missing'), tun_helper_info: helper({ readiness: 'approval' }) }, true],
    ['helper_missing, registration waiting and no readiness', { config_set_mode: fail('helper_missing'), tun_helper_info: helper({ readiness: undefined, registration: 'requires_approval' }) }, true],
    ['helper_missing, helper ready', { config_set_mode: fail('helper_missing'), tun_helper_info: helper({ readiness: 'none' }) }, false],
    ['helper_missing, an older helper build to restart', { config_set_mode: fail('helper_missing'), tun_helper_info: reply('tun_helper_info.stale') }, false],
    ['helper_missing, files to be reinstalled', { config_set_mode: fail('helper_missing'), tun_helper_info: helper({ readiness: 'reinstall' }) }, false],
    ['helper_missing, helper status unreadable', { config_set_mode: fail('helper_missing'), tun_helper_info: fail('internal') }, false],
    ['another failure', { config_set_mode: fail('runtime_busy') }, false],
  ])('%s', async (_name, handlers, guide) => {
    setLanguage('en');
    const { sw, conn, guides, openGuide } = setup(handlers);
    await conn.reload();
    await sw.switchTo('tun', openGuide);
    expect(guides.length).toBe(guide ? 1 : 0);
    if (guide) {
      expect(sw.state.note).toBeUndefined();
    } else {
      expect(drawn(sw.state.note)).toMatchObject({ kind: 'error', text: expect.stringMatching(/\S/) });
    }
    expect(sw.state.busy).toBe(false);
    setLanguage('zh');
  });

  test('a connection the switch took down stays said under the switch while the guide opens', async () => {
    const { sw, conn, guides, openGuide } = setup({
      config_set_mode: fail('tun_denied', { changed: false, connected: false, restored: false }),
    });
    await conn.reload();
    await sw.switchTo('tun', openGuide);
    expect(guides.length).toBe(1);
    expect(drawn(sw.state.note)).toMatchObject({ kind: 'error', text: expect.stringMatching(/\S/) });
  });

  test('the guide retries once; a second refusal shows the error and opens no guide', async () => {
    const { sw, conn, t, guides, openGuide } = setup({ config_set_mode: fail('tun_denied', { restored: true }) });
    await conn.reload();
    await sw.switchTo('tun', openGuide);
    expect(sw.state.note).toMatchObject({ kind: 'restored', mode: 'system_proxy' });
    guides[0].retry?.();
    await expect.poll(() => t.count('config_set_mode')).toBe(2);
    await expect.poll(() => sw.state.busy).toBe(false);
    expect(guides.length).toBe(1);
    expect(sw.state.note).toMatchObject({ kind: 'restored', mode: 'system_proxy' });
  });

  test('a refused switch in the end says the previous mode is back and why, until the connection changes next', async () => {
    setLanguage('en');
    const { sw, conn, openGuide } = setup({
      runtime_status: reply('runtime_status.running'),
      config_set_mode: fail('helper_start_failed', { changed: false, connected: true, restored: true }),
    });
    await conn.reload();
    expect(conn.state.conn).toBe('connected');
    await sw.switchTo('tun', openGuide);
    expect(drawn(sw.state.note)).toEqual({ kind: 'restored', mode: 'system_proxy', reason: "The background helper couldn't start." });
    // the switch's own restart, reported late, leaves it as it was
    conn.store.set({ conn: 'starting' });
    conn.store.set({ conn: 'connected' });
    expect(sw.state.note?.kind).toBe('restored');
    // a disconnect is the next change
    conn.store.set({ conn: 'stopping' });
    expect(sw.state.note?.kind).toBe('restored');
    conn.store.set({ conn: 'idle' });
    expect(sw.state.note).toBeUndefined();
    setLanguage('zh');
  });

  test('a profile that does not read in its previous mode again says the failure instead', async () => {
    setLanguage('en');
    let reads = 0;
    const detail = reply<ConfigDetail>('config_detail');
    const { sw, conn, openGuide } = setup({
      config_detail: () => (reads++ === 0 ? detail : { ...detail, connect_mode: 'tun' }),
      config_set_mode: fail('helper_start_failed', { restored: true }),
    });
    await conn.reload();
    await sw.switchTo('tun', openGuide);
    expect(drawn(sw.state.note)).toEqual({ kind: 'error', text: "The background helper couldn't start." });
    setLanguage('zh');
  });

  test('restoring failed: the error stays', async () => {
    setLanguage('en');
    const { sw, conn, openGuide } = setup({ config_set_mode: fail('helper_start_failed', { restored: false }) });
    await conn.reload();
    await sw.switchTo('tun', openGuide);
    expect(drawn(sw.state.note)).toEqual({ kind: 'error', text: "The background helper couldn't start." });
    // Said before a language switch, the note reads in the language switched to.
    setLanguage('zh');
    expect(drawn(sw.state.note)).toEqual({ kind: 'error', text: '后台助手没能启动。' });
  });

  // The backend's answer when the user's Disconnect overtook the switch's start (recorded from the
  // dispatcher): the switch ends with the new mode stored and nothing connected, and says nothing of a
  // previous mode coming back; the console reads the connection anew.
  test('a switch a Disconnect overtook leaves no note and the console reads not connected', async () => {
    const overtaken = recordedReply<{ error: unknown }>('config_set_mode.overtaken').error;
    const held = deferred<CommandReplies['config_set_mode']>();
    let running = true;
    const detail = reply<ConfigDetail>('config_detail');
    const { sw, conn, t, openGuide } = setup({
      runtime_status: () => reply(running ? 'runtime_status.running' : 'runtime_status.idle'),
      runtime_stop: () => {
        running = false;
        return reply('runtime_stop.own_server');
      },
      config_detail: () => ({ ...detail, connect_mode: running ? 'system_proxy' : 'tun' }),
      config_set_mode: () => held.promise,
    });
    await conn.reload();
    await conn.ordinaryRead();
    expect(conn.state.conn).toBe('connected');
    const switching = sw.switchTo('tun', openGuide);
    expect((await conn.stopConnection()).ok).toBe(true);
    held.reject(overtaken);
    await switching;
    expect(sw.state).toEqual({ busy: false, note: undefined });
    expect(conn.state.detail?.connectMode).toBe('tun');
    expect(conn.state.conn).toBe('idle');
    expect(t.count('runtime_start')).toBe(0);
  });
});

// The switch shows the mode the connection runs in while its profile is connected, the stored one otherwise
// (a stored mode the connection does not run in was what the window showed as lit while proxy mode ran).
describe('the mode the switch shows', () => {
  const detail = { ...readConfigDetail(reply('config_detail')), connectMode: 'tun' as const };
  test.each([
    ['connected in proxy mode', 'connected', 'system_proxy', detail.configId, 'system_proxy'],
    ['connected, the mode not read yet', 'connected', undefined, detail.configId, 'tun'],
    ['connected with another profile', 'connected', 'system_proxy', 'cfg_other', 'tun'],
    ['starting', 'starting', 'system_proxy', detail.configId, 'tun'],
    ['idle', 'idle', 'system_proxy', undefined, 'tun'],
  ] as const)('%s', (_name, conn, mode, connectedConfigId, shown) => {
    const view = { ...EMPTY_VIEW, mode };
    expect(shownMode({ conn, view, connectedConfigId }, detail)).toBe(shown);
  });
});
