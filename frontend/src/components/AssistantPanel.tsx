// The assistant's conversation: the list of conversations, the bubbles with their thinking, tool
// cards and notices, the status line, the assistant's questions, the preset questions of an empty
// conversation, and the input with Send and Stop.
import { memo } from 'preact/compat';
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { type AssistantController, type CardOutcome, type IssueCard, platformLabel, type Question } from '../ai/assistant';
import { buttonLabel, cardQuestion, toolAction } from '../ai/cards';
import { Markdown, type OpenLink } from '../ai/markdown';
import { cardPhase, factRow, outcomeLines, toolSentence } from '../ai/tools';
import { errorText, said } from '../i18n/errorText';
import { type T, type TextKey, useT } from '../i18n';
import type { AssistantMessage, ChatMessage, Session, Status, ToolCall } from '../state/chatStore';
import { activeSession } from '../state/chatStore';
import { ROW_KEY, useMessageWindow } from '../ui/messageWindow';
import { copyText } from '../ui/clipboard';
import { useStore } from '../ui/store';
import { OWN_KEYS } from '../ui/layers';
import { useConfirm } from './ConfirmDialog';
import { RenameForm } from './RenameForm';

export const PRESETS: readonly TextKey[] = [
  'assistant.preset.connectIssue',
  'assistant.preset.fasterNode',
  'assistant.preset.appBypass',
  'assistant.preset.newServer',
  'assistant.preset.terminal',
  'assistant.preset.mobile',
];

/** A conversation's name: its title; untitled, "New chat" while empty, else "Untitled conversation". */
export function titleOf(t: T, s: Session): string {
  if (s.title) return s.title;
  return s.messages.length > 0 || !s.historyLoaded ? t('assistant.untitled') : t('assistant.newChat');
}

/** "just now", minutes, hours, else month and day. */
export function timeAgo(t: T, then: number, now: number): string {
  const s = Math.max(0, now - then) / 1000;
  if (s < 60) return t('assistant.time.justNow');
  if (s < 3600) return t('assistant.time.minutes', { n: Math.floor(s / 60) });
  if (s < 86400) return t('assistant.time.hours', { n: Math.floor(s / 3600) });
  const d = new Date(then);
  return t('assistant.time.date', { month: d.getMonth() + 1, day: d.getDate() });
}

interface Props {
  c: AssistantController;
  aiReady: boolean;
  /** The connection was up at some time, whoever brought it up. */
  everConnected: boolean;
  openLink: OpenLink;
  onClose: () => void;
  /** Back to the screen where a folded question was asked. */
  goTo: (screen: Question['screen']) => void;
}

