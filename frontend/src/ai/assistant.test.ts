import { beforeEach, describe, expect, test, vi } from 'vitest';
import { BridgeError } from '../agent/errors';
import { readChatHistory } from '../agent/records';
import { recordedReply } from '../../tests/fixtures';
import { setLanguage } from '../i18n';
import { said } from '../i18n/errorText';
import { activeSession, NEW_CHAT_TITLE } from '../state/chatStore';
import { AssistantController, type ChatBridge, platformLabel } from './assistant';
import { buildUiContext } from './uiContext';
import { partialEvent } from '../testing/events';

/** A bridge whose replies the test releases by hand; every call is recorded. */
function fakeBridge() {
  const calls: [string, ...unknown[]][] = [];
  const waiting = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]>();
  const hold = (name: string, ...args: unknown[]) => {
    calls.push([name, ...args]);
    return new Promise<never>((resolve, reject) => {
      const list = waiting.get(name) ?? [];
      list.push({ resolve: resolve as (v: unknown) => void, reject });
      waiting.set(name, list);
    });
  };
  const bridge: ChatBridge = {
    sendMessage: (id, o) => hold('send', id, o),
    cancel: (r) => hold('cancel', r),
    getChatHistory: (id) => hold('history', id),
    renameSession: (id, title) => hold('rename', id, title),
    chatDelete: (id) => hold('delete', id),
    replyUserQuestion: (id, q, a) => hold('reply', id, q, a),
    listPendingQuestions: (id) => hold('questions', id),
    issueReportReveal: (r) => hold('reveal', r),
    issueReportMail: (r) => hold('mail', r),
  };
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return {
    bridge,
    calls,
    named: (n: string) => calls.filter((c) => c[0] === n),
    async resolve(name: string, value: unknown) {
      waiting.get(name)?.shift()?.resolve(value);
      await settle();
    },
    async reject(name: string, e: unknown) {
      waiting.get(name)?.shift()?.reject(e);
      await settle();
    },
    settle,
  };
}

function controller(aiReady = true) {
  const f = fakeBridge();
  let id = 0;
  const requireAi = vi.fn(() => aiReady);
  const c = new AssistantController({ bridge: f.bridge, requireAi, openPanel: () => {}, now: () => 1000, newId: () => `l${++id}` });
  return { c, f, requireAi };
}

beforeEach(() => setLanguage('en'));

