// The assistant's conversations as one state value, changed only through `reduce`. The routing
// of AI-session events lives here: which conversation and which bubble a late or early event
// belongs to, so that it never lands in the wrong place.

import type { Fact } from '../ai/tools';

export type Level = 'info' | 'error';

/**
 * The chunks a streamed text grew by, in one array shared by every state of that text: a state sees
 * its first `count`. Reading the characters of a long joined text copies all of them, so the drawing
 * of a growing answer reads only the chunks that came since it last drew.
 */
export interface ChunkLog {
  readonly parts: string[];
  readonly count: number;
}

/** The log with one more chunk; the array is shared unless a later state already appended to it. */
export function appendChunk(log: ChunkLog | undefined, chunk: string): ChunkLog {
  if (!log) return { parts: [chunk], count: 1 };
  const parts = log.parts.length === log.count ? log.parts : log.parts.slice(0, log.count);
  parts.push(chunk);
  return { parts, count: log.count + 1 };
}

export type TimelineItem =
  /** `chunks`, while it streams: how `content` grew. */
  | { kind: 'text'; content: string; chunks?: ChunkLog }
  | { kind: 'thinking'; content: string; complete: boolean }
  | { kind: 'tool'; callId: string }
  | { kind: 'notice'; key: 'assistant.notice.compacted' };

export interface UserMessage {
  role: 'user';
  id: string;
  text: string;
  time: number;
}
export interface AssistantMessage {
  role: 'assistant';
  id: string;
  requestId?: string;
  items: TimelineItem[];
  streaming: boolean;
  time: number;
  usage?: unknown;
  durationMs?: number;
}
export interface SystemMessage {
  role: 'system';
  id: string;
  level: Level;
  /** A text key of the interface; with an error, the fallback of that error's text. */
  text: string;
  error?: unknown;
  /** Stored text read back from history, shown as it is. */
  raw?: boolean;
  /** The stored message the line was drawn for (a cut reply's), read back from history. */
  stored?: string;
  time: number;
}
export type ChatMessage = UserMessage | AssistantMessage | SystemMessage;

/** The id of the stored message a message of the panel shows. */
function storedId(m: ChatMessage): string {
  return m.role === 'system' && m.stored ? m.stored : m.id;
}

export type Permission = 'none' | 'read_only' | 'write' | 'execute';

export interface NextAction {
  label: string;
  tool: string;
  args: unknown;
}
export interface ToolDisplay {
  facts: Fact[];
  changed?: 'none' | 'restored' | 'unknown';
  actions: { kind: 'reveal_report_dir' | 'compose_report_mail' | 'open_helper_guide'; reportId?: string }[];
}
export interface ToolCall {
  id: string;
  tool: string;
  action?: string;
  permission: Permission;
  source: 'ui' | 'agent';
  argsPreview?: string;
  state: 'running' | 'ok' | 'error';
  result?: string;
  errorCode?: string;
  nextActions: NextAction[];
  durationMs?: number;
  display?: ToolDisplay;
  /** It ended unsuccessfully after the user pressed Stop. */
  stopped?: boolean;
  startedAt: number;
}

/** The status line: a text key with values, or the running sentence of a tool. */
export interface Status {
  key: string;
  params?: Record<string, string | number>;
  tool?: string;
  phase?: string;
}

export interface Session {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  report: boolean;
  messages: ChatMessage[];
  tools: Record<string, ToolCall>;
  status?: Status;
  activeRequestId?: string;
  requesting: boolean;
  historyLoaded: boolean;
  /** Stored messages that a reply picked up after a reload shows in its own events: not shown twice. */
  resumedStored?: string[];
  /** The send that gave the title, while the backend may still refuse it (the title then goes with it). */
  titledBy?: string;
}

export interface ChatState {
  sessions: Session[];
  activeId: string;
  /** Request ids of deleted conversations: their late events are dropped. */
  dropped: string[];
  /**
   * The last event applied of each of the latest requests, by its "seq": one seen already (replayed, then live)
   * is dropped. A list, oldest first: the request ids are data, not the keys of an object that every event copies.
   */
  seqs: readonly SeqMark[];
  /** Changed by anything but history loading: history then no longer fills the store. */
  touched: boolean;
  /** The panel shows the list of conversations rather than the active one; a conversation made or picked ends it. */
  listing: boolean;
}