export function AssistantPanel({ c, aiReady, everConnected, openLink: frameOpenLink, onClose, goTo }: Props) {
  const t = useT();
  // The frame passes a new link handler on each of its renders; the bubbles get one that stays the
  // same and calls the newest, so a render of the frame does not redraw every block of every answer.
  const openLinkRef = useRef(frameOpenLink);
  openLinkRef.current = frameOpenLink;
  const openLink = useCallback<OpenLink>((url) => openLinkRef.current(url), []);
  const view = useStore(c.store);
  const session = activeSession(view.chat);
  const [input, setInput] = useState('');
  // In the store: asking the assistant from elsewhere starts a conversation and shows it.
  const list = view.chat.listing;
  const inputRef = useRef(input);
  inputRef.current = input;
  // A message the backend refused comes back into an empty input before it is drawn; over what the user
  // typed since, it waits in a line of its own until they put it back or let it go.
  useLayoutEffect(() => {
    if (view.unsent !== undefined && inputRef.current.trim() === '') setInput(c.takeUnsent() ?? '');
  }, [view.unsent, c]);
  const questions = session ? view.questions.filter((q) => q.sessionId === session.id) : [];
  const answerable = session ? c.answerable(session.id) : undefined;
  const busy = !!session && (session.requesting || !!session.activeRequestId);

  const submit = async () => {
    const text = input.trim();
    if (!text) return;
    if (answerable?.modal) {
      // A confirmation card takes only one of its buttons: the text stays in the box.
      c.refuseTypedAnswer();
      return;
    }
    if (answerable) {
      // Typed while a question waits: the text is its answer; back to the box when it did not go.
      setInput('');
      if (!(await c.answer(answerable.questionId, text))) setInput(text);
      return;
    }
    // Refused while the last reply is still coming: the text stays in the box for later.
    if (c.sendTyped(text)) setInput('');
  };

  return (
    <div class="assistant-panel" data-testid="assistant-panel" {...{ [OWN_KEYS]: true }}>
      <div class="assistant-head">
        <span class="orb" aria-hidden="true" />
        <strong class="chat-title" title={session?.title}>
          {list ? t('assistant.history') : session ? titleOf(t, session) : t('assistant.newChat')}
        </strong>
        <span class="spacer" />
        <button class="link" data-testid="chat-list" onClick={() => c.showList(!list)}>
          {list ? t('assistant.back') : t('assistant.history')}
        </button>
        <button
          class="link"
          data-testid="chat-new"
          onClick={() => c.newConversation()}
        >
          {t('assistant.newChat')}
        </button>
        <button class="icon-btn" onClick={onClose} aria-label={t('assistantTab.close')}>
          ×
        </button>
      </div>
      {!session && !list && view.chat.sessions.length === 0 ? (
        <div class="chat-body">
          <EmptyChat c={c} aiReady={aiReady} everConnected={everConnected} presets />
        </div>
      ) : list || !session ? (
        <ConversationList c={c} sessions={view.chat.sessions} activeId={view.chat.activeId} />
      ) : (
        <Conversation key={session.id} c={c} session={session} aiReady={aiReady} everConnected={everConnected} openLink={openLink} questions={questions} answerable={answerable} goTo={goTo} />
      )}
      {view.notice && (
        <p class="chat-notice small" data-testid="chat-notice">
          {view.noticeError !== undefined ? errorText(view.noticeError, t(view.notice)) : t(view.notice)}
        </p>
      )}
      {view.unsent !== undefined && (
        <div class="chat-unsent small" data-testid="chat-unsent">
          <span title={view.unsent}>{t('assistant.unsent', { text: view.unsent })}</span>
          <button
            class="link"
            data-testid="chat-unsent-restore"
            onClick={() => {
              const text = c.takeUnsent();
              // Before what was typed since: it was written first.
              if (text !== undefined) setInput(input.trim() === '' ? text : `${text}\n${input}`);
            }}
          >
            {t('assistant.unsentRestore')}
          </button>
          <button class="link" data-testid="chat-unsent-discard" onClick={() => c.takeUnsent()}>
            {t('assistant.unsentDiscard')}
          </button>
        </div>
      )}
      <form
        class="chat-input"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <textarea
          data-testid="chat-input"
          rows={2}
          value={input}
          placeholder={answerable?.modal ? t('assistant.inputPickOption') : answerable ? t('assistant.inputAnswer') : t('assistant.input')}
          onInput={(e) => setInput((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void submit();
            }
          }}
        />
        {busy && !answerable ? (
          <button type="button" class="btn" data-testid="chat-stop" onClick={() => session && void c.cancel(session.id)}>
            {t('assistant.stop')}
          </button>
        ) : (
          <button class="btn primary" data-testid="chat-send" disabled={input.trim() === ''}>
            {t('assistant.send')}
          </button>
        )}
      </form>
    </div>
  );
}

