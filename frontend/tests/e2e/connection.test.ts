// The connection console in the release bundle over the replay page object, with page.clock.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { reply } from '../fixtures';
import { calls, emit, fileBrowser, freeze, openApp, pageErrors, setReply, settle } from './browser';
import type { ConfigDetail, LlmProvider, RuntimeStatus } from '../../src/agent/contract.gen';
import { nodeRecord, refusal, seedRefresh, seedStatus } from '../../src/testing/replies';
import { baseReplies, type Replies } from './replay';

const browser = fileBrowser();

const T0 = new Date('2026-12-17T03:00:00Z');

function english(extra: Replies = {}): Replies {
  return { ...baseReplies(), app_language_get: reply('app_language_get.en'), ...extra };
}

async function open(replies: Replies, opts: { width?: number; height?: number; label?: string } = {}): Promise<Page> {
  const page = await openApp(browser(), replies, { clockAt: T0, ...opts });
  await page.getByTestId('state-line').waitFor();
  await expect.poll(() => page.getByTestId('primary').textContent()).toBe(opts.label ?? 'Connect');
  await freeze(page);
  return page;
}

const stateLine = (page: Page) => page.getByTestId('state-line').textContent();
const primary = (page: Page) => page.getByTestId('primary').textContent();

function runningAt(iso: string): RuntimeStatus {
  return { ...reply<RuntimeStatus>('runtime_status.running'), last_transition_at: iso };
}