/** A request's id and the "seq" of its last event applied. */
export type SeqMark = readonly [requestId: string, seq: number];

export const NEW_CHAT_TITLE = '';
const TITLE_MAX = 22;

export function emptyChat(): ChatState {
  return { sessions: [], activeId: '', dropped: [], seqs: [], touched: false, listing: false };
}

export function newSession(id: string, now: number, report = false): Session {
  return { id, title: NEW_CHAT_TITLE, createdAt: now, updatedAt: now, report, messages: [], tools: {}, requesting: false, historyLoaded: true };
}

// Unicode White_Space, the set the backend collapses too.
const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/g;

/**
 * The title the first message the user sends gives a conversation still untitled: white space collapsed,
 * cut to 22 characters plus "…". The backend titles the stored conversation by the same rule, so the title
 * is the same after a restart; a hidden prompt, the assistant's answers and answers to its questions give none.
 */
export function titleFrom(text: string): string {
  const flat = text.replace(WHITE_SPACE, ' ').trim();
  const chars = [...flat];
  return chars.length > TITLE_MAX ? chars.slice(0, TITLE_MAX).join('') + '…' : flat;
}

/** One AI-session event as the store reads it (payload fields as the backend sends them). */
export interface AiEvent {
  event: string;
  payload: Record<string, unknown>;
}

/** A reply that was still coming when the page loaded: its events so far and the stored messages they show. */
export interface ResumedRequest {
  requestId: string;
  sessionId: string;
  events: AiEvent[];
  storedMessageIds: string[];
}

/** The replay-only event of an answer the user gave a question of a running reply. */
export const USER_ANSWER_EVENT = 'user-answer';

export type ChatAction =
  | { type: 'select'; id: string }
  | { type: 'new'; id: string; now: number; report?: boolean }
  | { type: 'add'; session: Session }
  | { type: 'sendUserMessage'; sessionId: string; localId: string; text: string; now: number }
  | { type: 'startHiddenRequest'; sessionId: string; localId: string; now: number }
  | { type: 'appendUserMessage'; sessionId: string; id: string; text: string; now: number }
  | { type: 'appendSystemMessage'; sessionId: string; level: Level; text: string; now: number }
  | { type: 'requestPending'; sessionId: string }
  | { type: 'requestStarted'; sessionId: string; localId: string; requestId: string }
  | { type: 'sendRejected'; sessionId: string; localId: string }
  | { type: 'requestCancelledLocally'; sessionId: string; requestId: string; now: number }
  | { type: 'requestFailed'; sessionId: string; localId: string; error: unknown; now: number }
  | { type: 'aiEvent'; event: AiEvent; now: number }
  | { type: 'requestsResumed'; requests: ResumedRequest[]; now: number }
  | { type: 'cancelRequest'; sessionId: string }
  | { type: 'hydrateHistory'; sessions: Session[]; activeId: string }
  | { type: 'messagesLoaded'; sessionId: string; messages: ChatMessage[]; report: boolean }
  | { type: 'renamed'; sessionId: string; title: string }
  | { type: 'removed'; sessionId: string }
  | { type: 'showList'; on: boolean };

const str = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

function mapSession(s: ChatState, id: string, fn: (x: Session) => Session): ChatState {
  let hit = false;
  const sessions = s.sessions.map((x) => {
    if (x.id !== id) return x;
    hit = true;
    return fn(x);
  });
  return hit ? { ...s, sessions, touched: true } : s;
}

function placeholder(localId: string, now: number): AssistantMessage {
  return { role: 'assistant', id: 'pending_' + localId, items: [], streaming: true, time: now };
}

