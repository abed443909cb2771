// The assistant panel's controller: it owns the conversation store, sends messages with the
// interface context, applies the AI-session events, keeps the assistant's questions, and talks to
// the backend's chat commands. The frame and the screens reach it through `AssistantPort`.
import type { AgentEvent } from '../agent/protocol';
import { AI_EVENT_NAMES, EVENTS } from '../agent/protocol';
import { toBridgeError } from '../agent/errors';
import type { QuestionKind } from '../agent/contract.gen';
import { type ChatHistory, type PendingQuestion, readQuestion, type RunningRequest, type StoredMessage, type StoredSession } from '../agent/records';
import { t, type TextKey } from '../i18n';
import type { Said } from '../i18n/errorText';
import { uiLog } from '../log/uiLog';
import {
  activeSession,
  type ChatAction,
  type ChatMessage,
  type ChatState,
  emptyChat,
  newSession,
  reduce,
  type Session,
} from '../state/chatStore';
import { Store } from '../ui/store';
import type { AssistantPort, LastAction, RegisteredControl, UiScreen } from './port';
import { buttonLabel } from './cards';
import { buildUiContext, type UiContext } from './uiContext';

/** The backend commands the panel uses (the bridge has them; tests give a fake). */
export interface ChatBridge {
  sendMessage(sessionId: string, opts: { text?: string; hidden?: boolean; context?: unknown }): Promise<string>;
  cancel(requestId: string): Promise<boolean>;
  getChatHistory(sessionId?: string): Promise<ChatHistory>;
  renameSession(sessionId: string, title: string): Promise<Record<string, unknown>>;
  chatDelete(sessionId: string): Promise<void>;
  replyUserQuestion(sessionId: string, questionId: string, answer: string): Promise<void>;
  listPendingQuestions(sessionId: string): Promise<PendingQuestion[]>;
  issueReportReveal(reportId: string): Promise<Record<string, unknown>>;
  issueReportMail(reportId: string): Promise<Record<string, unknown>>;
}

export interface Question {
  questionId: string;
  sessionId: string;
  requestId?: string;
  /** The backend's text, drawn as it is for a free question (a card is drawn from `kind` and `details`). */
  question: string;
  /** The answers the asker takes; a card's buttons read as ai/cards.ts draws them. */
  options: string[];
  defaultIndex?: number;
  kind?: QuestionKind;
  details?: unknown;
  /** A confirmation question: modal, answerable from any screen. */
  modal: boolean;
  expiresAt?: number;
  /** The screen where it was first seen. */
  screen: UiScreen;
  /** What an issue-wall post would publish, when the question asks for one. */
  issue?: IssueCard;
}

/** The fields of an issue-wall confirmation, from the question's details. */
export interface IssueCard {
  title: string;
  summary: string;
  expected: string;
  actual: string;
  repro: string;
  platform: string;
  appVersion: string;
  steps: { step: string; ok: boolean | undefined; durationMs: number | undefined }[];
}

/** The card of a question of kind "issue_submit_confirm", or none when its details are not an object. */
export function issueCardOf(details: unknown): IssueCard | undefined {
  if (!details || typeof details !== 'object' || Array.isArray(details)) return undefined;
  const d = details as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const steps = Array.isArray(d.steps) ? d.steps : [];
  return {
    title: text(d.title),
    summary: text(d.summary),
    expected: text(d.expected),
    actual: text(d.actual),
    repro: text(d.repro),
    platform: text(d.platform),
    appVersion: text(d.app_version),
    steps: steps
      .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object' && !Array.isArray(x))
      .map((x) => ({
        step: text(x.step),
        ok: typeof x.ok === 'boolean' ? x.ok : undefined,
        durationMs: typeof x.duration_ms === 'number' ? x.duration_ms : undefined,
      })),
  };
}

/** How the card names the client's platform: as the backend's question text does. */
export function platformLabel(platform: string): string {
  if (platform === 'windows') return 'Windows';
  if (platform === 'macos') return 'macOS';
  return 'Linux';
}

/** A tool card's action outcome: the report text to copy, whether it was copied, why an action failed. */
export interface CardOutcome {
  copyBody?: string;
  copied?: boolean;
  problem?: Said;
}

