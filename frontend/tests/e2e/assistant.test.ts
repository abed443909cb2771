// The assistant panel in the release bundle over the replay page object: sending with the screen's
// context, streamed answers, tool cards, questions, Stop, history and how model text is drawn.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';
import buildConfig from '../../build.config.json';
import { calls, emit, fileBrowser, openApp, pageErrors, setReply } from './browser';
import { refusal } from '../../src/testing/replies';
import { englishAssistant, type Replies } from './replay';

const SHOTS = join(__dirname, '..', '..', 'shots');

const browser = fileBrowser();

const english = englishAssistant;

async function open(replies: Replies): Promise<Page> {
  const page = await openApp(browser(), replies);
  await page.getByTestId('console').waitFor();
  await page.getByTestId('assistant-panel').waitFor();
  return page;
}

const bubbles = (page: Page, role: string) => page.locator(`[data-testid=chat-body] [data-role=${role}]`).allInnerTexts();
const chunk = (page: Page, text: string, request_id = 'req-1', assistant_message_id = 'm1') => emit(page, 'message-chunk', { request_id, assistant_message_id, chunk: text });

/** As the backend refuses a send while another request of the conversation runs. */
const BUSY = refusal('BUSY', { active_request_id: 'req_7_1', reason: 'request_in_flight' }, true);

/** From the panel as it opens without any conversation: a preset question starts the first one. */
async function startPreset(page: Page): Promise<void> {
  expect(await page.getByTestId('chat-empty').innerText()).toContain("You haven't connected yet.");
  await page.getByRole('button', { name: "Connected, but pages won't load" }).click();
  await expect.poll(async () => (await calls(page, 'ai_send_message')).length).toBe(1);
}