export function reduce(s: ChatState, a: ChatAction): ChatState {
  switch (a.type) {
    case 'select':
      return s.sessions.some((x) => x.id === a.id) ? { ...s, activeId: a.id, touched: true, listing: false } : s;
    case 'new':
      return { ...s, sessions: [newSession(a.id, a.now, a.report), ...s.sessions], activeId: a.id, touched: true, listing: false };
    case 'showList':
      return s.listing === a.on ? s : { ...s, listing: a.on };
    case 'add':
      return { ...s, sessions: [a.session, ...s.sessions.filter((x) => x.id !== a.session.id)], touched: true };
    case 'sendUserMessage':
      return mapSession(s, a.sessionId, (x) => ({
        ...x,
        ...(x.title === NEW_CHAT_TITLE && titleFrom(a.text) !== NEW_CHAT_TITLE ? { title: titleFrom(a.text), titledBy: a.localId } : {}),
        messages: [...x.messages, { role: 'user', id: 'user_' + a.localId, text: a.text, time: a.now }, placeholder(a.localId, a.now)],
        requesting: true,
        status: { key: 'assistant.status.thinking' },
        updatedAt: a.now,
      }));
    case 'startHiddenRequest':
      return mapSession(s, a.sessionId, (x) => ({
        ...x,
        messages: [...x.messages, placeholder(a.localId, a.now)],
        requesting: true,
        status: { key: 'assistant.status.thinking' },
        updatedAt: a.now,
      }));
    case 'appendUserMessage':
      return mapSession(s, a.sessionId, (x) => ({ ...x, messages: [...x.messages, { role: 'user', id: a.id, text: a.text, time: a.now }], updatedAt: a.now }));
    case 'appendSystemMessage':
      return mapSession(s, a.sessionId, (x) => ({ ...x, messages: [...x.messages, systemMessage(x, a.level, a.text, a.now)] }));
    case 'requestPending':
      return mapSession(s, a.sessionId, (x) => ({ ...x, requesting: true }));
    case 'requestStarted':
      return mapSession(s, a.sessionId, (x) => ({
        ...x,
        activeRequestId: x.requesting || x.messages.some((m) => m.role === 'assistant' && m.streaming) ? a.requestId : x.activeRequestId,
        messages: x.messages.map((m) => (m.role === 'assistant' && m.id === 'pending_' + a.localId && !m.requestId ? { ...m, requestId: a.requestId } : m)),
      }));
    case 'sendRejected':
      return mapSession(s, a.sessionId, (x) => ({
        ...x,
        messages: x.messages.filter((m) => m.id !== 'user_' + a.localId && m.id !== 'pending_' + a.localId),
        requesting: false,
        status: undefined,
        ...(x.titledBy === a.localId ? { title: NEW_CHAT_TITLE, titledBy: undefined } : {}),
      }));
    case 'requestFailed':
      return mapSession(s, a.sessionId, (x) => {
        const messages = x.messages.filter((m) => !(m.id === 'pending_' + a.localId && m.role === 'assistant' && m.items.length === 0));
        return { ...x, messages: [...messages, systemMessage(x, 'error', 'assistant.sendFailed', a.now, a.error)], requesting: false, status: undefined };
      });
    case 'cancelRequest':
      return mapSession(s, a.sessionId, (x) => ({ ...x, status: { key: 'assistant.status.stopping' } }));
    case 'requestCancelledLocally':
      return mapSession(s, a.sessionId, (x) => finishRequest(x, a.requestId, { result: 'cancelled' }, a.now));
    case 'aiEvent':
      return applyEvent(s, a.event, a.now);
    case 'requestsResumed':
      return a.requests.reduce((st, r) => resume(st, r, a.now), s);
    case 'hydrateHistory':
      if (s.touched) return s;
      return { ...s, sessions: a.sessions, activeId: a.activeId };
    case 'messagesLoaded':
      return mapSession(s, a.sessionId, (x) => ({
        ...x,
        // Messages that arrived meanwhile stay after the stored ones; those a resumed reply shows stay out.
        messages: [
          ...a.messages.filter((m) => !x.resumedStored?.includes(storedId(m))),
          ...x.messages.filter((m) => !a.messages.some((n) => n.id === m.id)),
        ],
        report: x.report || a.report,
        historyLoaded: true,
      }));
    case 'renamed':
      return mapSession(s, a.sessionId, (x) => ({ ...x, title: a.title, titledBy: undefined }));
    case 'removed': {
      const i = s.sessions.findIndex((x) => x.id === a.sessionId);
      if (i < 0) return s;
      const gone = s.sessions[i];
      const sessions = s.sessions.filter((x) => x.id !== a.sessionId);
      const requestIds = new Set<string>();
      if (gone.activeRequestId) requestIds.add(gone.activeRequestId);
      for (const m of gone.messages) if (m.role === 'assistant' && m.requestId) requestIds.add(m.requestId);
      const activeId = s.activeId !== a.sessionId ? s.activeId : (sessions[Math.min(i, sessions.length - 1)]?.id ?? '');
      return { ...s, sessions, activeId, dropped: [...s.dropped, ...requestIds].slice(-200), touched: true };
    }
  }
}