export interface AssistantView {
  chat: ChatState;
  questions: Question[];
  /** A short notice under the input (busy, a conversation gone…). */
  notice?: TextKey;
  /** The refusal the notice is about: its reason's text is shown, the notice's key is the fallback. */
  noticeError?: unknown;
  /** What the user typed and the backend refused to send, until it is back in the input. */
  unsent?: string;
  screen: UiScreen;
}

export interface AssistantDeps {
  bridge: ChatBridge;
  /** True when an AI service is ready; otherwise the frame opens its AI-required dialog. */
  requireAi(): boolean;
  openPanel(): void;
  openGuide?(): void;
  now?(): number;
  newId?(): string;
}

let counter = 0;
function defaultId(): string {
  counter += 1;
  const rnd = typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID().slice(0, 8) : Math.random().toString(36).slice(2, 10);
  return `${Date.now().toString(36)}${rnd}${counter}`;
}

export class AssistantController implements AssistantPort {
  readonly store: Store<AssistantView>;
  private readonly now: () => number;
  private readonly newId: () => string;
  private readonly inFlight = new Set<string>();
  private readonly stopWaiting = new Set<string>();
  private readonly answered = new Set<string>();
  private readonly controls = new Map<string, RegisteredControl[]>();
  /** The conversation whose running request the busy notice is about. */
  private busyNoticeFor?: string;
  private lastAction?: LastAction;
  private expiryTimer?: ReturnType<typeof setTimeout>;
  /** The questions whose answer is on its way to the backend. */
  private readonly answering = new Set<string>();
  /** While the stored history loads, the AI-session events wait: they apply after what it says was shown. */
  private held?: AgentEvent[];
  /** What a tool card's action gave, by call id: a card scrolled out of the document shows it again. */
  private readonly cardOutcomes = new Map<string, CardOutcome>();

  constructor(private readonly deps: AssistantDeps) {
    this.now = deps.now ?? Date.now;
    this.newId = deps.newId ?? defaultId;
    this.store = new Store<AssistantView>({ chat: emptyChat(), questions: [], screen: 'client' });
  }

  get state(): AssistantView {
    return this.store.get();
  }

  dispatch(a: ChatAction): void {
    const next = reduce(this.state.chat, a);
    if (next === this.state.chat) return;
    // The notice that a reply is still coming goes with that reply: finished, stopped, failed or deleted.
    const waited = this.busyNoticeFor;
    if (waited !== undefined && !this.busy(waited, next)) {
      this.busyNoticeFor = undefined;
      if (this.state.notice === 'assistant.busyReply' || this.state.notice === 'assistant.busyQuestion') {
        this.store.set({ chat: next, notice: undefined, noticeError: undefined });
        return;
      }
    }
    this.store.set({ chat: next });
  }

  // ---- AssistantPort ----
  send(text: string, lastAction?: LastAction): boolean {
    return this.sendVisible(text, lastAction, false);
  }

  /**
   * Sends what the user typed in the input; when the backend refuses it, the message is taken back
   * and its text kept for the input (`unsent`).
   */
  sendTyped(text: string): boolean {
    return this.sendVisible(text, undefined, true);
  }

  /** The refused text for the input, once. */
  takeUnsent(): string | undefined {
    const text = this.state.unsent;
    if (text !== undefined) this.store.set({ unsent: undefined });
    return text;
  }

  ask(text: string, lastAction?: LastAction): void {
    if (!this.deps.requireAi()) return;
    if (lastAction) this.lastAction = lastAction;
    this.deps.openPanel();
    void this.sendTo(this.createConversation(false), text, true);
  }

  reportProblem(): void {
    if (!this.deps.requireAi()) return;
    this.deps.openPanel();
    void this.sendTo(this.createConversation(true), t('issueReport.opening'), true);
  }

  setScreen(screen: UiScreen): void {
    if (screen !== this.state.screen) this.store.set({ screen });
  }

  registerControls(owner: string, controls: RegisteredControl[]): () => void {
    this.controls.set(owner, controls);
    return () => {
      if (this.controls.get(owner) === controls) this.controls.delete(owner);
    };
  }

