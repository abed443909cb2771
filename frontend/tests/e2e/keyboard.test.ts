// The window from the keyboard, in the release bundle over the replay page object: dialogs and the
// settings layer close on Escape wherever focus went inside them and hand focus back to what opened
// them; the settings, account and export layers opened from the keyboard take focus and keep the
// console under them out of reach; the assistant's pointer at a settings row shows the row; the node
// list is walked with Tab, the arrow keys and Enter.
import type { Locator, Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { reply } from '../fixtures';
import { calls, emit, fileBrowser, openApp, pageErrors } from './browser';
import type { CommandReplies, ConfigDetail, RuntimeStatus } from '../../src/agent/contract.gen';
import { exited, nodeRecord, probeResult } from '../../src/testing/replies';
import { baseReplies, type Replies, serverReplies } from './replay';

const browser = fileBrowser();

function english(extra: Replies = {}): Replies {
  return { ...baseReplies(), app_language_get: reply('app_language_get.en'), quit_decision: { accepted: true }, helper_guide_cancel: { ok: true }, ...extra };
}

async function open(replies: Replies, storage?: Record<string, string>, size: { height?: number } = {}): Promise<Page> {
  const page = await openApp(browser(), replies, { storage, ...size });
  await page.getByTestId('console').waitFor();
  return page;
}

/** Clicks the control that opens a layer and marks it, so that a later check can tell whether it has focus. */
async function openWith(page: Page, opener: Locator): Promise<void> {
  await page.evaluate(() => document.querySelectorAll('[data-opener]').forEach((e) => e.removeAttribute('data-opener')));
  await opener.evaluate((e) => e.setAttribute('data-opener', '1'));
  await opener.click();
}

const openerFocused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('data-opener') === '1');
const focusInside = (box: Locator) => box.evaluate((e) => e.contains(document.activeElement));

/** Clicks the title (focus leaves the controls), checks Tab brings focus back in, then presses Escape. */
async function escapeFromTitle(page: Page, box: Locator): Promise<void> {
  await box.locator('h2').first().click();
  await page.keyboard.press('Tab');
  expect(await focusInside(box)).toBe(true);
  await box.locator('h2').first().click();
  await page.keyboard.press('Escape');
  await expect.poll(() => box.count()).toBe(0);
}

describe('node list', () => {
  test('keyboard only: Tab into the list, arrows to the third of 3,000 nodes, Enter picks it, Tab and Enter test it', async () => {
    const nodes = Array.from({ length: 3000 }, (_, i) => nodeRecord(`n${i}`, `Node ${i}`, { server: `h${i}.example` }));
    const detail: ConfigDetail = { ...reply<ConfigDetail>('config_detail'), nodes, node_count: 3000, current_node_id: 'n0', layout: null };
    const page = await open(english({ config_detail: detail, subscription_list: { subscriptions: [] }, node_probe: probeResult('n2', 42) }));
    await page.locator('[data-node-id="n0"]').waitFor();
    const role = () => page.evaluate(() => document.activeElement?.getAttribute('role'));
    for (let i = 0; i < 60 && (await role()) !== 'option'; i++) await page.keyboard.press('Tab');
    expect(await role()).toBe('option');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    const third = page.locator('[data-node-id="n2"]');
    expect(await third.locator('[role=option]').getAttribute('aria-selected')).toBe('true');
    expect(await page.evaluate(() => document.activeElement?.closest('[data-node-id]')?.getAttribute('data-node-id'))).toBe('n2');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Test');
    expect(await third.getByRole('button', { name: 'Test' }).isVisible()).toBe(true);
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await calls(page, 'node_probe')).map((c) => c.args)).toEqual([{ nodeId: 'n2' }]);
    await expect.poll(() => third.locator('.lat').textContent()).toBe('42 ms');

    // far down the list with the keyboard, still drawing only the rows in view
    await third.locator('[role=option]').focus();
    await page.keyboard.press('End');
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest('[data-node-id]')?.getAttribute('data-node-id'))).toBe('n2999');
    await page.keyboard.press('Home');
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest('[data-node-id]')?.getAttribute('data-node-id'))).toBe('n0');
    expect(await page.locator('[data-node-id]').count()).toBeLessThan(100);
    expect(pageErrors(page)).toEqual([]);
  });
});