describe('console', () => {
  // The start-up recovery's notice, failed (with its repairs) or restored, stands above the console: no
  // control of the console lies under it, and a click on the Connect button's centre reaches the button.
  test.each(['failed', 'restored'] as const)('a %s recovery notice covers none of the console', async (status) => {
    const recovery = { status, endpoint: '127.0.0.1:7890', current: status === 'failed' ? '127.0.0.1:7890' : null, error: status === 'failed' ? 'denied' : null, source: 'startup', at: T0.getTime() };
    const page = await open(english({ proxy_recovery_report: { recovery } }), { width: 1280, height: 800 });
    await page.getByTestId('proxy-recovery').waitFor();
    const covered = await page.evaluate(() => {
      const notice = document.querySelector('[data-testid=proxy-recovery]')!.getBoundingClientRect();
      const under = [...document.querySelectorAll<HTMLElement>('[data-testid=console] button, [data-testid=console] input, [data-testid=console] select, [data-testid=state-line]')].filter((e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.left < notice.right && notice.left < r.right && r.top < notice.bottom && notice.top < r.bottom;
      });
      const button = document.querySelector('[data-testid=primary]')!.getBoundingClientRect();
      const hit = document.elementFromPoint(button.left + button.width / 2, button.top + button.height / 2);
      return { under: under.map((e) => e.dataset.testid ?? e.textContent), hitsButton: !!hit?.closest('[data-testid=primary]') };
    });
    expect(covered).toEqual({ under: [], hitsButton: true });
    await page.getByTestId('primary').click({ trial: true, timeout: 2000 });
    expect(pageErrors(page)).toEqual([]);
  });

  test('connect: "Connecting…" while the start runs, then "Connected"', async () => {
    const page = await open(english({ runtime_start: { $hold: true } }));
    await page.getByTestId('primary').click();
    await expect.poll(() => primary(page)).toBe('Connecting…');
    expect(await stateLine(page)).toBe('Connecting');
    await setReply(page, 'runtime_status', runningAt('2026-12-17T03:00:01Z'));
    await page.evaluate((r) => (window as any).__replay.release('runtime_start', r), reply('runtime_start.running'));
    await expect.poll(() => stateLine(page)).toBe('Connected');
    expect(await primary(page)).toBe('Disconnect');
    expect(pageErrors(page)).toEqual([]);
  });

  test('a double click sends one runtime_start', async () => {
    const page = await open(english({ runtime_start: { $hold: true } }));
    await page.getByTestId('primary').dblclick();
    await page.getByTestId('primary').click({ force: true }).catch(() => {});
    await page.clock.runFor(1000);
    expect((await calls(page, 'runtime_start')).length).toBe(1);
  });

  test('after a stop, a stale "running" snapshot is refused', async () => {
    const page = await open(english());
    await setReply(page, 'runtime_status', runningAt('2026-12-17T03:00:01Z'));
    await page.getByTestId('primary').click();
    await expect.poll(() => stateLine(page)).toBe('Connected');
    // the backend still answers the old state with its old transition time
    const reads = (await calls(page, 'runtime_status')).length;
    await page.getByTestId('primary').click();
    await expect.poll(() => stateLine(page)).toBe('Not connected');
    // the read after the stop came back with "running" and was refused
    await expect.poll(async () => (await calls(page, 'runtime_status')).length).toBeGreaterThan(reads);
    await page.clock.runFor(100);
    expect(await stateLine(page)).toBe('Not connected');
    expect(await primary(page)).toBe('Connect');
  });

  test('the core stopped from outside: idle at the next 5-second read', async () => {
    const page = await open(english());
    await setReply(page, 'runtime_status', runningAt('2026-12-17T03:00:01Z'));
    await page.getByTestId('primary').click();
    await expect.poll(() => stateLine(page)).toBe('Connected');
    await setReply(page, 'runtime_status', reply('runtime_status.idle'));
    await page.clock.runFor(5000);
    await expect.poll(() => stateLine(page)).toBe('Not connected');
  });

  test('TUN with a helper that runs an older build: the start goes out, no guide', async () => {
    const detail: ConfigDetail = { ...reply<ConfigDetail>('config_detail'), connect_mode: 'tun' };
    const page = await open(english({ config_detail: detail, tun_helper_info: reply('tun_helper_info.stale') }));
    await setReply(page, 'runtime_status', { ...runningAt('2026-12-17T03:00:01Z'), mode: 'tun' });
    await page.getByTestId('primary').click();
    await expect.poll(() => stateLine(page)).toBe('Connected');
    expect((await calls(page, 'runtime_start')).length).toBe(1);
    expect(await page.getByTestId('helper-guide').count()).toBe(0);
  });

  test('a 40-node test lights at most 16 rows', async () => {
    const nodes = Array.from({ length: 40 }, (_, i) => nodeRecord(`n${i}`, `Node ${i}`, { server: `h${i}.example` }));
    const detail: ConfigDetail = { ...reply<ConfigDetail>('config_detail'), nodes, node_count: 40, current_node_id: 'n0', layout: null };
    const page = await open(english({ config_detail: detail, subscription_list: { subscriptions: [] }, node_probe_all: { concurrency: 16, config_id: 'cfg_0000000000000001', ignored_node_ids: [], run_id: 'r40', total: 40 } }), { height: 2600 });
    await page.getByTestId('probe-all').click();
    const lit = () => page.locator('[data-testing="1"]').count();
    await expect.poll(lit).toBe(16);
    for (let i = 0; i < 10; i++) {
      await emit(page, 'node-probe-progress', { run_id: 'r40', config_id: 'cfg_0000000000000001', phase: 'probe', done: i + 1, total: 40, result: { node_id: `n${i}`, status: 'ok', reachable: true, latency_ms: 30 + i } });
      expect(await lit()).toBeLessThanOrEqual(16);
    }
    await expect.poll(lit).toBe(16);
    expect(await page.locator('[data-node-id="n3"] .lat').textContent()).toBe('33 ms');
    expect((await calls(page, 'node_probe_all'))[0].args).toMatchObject({ configId: 'cfg_0000000000000001' });
    await emit(page, 'node-probe-finished', { run_id: 'r40', config_id: 'cfg_0000000000000001', total: 40, failed: 0, untested: 30, cancelled: false, network: 'ok' });
    await expect.poll(lit).toBe(0);
  });

  test('a command that is not built yet shows its text and the screen stays usable', async () => {
    const replies = english();
    delete replies.runtime_start; // the replay answers not_built for commands it lacks
    const page = await open(replies);
    await page.getByTestId('primary').click();
    await expect.poll(() => page.locator('.notice.error').textContent()).toContain('Not available in this version yet.');
    expect(await stateLine(page)).toBe('Not connected');
    expect(await primary(page)).toBe('Connect');
    expect(await page.getByTestId('primary').isEnabled()).toBe(true);
  });

  test('a backend without the batch test hides the batch entry', async () => {
    const replies = english();
    delete replies.node_probe_snapshot;
    delete replies.node_probe_all;
    const page = await open(replies);
    await expect.poll(() => page.getByTestId('probe-all').count()).toBe(0);
  });

  test('node and subscription names render as text, never markup', async () => {
    const page = await open(english());
    await page.locator('.node-name', { hasText: 'Sub <b>node</b> A' }).waitFor();
    expect(await page.locator('.node-list b').count()).toBe(0);
    expect(await page.locator('.sources i').count()).toBe(0);
  });
});