  /** The context sent with the next message; the last action goes with it once. */
  context(): UiContext {
    const all = [...this.controls.values()].flat();
    const ctx = buildUiContext(this.state.screen, all, this.lastAction, (k) => t(k));
    this.lastAction = undefined;
    return ctx;
  }

  // ---- the panel's actions ----
  newConversation(): void {
    this.createConversation(false);
  }

  select(id: string): void {
    this.dispatch({ type: 'select', id });
    const s = this.state.chat.sessions.find((x) => x.id === id);
    if (s && !s.historyLoaded) void this.loadMessages(id);
  }

  /** The list of conversations in the panel, or the active conversation again. */
  showList(on: boolean): void {
    this.dispatch({ type: 'showList', on });
  }

  /** Back to the overview of conversations (no active one). */
  showOverview(): void {
    this.store.set({ chat: { ...this.state.chat, activeId: '', touched: true } });
  }

  async sendTo(sessionId: string, text: string, hidden: boolean): Promise<void> {
    if (this.admit(sessionId)) await this.request(sessionId, text, hidden, false);
  }

  private sendVisible(text: string, lastAction: LastAction | undefined, typed: boolean): boolean {
    if (lastAction) this.lastAction = lastAction;
    let id = this.state.chat.activeId;
    if (!id || !activeSession(this.state.chat)) {
      if (!this.deps.requireAi()) return false;
      id = this.createConversation(false);
    }
    if (!this.admit(id)) return false;
    void this.request(id, text, false, typed);
    return true;
  }

  /** One request per conversation: false (and the notice says why) while its last one still runs. */
  private admit(sessionId: string): boolean {
    if (!this.deps.requireAi()) return false;
    if (!this.state.chat.sessions.some((x) => x.id === sessionId)) return false;
    if (this.busy(sessionId, this.state.chat)) {
      const asking = this.state.questions.some((q) => q.sessionId === sessionId);
      this.busyNoticeFor = sessionId;
      this.store.set({ notice: asking ? 'assistant.busyQuestion' : 'assistant.busyReply', noticeError: undefined });
      return false;
    }
    this.busyNoticeFor = undefined;
    this.store.set({ notice: undefined, noticeError: undefined });
    return true;
  }

  private busy(sessionId: string, chat: ChatState): boolean {
    const s = chat.sessions.find((x) => x.id === sessionId);
    return !!s && (this.inFlight.has(sessionId) || s.requesting || !!s.activeRequestId);
  }

  private async request(sessionId: string, text: string, hidden: boolean, typed: boolean): Promise<void> {
    const localId = this.newId();
    const now = this.now();
    this.dispatch(hidden ? { type: 'startHiddenRequest', sessionId, localId, now } : { type: 'sendUserMessage', sessionId, localId, text, now });
    this.inFlight.add(sessionId);
    try {
      const requestId = await this.deps.bridge.sendMessage(sessionId, { text, hidden, context: this.context() });
      this.dispatch({ type: 'requestStarted', sessionId, localId, requestId });
      if (this.stopWaiting.delete(sessionId)) await this.cancel(sessionId);
    } catch (e) {
      this.stopWaiting.delete(sessionId);
      const err = toBridgeError(e);
      // A refused send started nothing: what the user typed goes back to them, with the reason.
      if (err.code === 'BUSY' || typed) this.dispatch({ type: 'sendRejected', sessionId, localId });
      if (typed) this.store.set({ unsent: this.state.unsent === undefined ? text : `${this.state.unsent}\n${text}` });
      if (err.code === 'BUSY') this.store.set({ notice: 'assistant.busyReply' });
      else this.dispatch({ type: 'requestFailed', sessionId, localId, error: err, now: this.now() });
    } finally {
      this.inFlight.delete(sessionId);
    }
  }