function systemMessage(x: Session, level: Level, text: string, now: number, error?: unknown): SystemMessage {
  return { role: 'system', id: `sys_${x.messages.length}_${now}`, level, text, error, time: now };
}

/**
 * The conversation an event belongs to, or undefined when it is dropped. An event that names its conversation
 * never lands in another one.
 */
export function routeEvent(s: ChatState, e: AiEvent): string | undefined {
  const requestId = str(e.payload.request_id);
  const named = str(e.payload.session_id);
  if (!requestId) return s.sessions.some((x) => x.id === s.activeId) ? s.activeId : undefined;
  if (s.dropped.includes(requestId)) return undefined;
  const owner = s.sessions.find((x) => x.activeRequestId === requestId || x.messages.some((m) => m.role === 'assistant' && m.requestId === requestId));
  if (owner) return named && named !== owner.id ? undefined : owner.id;
  // A send whose reply has not come yet: the one conversation waiting for its request id.
  const waiting = s.sessions.filter((x) => x.requesting && !x.activeRequestId && (!named || x.id === named));
  return waiting.length === 1 ? waiting[0].id : undefined;
}

const SEQS_KEPT = 200;

/** The "seq" of the request's last event applied, if any was. */
function seqOf(s: ChatState, requestId: string): number | undefined {
  for (let i = s.seqs.length - 1; i >= 0; i--) if (s.seqs[i][0] === requestId) return s.seqs[i][1];
  return undefined;
}

/** The marks with the request's mark moved to the end, the oldest let go past SEQS_KEPT. */
function withSeq(seqs: readonly SeqMark[], requestId: string, seq: number): readonly SeqMark[] {
  const last = seqs[seqs.length - 1];
  if (last?.[0] === requestId) return [...seqs.slice(0, -1), [requestId, seq]];
  const rest = seqs.filter((m) => m[0] !== requestId);
  return [...rest.slice(Math.max(0, rest.length - SEQS_KEPT + 1)), [requestId, seq]];
}

function applyEvent(s: ChatState, e: AiEvent, now: number): ChatState {
  const requestId = str(e.payload.request_id);
  const seq = num(e.payload.seq);
  if (requestId && seq !== undefined && (seqOf(s, requestId) ?? 0) >= seq) return s;
  const id = routeEvent(s, e);
  if (!id) return s;
  const next = mapSession(s, id, (x) => applyToSession(x, e, now));
  if (!requestId || seq === undefined) return next;
  return { ...next, seqs: withSeq(next.seqs, requestId, seq) };
}

/**
 * A reply that was running when the page loaded: the stored messages its events show go, the conversation
 * waits for it again (and can stop it), and its events so far are applied as if they had come live.
 */
function resume(s: ChatState, r: ResumedRequest, now: number): ChatState {
  if (s.dropped.includes(r.requestId)) return s;
  // A reply this page has seen events of already is followed live: a later read only fills what it missed.
  if (seqOf(s, r.requestId) !== undefined) return r.events.reduce((st, e) => (e.event === USER_ANSWER_EVENT ? st : applyEvent(st, e, now)), s);
  let st = mapSession(s, r.sessionId, (x) => ({
    ...x,
    messages: x.messages.filter((m) => !r.storedMessageIds.includes(storedId(m))),
    resumedStored: [...(x.resumedStored ?? []), ...r.storedMessageIds],
    activeRequestId: r.requestId,
    requesting: true,
    status: x.status ?? { key: 'assistant.status.thinking' },
  }));
  if (st === s) return s;
  for (const e of r.events) {
    if (e.event !== USER_ANSWER_EVENT) {
      st = applyEvent(st, e, now);
      continue;
    }
    const seq = num(e.payload.seq);
    if (seq !== undefined && (seqOf(st, r.requestId) ?? 0) >= seq) continue;
    const text = typeof e.payload.text === 'string' ? e.payload.text : '';
    const id = `answer_${str(e.payload.question_id) ?? str(e.payload.id) ?? now}`;
    st = mapSession(st, r.sessionId, (x) => (x.messages.some((m) => m.id === id) ? x : { ...x, messages: [...x.messages, { role: 'user', id, text, time: now }] }));
    if (seq !== undefined) st = { ...st, seqs: withSeq(st.seqs, r.requestId, seq) };
  }
  return st;
}

