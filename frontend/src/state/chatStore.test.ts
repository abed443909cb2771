import { describe, expect, test } from 'vitest';
import { type AiEvent, type AssistantMessage, type ChatAction, type ChatState, dropDiscarded, emptyChat, reduce, statusOf, titleFrom } from './chatStore';

const ev = (event: string, payload: Record<string, unknown>): ChatAction => ({ type: 'aiEvent', event: { event, payload } as AiEvent, now: 5 });
const chunk = (request_id: string | undefined, text: string, assistant_message_id?: string) => ev('message-chunk', { request_id, assistant_message_id, chunk: text });

function run(actions: ChatAction[], from: ChatState = emptyChat()): ChatState {
  return actions.reduce(reduce, from);
}

/** Each conversation as a list of "role:text" lines (assistant text items joined). */
function shape(s: ChatState): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const x of s.sessions) {
    out[x.id] = x.messages.map((m) => {
      if (m.role === 'user') return `user:${m.text}`;
      if (m.role === 'system') return `system:${m.text}`;
      const text = m.items.map((i) => (i.kind === 'text' ? i.content : i.kind === 'tool' ? `[${i.callId}]` : i.kind === 'thinking' ? `(${i.content})` : '{notice}')).join('');
      return `assistant${m.streaming ? '*' : ''}:${text}`;
    });
  }
  return out;
}

const send = (sessionId: string, localId: string, text: string): ChatAction => ({ type: 'sendUserMessage', sessionId, localId, text, now: 1 });
const started = (sessionId: string, localId: string, requestId: string): ChatAction => ({ type: 'requestStarted', sessionId, localId, requestId });
const end = (request_id: string, extra: Record<string, unknown> = {}) => ev('ai-request-end', { request_id, result: 'success', ...extra });

// One request answered in two parts around the user's answer to a question.
const QUESTION_SPLIT: ChatAction[] = [
  { type: 'new', id: 'a', now: 0 },
  send('a', 'l1', 'fix it'),
  started('a', 'l1', 'r1'),
  chunk('r1', 'Which node?', 'm1'),
  { type: 'appendUserMessage', sessionId: 'a', id: 'answer_q1', text: 'Tokyo', now: 3 },
  chunk('r1', 'Switched.', 'm1'),
];

