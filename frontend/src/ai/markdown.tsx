// The assistant's text as Markdown, drawn as elements and text nodes only: raw HTML in the model's
// text is shown as the characters it is, never parsed. Links open through the backend's allow-list.
// A streamed text only grows, so the closed blocks are parsed once and kept; each chunk re-reads
// only the block still open, which keeps a long answer linear in its length.
import type { ComponentChildren, VNode } from 'preact';
import { memo } from 'preact/compat';
import { useRef } from 'preact/hooks';
import type { ChunkLog } from '../state/chatStore';

export type OpenLink = (url: string) => void;

/** Links the page may offer at all; the backend decides which of them it opens. */
export function linkTarget(href: string): string | undefined {
  try {
    const u = new URL(href);
    return u.protocol === 'https:' || u.protocol === 'http:' ? u.href : undefined;
  } catch {
    return undefined;
  }
}

const INLINE = /(`[^`\n]+`)|(\*\*[^*\n]+\*\*)|(\[[^\]\n]+\]\([^)\s]+\))|(https?:\/\/[^\s<>()]+[^\s<>().,;:!?'"])|(\*[^*\n]+\*)/g;

function inline(text: string, open: OpenLink): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let at = 0;
  for (const m of text.matchAll(INLINE)) {
    const i = m.index ?? 0;
    if (i > at) out.push(text.slice(at, i));
    const [whole, code, bold, link, bare, em] = m;
    if (code) out.push(<code>{code.slice(1, -1)}</code>);
    else if (bold) out.push(<strong>{inline(bold.slice(2, -2), open)}</strong>);
    else if (em) out.push(<em>{em.slice(1, -1)}</em>);
    else {
      const label = link ? link.slice(1, link.indexOf('](')) : bare;
      const href = link ? link.slice(link.indexOf('](') + 2, -1) : bare;
      const target = href ? linkTarget(href) : undefined;
      out.push(
        target ? (
          <a
            href={target}
            rel="noreferrer noopener"
            onClick={(e) => {
              e.preventDefault();
              open(target);
            }}
          >
            {label}
          </a>
        ) : (
          whole
        ),
      );
    }
    at = i + whole.length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

function lines(text: string, open: OpenLink): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  text.split('\n').forEach((l, i) => {
    if (i > 0) out.push(<br />);
    out.push(...inline(l, open));
  });
  return out;
}

type Kind = 'heading' | 'ul' | 'ol' | 'quote' | 'text';

function kindOf(line: string, previous: Kind | undefined): Kind {
  if (/^#{1,6}\s/.test(line)) return 'heading';
  if (/^\s*[-*+]\s+/.test(line)) return 'ul';
  if (/^\s*\d+[.)]\s+/.test(line)) return 'ol';
  if (line.startsWith('>')) return 'quote';
  // An indented line continues the list item above it.
  if ((previous === 'ul' || previous === 'ol') && /^\s{2,}\S/.test(line)) return previous;
  return 'text';
}

function renderRun(kind: Kind, rows: string[], open: OpenLink): VNode {
  switch (kind) {
    case 'heading': {
      const m = /^(#{1,6})\s+(.*)$/.exec(rows[0])!;
      const H = `h${Math.min(6, m[1].length + 2)}` as 'h3';
      return <H>{inline(m[2], open)}</H>;
    }
    case 'ul':
      return <ul>{items(rows, /^\s*[-*+]\s+/, open)}</ul>;
    case 'ol':
      return <ol start={Number(/^\s*(\d+)/.exec(rows[0])?.[1] ?? 1)}>{items(rows, /^\s*\d+[.)]\s+/, open)}</ol>;
    case 'quote':
      return <blockquote>{lines(rows.map((r) => r.replace(/^>\s?/, '')).join('\n'), open)}</blockquote>;
    default:
      return <p>{lines(rows.join('\n'), open)}</p>;
  }
}

function items(rows: string[], marker: RegExp, open: OpenLink): VNode[] {
  const out: string[] = [];
  for (const r of rows) {
    if (marker.test(r)) out.push(r.replace(marker, ''));
    else out[out.length - 1] += '\n' + r.trim();
  }
  return out.map((x) => <li>{lines(x, open)}</li>);
}

/** One block of Markdown (no blank line inside, except in a fenced code block). */
function renderBlock(src: string, open: OpenLink): VNode | null {
  const text = src.replace(/\n+$/, '');
  if (!text.trim()) return null;
  if (text.startsWith('```')) {
    const body = text.split('\n').slice(1);
    if (body.length && body[body.length - 1].startsWith('```')) body.pop();
    return (
      <pre>
        <code>{body.join('\n')}</code>
      </pre>
    );
  }
  // Runs of lines of one kind: a heading stands alone; a list after a sentence starts its own run.
  const runs: { kind: Kind; rows: string[] }[] = [];
  for (const line of text.split('\n')) {
    const last = runs[runs.length - 1];
    const kind = kindOf(line, last?.kind);
    if (last && kind === last.kind && kind !== 'heading') last.rows.push(line);
    else runs.push({ kind, rows: [line] });
  }
  if (runs.length === 1) return renderRun(runs[0].kind, runs[0].rows, open);
  return <>{runs.map((r) => renderRun(r.kind, r.rows, open))}</>;
}

