// The window from the keyboard, in the release bundle over the replay page object: dialogs and the
// settings layer close on Escape wherever focus went inside them and hand focus back to what opened
// them; the node list is walked with Tab, the arrow keys and Enter.
import type { Locator, Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import { reply } from '../fixtures';
import { calls, emit, fileBrowser, openApp, pageErrors } from './browser';
import { baseReplies, type Replies } from './replay';

const browser = fileBrowser();

function english(extra: Replies = {}): Replies {
  return { ...baseReplies(), app_language_get: reply('app_language_get.en'), quit_decision: null, helper_guide_cancel: null, ...extra };
}

async function open(replies: Replies, storage?: Record<string, string>): Promise<Page> {
  const page = await openApp(browser(), replies, { storage });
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
    const nodes = Array.from({ length: 3000 }, (_, i) => ({ node_id: `n${i}`, name: `Node ${i}`, server: `h${i}.example`, port: 8388, method: 'aes-256-gcm', source: 'manual' }));
    const detail = { ...reply<Record<string, unknown>>('config_detail'), nodes, node_count: 3000, current_node_id: 'n0', layout: [] };
    const page = await open(english({ config_detail: detail, subscription_list: { subscriptions: [] }, node_probe: { node_id: 'n2', status: 'ok', reachable: true, latency_ms: 42 } }));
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

  test('the AI-required and diagnosis dialogs close the same way', async () => {
    const failed = {
      ...reply<Record<string, unknown>>('runtime_status.idle'),
      state: 'failed',
      last_error: { code: 'RUNTIME_EXITED' },
    };
    const owned = { ...reply<Record<string, unknown>>('config_detail'), current_node_id: 'node-owned-1' };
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