describe('routing of AI-session events', () => {
  test.each<[string, ChatAction[], Record<string, string[]>]>([
    [
      'a chunk before the send reply claims the placeholder; the reply then records the id',
      [{ type: 'new', id: 'a', now: 0 }, send('a', 'l1', 'hi'), chunk('r1', 'Hel', 'm1'), started('a', 'l1', 'r1'), chunk('r1', 'lo', 'm1'), end('r1')],
      { a: ['user:hi', 'assistant:Hello'] },
    ],
    [
      'a question in the middle of one request gives two bubbles',
      [...QUESTION_SPLIT, end('r1')],
      { a: ['user:fix it', 'assistant:Which node?', 'user:Tokyo', 'assistant:Switched.'] },
    ],
    [
      "a deleted conversation's late events are dropped, even while another one waits for its id",
      [
        { type: 'new', id: 'a', now: 0 },
        send('a', 'l1', 'one'),
        started('a', 'l1', 'r1'),
        chunk('r1', 'x'),
        { type: 'removed', sessionId: 'a' },
        { type: 'new', id: 'b', now: 0 },
        send('b', 'l2', 'two'),
        chunk('r1', 'late'),
        ev('ai-request-end', { request_id: 'r1', result: 'error', error: { code: 'INTERNAL' } }),
      ],
      { b: ['user:two', 'assistant*:'] },
    ],
    [
      'an event whose request id matches nothing is dropped',
      [{ type: 'new', id: 'a', now: 0 }, send('a', 'l1', 'q'), started('a', 'l1', 'r1'), chunk('r9', 'stray'), chunk('r1', 'ok'), end('r1')],
      { a: ['user:q', 'assistant:ok'] },
    ],
    [
      'tool call: open thinking closes, the card sits in the bubble; an end without a start creates the call',
      [
        { type: 'new', id: 'a', now: 0 },
        send('a', 'l1', 'status?'),
        started('a', 'l1', 'r1'),
        ev('thinking-chunk', { request_id: 'r1', chunk: 'hmm' }),
        ev('tool-call-start', { request_id: 'r1', tool_call_id: 'c1', tool: 'RuntimeStatus' }),
        ev('tool-call-end', { request_id: 'r1', tool_call_id: 'c1', tool: 'RuntimeStatus', success: true }),
        ev('tool-call-end', { request_id: 'r1', tool_call_id: 'c2', tool: 'NodeProbe', success: false }),
        ev('ai-compact', { request_id: 'r1' }),
        chunk('r1', 'Idle.'),
        end('r1'),
      ],
      { a: ['user:status?', 'assistant:(hmm)[c1][c2]{notice}Idle.'] },
    ],
    [
      'cancelled → "Stopped"; a failure → the request-failed line; the empty placeholder goes',
      [
        { type: 'new', id: 'a', now: 0 },
        send('a', 'l1', 'one'),
        started('a', 'l1', 'r1'),
        end('r1', { result: 'cancelled', error: { code: 'CANCELLED' } }),
        send('a', 'l2', 'two'),
        started('a', 'l2', 'r2'),
        chunk('r2', 'par'),
        end('r2', { result: 'error', error: { code: 'UPSTREAM_ERROR' } }),
      ],
      { a: ['user:one', 'system:assistant.stopped', 'user:two', 'assistant:par', 'system:assistant.requestFailed'] },
    ],
    [
      "a retried request takes the failed attempt's text and thinking back: one copy of the answer",
      [
        { type: 'new', id: 'a', now: 0 },
        send('a', 'l1', 'q'),
        started('a', 'l1', 'r1'),
        chunk('r1', 'Checking.', 'm1'),
        ev('tool-call-start', { request_id: 'r1', tool_call_id: 'c1', tool: 'RouteGet' }),
        ev('tool-call-end', { request_id: 'r1', tool_call_id: 'c1', tool: 'RouteGet', success: true }),
        ev('thinking-chunk', { request_id: 'r1', chunk: 'hm' }),
        chunk('r1', 'The ', 'm1'),
        chunk('r1', 'answer', 'm1'),
        ev('ai-status', { request_id: 'r1', assistant_message_id: 'm1', phase: 'retrying', text_key: 'ai.status.retrying', params: { attempt: 1, max_attempts: 5, delay_seconds: 1 }, discarded: { text: 'The answer', thinking: 'hm' } }),
        ev('thinking-chunk', { request_id: 'r1', chunk: 'hm.' }),
        chunk('r1', 'The answer is 42.', 'm1'),
        end('r1'),
      ],
      { a: ['user:q', 'assistant:Checking.[c1](hm.)The answer is 42.'] },
    ],
    [
      'a discard that is not what the bubble ends with takes nothing',
      [
        { type: 'new', id: 'a', now: 0 },
        send('a', 'l1', 'q'),
        started('a', 'l1', 'r1'),
        chunk('r1', 'Partial', 'm1'),
        ev('ai-status', { request_id: 'r1', assistant_message_id: 'm1', phase: 'retrying', text_key: 'ai.status.retrying', discarded: { text: 'Other', thinking: '' } }),
        end('r1'),
      ],
      { a: ['user:q', 'assistant:Partial'] },
    ],
    [
      'BUSY: the user message and the placeholder are taken back',
      [{ type: 'new', id: 'a', now: 0 }, send('a', 'l1', 'again'), { type: 'sendRejected', sessionId: 'a', localId: 'l1' }],
      { a: [] },
    ],
  ])('%s', (_name, actions, expected) => {
    expect(shape(run(actions))).toEqual(expected);
  });

  test('the question split names the second bubble after the first, and the first is closed', () => {
    const s = run(QUESTION_SPLIT);
    const bubbles = s.sessions[0].messages.filter((m): m is AssistantMessage => m.role === 'assistant');
    expect(bubbles.map((b) => [b.id, b.streaming, b.requestId])).toEqual([
      ['m1', false, 'r1'],
      ['m1#2', true, 'r1'],
    ]);
  });

  test('the request end clears the request and keeps usage and duration', () => {
    const s = run([{ type: 'new', id: 'a', now: 0 }, send('a', 'l1', 'q'), started('a', 'l1', 'r1'), chunk('r1', 'x'), end('r1', { usage: { output_tokens: 3 }, duration_ms: 1200 })]);
    const x = s.sessions[0];
    expect([x.activeRequestId, x.requesting, x.status]).toEqual([undefined, false, undefined]);
    expect(x.messages[1]).toMatchObject({ usage: { output_tokens: 3 }, durationMs: 1200, streaming: false });
  });

  test('a reply that comes after the request already ended leaves nothing running', () => {
    const s = run([{ type: 'new', id: 'a', now: 0 }, send('a', 'l1', 'q'), chunk('r1', 'x'), end('r1'), started('a', 'l1', 'r1')]);
    expect([s.sessions[0].activeRequestId, s.sessions[0].requesting]).toEqual([undefined, false]);
  });

  test('history fills only an untouched store; deleting the active one selects the next', () => {
    const stored = [
      { ...run([{ type: 'new', id: 'x', now: 0 }]).sessions[0] },
      { ...run([{ type: 'new', id: 'y', now: 0 }]).sessions[0] },
    ];
    const hydrated = reduce(emptyChat(), { type: 'hydrateHistory', sessions: stored, activeId: 'x' });
    expect(hydrated.sessions.map((s) => s.id)).toEqual(['x', 'y']);
    expect(reduce(run([{ type: 'new', id: 'mine', now: 0 }]), { type: 'hydrateHistory', sessions: stored, activeId: 'x' }).sessions.map((s) => s.id)).toEqual(['mine']);
    const afterDelete = reduce(hydrated, { type: 'removed', sessionId: 'x' });
    expect(afterDelete.activeId).toBe('y');
    expect(reduce(afterDelete, { type: 'removed', sessionId: 'y' }).activeId).toBe('');
  });
});