/** Index of the assistant message for the event, appending or claiming one as needed. */
function claimMessage(x: Session, requestId: string | undefined, messageId: string | undefined, now: number): [ChatMessage[], number] {
  const messages = [...x.messages];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === 'user') break;
    if (m.role !== 'assistant') continue;
    if ((messageId && m.id === messageId) || (requestId && m.requestId === requestId)) {
      if (messageId && m.id !== messageId && !messages.some((n) => n.id === messageId)) messages[i] = { ...m, id: messageId };
      if (requestId && !m.requestId) messages[i] = { ...(messages[i] as AssistantMessage), requestId };
      return [messages, i];
    }
  }
  const last = messages[messages.length - 1];
  if (last && last.role === 'assistant' && last.streaming && last.id.startsWith('pending_') && last.items.length === 0) {
    const free = messageId && !messages.some((n) => n.id === messageId);
    messages[messages.length - 1] = { ...last, id: free ? messageId : last.id, requestId: requestId ?? last.requestId };
    return [messages, messages.length - 1];
  }
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    if (m.role === 'assistant' && m.streaming && requestId && m.requestId === requestId) messages[i] = closeMessage(m);
  }
  const base = messageId ?? `asst_${requestId ?? now}`;
  let fresh = base;
  for (let n = 2; messages.some((m) => m.id === fresh); n++) fresh = `${base}#${n}`;
  messages.push({ role: 'assistant', id: fresh, requestId, items: [], streaming: true, time: now });
  return [messages, messages.length - 1];
}

function closeMessage(m: AssistantMessage): AssistantMessage {
  const close = (it: TimelineItem): TimelineItem =>
    it.kind === 'thinking' && !it.complete ? { ...it, complete: true } : it.kind === 'text' && it.chunks ? { kind: 'text', content: it.content } : it;
  return { ...m, streaming: false, items: m.items.map(close) };
}

function withItems(messages: ChatMessage[], i: number, fn: (items: TimelineItem[]) => TimelineItem[]): ChatMessage[] {
  const m = messages[i] as AssistantMessage;
  messages[i] = { ...m, items: fn(m.items) };
  return messages;
}

function appendText(items: TimelineItem[], kind: 'text' | 'thinking', chunk: string): TimelineItem[] {
  const last = items[items.length - 1];
  if (kind === 'text' && last?.kind === 'text') return [...items.slice(0, -1), { kind: 'text', content: last.content + chunk, chunks: appendChunk(last.chunks ?? appendChunk(undefined, last.content), chunk) }];
  if (kind === 'thinking' && last?.kind === 'thinking' && !last.complete)
    return [...items.slice(0, -1), { kind: 'thinking', content: last.content + chunk, complete: false }];
  return [...items, kind === 'text' ? { kind: 'text', content: chunk, chunks: appendChunk(undefined, chunk) } : { kind: 'thinking', content: chunk, complete: false }];
}

/**
 * The items without a failed model request's text and thinking, taken off their end: a retried request
 * streams its answer afresh. All or nothing: when the items do not end with what is to go (a tool card or
 * notice in between, another text), they stay as they are.
 */