describe('settings', () => {
  test('no reset reply in 18 s: "The reset hasn\'t finished"', async () => {
    const page = await open(english({ network_force_reset: { $hold: true } }));
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Advanced' }).click();
    await page.getByTestId('open-reset').click();
    await settle(page);
    await page.getByTestId('reset-start').click();
    await page.getByTestId('reset-running').waitFor();
    await page.clock.runFor(17_000);
    expect(await page.getByTestId('reset-result').count()).toBe(0);
    await page.clock.runFor(1_000);
    await expect.poll(() => page.getByTestId('reset-result').textContent()).toContain("The reset hasn't finished");
    // a reply after the wait is dropped
    await page.evaluate((r) => (window as any).__replay.release('network_force_reset', r), reply('network_force_reset.partial'));
    await page.clock.runFor(100);
    expect(await page.getByTestId('reset-result').textContent()).toContain("The reset hasn't finished");
    expect(await page.getByTestId('reset-result').textContent()).toContain('sudo ip route del <stale-subnet>');
  });

  test('the proxy port: a labelled field, " 8080" saves on Enter, a port in use says so, a bad port shows as an error', async () => {
    const page = await open(english({ proxy_port_set: { $seq: [{ port: 8080, availability: 'free' }, { port: 8081, availability: 'occupied' }] } }));
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Connection' }).last().click();
    await settle(page);
    const field = page.getByLabel('Local proxy port');
    await field.fill(' 8080');
    await field.press('Enter');
    await expect.poll(async () => (await calls(page, 'proxy_port_set')).map((c) => c.args)).toEqual([{ port: 8080 }]);
    const note = page.getByTestId('port-note');
    await expect.poll(() => note.textContent()).toBe('Saved; it takes effect at the next connection.');
    expect(await note.getAttribute('class')).not.toContain('error-text');
    await field.fill('8081');
    await field.press('Enter');
    await expect.poll(() => note.textContent()).toBe('Saved, but this port is in use right now.');
    await field.fill('70000');
    await field.press('Enter');
    await expect.poll(() => note.textContent()).toBe('Enter a whole port number between 1 and 65535.');
    expect(await note.getAttribute('class')).toContain('error-text');
    expect((await calls(page, 'proxy_port_set')).length).toBe(2);
  });

  test('Enter in the AI-service editor saves it', async () => {
    const saved: LlmProvider = { base_url: 'http://127.0.0.1:11434/v1', has_key: false, is_active: false, is_builtin: false, model: 'qwen3', name: 'Local', protocol: 'openai', provider_id: 'p-local' };
    const page = await open(english({ llm_provider_save: saved }));
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Add an AI service' }).click();
    await page.getByLabel('Base URL').fill('http://127.0.0.1:11434/v1');
    await page.getByLabel('Model').fill('qwen3');
    await page.getByLabel('Model').press('Enter');
    await expect.poll(async () => (await calls(page, 'llm_provider_save')).length).toBe(1);
    expect((await calls(page, 'llm_provider_save'))[0].args).toMatchObject({ baseUrl: 'http://127.0.0.1:11434/v1', model: 'qwen3' });
  });

  test('capture mode in the settings: a double click sends one switch; "tun_denied" opens the guide, says why the previous mode is back and retries once', async () => {
    const page = await open(english({ config_set_mode: { $hold: true }, helper_guide_cancel: { ok: true } }));
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Connection' }).last().click();
    await settle(page);
    const row = page.locator('[data-row=mode]');
    const note = page.getByTestId('settings').getByTestId('mode-note');
    await row.getByRole('radio', { name: 'Tun mode' }).dblclick();
    await settle(page);
    expect((await calls(page, 'config_set_mode')).map((c) => c.args)).toEqual([{ configId: 'cfg_0000000000000001', mode: 'tun' }]);
    expect(await row.getByRole('radio', { name: 'Tun mode' }).isDisabled()).toBe(true);
    const denied = refusal('PERMISSION_DENIED', { reason: 'tun_denied', restored: true });
    await setReply(page, 'config_set_mode', { $error: denied });
    await page.evaluate((e) => (window as any).__replay.fail('config_set_mode', e), denied);
    await page.getByTestId('helper-guide').waitFor();
    await settle(page);
    await expect.poll(() => note.textContent()).toBe("The switch didn't go through, so Proxy mode is back on. Tun mode wasn't allowed.");
    // the retry is refused again and the previous mode could not be put back: no second guide, the reason stays
    await setReply(page, 'config_set_mode', { $error: refusal('PERMISSION_DENIED', { reason: 'tun_denied', restored: false }) });
    await page.getByTestId('helper-guide').getByRole('button', { name: 'Done' }).click();
    await expect.poll(async () => (await calls(page, 'config_set_mode')).length).toBe(2);
    await expect.poll(() => note.textContent()).toBe("Tun mode wasn't allowed.");
    expect(await note.getAttribute('class')).toContain('error-text');
    await page.clock.runFor(1000);
    expect(await page.getByTestId('helper-guide').count()).toBe(0);
    expect((await calls(page, 'config_set_mode')).length).toBe(2);
    expect(await row.getByRole('radio', { name: 'Tun mode' }).isDisabled()).toBe(false);
  });

  test('English chosen in the settings applies at once', async () => {
    const page = await open(baseReplies(), { label: '连接' });
    await page.getByRole('button', { name: '设置' }).click();
    await page.getByRole('button', { name: '高级' }).click();
    await settle(page);
    await page.locator('[data-row="language"] select').selectOption('en');
    await settle(page);
    await expect.poll(() => page.getByRole('button', { name: 'Advanced' }).count()).toBe(1);
    expect((await calls(page, 'app_language_set'))[0].args).toEqual({ language: 'en' });
  });
});