describe('sending', () => {
  test('stop pressed before the send replied cancels as soon as the id is known', async () => {
    const { c, f } = controller();
    c.send('hello');
    const sid = c.state.chat.activeId;
    await c.cancel(sid);
    expect(f.named('cancel')).toEqual([]);
    expect(activeSession(c.state.chat)?.status?.key).toBe('assistant.status.stopping');
    await f.resolve('send', 'req-1');
    expect(f.named('cancel')).toEqual([['cancel', 'req-1']]);
    // The backend no longer ran it: closed here, no end event will come.
    await f.resolve('cancel', false);
    const s = activeSession(c.state.chat)!;
    expect([s.requesting, s.activeRequestId, s.messages.at(-1)?.role === 'system' && s.messages.at(-1)]).toMatchObject([false, undefined, { text: 'assistant.stopped' }]);
  });

  test('BUSY takes the two messages back and says the reply is still coming; a second send meanwhile sends nothing', async () => {
    const { c, f } = controller();
    c.send('one');
    c.send('two');
    expect(f.named('send').length).toBe(1);
    expect(c.state.notice).toBe('assistant.busyReply');
    await f.reject('send', new BridgeError('BUSY', '', undefined, false));
    expect(activeSession(c.state.chat)?.messages).toEqual([]);
    expect(c.state.notice).toBe('assistant.busyReply');
  });

  // What the backend answers when it refuses a send: another request of the conversation still runs (the
  // page did not know of it), or no AI service is set up any more.
  const refusals: [string, BridgeError, string | undefined][] = [
    ['BUSY', new BridgeError('BUSY', '', { active_request_id: 'req_9', reason: 'request_in_flight' }, true), 'assistant.busyReply'],
    ['AI_NOT_CONFIGURED', new BridgeError('AI_NOT_CONFIGURED', '', { reason: 'ai_not_configured' }, false), undefined],
  ];
  test.each(refusals)('a typed message the backend refuses (%s) is taken back and its text kept for the input', async (_code, error, notice) => {
    const { c, f } = controller();
    expect(c.sendTyped('why is it slow?')).toBe(true);
    const sid = c.state.chat.activeId;
    expect(activeSession(c.state.chat)?.title).toBe('why is it slow?');
    await f.reject('send', error);
    const s = activeSession(c.state.chat)!;
    expect(s.messages.filter((m) => m.role !== 'system')).toEqual([]);
    expect([s.requesting, s.title]).toEqual([false, NEW_CHAT_TITLE]);
    expect(c.state.notice).toBe(notice);
    // Any other refusal says why in the conversation, as every failed send does.
    expect(s.messages.map((m) => m.role === 'system' && m.error)).toEqual(notice ? [] : [error]);
    expect(c.state.unsent).toBe('why is it slow?');
    // Taken once; the conversation stays, ready for the text again.
    expect(c.takeUnsent()).toBe('why is it slow?');
    expect([c.state.unsent, c.takeUnsent(), c.state.chat.activeId]).toEqual([undefined, undefined, sid]);
  });

  test('two refused messages are kept together, the first first; a preset refused leaves no text behind', async () => {
    const { c, f } = controller();
    c.sendTyped('one');
    await f.reject('send', new BridgeError('BUSY', '', undefined, true));
    c.sendTyped('two');
    await f.reject('send', new BridgeError('BUSY', '', undefined, true));
    expect(c.state.unsent).toBe('one\ntwo');
    c.takeUnsent();
    c.send('A preset question');
    await f.reject('send', new BridgeError('BUSY', '', undefined, true));
    expect([c.state.unsent, activeSession(c.state.chat)?.messages]).toEqual([undefined, []]);
  });

  test.each<[string, (c: AssistantController, f: ReturnType<typeof fakeBridge>) => Promise<void>]>([
    ['the reply ends', async (c) => c.onEvent(partialEvent('ai-request-end', { request_id: 'req-1', result: 'success' }))],
    ['the reply is stopped', async (c) => c.onEvent(partialEvent('ai-request-end', { request_id: 'req-1', result: 'cancelled' }))],
    [
      'the reply is stopped when the backend no longer ran it',
      async (c, f) => {
        const stop = c.cancel(c.state.chat.activeId);
        await f.resolve('cancel', false);
        await stop;
      },
    ],
  ])('a send refused while the reply is still coming is said until %s', async (_name, end) => {
    const { c, f } = controller();
    expect(c.send('one')).toBe(true);
    await f.resolve('send', 'req-1');
    expect(c.send('two')).toBe(false);
    expect(f.named('send').length).toBe(1);
    expect(activeSession(c.state.chat)?.messages.filter((m) => m.role === 'user').length).toBe(1);
    expect(c.state.notice).toBe('assistant.busyReply');
    // a chunk of the same reply keeps it
    c.onEvent(partialEvent('message-chunk', { request_id: 'req-1', chunk: 'still ' }));
    expect(c.state.notice).toBe('assistant.busyReply');
    await end(c, f);
    expect(c.state.notice).toBeUndefined();
    expect(c.send('two')).toBe(true);
  });

  test('an issue-wall confirmation carries its card from the details; other questions and bad details carry none', () => {
    const { c } = controller();
    const sid = 's1';
    const details = { title: 'T', summary: 'S', expected: 'E', actual: 'A', repro: 'R', platform: 'macos', app_version: '1.1.5', steps: [{ step: 'dns', ok: true, duration_ms: 5 }, 'x'] };
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, question_id: 'q1', question: 'Post?', options: ['上报', '取消'], kind: 'issue_submit_confirm', details }));
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, question_id: 'q2', question: 'Post?', kind: 'issue_submit_confirm', details: 'text' }));
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, question_id: 'q3', question: 'Which?', details }));
    const [q1, q2, q3] = c.state.questions;
    expect(q1.issue).toEqual({ title: 'T', summary: 'S', expected: 'E', actual: 'A', repro: 'R', platform: 'macos', appVersion: '1.1.5', steps: [{ step: 'dns', ok: true, durationMs: 5 }] });
    expect([q1.modal, q2.issue, q2.modal, q3.issue]).toEqual([true, undefined, true, undefined]);
    expect(['windows', 'macos', 'linux', ''].map(platformLabel)).toEqual(['Windows', 'macOS', 'Linux', 'Linux']);
  });

  test('a waiting question makes the busy notice ask for its answer; an answer goes out and shows', async () => {
    const { c, f } = controller();
    c.send('fix');
    const sid = c.state.chat.activeId;
    await f.resolve('send', 'req-1');
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, request_id: 'req-1', question_id: 'q1', question: 'Which?', options: ['A', ' '] }));
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, question_id: 'q1', question: 'Which?' }));
    expect(c.state.questions.map((q) => [q.questionId, q.options])).toEqual([['q1', ['A']]]);
    c.send('more');
    expect(c.state.notice).toBe('assistant.busyQuestion');
    const answered = c.answer('q1', 'A');
    await f.resolve('reply', undefined);
    expect(await answered).toBe(true);
    expect(f.named('reply')).toEqual([['reply', sid, 'q1', 'A']]);
    expect(activeSession(c.state.chat)?.messages.at(-1)).toMatchObject({ role: 'user', text: 'A' });
    // Arriving again after the answer, it is ignored.
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, question_id: 'q1', question: 'Which?' }));
    expect(c.state.questions).toEqual([]);
  });

  test.each<[string, BridgeError, boolean]>([
    ['not one of its options', new BridgeError('INVALID_ARGUMENT', '', { reason: 'answer_not_in_options' }, false), true],
    ['a failure inside', new BridgeError('INTERNAL', '', { reason: 'internal' }, false), true],
    ['already gone', new BridgeError('NOT_FOUND', '', { reason: 'question_not_pending' }, false), false],
  ])('a refused answer (%s) leaves the card waiting unless the question is gone', async (_name, error, stays) => {
    const { c, f } = controller();
    c.send('fix');
    const sid = c.state.chat.activeId;
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, question_id: 'q1', question: 'Switch?', options: ['切换', '取消'], kind: 'config_set_mode_confirm' }));
    const answered = c.answer('q1', '切换');
    // Until the backend answers, the card is there, and a second press sends nothing.
    expect(c.state.questions.map((q) => q.questionId)).toEqual(['q1']);
    expect(await c.answer('q1', '切换')).toBe(false);
    await f.reject('reply', error);
    expect(await answered).toBe(false);
    expect(f.named('reply').length).toBe(1);
    expect(c.state.questions.map((q) => q.questionId)).toEqual(stays ? ['q1'] : []);
    expect(c.state.noticeError).toBe(stays ? error : undefined);
    expect(activeSession(c.state.chat)?.messages.map((m) => m.role)).toEqual(['user', 'assistant']);
    if (!stays) return;
    // The card's own button then goes through, and the notice goes with it.
    const again = c.answer('q1', '取消');
    await f.resolve('reply', undefined);
    expect(await again).toBe(true);
    expect([c.state.questions, c.state.notice, c.state.noticeError]).toEqual([[], undefined, undefined]);
  });

  test('typed while a confirmation card waits, nothing goes and the input is told to use its buttons', async () => {
    const { c, f } = controller();
    c.send('switch');
    const sid = c.state.chat.activeId;
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, question_id: 'q1', question: 'Switch?', options: ['切换', '取消'], kind: 'config_set_mode_confirm' }));
    c.refuseTypedAnswer();
    expect(c.state.notice).toBe('assistant.pickAnOption');
    expect(f.named('reply')).toEqual([]);
    // The card's answer takes the hint away.
    const answered = c.answer('q1', '取消');
    await f.resolve('reply', undefined);
    expect(await answered).toBe(true);
    expect(c.state.notice).toBeUndefined();
  });

  test('deleting a conversation whose reply is still coming says so by its reason', async () => {
    const { c, f } = controller();
    c.newConversation();
    const a = c.state.chat.activeId;
    const refused = new BridgeError('PRECONDITION_FAILED', '', { reason: 'active_request' }, false);
    void c.remove(a);
    await f.reject('delete', refused);
    expect([c.state.chat.sessions.map((s) => s.id), c.state.notice, c.state.noticeError]).toEqual([[a], 'common.failed', refused]);
  });

  test('a reply still running when the page loads shows from where it stands; events met meanwhile apply once, after it', async () => {
    const { c, f } = controller();
    void c.loadHistory();
    const turn = (seq: number, event: string, extra: Record<string, unknown>) => partialEvent(event as 'message-chunk', { request_id: 'req_1', session_id: 's1', assistant_message_id: 'asst_req_1', seq, ...extra });
    // Live events arrive before the history does: one it holds, and one after it.
    c.onEvent(turn(2, 'message-chunk', { chunk: 'First part. ' }));
    c.onEvent(turn(3, 'message-chunk', { chunk: 'Second part.' }));
    expect(c.state.chat.sessions).toEqual([]);
    await f.resolve('history', {
      sessions: [{ id: 's1', title: 'Why?', createdAt: 0 }],
      activeSessionId: 's1',
      messages: [{ id: 'm_user', role: 'user', content: 'Why?', createdAt: 0 }],
      running: [{ requestId: 'req_1', sessionId: 's1', assistantMessageId: 'asst_req_1', storedMessageIds: [], events: [{ event: 'message-chunk', payload: { request_id: 'req_1', session_id: 's1', assistant_message_id: 'asst_req_1', seq: 2, chunk: 'First part. ' } }] }],
    });
    const s = activeSession(c.state.chat)!;
    expect(s.messages.map((m) => (m.role === 'assistant' ? m.items.map((i) => (i.kind === 'text' ? i.content : '')).join('') : m.role === 'user' ? m.text : ''))).toEqual(['Why?', 'First part. Second part.']);
    expect(s.activeRequestId).toBe('req_1');
    expect(f.named('questions')).toEqual([['questions', 's1']]);
    // It can be stopped.
    void c.cancel('s1');
    expect(f.named('cancel')).toEqual([['cancel', 'req_1']]);
  });

  test("a reply's end takes its questions away: the backend let go of them", async () => {
    const { c, f } = controller();
    c.send('ask me');
    const sid = c.state.chat.activeId;
    await f.resolve('send', 'req-1');
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, request_id: 'req-1', question_id: 'q1', question: 'Which?', options: ['A'] }));
    c.onEvent(partialEvent('ask-user-question', { session_id: 'other', request_id: 'req-9', question_id: 'q9', question: 'Other?', options: ['B'] }));
    c.onEvent(partialEvent('ai-request-end', { request_id: 'req-1', result: 'cancelled' }));
    expect(c.state.questions.map((q) => q.questionId)).toEqual(['q9']);
  });

  test('an answer to a question already gone gives the text back and adds nothing', async () => {
    const { c, f } = controller();
    c.send('fix');
    const sid = c.state.chat.activeId;
    c.onEvent(partialEvent('ask-user-question', { session_id: sid, question_id: 'q1', question: 'Which?' }));
    const answered = c.answer('q1', 'late');
    await f.reject('reply', new BridgeError('NOT_FOUND', '', undefined, false));
    expect(await answered).toBe(false);
    expect(activeSession(c.state.chat)?.messages.map((m) => m.role)).toEqual(['user', 'assistant']);
  });

  test('without an AI service nothing is sent', () => {
    const { c, f, requireAi } = controller(false);
    c.send('hi');
    c.ask('hidden');
    expect(requireAi).toHaveBeenCalled();
    expect(f.calls).toEqual([]);
  });

  test('a hidden ask starts a new conversation without a user bubble and carries the last action once', async () => {
    const { c, f } = controller();
    c.registerControls('console', [{ id: 'client.ask_ai', label: 'Ask AI', kind: 'button' }]);
    c.setScreen('client');
    c.ask('prompt', { id: 'client.ask_ai', value: 'node-1' });
    const [, , opts] = f.named('send')[0] as [string, string, { hidden: boolean; context: { last_action: unknown } }];
    expect([opts.hidden, opts.context.last_action]).toEqual([true, { id: 'client.ask_ai', value: 'node-1' }]);
    expect(activeSession(c.state.chat)?.messages.map((m) => m.role)).toEqual(['assistant']);
    await f.resolve('send', 'r1');
    c.onEvent(partialEvent('ai-request-end', { request_id: 'r1', result: 'success' }));
    c.send('next');
    expect((f.named('send')[1][2] as { context: { last_action: unknown } }).context.last_action).toBeNull();
  });

  // Asked from another screen while the panel shows its list: the new conversation is what the panel shows.
  test.each<[string, (c: AssistantController) => void, boolean]>([
    ['Ask AI about this section', (c) => c.ask('What does this section do?'), false],
    ['Create a problem report', (c) => c.reportProblem(), true],
  ])('%s while the list is shown shows the conversation it starts', (_n, act, report) => {
    const { c, f } = controller();
    c.newConversation();
    const before = c.state.chat.activeId;
    c.showList(true);
    act(c);
    const s = activeSession(c.state.chat)!;
    expect([c.state.chat.listing, s.id !== before, s.report, f.named('send').length]).toEqual([false, true, report, 1]);
  });

  test('rename NOT_FOUND removes the conversation with a notice; delete drops its questions', async () => {
    const { c, f } = controller();
    c.newConversation();
    const a = c.state.chat.activeId;
    c.newConversation();
    const b = c.state.chat.activeId;
    void c.rename(a, 'x');
    await f.reject('rename', new BridgeError('NOT_FOUND', '', undefined, false));
    expect([c.state.chat.sessions.map((s) => s.id), c.state.notice]).toEqual([[b], 'assistant.gone']);
    c.onEvent(partialEvent('ask-user-question', { session_id: b, question_id: 'q', question: '?' }));
    void c.remove(b);
    await f.resolve('delete', undefined);
    expect([c.state.chat.sessions, c.state.questions, c.state.chat.activeId]).toEqual([[], [], '']);
  });

  test('history after a restart: the stored conversations newest first, the active one with its messages and questions', async () => {
    const { c, f } = controller();
    void c.loadHistory();
    // Recorded from the dispatcher: two conversations, the older listed first, both made in the same second.
    const h = readChatHistory(recordedReply('chat_history.two_sessions'));
    expect(h.sessions.map((s) => s.id)).toEqual(['s_rec_hello', 's_rec_cards']);
    await f.resolve('history', h);
    expect(c.state.chat.sessions.map((s) => [s.id, s.title, s.historyLoaded])).toEqual([
      ['s_rec_cards', '节点好慢', true],
      ['s_rec_hello', '你好', false],
    ]);
    expect(c.state.chat.activeId).toBe('s_rec_cards');
    const shown = activeSession(c.state.chat)!.messages.map((m) => (m.role === 'user' ? m.text : m.role === 'assistant' ? m.items : m.role));
    expect(shown).toEqual(['节点好慢', [{ kind: 'text', content: '可以先测一下速度。\n' }]]);
    expect(f.named('questions')).toEqual([['questions', 's_rec_cards']]);
    c.select('s_rec_hello');
    expect(f.named('history').at(-1)).toEqual(['history', 's_rec_hello']);
  });

  test('conversations made in different seconds: the later one first', async () => {
    const { c, f } = controller();
    void c.loadHistory();
    const at = (id: string, second: number) => ({ id, title: id, createdAt: Date.UTC(2026, 11, 17, 0, 0, second) });
    await f.resolve('history', { sessions: [at('a', 0), at('b', 1)], activeSessionId: 'b', messages: [], running: [] });
    expect(c.state.chat.sessions.map((s) => s.id)).toEqual(['b', 'a']);
  });

  test('a confirmation card of a tool is answerable from any screen; a plain question only where it was asked', () => {
    const { c } = controller();
    c.onEvent(partialEvent('ask-user-question', { session_id: 's', question_id: 'q1', question: 'Switch?', kind: 'config_set_mode_confirm' }));
    c.onEvent(partialEvent('ask-user-question', { session_id: 's', question_id: 'q2', question: 'Which node?' }));
    expect(c.state.questions.map((q) => [q.questionId, q.modal])).toEqual([
      ['q1', true],
      ['q2', false],
    ]);
  });
});