export function dropDiscarded(items: TimelineItem[], text: string, thinking: string): TimelineItem[] {
  const out = [...items];
  const left = { text, thinking };
  for (let i = out.length - 1; i >= 0 && (left.text || left.thinking); i--) {
    const it = out[i];
    if (it.kind !== 'text' && it.kind !== 'thinking') return items;
    const goes = left[it.kind];
    // The attempt's items are the last ones: one of a kind it has nothing more of came before it.
    if (!goes) return items;
    const n = Math.min(goes.length, it.content.length);
    if (!it.content.endsWith(goes.slice(goes.length - n))) return items;
    left[it.kind] = goes.slice(0, goes.length - n);
    const content = it.content.slice(0, it.content.length - n);
    if (content === '') out.splice(i, 1);
    else if (it.kind === 'text') out[i] = it.chunks ? { kind: 'text', content, chunks: appendChunk(undefined, content) } : { kind: 'text', content };
    else out[i] = { ...it, content };
    // The attempt began inside this item: everything before it came earlier.
    if (content !== '' && (left.text || left.thinking)) return items;
  }
  return left.text || left.thinking ? items : out;
}

/** The conversation with the discarded part of the event's assistant message taken back, when it says so. */
function withoutDiscarded(x: Session, requestId: string | undefined, messageId: string | undefined, discarded: unknown): Session {
  if (!discarded || typeof discarded !== 'object') return x;
  const { text, thinking } = discarded as Record<string, unknown>;
  const t = typeof text === 'string' ? text : '';
  const k = typeof thinking === 'string' ? thinking : '';
  if (!t && !k) return x;
  for (let i = x.messages.length - 1; i >= 0; i--) {
    const m = x.messages[i];
    if (m.role === 'user') break;
    if (m.role !== 'assistant' || !((messageId && m.id === messageId) || (requestId && m.requestId === requestId))) continue;
    const messages = [...x.messages];
    messages[i] = { ...m, items: dropDiscarded(m.items, t, k) };
    return { ...x, messages };
  }
  return x;
}

const PERMISSIONS: readonly Permission[] = ['none', 'read_only', 'write', 'execute'];

function permissionOf(v: unknown): Permission {
  if (typeof v === 'string' && (PERMISSIONS as readonly string[]).includes(v)) return v as Permission;
  if (typeof v === 'number') return PERMISSIONS[Math.max(0, Math.min(3, Math.trunc(v)))];
  return 'read_only';
}

function nextActionsOf(v: unknown): NextAction[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((a) => {
    if (!a || typeof a !== 'object') return [];
    const o = a as Record<string, unknown>;
    const label = str(o.label);
    const tool = str(o.tool);
    return label && tool ? [{ label, tool, args: o.args ?? o.arguments ?? {} }] : [];
  });
}

const DISPLAY_ACTIONS = ['reveal_report_dir', 'compose_report_mail', 'open_helper_guide'] as const;

/** A call's display: at most 4 facts and 2 actions; none when it holds nothing. */
export function displayOf(v: unknown): ToolDisplay | undefined {
  if (!v || typeof v !== 'object') return undefined;
  const o = v as Record<string, unknown>;
  const facts: ToolDisplay['facts'] = [];
  // Each fact is a dotted key with the values its row is made from ({"key": "node.name", "params": {"name": …}}).
  if (Array.isArray(o.facts)) {
    for (const f of o.facts) {
      if (!f || typeof f !== 'object') continue;
      const { key, params } = f as Record<string, unknown>;
      if (typeof key !== 'string') continue;
      facts.push({ key, params: params && typeof params === 'object' && !Array.isArray(params) ? (params as Record<string, unknown>) : {} });
    }
  }
  const actions: ToolDisplay['actions'] = [];
  if (Array.isArray(o.actions)) {
    for (const a of o.actions) {
      const kind = typeof a === 'string' ? a : a && typeof a === 'object' ? (a as Record<string, unknown>).kind ?? (a as Record<string, unknown>).id : undefined;
      if (typeof kind !== 'string' || !(DISPLAY_ACTIONS as readonly string[]).includes(kind)) continue;
      const reportId = a && typeof a === 'object' ? str((a as Record<string, unknown>).report_id) ?? str((a as Record<string, unknown>).reportId) : undefined;
      if (kind !== 'open_helper_guide' && !reportId) continue;
      actions.push({ kind: kind as ToolDisplay['actions'][number]['kind'], reportId });
    }
  }
  const changed = o.changed === 'none' || o.changed === 'restored' || o.changed === 'unknown' ? o.changed : undefined;
  const d: ToolDisplay = { facts: facts.slice(0, 4), actions: actions.slice(0, 2), changed };
  return d.facts.length === 0 && d.actions.length === 0 && !d.changed ? undefined : d;
}

