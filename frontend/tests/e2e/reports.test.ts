// Problem reports and the issue wall in the release bundle, on replies recorded from the real dispatcher:
// the mail action of a report falls back to copying the report text, the issue-wall confirmation stays
// answerable on any screen with "取消" as its default, and Settings shows the stored domain preference.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import type { CommandReplies } from '../../src/agent/contract.gen';
import { recordedEvent, reply } from '../fixtures';
import { calls, emit, fileBrowser, openApp, pageErrors } from './browser';
import { englishAssistant, type Replies } from './replay';

const browser = fileBrowser();

const english = englishAssistant;

/** The app with the assistant panel, one conversation started; its session id. */
async function withConversation(replies: Replies): Promise<{ page: Page; sessionId: string }> {
  const page = await openApp(browser(), replies);
  await page.getByTestId('assistant-panel').waitFor();
  await page.getByTestId('chat-input').fill('My connection drops');
  await page.getByTestId('chat-input').press('Enter');
  await expect.poll(async () => (await calls(page, 'ai_send_message')).length).toBe(1);
  const sessionId = (await calls(page, 'ai_send_message'))[0].args.sessionId as string;
  return { page, sessionId };
}

describe('problem reports', () => {
  test('the mail action hands over the report text for copying when no mail program took it', async () => {
    const mailed = reply<CommandReplies['issue_report_mail']>('issue_report_mail.copy_only');
    expect(mailed.method).toBe('copy_only');
    const { page } = await withConversation(english({ issue_report_mail: mailed }));
    await page.evaluate(() => {
      const copied: string[] = [];
      (window as any).__copied = copied;
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } });
    });
    await emit(page, 'tool-call-start', { request_id: 'req-1', assistant_message_id: 'm1', tool_call_id: 'c1', tool: 'IssueReport', args_preview: '{}' });
    await emit(page, 'tool-call-end', {
      request_id: 'req-1',
      tool_call_id: 'c1',
      tool: 'IssueReport',
      success: true,
      display: {
        facts: [],
        actions: [
          { kind: 'reveal_report_dir', report_id: 'rpt-20260110-093000-abcdef' },
          { kind: 'compose_report_mail', report_id: 'rpt-20260110-093000-abcdef' },
        ],
        changed: 'none',
      },
    });
    await page.getByRole('button', { name: 'Mail it to support' }).click();
    await expect.poll(async () => (await calls(page, 'issue_report_mail')).map((c) => c.args)).toEqual([{ reportId: 'rpt-20260110-093000-abcdef' }]);
    await page.getByRole('button', { name: 'Copy the report text' }).click();
    await expect.poll(() => page.evaluate(() => (window as any).__copied)).toEqual([mailed.body]);
    expect(mailed.body).toContain('## 现象');
    expect(pageErrors(page)).toEqual([]);
  });

  test('the issue-wall confirmation stays on other screens, drawn from its details, with Cancel as the default', async () => {
    const { page, sessionId } = await withConversation(english());
    const card = recordedEvent('event.ask_user_question.issue_submit_confirm').payload as Record<string, unknown>;
    expect(card.kind).toBe('issue_submit_confirm');
    // An ordinary question asked on the console, answered later.
    await emit(page, 'ask-user-question', { session_id: sessionId, request_id: 'req-1', question_id: 'q-plain', question: 'Which node?', options: ['A', 'B'], kind: 'choice' });
    await page.getByTestId('question').waitFor();
    // Recorded at another time: it is asked now, in this page's session.
    await emit(page, 'ask-user-question', { ...card, session_id: sessionId, request_id: 'req-1', expires_at: Date.now() + 15 * 60_000 });
    await page.getByTestId('question').waitFor();
    // Another screen: the ordinary question folds away there, the confirmation stays answerable.
    await page.getByRole('button', { name: 'Settings' }).first().click();
    await page.getByTestId('settings').waitFor();
    const question = page.getByTestId('question');
    await question.waitFor();
    expect(await page.getByTestId('question-folded').count()).toBe(1);
    const details = card.details as Record<string, string>;
    // The backend's question is its own Chinese text; the English window draws the card in English.
    expect((card.question as string).startsWith('把这个问题发到公开的问题墙？\n')).toBe(true);
    const issue = question.getByTestId('issue-card');
    expect(await issue.locator('p').first().textContent()).toBe('Post this issue to the public issue wall?');
    expect(await issue.locator('dd').allInnerTexts()).toEqual([
      details.title,
      details.summary,
      details.expected,
      details.actual,
      details.repro,
      `Linux · ${details.app_version}`,
      'connectivity · ✗ · 1200 ms',
    ]);
    expect(await issue.locator('p').last().textContent()).toBe(
      'What is sent: the version, the platform, the diagnosis steps and this summary; never passwords, tokens, full IP addresses, domain names or log files. Once posted it is public on the wall at once, showing only part of your email address.',
    );
    // The buttons read in the English window's words; the answer is the option.
    expect(await question.locator('.card-actions .btn').allInnerTexts()).toEqual(['Post', 'Cancel']);
    expect(await question.locator('.btn.primary').innerText()).toBe('Cancel');
    await question.locator('.btn.primary').click();
    await expect
      .poll(async () => (await calls(page, 'reply_user_question')).map((c) => c.args))
      .toEqual([{ sessionId, questionId: card.question_id, answer: '取消' }]);
    await expect.poll(() => page.getByTestId('question').count()).toBe(0);
    expect(await page.getByTestId('question-folded').count()).toBe(1);
  });

  test('Settings reads the stored domain preference before anything sets it', async () => {
    const stored = reply<{ includeDomains: boolean }>('issue_report_preference.included');
    expect(stored.includeDomains).toBe(true);
    const page = await openApp(browser(), english({ issue_report_preference: stored }));
    await page.getByTestId('console').waitFor();
    await page.getByRole('button', { name: 'Settings' }).first().click();
    await page.getByTestId('settings').waitFor();
    await page.getByTestId('settings').getByRole('button', { name: 'Advanced' }).click();
    const box = page.locator('[data-row=report] input[type=checkbox]');
    await expect.poll(() => box.isChecked()).toBe(true);
    expect((await calls(page, 'issue_report_preference')).map((c) => c.args)).toEqual([{}]);
    await box.click();
    await expect.poll(async () => (await calls(page, 'issue_report_preference')).map((c) => c.args)).toEqual([{}, { includeDomains: false }]);
  });
});