describe('a reply picked up after a reload', () => {
  // The page as it loads while a reply runs: the stored history holds the question, the part of the answer
  // committed so far and the user's answer to a question of the reply; the running request's events show all
  // of it, and then it goes on live.
  const loaded: ChatAction[] = [
    { type: 'hydrateHistory', sessions: [{ ...run([{ type: 'new', id: 'a', now: 0 }]).sessions[0], historyLoaded: false }], activeId: 'a' },
    {
      type: 'messagesLoaded',
      sessionId: 'a',
      messages: [
        { role: 'user', id: 'st_q', text: 'fix it', time: 0 },
        { role: 'assistant', id: 'st_a1', items: [{ kind: 'text', content: 'Which node?' }], streaming: false, time: 0 },
        { role: 'user', id: 'st_answer', text: 'Tokyo', time: 0 },
      ],
      report: false,
    },
  ];
  const payload = (seq: number, extra: Record<string, unknown>) => ({ request_id: 'r1', session_id: 'a', assistant_message_id: 'asst_r1', seq, ...extra });
  const resumed: ChatAction = {
    type: 'requestsResumed',
    now: 5,
    requests: [
      {
        requestId: 'r1',
        sessionId: 'a',
        storedMessageIds: ['st_a1', 'st_answer'],
        events: [
          { event: 'message-chunk', payload: payload(2, { chunk: 'Which node?' }) },
          { event: 'tool-call-start', payload: payload(3, { tool_call_id: 'c1', tool: 'AskUserQuestion' }) },
          { event: 'ai-status', payload: payload(4, { phase: 'running_tool', text_key: 'ai.status.working' }) },
          { event: 'user-answer', payload: { id: 'st_answer', question_id: 'q1', text: 'Tokyo', seq: 5 } },
          { event: 'tool-call-end', payload: payload(6, { tool_call_id: 'c1', tool: 'AskUserQuestion', success: true }) },
          { event: 'message-chunk', payload: payload(8, { chunk: 'Switching' }) },
        ],
      },
    ],
  };
  const live = (seq: number, event: string, extra: Record<string, unknown>) => ev(event, payload(seq, extra));

  test('shows the reply once, from where it stands, goes on live and can end', () => {
    const s = run([...loaded, resumed]);
    expect(shape(s)).toEqual({ a: ['user:fix it', 'assistant:Which node?[c1]', 'user:Tokyo', 'assistant*:Switching'] });
    expect([s.sessions[0].activeRequestId, s.sessions[0].requesting]).toEqual(['r1', true]);
    // What the page got live while it loaded, or again: applied once. What comes after, in place.
    const after = run([live(8, 'message-chunk', { chunk: 'Switching' }), live(9, 'message-chunk', { chunk: ' now.' }), live(7, 'ai-status', { phase: 'thinking' })], s);
    expect(shape(after)).toEqual({ a: ['user:fix it', 'assistant:Which node?[c1]', 'user:Tokyo', 'assistant*:Switching now.'] });
    const ended = run([live(10, 'ai-request-end', { result: 'success' })], after);
    expect([ended.sessions[0].activeRequestId, ended.sessions[0].requesting]).toEqual([undefined, false]);
    // Read again later (another conversation opened and this one again): nothing twice, nothing re-opened.
    const again = run([resumed, { type: 'messagesLoaded', sessionId: 'a', messages: [{ role: 'assistant', id: 'st_a1', items: [], streaming: false, time: 0 }], report: false }], ended);
    expect(shape(again)).toEqual(shape(ended));
    expect(again.sessions[0].activeRequestId).toBeUndefined();
  });

  test('an event that names another conversation than its request is in lands nowhere', () => {
    const s = run([{ type: 'new', id: 'a', now: 0 }, send('a', 'l1', 'q'), started('a', 'l1', 'r1'), { type: 'new', id: 'b', now: 0 }, send('b', 'l2', 'w')]);
    const after = run([ev('message-chunk', { request_id: 'r1', session_id: 'b', chunk: 'wrong' }), ev('message-chunk', { request_id: 'r2', session_id: 'b', chunk: 'mine' })], s);
    expect(shape(after)).toEqual({ b: ['user:w', 'assistant*:mine'], a: ['user:q', 'assistant*:'] });
  });
});