function isCancelled(p: Record<string, unknown>): boolean {
  if (p.result === 'cancelled') return true;
  const e = p.error;
  if (e === 'cancelled') return true;
  if (e && typeof e === 'object') {
    const o = e as Record<string, unknown>;
    const details = o.details && typeof o.details === 'object' ? (o.details as Record<string, unknown>) : {};
    return o.code === 'CANCELLED' || o.code === 'cancelled' || details.reason === 'cancelled';
  }
  return false;
}

function finishRequest(x: Session, requestId: string | undefined, p: Record<string, unknown>, now: number): Session {
  const messages = x.messages.map((m) => {
    if (m.role !== 'assistant' || !m.streaming) return m;
    if (requestId && m.requestId && m.requestId !== requestId) return m;
    const closed = closeMessage(m);
    if (m.requestId === requestId || !m.requestId) return { ...closed, usage: p.usage ?? m.usage, durationMs: num(p.duration_ms) ?? m.durationMs };
    return closed;
  });
  // An untouched placeholder says nothing: it goes.
  const kept = messages.filter((m) => !(m.role === 'assistant' && m.id.startsWith('pending_') && m.items.length === 0));
  const failed = p.result !== undefined ? p.result !== 'success' : p.error !== undefined && p.error !== null;
  // What of the turn could not be stored (the disk full, the store failing) is said after everything else.
  const unsaved = p.unsaved && typeof p.unsaved === 'object' ? (p.unsaved as Record<string, unknown>).reason : undefined;
  const line = systemMessage(x, 'error', unsaved === 'disk_full' ? 'assistant.notSaved.diskFull' : 'assistant.notSaved', now);
  const notSaved = unsaved === undefined ? [] : [{ ...line, id: `${line.id}_unsaved` }];
  const next: Session = { ...x, messages: [...kept, ...notSaved], activeRequestId: undefined, requesting: false, status: undefined, updatedAt: now };
  if (!failed) return next;
  if (isCancelled(p)) return { ...next, messages: [...kept, systemMessage(x, 'info', 'assistant.stopped', now), ...notSaved] };
  return { ...next, messages: [...kept, systemMessage(x, 'error', 'assistant.requestFailed', now, p.error ?? {}), ...notSaved] };
}

function applyToSession(x: Session, e: AiEvent, now: number): Session {
  const p = e.payload;
  const requestId = str(p.request_id);
  const messageId = str(p.assistant_message_id);
  switch (e.event) {
    case 'message-chunk':
    case 'thinking-chunk': {
      const chunk = typeof p.chunk === 'string' ? p.chunk : '';
      const [messages, i] = claimMessage(x, requestId, messageId, now);
      withItems(messages, i, (items) => appendText(items, e.event === 'message-chunk' ? 'text' : 'thinking', chunk));
      const status = e.event === 'message-chunk' ? { key: 'assistant.status.streaming' } : x.status;
      return { ...x, messages, status, requesting: true, activeRequestId: x.activeRequestId ?? requestId, updatedAt: now };
    }
    case 'tool-call-start': {
      const callId = str(p.tool_call_id) ?? `call_${now}`;
      const tool = str(p.tool) ?? '';
      const [messages, i] = claimMessage(x, requestId, messageId, now);
      withItems(messages, i, (items) => [...items.map((it) => (it.kind === 'thinking' && !it.complete ? { ...it, complete: true } : it)), { kind: 'tool', callId }]);
      const call: ToolCall = {
        id: callId,
        tool,
        action: str(p.action),
        permission: permissionOf(p.permission_level),
        source: p.source === 'ui' ? 'ui' : 'agent',
        argsPreview: str(p.args_preview),
        state: 'running',
        nextActions: [],
        startedAt: now,
      };
      return { ...x, messages, tools: { ...x.tools, [callId]: call }, status: { key: 'tool', tool }, activeRequestId: x.activeRequestId ?? requestId, updatedAt: now };
    }
    case 'tool-call-end': {
      const callId = str(p.tool_call_id) ?? `call_${now}`;
      const tool = str(p.tool) ?? x.tools[callId]?.tool ?? '';
      let messages = x.messages;
      let started = x.tools[callId];
      if (!started) {
        const [claimed, i] = claimMessage(x, requestId, messageId, now);
        messages = withItems(claimed, i, (items) => [...items, { kind: 'tool', callId }]);
        started = { id: callId, tool, permission: 'read_only', source: 'agent', state: 'running', nextActions: [], startedAt: now };
      }
      const call: ToolCall = {
        ...started,
        tool,
        state: p.success === true ? 'ok' : 'error',
        result: typeof p.result === 'string' ? p.result : p.result === undefined || p.result === null ? undefined : JSON.stringify(p.result),
        errorCode: str(p.error_code),
        durationMs: num(p.duration_ms),
        nextActions: nextActionsOf(p.next_actions),
        display: displayOf(p.display),
        stopped: p.stopped === true ? true : undefined,
      };
      const status = x.status?.tool === tool ? { key: 'assistant.status.working' } : x.status;
      return { ...x, messages, tools: { ...x.tools, [callId]: call }, status, updatedAt: now };
    }
    case 'ai-status': {
      const running = x.status?.tool !== undefined && Object.values(x.tools).some((c) => c.tool === x.status?.tool && c.state === 'running');
      if (running && (p.phase === 'running_tool' || p.phase === 'working')) return x;
      return { ...withoutDiscarded(x, requestId, messageId, p.discarded), status: statusOf(p) };
    }
    case 'ai-compact': {
      const [messages, i] = claimMessage(x, requestId, messageId, now);
      withItems(messages, i, (items) => [...items, { kind: 'notice', key: 'assistant.notice.compacted' }]);
      return { ...x, messages };
    }
    case 'ai-request-end':
      return finishRequest(x, requestId, p, now);
    default:
      return x;
  }
}