describe('dialogs', () => {
  test('Escape closes each dialog after a click on its title, and focus goes back to the opener', async () => {
    const page = await open(english({ network_force_reset: { $hold: true } }));

    // the node dialog, opened from the custom nodes
    await page.getByRole('tab', { name: 'Custom nodes' }).click();
    await openWith(page, page.getByTestId('add-node'));
    await escapeFromTitle(page, page.getByTestId('node-dialog'));
    expect(await openerFocused(page)).toBe(true);

    // the settings layer, and the reset dialog inside it: one Escape each, innermost first
    await openWith(page, page.getByRole('button', { name: 'Settings' }));
    await page.getByRole('button', { name: 'Advanced' }).click();
    await page.getByTestId('open-reset').evaluate((e) => e.setAttribute('data-reset-opener', '1'));
    await page.getByTestId('open-reset').click();
    await escapeFromTitle(page, page.locator('[role=dialog]'));
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-reset-opener'))).toBe('1');
    await page.getByTestId('settings').locator('h2').click();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('settings').count()).toBe(0);
    expect(await openerFocused(page)).toBe(true);

    // dialogs the backend opens: the quit question answers "background", the guide cancels its request
    await emit(page, 'quit-requested', {});
    await escapeFromTitle(page, page.getByTestId('quit-dialog'));
    expect((await calls(page, 'quit_decision')).map((c) => c.args)).toEqual([{ action: 'background' }]);
    await emit(page, 'helper-guide-requested', { request_id: 'g1', source: 'assistant' });
    await escapeFromTitle(page, page.getByTestId('helper-guide'));
    expect((await calls(page, 'helper_guide_cancel')).length).toBe(1);
    expect(pageErrors(page)).toEqual([]);
  });

  test('a removal is asked in the page\'s own dialog: focus on Cancel, Escape keeps the node, Tab and Enter remove it', async () => {
    const page = await open(english({ node_remove: { removed: true, was_current: true } }));
    await page.getByRole('tab', { name: 'Custom nodes' }).click();
    const remove = page.locator('[data-node-id="node-manual-1"]').getByRole('button', { name: 'Remove' });
    const dialog = page.getByTestId('confirm-dialog');
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    await openWith(page, remove);
    expect(await dialog.locator('h2').textContent()).toBe('Remove the node "Home relay"?');
    expect(await focused()).toBe('Cancel');
    await escapeFromTitle(page, dialog);
    expect(await openerFocused(page)).toBe(true);
    expect(await calls(page, 'node_remove')).toEqual([]);

    await openWith(page, remove);
    await expect.poll(focused).toBe('Cancel');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Remove');
    await page.keyboard.press('Enter');
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(async () => (await calls(page, 'node_remove')).map((c) => c.args)).toEqual([{ nodeId: 'node-manual-1' }]);
    expect(pageErrors(page)).toEqual([]);
  });

  test('a subscription is renamed in place: the field takes focus, Escape keeps the name, Enter saves it', async () => {
    const page = await open(english({ subscription_update: reply<CommandReplies['subscription_list']>('subscription_list').subscriptions[0] }));
    await page.getByRole('tab', { name: 'Custom nodes' }).click();
    const row = page.locator('[data-subscription-id=sub_1]');
    const field = row.getByRole('textbox', { name: 'New name' });
    await row.getByRole('button', { name: 'Rename' }).click();
    await expect.poll(() => field.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await field.inputValue()).toBe('Work <i>list</i>');
    await page.keyboard.press('Escape');
    await expect.poll(() => field.count()).toBe(0);
    await row.getByRole('button', { name: 'Rename' }).click();
    await field.fill('  Work  ');
    await field.press('Enter');
    await expect.poll(async () => (await calls(page, 'subscription_update')).map((c) => c.args)).toEqual([{ subscriptionId: 'sub_1', name: 'Work' }]);
    expect(pageErrors(page)).toEqual([]);
  });

  test('the AI-required and diagnosis dialogs close the same way', async () => {
    const failed: RuntimeStatus = { ...reply<RuntimeStatus>('runtime_status.idle'), state: 'failed', last_error: exited() };
    const owned: ConfigDetail = { ...reply<ConfigDetail>('config_detail'), current_node_id: 'node-owned-1' };
    const page = await open(english({ llm_provider_list: reply('llm_provider_list.none'), runtime_status: failed, config_detail: owned }), {
      'tolm.onboarding.skipped': '1',
    });
    await openWith(page, page.getByRole('button', { name: 'What do these do?' }));
    await escapeFromTitle(page, page.getByTestId('ai-required'));
    expect(await openerFocused(page)).toBe(true);

    await expect.poll(() => page.getByTestId('primary').textContent()).toBe('Diagnose');
    await openWith(page, page.getByTestId('primary'));
    await page.getByTestId('diag-conclusion').waitFor();
    await escapeFromTitle(page, page.getByTestId('diagnosis'));
    expect(await openerFocused(page)).toBe(true);
  });
});

