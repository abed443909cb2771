// Every main screen and state in both languages at 1440 and 900 pixels wide, and at the two
// breakpoints between. Each picture is saved under frontend/shots/ to be looked at, and checked
// here: no horizontal overflow, no raw text key, no page error.
import { mkdirSync } from 'node:fs';
import { beforeAll, describe, expect, test } from 'vitest';
import { reply } from '../fixtures';
import { check, emit, fileBrowser, openApp, pageErrors, SHOTS, setReply } from './browser';
import type { ConfigDetail, RuntimeStatus } from '../../src/agent/contract.gen';
import { exited, refusal } from '../../src/testing/replies';
import { baseReplies, type Replies } from './replay';

const T0 = new Date('2026-12-17T03:00:00Z');
const browser = fileBrowser();
beforeAll(() => {
  mkdirSync(SHOTS, { recursive: true });
});

const combos = [
  ...(['zh', 'en'] as const).flatMap((lang) => ([1440, 900] as const).map((width) => ({ lang, width }))),
  // the two breakpoints between: a compact docked assistant, and the tab that floats the assistant
  { lang: 'en' as const, width: 1200 },
  { lang: 'zh' as const, width: 1024 },
];

function replies(lang: 'zh' | 'en', extra: Replies = {}): Replies {
  return { ...baseReplies(), app_language_get: reply(lang === 'en' ? 'app_language_get.en' : 'app_language_get.zh'), ...extra };
}

const running = (extra: Partial<RuntimeStatus> = {}): RuntimeStatus => ({
  ...reply<RuntimeStatus>('runtime_status.running'),
  last_transition_at: '2026-12-17T03:00:01Z',
  ...extra,
});