const Block = memo(function Block({ src, open }: { src: string; open: OpenLink }) {
  return renderBlock(src, open);
});

const GROUP = 32;

// A group is a box of its own: the page's layout and paint then step over a closed group as one
// child instead of 32, so drawing the open block costs the same at the end of a long answer as at
// its start. The box has no margin, border or padding, so the blocks' margins collapse through it
// and the answer looks as it would without it.
const Group = memo(function Group({ blocks, open }: { blocks: readonly string[]; open: OpenLink }) {
  return (
    <div>
      {blocks.map((b, i) => (
        <Block key={i} src={b} open={open} />
      ))}
    </div>
  );
});

interface Split {
  /** The text as last read; a text that grew from it keeps what was read. */
  text: string;
  /** The chunk log it was read through, when it streams. */
  log?: ChunkLog;
  /** Closed blocks in groups of 32; a full group is never changed again. */
  groups: string[][];
  /** The open block: what follows the last closed one. */
  open: string;
  /** Where the unfinished last line of the open block starts. */
  line: number;
  fence: boolean;
}

const NOTHING: Split = { text: '', groups: [], open: '', line: 0, fence: false };

/** Reads `added` after what was read: a blank line outside a fenced block closes the block before it. */
function advance(s: Split, added: string, text: string, log?: ChunkLog): Split {
  const last = s.groups[s.groups.length - 1];
  const groups = last && last.length < GROUP ? [...s.groups.slice(0, -1), [...last]] : [...s.groups];
  const open = s.open + added;
  let { fence } = s;
  let start = 0;
  // Whole lines read before changed what they could; the last, unfinished one is read again.
  let lineStart = s.line;
  while (true) {
    const nl = open.indexOf('\n', lineStart);
    if (nl < 0) break;
    const line = open.slice(lineStart, nl);
    if (line.startsWith('```')) fence = !fence;
    else if (!fence && line.trim() === '') {
      const block = open.slice(start, nl);
      if (block.trim() !== '') {
        if (!groups.length || groups[groups.length - 1].length >= GROUP) groups.push([]);
        groups[groups.length - 1].push(block);
      }
      start = nl + 1;
    }
    lineStart = nl + 1;
  }
  return { text, log, groups, open: open.slice(start), line: lineStart - start, fence };
}

export function splitBlocks(text: string): { closed: string[]; open: string } {
  const s = advance(NOTHING, text, text);
  return { closed: s.groups.flat(), open: s.open };
}

/** Where the split of `s` goes for `text`: only what was added is read when the text grew. */
function next(s: Split, text: string, chunks: ChunkLog | undefined): Split {
  const log = s.log;
  const read = s.text.length;
  // A streamed text: the chunks since the last drawing, never the whole text's characters.
  if (chunks && log && chunks.parts === log.parts && chunks.count >= log.count) {
    const added = chunks.parts.slice(log.count, chunks.count).join('');
    if (text.length === read + added.length) return advance(s, added, text, chunks);
  }
  // Anything else that grew keeps its closed blocks; the rest starts over.
  if (text.length >= read && text.startsWith(s.text)) return advance(s, text.slice(read), text, chunks);
  return advance(NOTHING, text, text, chunks);
}

/** Markdown of a text that may still be growing; `chunks` tells how it grew while it streams. */
export function Markdown({ text, chunks, open }: { text: string; chunks?: ChunkLog; open: OpenLink }) {
  const ref = useRef<Split>(NOTHING);
  if (text !== ref.current.text) ref.current = next(ref.current, text, chunks);
  const s = ref.current;
  return (
    <div class="md">
      {s.groups.map((g, i) => (
        <Group key={i} blocks={g} open={open} />
      ))}
      <Block src={s.open} open={open} />
    </div>
  );
}
