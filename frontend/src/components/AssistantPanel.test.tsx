// @vitest-environment happy-dom
// The assistant panel: the input when the backend refuses what was typed, the conversation it shows when asked
// from elsewhere, and how much of a long conversation is in the document.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, expect, test } from 'vitest';
import { BridgeError } from '../agent/errors';
import { AssistantController, type ChatBridge } from '../ai/assistant';
import { setLanguage } from '../i18n';
import { newSession } from '../state/chatStore';
import { deferred } from '../testing/fakeTransport';
import { closeRoot, openRoot } from '../testing/pageRoot';
import { MAX_ROWS } from '../ui/messageWindow';
import { AssistantPanel } from './AssistantPanel';

let root: HTMLDivElement;
beforeEach(() => {
  root = openRoot();
});
afterEach(() => closeRoot(root));

/** A panel whose sends the test answers one by one. */
function panel() {
  const sends: ReturnType<typeof deferred<string>>[] = [];
  const replies: string[] = [];
  const never = () => new Promise<never>(() => {});
  const bridge: ChatBridge = {
    sendMessage: () => {
      const d = deferred<string>();
      sends.push(d);
      return d.promise;
    },
    cancel: never,
    getChatHistory: never,
    renameSession: never,
    chatDelete: never,
    replyUserQuestion: async (_session, _question, answer) => {
      replies.push(answer);
    },
    listPendingQuestions: never,
    issueReportReveal: never,
    issueReportMail: never,
  };
  let n = 0;
  const c = new AssistantController({ bridge, requireAi: () => true, openPanel: () => {}, now: () => 1000, newId: () => `l${++n}` });
  act(() => render(<AssistantPanel c={c} aiReady everConnected={false} openLink={() => {}} onClose={() => {}} goTo={() => {}} />, root));
  const box = () => root.querySelector<HTMLTextAreaElement>('[data-testid=chat-input]')!;
  const type = (text: string) =>
    act(() => {
      box().value = text;
      box().dispatchEvent(new Event('input', { bubbles: true }));
    });
  const enter = () => act(() => void box().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
  const refuse = async (code: string) => {
    await act(async () => sends.at(-1)!.reject(new BridgeError(code, '', { reason: code === 'BUSY' ? 'request_in_flight' : 'ai_not_configured' }, false)));
  };
  const shown = (id: string) => root.querySelector(`[data-testid=${id}]`)?.textContent ?? undefined;
  const click = (id: string) => act(() => root.querySelector<HTMLButtonElement>(`[data-testid=${id}]`)!.click());
  return { c, sends, replies, box, type, enter, refuse, shown, click };
}

test.each([
  ['BUSY', 'The last reply is still coming. Wait for it to finish.'],
  ['AI_NOT_CONFIGURED', undefined],
])('refused by the backend (%s), the typed text is back in the empty input', async (code, notice) => {
  const p = panel();
  p.type('why is it slow?');
  await p.enter();
  expect([p.sends.length, p.box().value]).toEqual([1, '']);
  await p.refuse(code);
  expect(p.box().value).toBe('why is it slow?');
  expect(p.shown('chat-notice')).toBe(notice);
  expect(p.shown('chat-unsent')).toBeUndefined();
  expect(root.querySelectorAll('[data-role=user]').length).toBe(0);
});

test('typed over meanwhile: the new text stays, the refused one waits in its line until put back before it', async () => {
  const p = panel();
  p.type('first');
  await p.enter();
  p.type('second');
  await p.refuse('BUSY');
  expect(p.box().value).toBe('second');
  expect(p.shown('chat-unsent')).toContain('Not sent: “first”');
  p.click('chat-unsent-restore');
  expect(p.box().value).toBe('first\nsecond');
  expect(p.shown('chat-unsent')).toBeUndefined();

  // Let go of instead, it is gone and the input keeps what it holds.
  await p.enter();
  p.type('third');
  await p.refuse('BUSY');
  p.click('chat-unsent-discard');
  expect([p.box().value, p.shown('chat-unsent'), p.c.state.unsent]).toEqual(['third', undefined, undefined]);
});

/** The user asked to switch to tun and the backend's card asks with `card` (question, options, labels). */
async function cardAsked(p: ReturnType<typeof panel>, card: Record<string, unknown>) {
  p.type('switch to tun');
  await p.enter();
  await act(async () => p.sends[0].resolve('req_1'));
  const sid = p.c.state.chat.activeId;
  act(() =>
    p.c.onEvent({
      event: 'ask-user-question',
      payload: { session_id: sid, request_id: 'req_1', question_id: 'q1', kind: 'config_set_mode_confirm', ...card },
    } as never),
  );
}

test('while a confirmation card waits, the input asks for one of its buttons and sends nothing it is given', async () => {
  const p = panel();
  await cardAsked(p, { question: 'Switch?', options: ['切换', '取消'] });
  expect(p.box().placeholder).toBe('Pick one of the options on the card above…');
  p.type('yes please');
  await p.enter();
  // The card stays, the text stays, and the notice says why.
  expect(root.querySelector('[data-testid=question]')?.textContent).toContain('Switch?');
  expect(p.box().value).toBe('yes please');
  expect(p.shown('chat-notice')).toBe("This card takes one of its buttons; what you typed wasn't sent.");
  expect(p.sends.length).toBe(1);
});

// A card is drawn from its kind and details in the language of the moment, also when the language changes
// while it waits; its buttons answer with their option, and the conversation shows the choice as the button
// read. The card is the one the capture-mode tool asks with (src/net_tools/config_mode.cpp).
test('a card reads in the language of the moment, answers with its option and leaves the label in the conversation', async () => {
  setLanguage('zh');
  const p = panel();
  await cardAsked(p, {
    question: '把接管方式从「Proxy 模式」换成「Tun 模式」？会短暂断开当前连接，切换后自动重连。\n是否切换？',
    options: ['切换', '取消'],
    default_index: 1,
    details: { config_id: 'cfg_0000000000000001', mode: 'tun', previous_mode: 'system_proxy', will_disconnect: true },
  });
  const card = () => ({
    question: root.querySelector('[data-testid=question] p')?.textContent,
    buttons: [...root.querySelectorAll<HTMLButtonElement>('[data-testid=question] .btn')].map((b) => b.textContent),
  });
  expect(card()).toEqual({ question: '把接管方式从「Proxy 模式」换成「Tun 模式」？会短暂断开当前连接，切换后自动重连。\n是否切换？', buttons: ['切换', '取消'] });
  act(() => setLanguage('en'));
  expect(card()).toEqual({
    question: 'Switch the takeover mode from “Proxy mode” to “Tun mode”? The current connection drops for a moment and reconnects after the switch.\nSwitch?',
    buttons: ['Switch', 'Cancel'],
  });
  const buttons = [...root.querySelectorAll<HTMLButtonElement>('[data-testid=question] .btn')];
  await act(async () => buttons[0].click());
  expect(p.replies).toEqual(['切换']);
  expect(root.querySelector('[data-testid=question]')).toBeNull();
  const said = [...root.querySelectorAll('[data-role=user]')].map((e) => e.textContent);
  expect(said).toEqual(['switch to tun', 'Switch']);
});

// The other cards as their tools ask them: each drawn in English in the English window from its details, the
// upgrade's effect from the connection it was asked with; a card whose details say too little shows the
// backend's text.
test.each<[string, Record<string, unknown>, string]>([
  [
    'a proxy-core upgrade while connected',
    { kind: 'core_upgrade_confirm', options: ['升级', '取消'], details: { connected: true, current_version: '1.11.4', restart_required: false, size: 13_631_488, source: 'official', target_version: '1.12.0' } },
    'The background component is at 1.11.4 and can be upgraded to 1.12.0. Download: 13.0 MB, from the official updates. Takes effect after you disconnect and connect again.\nUpgrade?',
  ],
  [
    'a proxy-core upgrade of unknown size that needs a restart',
    { kind: 'core_upgrade_confirm', options: ['升级', '取消'], details: { connected: false, current_version: '1.11.4', restart_required: true, size: null, source: 'official', target_version: '1.12.0' } },
    'The background component is at 1.11.4 and can be upgraded to 1.12.0. Download: size unknown, from the official updates. Takes effect after Tolm restarts.\nUpgrade?',
  ],
  [
    'a server password change',
    { kind: 'node_rotate_confirm', options: ['更换', '取消'], details: { will_disconnect: true } },
    "Change this server's connection password? The change restarts the node; this computer and your phone use the new password after their next sync.\nChange it?",
  ],
  ['a mode switch whose details say too little', { kind: 'config_set_mode_confirm', options: ['切换', '取消'], details: null }, '继续吗？'],
])('%s', async (_name, card, question) => {
  setLanguage('en');
  const p = panel();
  await cardAsked(p, { question: '继续吗？', default_index: 1, ...card });
  expect(root.querySelector('[data-testid=question] p')?.textContent).toBe(question);
  expect([...root.querySelectorAll('[data-testid=question] .btn')].map((b) => b.textContent)).toEqual(
    card.kind === 'node_rotate_confirm' ? ['Change', 'Cancel'] : card.kind === 'core_upgrade_confirm' ? ['Upgrade', 'Cancel'] : ['Switch', 'Cancel'],
  );
  setLanguage('zh');
});

test('asked from elsewhere while the list of conversations is shown, the panel shows the conversation it starts', () => {
  const p = panel();
  act(() => p.c.newConversation());
  p.click('chat-list');
  expect(root.querySelector('[data-testid=chat-sessions]')).not.toBeNull();
  act(() => p.c.ask('What does this section do?'));
  expect(root.querySelector('[data-testid=chat-sessions]')).toBeNull();
  expect(root.querySelector('[data-testid=chat-body]')).not.toBeNull();
  // Started by a hidden prompt: untitled until the user sends something there.
  expect(root.querySelector('.chat-title')?.textContent).toBe('Untitled conversation');
  expect(p.sends.length).toBe(1);
});

test('a conversation of a thousand messages puts only some of them in the document', () => {
  const p = panel();
  const id = 'long';
  const messages = Array.from({ length: 1000 }, (_, i) =>
    i % 2 === 0 ? { role: 'user' as const, id: `u${i}`, text: `question ${i}`, time: i } : { role: 'assistant' as const, id: `a${i}`, items: [{ kind: 'text' as const, content: `answer ${i}` }], streaming: false, time: i },
  );
  act(() => {
    p.c.dispatch({ type: 'hydrateHistory', sessions: [{ ...newSession(id, 0), title: 'Long' }], activeId: id });
    p.c.dispatch({ type: 'messagesLoaded', sessionId: id, messages, report: false });
  });
  const rows = root.querySelectorAll('[data-testid=chat-body] .chat-row');
  expect(rows.length).toBeGreaterThan(0);
  expect(rows.length).toBeLessThanOrEqual(MAX_ROWS);
  // The latest are the ones drawn.
  expect(rows[rows.length - 1].textContent).toBe('answer 999');
});