describe.each(combos)('$lang at $width', ({ lang, width }) => {
  const tag = (name: string) => `${lang}-${width}-${name}`;
  const L = (zh: string, en: string) => (lang === 'zh' ? zh : en);

  test('console states, dialogs and settings', async () => {
    const page = await openApp(browser(), replies(lang, { runtime_start: { $hold: true }, runtime_stop: { $hold: true }, quit_decision: { accepted: true } }), { width, height: 860, clockAt: T0 });
    await page.getByTestId('primary').waitFor();
    await expect.poll(() => page.getByTestId('primary').textContent()).toBe(L('连接', 'Connect'));
    await check(page, tag('console-idle'));
    // a row reached with the keyboard: its ring and its actions show
    await page.locator('[data-node-id] [role=option]').first().focus();
    await page.keyboard.press('ArrowDown');
    await check(page, tag('console-row-keyboard'));

    await page.getByRole('tab', { name: L('免费节点', 'Free nodes') }).click();
    await check(page, tag('console-free-tab'));
    await page.getByRole('tab', { name: L('自定义节点', 'Custom nodes') }).click();

    await page.getByTestId('add-node').click();
    await page.getByTestId('node-dialog').getByRole('button', { name: L('保存', 'Save') }).click();
    await check(page, tag('dialog-node-empty'));
    await page.getByTestId('node-dialog').locator('input').first().fill('Office');
    await page.getByTestId('node-dialog').locator('input').nth(1).fill('https://example.com');
    await page.getByTestId('node-dialog').getByRole('button', { name: L('保存', 'Save') }).click();
    await check(page, tag('dialog-node-scheme'));
    await page.keyboard.press('Escape');

    await page.getByTestId('primary').click();
    await expect.poll(() => page.getByTestId('primary').textContent()).toBe(L('正在连接…', 'Connecting…'));
    await check(page, tag('console-connecting'));
    await setReply(page, 'runtime_status', running());
    await page.evaluate((r) => (window as any).__replay.release('runtime_start', r), reply('runtime_start.running'));
    await expect.poll(() => page.getByTestId('state-line').textContent()).toBe(L('已连接', 'Connected'));
    await check(page, tag('console-connected'));

    // the backend's reads say the same, so a read that the health event sets off keeps the state
    const quiet = { contract_version: '2.8.0', process: true, clash_api: true, data_plane: false, exit_ip: null, consecutive_failures: 1, checked_at: new Date(Date.now()).toISOString() };
    await setReply(page, 'runtime_status', running({ health: quiet }));
    await emit(page, 'runtime-health-changed', { health: quiet, latency_ms: 90 });
    await expect.poll(() => page.getByTestId('advice').count()).toBe(1);
    await check(page, tag('console-no-traffic'));

    await setReply(page, 'runtime_status', running({ state: 'degraded' }));
    await emit(page, 'runtime-state-changed', { from: 'running', to: 'degraded', emitted_at: '2026-12-17T03:00:30Z', snapshot: running({ state: 'degraded' }) });
    await expect.poll(() => page.getByTestId('state-line').textContent()).toBe(L('连接不稳定', 'Unstable connection'));
    await check(page, tag('console-degraded'));

    await page.getByTestId('primary').click();
    await expect.poll(() => page.getByTestId('primary').textContent()).toBe(L('正在断开…', 'Disconnecting…'));
    await check(page, tag('console-disconnecting'));
    await setReply(page, 'runtime_status', reply('runtime_status.idle'));
    await page.evaluate((r) => (window as any).__replay.release('runtime_stop', r), reply('runtime_status.idle'));
    await expect.poll(() => page.getByTestId('state-line').textContent()).toBe(L('未连接', 'Not connected'));

    // a failed connection on an own server's node offers the diagnosis
    const owned: ConfigDetail = { ...reply<ConfigDetail>('config_detail'), current_node_id: 'node-owned-1' };
    await setReply(page, 'config_detail', owned);
    await emit(page, 'config-changed', { change: 'updated', config_id: 'cfg_0000000000000001' });
    // the backend's own reads say the same, so the 5-second reconciliation keeps the failure
    await setReply(page, 'runtime_status', { ...reply<RuntimeStatus>('runtime_status.idle'), state: 'failed', last_error: exited(), last_transition_at: '2026-12-17T03:01:00Z' });
    await emit(page, 'runtime-state-changed', { from: 'starting', to: 'failed', emitted_at: '2026-12-17T03:01:00Z', error: exited() });
    await expect.poll(() => page.getByTestId('primary').textContent()).toBe(L('诊断', 'Diagnose'));
    await check(page, tag('console-failed'));
    await page.getByTestId('primary').click();
    await page.getByTestId('diag-conclusion').waitFor();
    await check(page, tag('dialog-diagnosis'));
    await page.keyboard.press('Escape');

    await emit(page, 'app-update-ready', { version: '1.2.0', notes: 'Fixes', size: 1000 });
    await page.getByTestId('update-banner').waitFor();
    await check(page, tag('console-update-banner'));

    await emit(page, 'quit-requested', {});
    await page.getByTestId('quit-dialog').waitFor();
    await check(page, tag('dialog-quit'));
    await page.keyboard.press('Escape');

    await emit(page, 'helper-guide-requested', { request_id: 'g1', source: 'assistant' });
    await page.getByTestId('helper-guide').waitFor();
    await check(page, tag('dialog-helper-guide'));
    await emit(page, 'helper-guide-settled', { request_id: 'g1', outcome: 'approved' });
    await expect.poll(() => page.getByTestId('helper-guide').count()).toBe(0);

    await page.getByRole('button', { name: L('设置', 'Settings') }).first().click();
    await page.getByTestId('settings').waitFor();
    await check(page, tag('settings-ai'));
    await page.getByRole('button', { name: L('连接', 'Connection') }).last().click();
    await page.getByTestId('helper-line').waitFor();
    await check(page, tag('settings-connection'));
    await setReply(page, 'config_set_mode', { $error: refusal('PRECONDITION_FAILED', { reason: 'runtime_busy' }) });
    await page.locator('[data-row=mode] [role=radio]').last().click();
    await page.getByTestId('settings').getByTestId('mode-note').waitFor();
    await check(page, tag('settings-mode-error'));
    await page.getByRole('button', { name: L('高级', 'Advanced') }).click();
    await check(page, tag('settings-advanced'));
    await setReply(page, 'network_force_reset', { $hold: true });
    await page.getByTestId('open-reset').click();
    await page.getByTestId('reset-start').click();
    await page.clock.runFor(18_000);
    await page.getByTestId('reset-result').waitFor();
    await check(page, tag('dialog-reset-timeout'));
    expect(pageErrors(page)).toEqual([]);
  });

  test('onboarding, AI required, no nodes, no shell', async () => {
    const none: Replies = { llm_provider_list: reply('llm_provider_list.none') };
    const page = await openApp(browser(), replies(lang, none), { width, height: 860, clockAt: T0 });
    await page.getByTestId('onboarding').waitFor();
    await check(page, tag('onboarding'));
    await page.getByTestId('onboarding').locator('input').first().fill('abc');
    await page.getByTestId('onboarding').getByRole('button').first().click();
    await page.getByTestId('onboarding-msg').waitFor();
    await check(page, tag('onboarding-key-prefix'));
    await page.getByTestId('onboarding-skip').click();
    await page.getByTestId('console').waitFor();
    await page.locator('.switches .link').click();
    await page.getByTestId('ai-required').waitFor();
    await check(page, tag('dialog-ai-required'));

    const empty: ConfigDetail = { ...reply<ConfigDetail>('config_detail'), nodes: [], node_count: 0, current_node_id: null, layout: null };
    const p2 = await openApp(browser(), replies(lang, { config_detail: empty }), { width, height: 860, clockAt: T0 });
    await p2.getByTestId('no-nodes').waitFor();
    await check(p2, tag('no-nodes'));

    const p3 = await openApp(browser(), {}, { width, height: 860, replay: false });
    await p3.getByTestId('bridge-missing').waitFor();
    await check(p3, tag('no-shell'));
  });
});