describe('assistant panel', () => {
  test('a preset question goes out with the screen, streams into one bubble, shows its tool card and ends', async () => {
    const page = await open(english({ ai_send_message: { $hold: true } }));
    await startPreset(page);
    const [sent] = await calls(page, 'ai_send_message');
    expect(sent.args).toMatchObject({ text: "Connected, but pages won't load", context: { screen: 'client', last_action: null } });
    const controls = (sent.args.context as { controls: { id: string; label: string }[] }).controls;
    expect(controls).toContainEqual({ id: 'client.primary', label: 'Connect', kind: 'button' });
    expect(controls.some((c) => c.id === 'client.probe')).toBe(true);
    // The first chunk comes before the send's reply: it lands in the waiting bubble.
    await chunk(page, 'Let me ');
    await page.evaluate(() => (window as any).__replay.release('ai_send_message', { request_id: 'req-1' }));
    await emit(page, 'tool-call-start', { request_id: 'req-1', assistant_message_id: 'm1', tool_call_id: 'c1', tool: 'RuntimeStatus', args_preview: '{}' });
    await expect.poll(() => page.getByTestId('chat-status').innerText()).toBe('Checking the connection state…');
    await emit(page, 'tool-call-end', {
      request_id: 'req-1',
      tool_call_id: 'c1',
      tool: 'RuntimeStatus',
      success: true,
      // as RuntimeStatus sends it: dotted keys with their params, and one key the card does not know
      display: {
        facts: [{ key: 'runtime.disconnected' }, { key: 'runtime.version', params: { version: '1.12.4' } }, { key: 'secret_internal', params: { value: 'x' } }],
        changed: 'none',
      },
    });
    await chunk(page, 'check. **Not connected.**');
    await emit(page, 'ai-request-end', { request_id: 'req-1', result: 'success', usage: { output_tokens: 9 } });
    await expect.poll(() => page.getByTestId('chat-status').count()).toBe(0);
    expect(await bubbles(page, 'user')).toEqual(["Connected, but pages won't load"]);
    const answer = await bubbles(page, 'assistant');
    expect(answer.length).toBe(1);
    expect(answer[0]).toContain('Let me');
    expect(answer[0]).toContain('Checked the connection state');
    expect(answer[0]).toContain('Not connected.');
    const card = page.getByTestId('tool-card');
    expect(await card.getAttribute('data-tool-state')).toBe('ok');
    expect(await card.locator('dl').innerText()).toMatch(/^Connection\s+Not connected\s+Core version\s+1\.12\.4$/);
    expect(await card.locator('dl').innerText()).not.toContain('secret_internal');
    expect(await page.locator('.md strong').innerText()).toBe('Not connected.');
    // The conversation is named after its first message.
    expect(await page.locator('.chat-title').innerText()).toBe("Connected, but pages w…");
    expect(pageErrors(page)).toEqual([]);
    // Saved with the other screenshots, to be looked at.
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, 'assistant-conversation-en-1440.png') });
  });

  test('a question answered in the panel reaches the backend and splits the answer into two bubbles', async () => {
    const page = await open(english());
    await startPreset(page);
    const sessionId = (await calls(page, 'ai_send_message'))[0].args.sessionId as string;
    await chunk(page, 'Which node is slow?');
    await emit(page, 'ask-user-question', { session_id: sessionId, request_id: 'req-1', question_id: 'q1', question: 'Pick one', options: ['Tokyo', 'Osaka'], kind: 'choice' });
    await page.getByTestId('question').waitFor();
    // Typed text while a question waits is its answer.
    await page.getByTestId('chat-input').fill('Tokyo, the one I use');
    await page.getByTestId('chat-send').click();
    await expect.poll(async () => (await calls(page, 'reply_user_question')).map((c) => c.args)).toEqual([{ sessionId, questionId: 'q1', answer: 'Tokyo, the one I use' }]);
    await expect.poll(() => page.getByTestId('question').count()).toBe(0);
    await chunk(page, 'Switching to a faster one.');
    await emit(page, 'ai-request-end', { request_id: 'req-1', result: 'success' });
    await expect.poll(() => bubbles(page, 'assistant')).toEqual(['Which node is slow?', 'Switching to a faster one.']);
    expect(await bubbles(page, 'user')).toEqual(["Connected, but pages won't load", 'Tokyo, the one I use']);
    expect((await calls(page, 'ai_send_message')).length).toBe(1);
  });

  test('Stop mid-stream says "Stopped" and the next send goes out', async () => {
    const page = await open(english());
    await startPreset(page);
    await chunk(page, 'Half an ans');
    await page.getByTestId('chat-stop').click();
    await expect.poll(async () => (await calls(page, 'ai_cancel')).map((c) => c.args)).toEqual([{ requestId: 'req-1' }]);
    await expect.poll(() => page.getByTestId('chat-status').innerText()).toBe('Stopping…');
    await emit(page, 'ai-request-end', { request_id: 'req-1', result: 'cancelled', error: { code: 'CANCELLED' } });
    await expect.poll(() => bubbles(page, 'system')).toEqual(['Stopped']);
    await setReply(page, 'ai_send_message', { request_id: 'req-2' });
    await page.getByTestId('chat-input').fill('try again');
    await page.getByTestId('chat-input').press('Enter');
    await expect.poll(async () => (await calls(page, 'ai_send_message')).length).toBe(2);
    await chunk(page, 'Sure.', 'req-2', 'm2');
    await expect.poll(async () => (await bubbles(page, 'assistant')).at(-1)).toBe('Sure.');
  });

  test('Enter while the reply is still coming keeps the typed text; the notice goes with the reply, also when stopped', async () => {
    const page = await open(english());
    await startPreset(page);
    await chunk(page, 'Half an ans');
    const box = page.getByTestId('chat-input');
    const notice = page.getByTestId('chat-notice');
    await box.fill('and the DNS?');
    await box.press('Enter');
    await expect.poll(() => notice.innerText()).toBe('The last reply is still coming. Wait for it to finish.');
    expect(await box.inputValue()).toBe('and the DNS?');
    expect((await calls(page, 'ai_send_message')).length).toBe(1);
    await chunk(page, 'wer.');
    expect(await notice.count()).toBe(1);
    await page.getByTestId('chat-stop').click();
    await emit(page, 'ai-request-end', { request_id: 'req-1', result: 'cancelled', error: { code: 'CANCELLED' } });
    await expect.poll(() => notice.count()).toBe(0);
    await setReply(page, 'ai_send_message', { request_id: 'req-2' });
    await box.press('Enter');
    await expect.poll(async () => (await calls(page, 'ai_send_message')).map((c) => c.args.text)).toEqual(["Connected, but pages won't load", 'and the DNS?']);
    expect(await box.inputValue()).toBe('');
    expect(pageErrors(page)).toEqual([]);
  });

  test('the settings consultation asks about the section on show with its values', async () => {
    const page = await open(english());
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Connection' }).last().click();
    await page.getByTestId('helper-line').waitFor();
    await page.getByTestId('settings-consult').click();
    await expect.poll(async () => (await calls(page, 'ai_send_message')).length).toBe(1);
    const [sent] = await calls(page, 'ai_send_message');
    expect(sent.args).toMatchObject({ hidden: true, context: { screen: 'settings', last_action: { id: 'settings.connection' } } });
    const first = String(sent.args.text).split('\n')[0];
    expect(first).toMatch(/^I'm on Tolm's Settings screen, currently on the "Connection" section\. Current values here: Capture mode: Proxy mode; Traffic scope: Smart; Local proxy port: \d+;/);
    expect(pageErrors(page)).toEqual([]);
  });

  test('BUSY from the backend takes the typed message back into the input and says the last reply is still coming', async () => {
    const page = await open(english({ ai_send_message: { $error: BUSY } }));
    const box = page.getByTestId('chat-input');
    await box.fill('why is it slow?');
    await box.press('Enter');
    await expect.poll(() => page.getByTestId('chat-notice').innerText()).toBe('The last reply is still coming. Wait for it to finish.');
    expect(await box.inputValue()).toBe('why is it slow?');
    expect(await bubbles(page, 'user')).toEqual([]);
    expect((await calls(page, 'ai_send_message')).map((c) => c.args.text)).toEqual(['why is it slow?']);
    expect(pageErrors(page)).toEqual([]);
  });

  test('typed over while the send was refused: the new text stays, the refused one can be put back before it', async () => {
    const page = await open(english({ ai_send_message: { $hold: true } }));
    const box = page.getByTestId('chat-input');
    await box.fill('why is it slow?');
    await box.press('Enter');
    await expect.poll(() => bubbles(page, 'user')).toEqual(['why is it slow?']);
    await box.fill('and at night');
    await page.evaluate((e) => (window as any).__replay.fail('ai_send_message', e), BUSY);
    await expect.poll(() => page.getByTestId('chat-unsent').innerText()).toContain('Not sent: “why is it slow?”');
    expect(await box.inputValue()).toBe('and at night');
    expect(await bubbles(page, 'user')).toEqual([]);
    await page.getByTestId('chat-unsent-restore').click();
    expect(await box.inputValue()).toBe('why is it slow?\nand at night');
    expect(await page.getByTestId('chat-unsent').count()).toBe(0);
  });

  test('model text: raw HTML stays text, Markdown draws, links go through open_external', async () => {
    const page = await open(english());
    await startPreset(page);
    const root = new URL(buildConfig.deepseekPlatformUrl).origin;
    await chunk(page, `<img src=x onerror="window.__owned=1"><script>window.__owned=2</script>\n\n- **one**\n- [keys](${root}/api_keys)\n\n\`\`\`\n<b>code</b>\n\`\`\``);
    await emit(page, 'ai-request-end', { request_id: 'req-1', result: 'success' });
    const bubble = page.locator('[data-role=assistant]');
    await expect.poll(() => bubble.locator('li').count()).toBe(2);
    expect(await bubble.locator('img, script, b').count()).toBe(0);
    expect(await bubble.innerText()).toContain('<img src=x onerror="window.__owned=1">');
    expect(await bubble.locator('pre').innerText()).toBe('<b>code</b>');
    expect(await page.evaluate(() => (window as any).__owned)).toBeUndefined();
    await bubble.getByRole('link', { name: 'keys' }).click();
    await expect.poll(async () => (await calls(page, 'open_external')).map((c) => c.args)).toEqual([{ url: `${root}/api_keys` }]);
  });

  test('a fenced command right after a sentence draws as a code block whose text is the command', async () => {
    const page = await open(english());
    await startPreset(page);
    const command = 'sudo route -n delete -net 10.*.0.0/16 && rm -f /tmp/*.log';
    for (const part of ['Run this in a terminal:\n``', `\`bash\n${command.slice(0, 20)}`, `${command.slice(20)}\n\`\`\`\nThen reconnect.`]) await chunk(page, part);
    await emit(page, 'ai-request-end', { request_id: 'req-1', result: 'success' });
    const bubble = page.locator('[data-role=assistant]');
    await expect.poll(() => bubble.locator('pre code').count()).toBe(1);
    expect(await bubble.locator('pre code').textContent()).toBe(command);
    expect(await bubble.locator('em, strong').count()).toBe(0);
    expect(await bubble.locator('p').allTextContents()).toEqual(['Run this in a terminal:', 'Then reconnect.']);
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, 'assistant-code-block-en-1440.png') });
  });

  test('stored conversations come back: the latest open with its messages, the others in the list', async () => {
    const page = await open(
      english({
        chat_history: {
          sessions: [
            { id: 's1', title: 'Slow evenings', created_at: '2026-12-17T03:00:00Z' },
            { id: 's2', title: '', created_at: '2026-12-16T03:00:00Z' },
          ],
          active_session_id: 's1',
          messages: [
            { id: 'm1', role: 'user', content: 'Why is it slow at night?', created_at: '2026-12-17T03:00:00Z' },
            { id: 'm2', role: 'assistant', content: 'Your node is **busy** then.', created_at: '2026-12-17T03:00:01Z' },
          ],
          running: [],
        },
      }),
    );
    await expect.poll(() => bubbles(page, 'assistant')).toEqual(['Your node is busy then.']);
    expect(await page.locator('.chat-title').innerText()).toBe('Slow evenings');
    await page.getByTestId('chat-list').click();
    expect(await page.getByTestId('chat-sessions').locator('.node-name').allInnerTexts()).toEqual(['Slow evenings', 'Untitled conversation']);
    await page.locator('[data-session-id=s2] .chat-item-main').click();
    await expect.poll(async () => (await calls(page, 'chat_history')).map((c) => c.args.sessionId)).toContain('s2');
  });

  test('a long stored conversation keeps only what is near the view, scrolls to its first message and back, and follows the latest', async () => {
    // 400 turns; every seventh answer is a long one with a list and a code block, so heights differ.
    const messages: { id: string; role: 'user' | 'assistant'; content: string; created_at: string }[] = [];
    for (let i = 0; i < 400; i++) {
      const at = new Date(Date.UTC(2026, 11, 17, 0, 0, 0, i * 10)).toISOString();
      messages.push({ id: `u${i}`, role: 'user', content: `Question ${i}`, created_at: at });
      const long = i % 7 === 3 ? `\n\n- one\n- two\n- three\n\n\`\`\`\nline 1\nline 2\nline 3\n\`\`\`\n\nThe end of ${i}.` : '';
      messages.push({ id: `a${i}`, role: 'assistant', content: `Answer ${i}, **bold**.${long}`, created_at: at });
    }
    const page = await open(
      english({
        chat_history: { sessions: [{ id: 's1', title: 'Long', created_at: '2026-12-17T00:00:00Z' }], active_session_id: 's1', messages, running: [] },
        ai_send_message: { request_id: 'req-1' },
      }),
    );
    const body = page.getByTestId('chat-body');
    const drawn = () => body.locator('[data-role]').allInnerTexts();
    await expect.poll(async () => (await drawn()).at(-1)).toBe('Answer 399, bold.');
    const rows = (await drawn()).length;
    expect(rows).toBeGreaterThan(4);
    expect(rows).toBeLessThan(120);
    // The view is at the end.
    const gap = () => body.evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight);
    expect(await gap()).toBeLessThan(40);

    // Scrolled up step by step to the top, as a wheel does: the first message, and nothing of the end.
    for (let i = 0; i < 400 && (await body.evaluate((e) => e.scrollTop)) > 0; i++) {
      await body.evaluate((e) => e.scrollBy(0, -1500));
      await page.evaluate(() => new Promise(requestAnimationFrame));
    }
    await expect.poll(async () => (await drawn()).slice(0, 2)).toEqual(['Question 0', 'Answer 0, bold.']);
    expect(await drawn()).not.toContain('Answer 399, bold.');
    expect((await drawn()).length).toBeLessThan(120);
    expect(await page.getByTestId('chat-latest').innerText()).toBe('Back to the latest');
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, 'assistant-long-conversation-top-en-1440.png') });

    // Read from the middle: a reply that streams meanwhile leaves what the user reads where it is.
    await body.evaluate((e) => (e.scrollTop = e.scrollHeight / 2));
    await page.evaluate(() => new Promise(requestAnimationFrame));
    const reading = async () =>
      body.evaluate((e) => {
        const top = e.getBoundingClientRect().top;
        const row = [...e.querySelectorAll<HTMLElement>('[data-row-key]')].find((r) => r.getBoundingClientRect().bottom > top + 1)!;
        return [row.dataset.rowKey, Math.round(row.getBoundingClientRect().top - top)];
      });
    await page.waitForTimeout(100);
    const before = await reading();
    await page.getByTestId('chat-input').fill('And now?');
    await page.getByTestId('chat-input').press('Enter');
    await expect.poll(async () => (await calls(page, 'ai_send_message')).length).toBe(1);
    for (const piece of ['Here ', 'it ', 'comes.\n\n- a\n- b']) await chunk(page, piece);
    await page.evaluate(() => new Promise(requestAnimationFrame));
    expect(await reading()).toEqual(before);

    // Back to the latest: the reply as it grows, the view following it.
    await page.getByTestId('chat-latest').click();
    await expect.poll(async () => (await drawn()).at(-1)).toContain('Here it comes.');
    await chunk(page, '\n\nAnd one more paragraph.');
    await emit(page, 'ai-request-end', { request_id: 'req-1', result: 'success' });
    await expect.poll(async () => (await drawn()).at(-1)).toContain('And one more paragraph.');
    await expect.poll(gap).toBeLessThan(40);
    expect(await page.getByTestId('chat-latest').count()).toBe(0);
    expect(pageErrors(page)).toEqual([]);
  });
});