describe('frame', () => {
  test('the quit question answers "background" on Escape', async () => {
    const page = await open(english({ quit_decision: { accepted: true } }));
    await emit(page, 'quit-requested', {});
    await page.getByTestId('quit-dialog').waitFor();
    await settle(page); // focus moves into the dialog after a frame
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('quit-dialog').count()).toBe(0);
    expect((await calls(page, 'quit_decision'))[0].args).toEqual({ action: 'background' });
  });

  test('assistant events while the panel is closed mark it unread', async () => {
    const page = await open(english(), { width: 1100 });
    expect(await page.getByTestId('unread').count()).toBe(0);
    await emit(page, 'message-chunk', { request_id: 'r1', assistant_message_id: 'm1', chunk: 'hi' });
    await page.getByTestId('unread').waitFor();
  });

  test('a dragged width stored earlier is applied, clamped to its range', async () => {
    const page = await openApp(browser(), english(), { storage: { 'tolm.ui.railWidth.v1': '300', 'tolm.ui.assistantWidth.v1': '9999' } });
    await page.getByTestId('console').waitFor();
    expect(await page.locator('.rail').evaluate((e) => e.getBoundingClientRect().width)).toBe(300);
    expect(await page.locator('.assistant-col').evaluate((e) => e.getBoundingClientRect().width)).toBe(640);
  });

  test('the free tab without free nodes says why the list was not fetched, and Retry fetches it', async () => {
    const detail = reply<ConfigDetail>('config_detail');
    const noFree = { ...detail, nodes: detail.nodes.filter((n) => n.source !== 'seed'), node_count: 3 };
    // No free list cached: the last fetch at start-up found no network.
    const noList = seedStatus({ last_failure: { reason: 'offline' } });
    const page = await open(
      english({
        config_detail: noFree,
        default_profile_status: noList,
        // As the backend refuses a list it cannot read.
        default_profile_refresh: { $error: refusal('INVALID_ARGUMENT', { detail: { reason: 'invalid_content' }, reason: 'invalid_content' }) },
      }),
    );
    await page.getByRole('tab', { name: 'Free nodes' }).click();
    const problem = page.getByTestId('free-list-problem');
    await expect.poll(() => problem.innerText()).toContain('no network');
    await problem.getByRole('button', { name: 'Retry' }).click();
    await settle(page);
    await expect.poll(() => problem.innerText()).toContain("couldn't be read");
    await setReply(page, 'default_profile_refresh', seedRefresh(3));
    await problem.getByRole('button', { name: 'Retry' }).click();
    await settle(page);
    await expect.poll(() => problem.count()).toBe(0);
    expect((await calls(page, 'default_profile_refresh')).length).toBe(2);
    expect(pageErrors(page)).toEqual([]);
  });

  test('a release bundle without the shell shows an error and simulates nothing', async () => {
    const page = await openApp(browser(), {}, { replay: false });
    await page.getByTestId('bridge-missing').waitFor();
    expect(await page.getByTestId('console').count()).toBe(0);
  });
});

describe('bundle', () => {
  test('dist holds the five files and the script bundle stays within its cap', async () => {
    const { readdirSync, statSync } = await import('node:fs');
    const { join } = await import('node:path');
    const dist = join(__dirname, '..', '..', 'dist');
    const assets = readdirSync(join(dist, 'assets')).sort();
    expect(assets.map((f) => f.replace(/-[A-Za-z0-9_-]{8}\./, '-HASH.')).sort()).toEqual(['index-HASH.css', 'index-HASH.js', 'index-HASH.js.map', 'logo-HASH.png']);
    const js = assets.find((f) => f.endsWith('.js'))!;
    expect(statSync(join(dist, 'assets', js)).size).toBeLessThanOrEqual(1_056_816);
    expect(readdirSync(dist).sort()).toEqual(['assets', 'index.html']);
    const { readFileSync } = await import('node:fs');
    const code = readFileSync(join(dist, 'assets', js), 'utf8');
    expect(code).not.toContain('is not simulated'); // the development mock stays out of the release bundle
    expect(code).not.toMatch(/\beval\(|new Function\(/);
    expect(readFileSync(join(dist, 'index.html'), 'utf8')).not.toMatch(/<script(?![^>]*\ssrc=)/);
  });
});