function ConversationList({ c, sessions, activeId }: { c: AssistantController; sessions: Session[]; activeId: string }) {
  const t = useT();
  const [renaming, setRenaming] = useState<string>();
  const [confirm, confirmDialog] = useConfirm();
  const now = Date.now();
  return (
    <div class="chat-list" data-testid="chat-sessions">
      {confirmDialog}
      {sessions.map((s) => (
        <div class={`chat-item${s.id === activeId ? ' on' : ''}`} key={s.id} data-session-id={s.id}>
          {renaming === s.id ? (
            <RenameForm
              name={s.title}
              label={t('assistant.rename')}
              onDone={(title) => {
                setRenaming(undefined);
                if (title) void c.rename(s.id, title);
              }}
            />
          ) : (
            <button
              class="chat-item-main"
              onClick={() => c.select(s.id)}
            >
              <span class="node-name">{titleOf(t, s)}</span>
              <span class="muted small">{timeAgo(t, s.updatedAt, now)}</span>
            </button>
          )}
          <span class="row-actions visible">
            <button class="link" onClick={() => setRenaming(s.id)}>
              {t('assistant.rename')}
            </button>
            <button
              class="link danger"
              onClick={() => confirm({ question: t('assistant.deleteConfirm'), action: t('assistant.delete'), run: () => void c.remove(s.id) })}
            >
              {t('assistant.delete')}
            </button>
          </span>
        </div>
      ))}
    </div>
  );
}

interface ConversationProps {
  c: AssistantController;
  session: Session;
  aiReady: boolean;
  everConnected: boolean;
  openLink: OpenLink;
  questions: Question[];
  answerable: Question | undefined;
  goTo: Props['goTo'];
}

function Conversation({ c, session, aiReady, everConnected, openLink, questions, answerable, goTo }: ConversationProps) {
  const t = useT();
  // Only the messages near the view are in the document: a long conversation costs the page no more than
  // a short one. The rest stay in the store and are drawn again when the user scrolls to them.
  const keys = useMemo(() => session.messages.map((m) => m.id), [session.messages]);
  const w = useMessageWindow(keys);
  const empty = session.messages.length === 0;
  const { start, end, before, after } = w.range;
  return (
    <div class="chat-scroll">
      <div class="chat-body" ref={w.scrollerRef} data-testid="chat-body" onScroll={w.onScroll}>
        {session.report && <p class="chat-privacy small">{t('assistant.reportNotice')}</p>}
        {empty && <EmptyChat c={c} aiReady={aiReady} everConnected={everConnected} presets={questions.length === 0} />}
        <div class="chat-messages" ref={w.listRef} style={{ paddingTop: `${before}px`, paddingBottom: `${after}px` }}>
          {session.messages.slice(start, end).map((m) => (
            <div class="chat-row" key={m.id} {...{ [ROW_KEY]: m.id }}>
              <Message m={m} tools={session.tools} openLink={openLink} c={c} />
            </div>
          ))}
        </div>
        {questions.map((q) => (
          <QuestionCard key={q.questionId} q={q} c={c} canAnswer={answerable?.questionId === q.questionId} goTo={goTo} />
        ))}
        {session.status && <StatusLine status={session.status} t={t} />}
      </div>
      {!w.atEnd && (
        <button class="btn small chat-latest" data-testid="chat-latest" onClick={w.toEnd}>
          {t('assistant.latest')}
        </button>
      )}
    </div>
  );
}