describe('interface context', () => {
  const text = (k: string) => (k === 'console.addNode' ? 'Add node' : k);
  test.each<[string, Parameters<typeof buildUiContext>[1], Parameters<typeof buildUiContext>[2], unknown]>([
    [
      'labels trimmed and cut to 24; empty takes the registry text; unknown, repeated and hidden left out',
      [
        { id: 'client.primary', label: '  Connect  ', kind: 'button' },
        { id: 'no_nodes.new_node', label: '', kind: 'button' },
        { id: 'client.probe', label: 'Test all', kind: 'button', hidden: true },
        { id: 'client.primary', label: 'Again', kind: 'button' },
        { id: 'evil.id', label: 'x', kind: 'button' },
        { id: 'client.node_pick', label: 'A very long node name that goes on', kind: 'row' },
        { id: 'fix_go', label: 'Fix it', kind: 'button', card: true },
        { id: 'fix_gone', label: 'Not a card', kind: 'button' },
      ],
      undefined,
      {
        controls: [
          { id: 'client.primary', label: 'Connect', kind: 'button' },
          { id: 'no_nodes.new_node', label: 'Add node', kind: 'button' },
          { id: 'client.node_pick', label: 'A very long node name th', kind: 'row' },
          { id: 'fix_go', label: 'Fix it', kind: 'button' },
        ],
        last_action: null,
      },
    ],
    [
      'the last action only when its control is listed; its value only when a plain token',
      [{ id: 'client.node_pick', label: 'Tokyo', kind: 'row' }],
      { id: 'client.node_pick', value: 'node 1; drop' },
      { last_action: { id: 'client.node_pick' } },
    ],
    ['a last action of a control not on screen is dropped', [{ id: 'client.primary', label: 'Connect', kind: 'button' }], { id: 'client.probe' }, { last_action: null }],
    ['a value of 64 plain characters is kept', [{ id: 'client.probe', label: 'Test', kind: 'button' }], { id: 'client.probe', value: 'a'.repeat(64) }, { last_action: { id: 'client.probe', value: 'a'.repeat(64) } }],
  ])('%s', (_n, controls, last, expected) => {
    expect(buildUiContext('client', controls, last, text as never)).toMatchObject({ screen: 'client', ...(expected as object) });
  });

  test('at most 20 controls', () => {
    const many = Array.from({ length: 30 }, (_, i) => ({ id: `b${i}`, label: `b${i}`, kind: 'button' as const, card: true }));
    expect(buildUiContext('client', many, undefined, String as never).controls.length).toBe(20);
  });
});