describe('discarded text', () => {
  const items = [
    { kind: 'tool' as const, callId: 'c' },
    { kind: 'text' as const, content: 'Before. ' },
    { kind: 'thinking' as const, content: 'hm', complete: false },
    { kind: 'text' as const, content: 'The answer', chunks: { parts: ['The ', 'answer'], count: 2 } },
  ];
  const flat = (its: typeof items | ReturnType<typeof dropDiscarded>) =>
    its.map((i) => (i.kind === 'text' ? i.content : i.kind === 'thinking' ? `(${i.content})` : i.kind === 'tool' ? `[${i.callId}]` : '{notice}')).join('');
  test.each<[string, string, string, string]>([
    ['the end of one text', 'answer', '', '[c]Before. (hm)The '],
    ['text and thinking across items', 'The answer', 'hm', '[c]Before. '],
    ['text that began inside an earlier item', 'fore. The answer', 'hm', '[c]Be'],
    ['more than the items hold: nothing goes', 'x Before. The answer', 'hm', '[c]Before. (hm)The answer'],
    ['thinking the attempt did not have between its texts: nothing goes', 'Before. The answer', '', '[c]Before. (hm)The answer'],
    ['a text the bubble does not end with: nothing goes', 'Other', '', '[c]Before. (hm)The answer'],
  ])('%s', (_name, text, thinking, left) => {
    const out = dropDiscarded(items, text, thinking);
    expect(flat(out)).toBe(left);
    // A shortened text keeps a chunk log of its own: the drawing starts it afresh.
    for (const i of out) if (i.kind === 'text' && i.chunks) expect(i.chunks.parts.slice(0, i.chunks.count).join('')).toBe(i.content);
  });
});