/** Opens a layer as a keyboard user does: focus on its opener (no click), then Enter. */
async function openWithKeys(page: Page, opener: Locator): Promise<void> {
  await page.evaluate(() => document.querySelectorAll('[data-opener]').forEach((e) => e.removeAttribute('data-opener')));
  await opener.evaluate((e) => e.setAttribute('data-opener', '1'));
  await opener.focus();
  await page.keyboard.press('Enter');
}

/** Where focus is: in the layer, under it (the hidden screen), or elsewhere (the rail, the assistant). */
const focusPlace = (page: Page, layer: string) =>
  page.evaluate((id) => {
    const a = document.activeElement;
    if (a?.closest(`[data-testid="${id}"]`)) return 'layer';
    if (a?.closest('[data-testid="under-layer"]')) return 'under';
    return 'elsewhere';
  }, layer);

describe('layers from the keyboard', () => {
  test.each([
    ['settings', 'the side bar', (page: Page) => page.locator('[data-nav="settings"]')],
    ['account', 'the side bar', (page: Page) => page.locator('[data-nav="account"]')],
    ['export', 'the servers screen', (page: Page) => page.getByTestId('open-export')],
  ] as const)('the %s layer opened from %s: focus moves in, Tab never reaches the screen under it, Escape closes it', async (layer, _, opener) => {
    const { app_language_get: _zh, ...signedIn } = serverReplies();
    const page = await open(english(signedIn));
    if (layer === 'export') {
      await page.locator('[data-nav="servers"]').focus();
      await page.keyboard.press('Enter');
      await page.getByTestId('open-export').waitFor();
    }
    await openWithKeys(page, opener(page));
    const box = page.getByTestId(layer);
    await box.waitFor();
    await expect.poll(() => focusPlace(page, layer)).toBe('layer');
    expect(await page.getByTestId('under-layer').evaluate((e) => (e as HTMLElement).inert)).toBe(true);

    // every stop of Tab, forwards and back, is in the layer or beside it (the rail, the assistant)
    const stops = new Set<string>();
    for (const key of [...Array(30).fill('Tab'), ...Array(30).fill('Shift+Tab')]) {
      await page.keyboard.press(key);
      stops.add(await focusPlace(page, layer));
    }
    expect([...stops]).not.toContain('under');
    expect(stops).toContain('layer');

    expect(await calls(page, 'runtime_start')).toEqual([]);

    // Escape closes it from wherever focus is in it, and the opener has focus again
    await focusLast(page, layer);
    await page.keyboard.press('Escape');
    await expect.poll(() => box.count()).toBe(0);
    expect(await openerFocused(page)).toBe(true);
    expect(await page.getByTestId('under-layer').evaluate((e) => (e as HTMLElement).inert)).toBe(false);
    expect(pageErrors(page)).toEqual([]);
  });

  test('Escape typed in the assistant beside the settings stays with the assistant; from the rail it closes them', async () => {
    const page = await open(english());
    await openWithKeys(page, page.locator('[data-nav="settings"]'));
    await page.getByTestId('settings').waitFor();
    await page.getByTestId('assistant-panel').locator('textarea').focus();
    await page.keyboard.press('Escape');
    expect(await page.getByTestId('settings').count()).toBe(1);
    await page.locator('[data-nav="client"]').focus();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('settings').count()).toBe(0);
  });
});