  /** Stop: before the request id is known, the stop waits for it. */
  async cancel(sessionId: string): Promise<void> {
    const s = this.state.chat.sessions.find((x) => x.id === sessionId);
    if (!s) return;
    const requestId = s.activeRequestId;
    if (!requestId) {
      if (s.requesting || this.inFlight.has(sessionId)) {
        this.stopWaiting.add(sessionId);
        this.dispatch({ type: 'cancelRequest', sessionId });
      }
      return;
    }
    this.dispatch({ type: 'cancelRequest', sessionId });
    try {
      const running = await this.deps.bridge.cancel(requestId);
      // The backend no longer runs it: no end event will come.
      if (!running) this.dispatch({ type: 'requestCancelledLocally', sessionId, requestId, now: this.now() });
    } catch (e) {
      uiLog('warn', `cancel failed: ${toBridgeError(e).code}`, 'assistant');
    }
  }

  async rename(sessionId: string, title: string): Promise<void> {
    try {
      const r = await this.deps.bridge.renameSession(sessionId, title);
      this.dispatch({ type: 'renamed', sessionId, title: typeof r.title === 'string' ? r.title : title });
    } catch (e) {
      if (toBridgeError(e).code === 'NOT_FOUND') {
        this.dispatch({ type: 'removed', sessionId });
        this.store.set({ notice: 'assistant.gone', noticeError: undefined });
      } else this.store.set({ notice: 'common.failed', noticeError: e });
    }
  }

  async remove(sessionId: string): Promise<void> {
    try {
      await this.deps.bridge.chatDelete(sessionId);
    } catch (e) {
      if (toBridgeError(e).code !== 'NOT_FOUND') {
        // A conversation whose reply is still coming is not deleted: the reason says so.
        this.store.set({ notice: 'common.failed', noticeError: e });
        return;
      }
    }
    this.dispatch({ type: 'removed', sessionId });
    this.store.set({ questions: this.state.questions.filter((q) => q.sessionId !== sessionId) });
  }

  /**
   * Answers a question; false when the answer did not go (the caller gives the text back). The card stays
   * until the backend took the answer: only a question that is gone there (NOT_FOUND) goes without one, and a
   * refused answer leaves it waiting, with the reason under the input.
   */
  async answer(questionId: string, text: string): Promise<boolean> {
    const q = this.state.questions.find((x) => x.questionId === questionId);
    if (!q || this.answering.has(questionId)) return false;
    this.answering.add(questionId);
    try {
      await this.deps.bridge.replyUserQuestion(q.sessionId, questionId, text);
    } catch (e) {
      const err = toBridgeError(e);
      if (err.code === 'NOT_FOUND') this.dropQuestion(questionId);
      else {
        uiLog('warn', `answer failed: ${err.code}`, 'assistant');
        this.store.set({ notice: 'common.failed', noticeError: e });
      }
      return false;
    } finally {
      this.answering.delete(questionId);
    }
    this.dropQuestion(questionId);
    if (this.state.noticeError !== undefined) this.store.set({ notice: undefined, noticeError: undefined });
    // The conversation shows the choice as the button read, as the backend stores it.
    const shown = buttonLabel(q.kind, text);
    if (text.trim() !== '') this.dispatch({ type: 'appendUserMessage', sessionId: q.sessionId, id: `answer_${questionId}`, text: shown, now: this.now() });
    return true;
  }

  /**
   * Typed while a confirmation card waits: such a card takes only one of its buttons, so nothing is sent and
   * the text stays in the input.
   */
  refuseTypedAnswer(): void {
    this.store.set({ notice: 'assistant.pickAnOption', noticeError: undefined });
  }

  /** The question of a conversation that can be answered on the current screen. */
  answerable(sessionId: string): Question | undefined {
    return this.state.questions.find((q) => q.sessionId === sessionId && (q.modal || q.screen === this.state.screen));
  }

  onEvent(e: AgentEvent): void {
    if (AI_EVENT_NAMES.has(e.event)) {
      if (this.held) this.held.push(e);
      else this.applyAiEvent(e);
    } else if (e.event === EVENTS.askUserQuestion) {
      const q = readQuestion(e.payload);
      if (q) this.addQuestion(q);
    }
  }