const STATUS_KEYS: Record<string, string> = {
  'ai.status.thinking': 'assistant.status.thinking',
  'ai.status.streaming': 'assistant.status.streaming',
  'ai.status.preparing': 'assistant.status.preparing',
  'ai.status.working': 'assistant.status.working',
  'ai.status.waiting_permission': 'assistant.status.waitingPermission',
  'ai.status.compacting': 'assistant.status.compacting',
  'ai.status.completed': 'assistant.status.completed',
  'ai.status.retrying': 'assistant.status.retrying',
  'ai.status.truncated': 'assistant.status.truncated',
};
const PHASE_KEYS: Record<string, string> = {
  thinking: 'ai.status.thinking',
  streaming_answer: 'ai.status.streaming',
  streaming: 'ai.status.streaming',
  preparing_tool: 'ai.status.preparing',
  preparing: 'ai.status.preparing',
  running_tool: 'ai.status.working',
  working: 'ai.status.working',
  waiting_permission: 'ai.status.waiting_permission',
  compacting: 'ai.status.compacting',
  completed: 'ai.status.completed',
  retrying: 'ai.status.retrying',
};

/** The status line of an "ai-status" payload: by its text key, else its phase; unknown → "Working…". */
export function statusOf(p: Record<string, unknown>): Status {
  const byKey = typeof p.text_key === 'string' ? STATUS_KEYS[p.text_key] : undefined;
  const byPhase = typeof p.phase === 'string' ? STATUS_KEYS[PHASE_KEYS[p.phase] ?? ''] : undefined;
  const key = byKey ?? (p.text_key === undefined || p.text_key === null ? byPhase : undefined) ?? 'assistant.status.working';
  const phase = typeof p.phase === 'string' ? p.phase : undefined;
  if (key !== 'assistant.status.retrying') return { key, phase };
  const params = p.params && typeof p.params === 'object' ? (p.params as Record<string, unknown>) : {};
  const delay = num(params.delay_seconds ?? params.delaySeconds);
  const attempt = num(params.attempt);
  const max = num(params.max_attempts ?? params.maxAttempts);
  if (delay === undefined || attempt === undefined || max === undefined) return { key: 'assistant.status.retryingPlain', phase };
  return { key, phase, params: { delaySeconds: delay, attempt, maxAttempts: max } };
}

export function activeSession(s: ChatState): Session | undefined {
  return s.sessions.find((x) => x.id === s.activeId);
}