/** Focus on the layer's last control. */
async function focusLast(page: Page, layer: string): Promise<void> {
  await page.getByTestId(layer).evaluate((box) => {
    const all = [...box.querySelectorAll<HTMLElement>('button:not([disabled]), input, select, textarea')];
    all[all.length - 1]?.focus();
  });
}

describe('the assistant points at a settings row', () => {
  // Each row id the assistant may send, the section that shows the row and the control that gets focus.
  const ROWS = [
    ['ai.provider', 'AI', 'provider', 'button'],
    ['ai.other', 'AI', 'other', 'button'],
    ['connection.mode', 'Connection', 'mode', 'button'],
    ['connection.scope', 'Connection', 'scope', 'button'],
    ['connection.port', 'Connection', 'port', 'input'],
    ['connection.sync', 'Connection', 'sync', 'select'],
    ['advanced.core', 'Advanced', 'core', 'button'],
    ['advanced.helper', 'Connection', 'helper', 'row'],
    ['advanced.logs', 'Advanced', 'logs', 'button'],
    ['advanced.reset', 'Advanced', 'network', 'open-reset'],
  ] as const;

  test('each of the ten rows: its section opens, the row is in view, marked alone and holds focus', async () => {
    // A short window, so that most rows start out of view.
    const page = await open(english(), undefined, { height: 520 });
    for (const [id, section, row, focus] of ROWS) {
      const named = id.split('.')[0];
      await emit(page, 'settings-point', { contract_version: '2.32.0', section: named, row: id, emitted_at: new Date().toISOString() });
      const el = page.getByTestId('settings').locator(`[data-row="${row}"]`).first();
      await el.waitFor();
      expect(await page.getByTestId('settings').locator('.layer-nav button.on').textContent(), id).toContain(section);
      await expect.poll(() => page.locator('[data-pointed]').evaluateAll((xs) => xs.map((x) => x.getAttribute('data-row')))).toEqual([row]);
      const inView = await el.evaluate((e) => {
        const r = e.getBoundingClientRect();
        const body = e.closest('.layer-body')!.getBoundingClientRect();
        return r.top >= body.top - 1 && r.top < body.bottom;
      });
      expect(inView, id).toBe(true);
      const focused = await el.evaluate((e) => {
        const a = document.activeElement as HTMLElement | null;
        if (!a || !e.contains(a)) return 'outside';
        if (a.getAttribute('data-testid') === 'open-reset') return 'open-reset';
        return a.matches('button, input, select') ? a.tagName.toLowerCase() : 'row';
      });
      // the helper's row has a control only when the helper needs something done
      const want = focus === 'row' && (await el.locator('button').count()) > 0 ? 'button' : focus;
      expect(focused, id).toBe(want);
    }
    expect(pageErrors(page)).toEqual([]);
  });

  test('a row id no row has opens the named section and points at nothing', async () => {
    const page = await open(english());
    await emit(page, 'settings-point', { section: 'advanced', row: 'advanced.nothing' });
    await page.getByTestId('settings').waitFor();
    expect(await page.getByTestId('settings').locator('.layer-nav button.on').textContent()).toContain('Advanced');
    expect(await page.locator('[data-pointed]').count()).toBe(0);
    await expect.poll(() => focusPlace(page, 'settings')).toBe('layer');
  });
});