  /**
   * At start: the stored conversations, newest first as the store keeps them, only while it is untouched;
   * then the replies still coming (after a reload), shown from where they stand, with their questions.
   */
  async loadHistory(): Promise<void> {
    this.held ??= [];
    try {
      const h = await this.deps.bridge.getChatHistory();
      const sessions = newestFirst(h.sessions).map((stored): Session => {
        const created = stored.createdAt ?? 0;
        // Untitled stays empty: the first message the user sends there titles it, as the backend does.
        return { ...newSession(stored.id, created), title: stored.title, historyLoaded: false };
      });
      const activeId = (h.activeSessionId && sessions.some((s) => s.id === h.activeSessionId) ? h.activeSessionId : sessions[0]?.id) ?? '';
      const before = this.state.chat;
      this.dispatch({ type: 'hydrateHistory', sessions, activeId });
      if (this.state.chat !== before && activeId) {
        this.dispatch({ type: 'messagesLoaded', sessionId: activeId, messages: storedMessages(h.messages), report: false });
        void this.loadQuestions(activeId);
      }
      this.resume(h.running);
      for (const r of h.running) if (r.sessionId !== activeId) void this.loadQuestions(r.sessionId);
    } catch (e) {
      uiLog('warn', `chat history unreadable: ${toBridgeError(e).code}`, 'assistant');
    } finally {
      const held = this.held ?? [];
      this.held = undefined;
      for (const e of held) this.applyAiEvent(e);
    }
  }

  /**
   * Runs a tool card's action; gives back the report text when the mail could only be copied, and why
   * the folder was not shown when the file manager did not open.
   */
  async runDisplayAction(kind: string, reportId?: string): Promise<{ ok: boolean; copyBody?: string; problem?: Said }> {
    if (kind === 'open_helper_guide') {
      this.deps.openGuide?.();
      return { ok: true };
    }
    if (!reportId) return { ok: false };
    const reveal = kind !== 'compose_report_mail';
    try {
      const r = reveal ? await this.deps.bridge.issueReportReveal(reportId) : await this.deps.bridge.issueReportMail(reportId);
      if (!reveal && r.opened !== true && typeof r.body === 'string') return { ok: true, copyBody: r.body };
      if (reveal && r.opened !== true) {
        const dir = typeof r.report_dir === 'string' && r.report_dir !== '' ? r.report_dir : undefined;
        return { ok: false, problem: dir ? { key: 'tool.action.revealNotOpenedAt', values: { dir } } : { key: 'tool.action.revealNotOpened' } };
      }
      return { ok: true };
    } catch (e) {
      if (toBridgeError(e).code === 'NOT_FOUND') {
        this.store.set({ notice: 'tool.action.notFound' });
        return { ok: false };
      }
      if (reveal) return { ok: false, problem: { error: e, fallback: 'tool.action.revealFailed' } };
      this.store.set({ notice: 'common.failed' });
      return { ok: false };
    }
  }

  cardOutcome(callId: string): CardOutcome {
    return this.cardOutcomes.get(callId) ?? {};
  }

  keepCardOutcome(callId: string, outcome: CardOutcome): void {
    this.cardOutcomes.set(callId, outcome);
  }

  dispose(): void {
    if (this.expiryTimer) clearTimeout(this.expiryTimer);
  }

  // ---- inside ----
  private createConversation(report: boolean): string {
    const id = `chat_${this.newId()}`;
    this.dispatch({ type: 'new', id, now: this.now(), report });
    return id;
  }

  private async loadMessages(sessionId: string): Promise<void> {
    try {
      const h = await this.deps.bridge.getChatHistory(sessionId);
      this.dispatch({ type: 'messagesLoaded', sessionId, messages: storedMessages(h.messages), report: false });
      this.resume(h.running.filter((r) => r.sessionId === sessionId));
    } catch (e) {
      uiLog('warn', `conversation unreadable: ${toBridgeError(e).code}`, 'assistant');
    }
    void this.loadQuestions(sessionId);
  }

  private async loadQuestions(sessionId: string): Promise<void> {
    try {
      for (const q of await this.deps.bridge.listPendingQuestions(sessionId)) this.addQuestion(q);
    } catch {
      // none to restore then
    }
  }