describe('titles', () => {
  test.each([
    ['a forty-character first message', 'Why does my connection drop every evening', 'Why does my connection…'],
    ['white space collapsed', '  two\n\n  lines\there ', 'two lines here'],
    ['exactly 22 characters kept', 'abcdefghijklmnopqrstuv', 'abcdefghijklmnopqrstuv'],
    ['characters, not UTF-16 units', '😀'.repeat(23), '😀'.repeat(22) + '…'],
    ['empty keeps the new-chat title', '   ', ''],
    // The backend's Unicode White_Space: a no-break space and an ideographic space are spaces too.
    ['every kind of white space', 'why\u00a0is \u3000it\u2029slow', 'why is it slow'],
  ])('%s', (_n, text, title) => {
    expect(titleFrom(text)).toBe(title);
    expect([...titleFrom(text).replace(/…$/, '')].length).toBeLessThanOrEqual(22);
  });

  test('only the first message names the conversation', () => {
    const s = run([{ type: 'new', id: 'a', now: 0 }, send('a', 'l1', 'first one'), end('r0'), { type: 'sendRejected', sessionId: 'a', localId: 'zz' }, send('a', 'l2', 'second')]);
    expect(s.sessions[0].title).toBe('first one');
  });

  // As the backend titles what it stores: the first message the user sends, whatever came before it.
  test.each<[string, ChatAction[], string]>([
    ['a hidden prompt and its answer give none', [{ type: 'startHiddenRequest', sessionId: 'a', localId: 'h1', now: 1 }, chunk(undefined, 'Hello, this is your assistant.'), end('r0')], ''],
    ['an answer to a question gives none', [{ type: 'appendUserMessage', sessionId: 'a', id: 'answer_q1', text: 'Tokyo', now: 2 }], ''],
    [
      'the first send after a hidden start names it',
      [{ type: 'startHiddenRequest', sessionId: 'a', localId: 'h1', now: 1 }, chunk(undefined, 'Hello.'), end('r0'), send('a', 'l1', 'pages   will not load'), send('a', 'l2', 'more')],
      'pages will not load',
    ],
    ['a send of white space only gives none', [send('a', 'l1', ' \n ')], ''],
    ['a name the user gave stays', [{ type: 'renamed', sessionId: 'a', title: 'Mine' }, send('a', 'l1', 'first words')], 'Mine'],
    ['a refused first send takes its title back', [send('a', 'l1', 'refused'), { type: 'sendRejected', sessionId: 'a', localId: 'l1' }], ''],
    ['a refused later send leaves the title', [send('a', 'l1', 'kept'), end('r0'), send('a', 'l2', 'refused'), { type: 'sendRejected', sessionId: 'a', localId: 'l2' }], 'kept'],
    [
      'after a refused first send, the next one names it',
      [send('a', 'l1', 'refused'), { type: 'sendRejected', sessionId: 'a', localId: 'l1' }, send('a', 'l2', 'accepted')],
      'accepted',
    ],
  ])('%s', (_n, actions, title) => {
    expect(run([{ type: 'new', id: 'a', now: 0 }, ...actions]).sessions[0].title).toBe(title);
  });
});

describe('the list of conversations', () => {
  test('shown until a conversation is made or picked', () => {
    const listing = (actions: ChatAction[]) => run([{ type: 'new', id: 'a', now: 0 }, { type: 'showList', on: true }, ...actions]).listing;
    expect(listing([])).toBe(true);
    expect(listing([{ type: 'new', id: 'b', now: 1, report: true }])).toBe(false);
    expect(listing([{ type: 'select', id: 'a' }])).toBe(false);
    expect(listing([{ type: 'showList', on: false }])).toBe(false);
    // Renaming or deleting from the list keeps it.
    expect(listing([{ type: 'renamed', sessionId: 'a', title: 'x' }, { type: 'removed', sessionId: 'a' }])).toBe(true);
  });
});

describe('status line', () => {
  test.each<[Record<string, unknown>, unknown]>([
    [{ phase: 'thinking', text_key: 'ai.status.thinking' }, { key: 'assistant.status.thinking' }],
    [{ phase: 'streaming_answer' }, { key: 'assistant.status.streaming' }],
    [{ phase: 'waiting_permission', text_key: 'ai.status.waiting_permission' }, { key: 'assistant.status.waitingPermission' }],
    [{ phase: 'completed', text_key: 'ai.status.truncated' }, { key: 'assistant.status.truncated' }],
    [{ phase: 'retrying', text_key: 'ai.status.retrying', params: { attempt: 2, max_attempts: 5, delay_seconds: 4 } }, { key: 'assistant.status.retrying', params: { delaySeconds: 4, attempt: 2, maxAttempts: 5 } }],
    [{ phase: 'retrying', text_key: 'ai.status.retrying', params: { attempt: 2 } }, { key: 'assistant.status.retryingPlain' }],
    [{ phase: 'thinking', text_key: 'ai.status.unheard_of' }, { key: 'assistant.status.working' }],
    [{ phase: 'mystery' }, { key: 'assistant.status.working' }],
  ])('%j', (payload, expected) => {
    expect(statusOf(payload)).toMatchObject(expected as object);
  });

  test('a running tool keeps its own sentence against a generic status', () => {
    const s = run([
      { type: 'new', id: 'a', now: 0 },
      send('a', 'l1', 'q'),
      started('a', 'l1', 'r1'),
      ev('tool-call-start', { request_id: 'r1', tool_call_id: 'c1', tool: 'DiagRun' }),
      ev('ai-status', { request_id: 'r1', phase: 'running_tool', text_key: 'ai.status.working' }),
    ]);
    expect(s.sessions[0].status).toEqual({ key: 'tool', tool: 'DiagRun' });
  });
});