describe('tool-card actions', () => {
  // The problem is said in the language of the moment: read again after a switch, it reads in Chinese.
  test.each<[string, (f: ReturnType<typeof fakeBridge>) => Promise<void>, { ok: boolean; problem?: [string, string] }, string | undefined]>([
    ['the folder shown', (f) => f.resolve('reveal', { opened: true, report_dir: '~/.tolm/reports/r1' }), { ok: true }, undefined],
    [
      'the file manager did not open',
      (f) => f.resolve('reveal', { opened: false, method: 'reveal', report_dir: '~/.tolm/reports/r1' }),
      { ok: false, problem: ["The file manager didn't open. The report is in ~/.tolm/reports/r1.", '文件管理器没有打开。报告在 ~/.tolm/reports/r1。'] },
      undefined,
    ],
    ['the reveal refused', (f) => f.reject('reveal', new BridgeError('INTERNAL', 'x', undefined, false)), { ok: false, problem: ['Something went wrong inside Tolm.', 'Tolm 内部出错了。'] }, undefined],
    ['the report gone', (f) => f.reject('reveal', new BridgeError('NOT_FOUND', 'x', { reason: 'report_not_found' }, false)), { ok: false }, 'tool.action.notFound'],
  ])('showing the report folder: %s', async (_name, answer, result, notice) => {
    const { c, f } = controller();
    const ran = c.runDisplayAction('reveal_report_dir', 'r1');
    expect(f.named('reveal')).toEqual([['reveal', 'r1']]);
    await answer(f);
    const { problem, ...rest } = await ran;
    expect(rest).toEqual({ ok: result.ok });
    const read = () => (problem === undefined ? undefined : said(problem));
    expect(read()).toBe(result.problem?.[0]);
    setLanguage('zh');
    expect(read()).toBe(result.problem?.[1]);
    expect(c.state.notice).toBe(notice);
  });
});