  /** An AI-session event; a request's end also takes its questions away (the backend let go of them). */
  private applyAiEvent(e: AgentEvent): void {
    this.dispatch({ type: 'aiEvent', event: e, now: this.now() });
    const requestId = e.event === EVENTS.aiRequestEnd ? (e.payload as Record<string, unknown>).request_id : undefined;
    if (typeof requestId === 'string' && this.state.questions.some((q) => q.requestId === requestId))
      for (const q of this.state.questions) if (q.requestId === requestId) this.dropQuestion(q.questionId);
  }

  /** The replies the backend still runs, each in its conversation (events already applied are skipped). */
  private resume(running: RunningRequest[]): void {
    const requests = running.map((r) => ({ requestId: r.requestId, sessionId: r.sessionId, storedMessageIds: r.storedMessageIds, events: r.events }));
    if (requests.length > 0) this.dispatch({ type: 'requestsResumed', requests, now: this.now() });
  }

  private addQuestion(p: PendingQuestion): void {
    const { questionId, sessionId } = p;
    if (this.answered.has(questionId)) return;
    if (this.state.questions.some((q) => q.questionId === questionId)) return;
    const q: Question = {
      questionId,
      sessionId,
      requestId: p.requestId,
      question: p.question,
      options: p.options,
      defaultIndex: p.defaultIndex,
      kind: p.kind,
      details: p.details,
      // Every kind is a tool's confirmation card.
      modal: p.kind !== undefined,
      expiresAt: p.expiresAt,
      screen: this.state.screen,
      issue: p.kind === 'issue_submit_confirm' ? issueCardOf(p.details) : undefined,
    };
    this.store.set({ questions: [...this.state.questions, q] });
    this.scheduleExpiry();
  }

  private dropQuestion(questionId: string): void {
    this.answered.add(questionId);
    const questions = this.state.questions.filter((q) => q.questionId !== questionId);
    // The hint to use the card's buttons goes with the last card that takes only them.
    const pick = this.state.notice === 'assistant.pickAnOption' && !questions.some((q) => q.modal);
    this.store.set(pick ? { questions, notice: undefined } : { questions });
  }

  /** An expired question is closed and answered empty so that the backend lets go of it. */
  private scheduleExpiry(): void {
    if (this.expiryTimer) clearTimeout(this.expiryTimer);
    const times = this.state.questions.map((q) => q.expiresAt).filter((x): x is number => x !== undefined);
    if (times.length === 0) return;
    const wait = Math.max(0, Math.min(...times) - this.now());
    this.expiryTimer = setTimeout(() => {
      const now = this.now();
      for (const q of this.state.questions) {
        if (q.expiresAt === undefined || q.expiresAt > now) continue;
        this.dropQuestion(q.questionId);
        void this.deps.bridge.replyUserQuestion(q.sessionId, q.questionId, '').catch(() => {});
      }
      this.scheduleExpiry();
    }, wait + 50);
  }
}

/** The failure a reply cut at its output limit ends with, as its request's end gave it. */
const CUT_REPLY = { code: 'UPSTREAM_ERROR', details: { reason: 'output_truncated' } };

/**
 * Stored messages as the panel shows them: a reply cut at its output limit is followed by the line its
 * request's end drew when it came (just the line when nothing of the reply was left to show).
 */
export function storedMessages(stored: StoredMessage[]): ChatMessage[] {
  return stored.flatMap((m): ChatMessage[] => {
    const time = m.createdAt ?? 0;
    if (m.role === 'user') return [{ role: 'user', id: m.id, text: m.content, time }];
    const reply: ChatMessage = { role: 'assistant', id: m.id, items: m.content ? [{ kind: 'text', content: m.content }] : [], streaming: false, time };
    if (!m.cut) return [reply];
    const line: ChatMessage = { role: 'system', id: `${m.id}#cut`, stored: m.id, level: 'error', text: 'assistant.requestFailed', error: CUT_REPLY, time };
    return m.content ? [reply, line] : [line];
  });
}

/** The backend lists conversations oldest first; of two made in the same moment the later one is newer. */
function newestFirst(stored: StoredSession[]): StoredSession[] {
  return stored
    .map((s, i) => ({ s, i }))
    .sort((a, b) => (b.s.createdAt ?? 0) - (a.s.createdAt ?? 0) || b.i - a.i)
    .map((x) => x.s);
}