/** An empty conversation, or the overview without any: a line by state and the preset questions. */
function EmptyChat({ c, aiReady, everConnected, presets }: { c: AssistantController; aiReady: boolean; everConnected: boolean; presets: boolean }) {
  const t = useT();
  return (
    <div class="chat-empty" data-testid="chat-empty">
      <p class="muted">{!aiReady ? t('assistant.empty.noAi') : everConnected ? t('assistant.empty.connectedBefore') : t('assistant.empty.neverConnected')}</p>
      {aiReady && presets && (
        <div class="presets">
          {PRESETS.map((k) => (
            <button class="btn small preset" key={k} onClick={() => c.send(t(k))}>
              {t(k)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function StatusLine({ status, t }: { status: Status; t: T }) {
  const text = status.tool !== undefined ? toolSentence(t, status.tool, 'running') : t(status.key as TextKey, status.params);
  return (
    <p class="chat-status muted small" data-testid="chat-status">
      {text}
    </p>
  );
}

interface MessageProps {
  m: ChatMessage;
  tools: Record<string, ToolCall>;
  openLink: OpenLink;
  c: AssistantController;
}

/** A message draws again when it changed or one of its own tool calls did, not when another message's call did. */
function sameMessage(a: MessageProps, b: MessageProps): boolean {
  if (a.m !== b.m || a.openLink !== b.openLink || a.c !== b.c) return false;
  if (a.tools === b.tools || a.m.role !== 'assistant') return true;
  return a.m.items.every((it) => it.kind !== 'tool' || a.tools[it.callId] === b.tools[it.callId]);
}

const Message = memo(function Message({ m, tools, openLink, c }: MessageProps) {
  const t = useT();
  if (m.role === 'user') {
    return (
      <div class="bubble user" data-role="user">
        {m.text}
      </div>
    );
  }
  if (m.role === 'system') {
    const text = m.raw ? m.text : m.error !== undefined ? errorText(m.error, t(m.text as TextKey)) : t(m.text as TextKey);
    return (
      <p class={`chat-system small ${m.level}`} data-role="system">
        {text}
      </p>
    );
  }
  return <AssistantBubble m={m} tools={tools} openLink={openLink} c={c} />;
}, sameMessage);

function AssistantBubble({ m, tools, openLink, c }: { m: AssistantMessage; tools: Record<string, ToolCall>; openLink: OpenLink; c: AssistantController }) {
  const t = useT();
  if (m.items.length === 0 && !m.streaming) return null;
  return (
    <div class={`bubble assistant${m.streaming ? ' streaming' : ''}`} data-role="assistant" data-message-id={m.id}>
      {m.items.map((it, i) => {
        switch (it.kind) {
          case 'text':
            return <Markdown key={i} text={it.content} chunks={it.chunks} open={openLink} />;
          case 'thinking':
            return (
              <details key={i} class="thinking" open={!it.complete}>
                <summary>{t('assistant.thinking')}</summary>
                <p class="muted small">{it.content}</p>
              </details>
            );
          case 'tool':
            return tools[it.callId] ? <ToolCard key={i} call={tools[it.callId]} c={c} /> : null;
          case 'notice':
            return (
              <p key={i} class="muted small notice-line">
                {t(it.key)}
              </p>
            );
        }
      })}
    </div>
  );
}

function ToolCard({ call, c }: { call: ToolCall; c: AssistantController }) {
  const t = useT();
  // Kept with the controller: the card may leave the document while the user scrolls and come back.
  const [outcome, setOutcomeState] = useState<CardOutcome>(() => c.cardOutcome(call.id));
  const setOutcome = (o: CardOutcome) => {
    c.keepCardOutcome(call.id, o);
    setOutcomeState(o);
  };
  const { copyBody, copied, problem } = outcome;
  const phase = cardPhase(call);
  const facts = (call.display?.facts ?? []).flatMap((f) => factRow(t, f) ?? []);
  return (
    <div class={`tool-card ${call.state}`} data-testid="tool-card" data-tool-state={call.state} data-tool-phase={phase}>
      <p class="tool-line">{toolSentence(t, call.tool, phase)}</p>
      {outcomeLines(t, call).map((line) => (
        <p key={line} class="muted small" data-testid="tool-outcome">
          {line}
        </p>
      ))}
      {facts.length > 0 && (
        <dl class="tool-facts small">
          {facts.map((f) => (
            <>
              <dt>{f.label}</dt>
              <dd>{f.value}</dd>
            </>
          ))}
        </dl>
      )}
      {(call.display?.actions.length ?? 0) > 0 && (
        <div class="card-actions">
          {call.display!.actions.map((a) => (
            <button
              key={a.kind}
              class="btn small"
              onClick={async () => {
                setOutcome({ ...c.cardOutcome(call.id), problem: undefined });
                const r = await c.runDisplayAction(a.kind, a.reportId);
                const was = c.cardOutcome(call.id);
                setOutcome({ ...was, copyBody: r.copyBody ?? was.copyBody, problem: r.problem });
              }}
            >
              {t(`tool.action.${a.kind}` as TextKey)}
            </button>
          ))}
          {copyBody !== undefined && (
            <button
              class="btn small"
              onClick={() => {
                copyText(copyBody).then(
                  () => setOutcome({ ...c.cardOutcome(call.id), copied: true, problem: undefined }),
                  () => setOutcome({ ...c.cardOutcome(call.id), copied: false, problem: { key: 'settings.copyFailed' } }),
                );
              }}
            >
              {copied ? t('tool.action.copied') : t('tool.action.copyBody')}
            </button>
          )}
        </div>
      )}
      {problem && (
        <p class="error-text small" role="alert" data-testid="tool-action-problem">
          {said(problem)}
        </p>
      )}
      <details class="tool-tech small">
        <summary>{t('tool.details')}</summary>
        <code>
          {call.tool}
          {call.action ? ` · ${toolAction(call.tool, call.action)}` : ''}
          {call.argsPreview ? ` · ${call.argsPreview}` : ''}
          {call.errorCode ? ` · ${call.errorCode}` : ''}
          {call.durationMs !== undefined ? ` · ${call.durationMs} ms` : ''}
        </code>
        {call.result && <pre>{call.result}</pre>}
      </details>
    </div>
  );
}

// An issue-wall post to confirm, drawn from the question's details: the ask, what would be published, and
// what is and is never sent.
function IssueCardView({ card }: { card: IssueCard }) {
  const t = useT();
  const rows: [TextKey, string][] = [
    ['assistant.issue.title', card.title],
    ['assistant.issue.summary', card.summary],
    ['assistant.issue.expected', card.expected],
    ['assistant.issue.actual', card.actual],
    ['assistant.issue.repro', card.repro],
    ['assistant.issue.platform', `${platformLabel(card.platform)} · ${card.appVersion}`],
  ];
  return (
    <div class="issue-card" data-testid="issue-card">
      <p>
        <strong>{t('card.issue.ask')}</strong>
      </p>
      <dl>
        {rows
          .filter(([, value]) => value !== '')
          .map(([label, value]) => (
            <div key={label}>
              <dt>{t(label)}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        {card.steps.length > 0 && (
          <div>
            <dt>{t('assistant.issue.steps')}</dt>
            <dd>
              <ul>
                {card.steps.map((s, i) => (
                  <li key={i}>
                    {s.step}
                    {s.ok === undefined ? '' : s.ok ? ' · ✓' : ' · ✗'}
                    {s.durationMs !== undefined ? ` · ${s.durationMs} ms` : ''}
                  </li>
                ))}
              </ul>
            </dd>
          </div>
        )}
      </dl>
      <p class="small">{t('card.issue.sent')}</p>
    </div>
  );
}

function QuestionCard({ q, c, canAnswer, goTo }: { q: Question; c: AssistantController; canAnswer: boolean; goTo: Props['goTo'] }) {
  const t = useT();
  if (!canAnswer) {
    return (
      <div class="question folded small" data-testid="question-folded">
        <span>{t('assistant.question.elsewhere')}</span>
        <button class="link" onClick={() => goTo(q.screen)}>
          {t('assistant.question.goBack')}
        </button>
      </div>
    );
  }
  return (
    <div class="question" data-testid="question">
      {q.issue ? <IssueCardView card={q.issue} /> : <p>{cardQuestion(q.kind, q.details, q.question)}</p>}
      <div class="card-actions">
        {q.options.map((o, i) => (
          <button key={i} class={`btn small${i === q.defaultIndex ? ' primary' : ''}`} onClick={() => void c.answer(q.questionId, o)}>
            {buttonLabel(q.kind, o)}
          </button>
        ))}
        <button class="link" onClick={() => void c.answer(q.questionId, '')}>
          {t('assistant.question.skip')}
        </button>
      </div>
    </div>
  );
}
