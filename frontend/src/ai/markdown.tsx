// The assistant's text as CommonMark, drawn as elements and text nodes only: raw HTML in the model's
// text is shown as the characters it is, never parsed. Links open through the backend's allow-list.
// A streamed text only grows, so the closed blocks are parsed once and kept; each chunk re-reads
// only the block still open, which keeps a long answer linear in its length.
import MarkdownIt, { type Token } from 'markdown-it';
import type { ComponentChildren } from 'preact';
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

// CommonMark with the usual tables and strike-through. Raw HTML is off, so tags in the text stay
// text; bare web addresses become links, other link forms do not. Reference definitions are off:
// one written late would change links in blocks already drawn.
const md = new MarkdownIt('default', { html: false, linkify: true, breaks: true, typographer: false });
md.disable('reference');
md.linkify.set({ fuzzyLink: false, fuzzyEmail: false, fuzzyIP: false });
for (const schema of ['ftp:', '//', 'mailto:']) md.linkify.add(schema, null);

interface Node {
  /** Empty for a fragment: its children go to its parent. */
  tag: string;
  props: Record<string, unknown>;
  children: ComponentChildren[];
}

function linkNode(href: string, open: OpenLink): Node {
  const target = linkTarget(href);
  if (!target) return { tag: '', props: {}, children: [] };
  const onClick = (e: MouseEvent) => {
    e.preventDefault();
    open(target);
  };
  return { tag: 'a', props: { href: target, rel: 'noreferrer noopener', onClick }, children: [] };
}

function opening(tok: Token, open: OpenLink): Node {
  switch (tok.type) {
    case 'paragraph_open':
      // A tight list's items hold their text without a paragraph around it.
      return { tag: tok.hidden ? '' : 'p', props: {}, children: [] };
    case 'heading_open':
      // A chat bubble's headings start small.
      return { tag: `h${Math.min(6, Number(tok.tag.slice(1)) + 2)}`, props: {}, children: [] };
    case 'ordered_list_open': {
      // Always given: the element of a list drawn before may be reused, and a start left out would
      // not fall back to 1 but clear the old number to 0.
      return { tag: 'ol', props: { start: Number(tok.attrGet('start') ?? 1) }, children: [] };
    }
    case 'link_open':
      return linkNode(tok.attrGet('href') ?? '', open);
    default:
      return { tag: tok.tag, props: {}, children: [] };
  }
}

function close(n: Node): ComponentChildren {
  if (!n.tag) return <>{n.children}</>;
  const Tag = n.tag as 'div';
  return <Tag {...n.props}>{n.children}</Tag>;
}

/** The tokens' elements, built as elements and text nodes only; nothing is read as HTML. */
function elements(tokens: readonly Token[], open: OpenLink): ComponentChildren[] {
  const stack: Node[] = [{ tag: '', props: {}, children: [] }];
  const add = (c: ComponentChildren) => stack[stack.length - 1].children.push(c);
  for (const tok of tokens) {
    if (tok.nesting === 1) {
      stack.push(opening(tok, open));
      continue;
    }
    if (tok.nesting === -1) {
      if (stack.length > 1) add(close(stack.pop()!));
      continue;
    }
    switch (tok.type) {
      case 'inline':
        add(<>{elements(tok.children ?? [], open)}</>);
        break;
      case 'code_inline':
        add(<code>{tok.content}</code>);
        break;
      case 'softbreak':
      case 'hardbreak':
        add(<br />);
        break;
      case 'fence':
      case 'code_block':
        // The text of a code block is exactly what a copy should give: no final line break.
        add(
          <pre>
            <code>{tok.content.replace(/\n$/, '')}</code>
          </pre>,
        );
        break;
      case 'hr':
        add(<hr />);
        break;
      case 'image': {
        // Images are never loaded from the model's text; a web address becomes a link to it.
        const n = linkNode(tok.attrGet('src') ?? '', open);
        n.children.push(tok.content || (tok.attrGet('src') ?? ''));
        add(close(n));
        break;
      }
      default:
        add(tok.content);
    }
  }
  while (stack.length > 1) add(close(stack.pop()!));
  return stack[0].children;
}

/** Markdown drawn as elements. */
export function renderMarkdown(src: string, open: OpenLink): ComponentChildren {
  if (!src.trim()) return null;
  return <>{elements(md.parse(src, {}), open)}</>;
}

/** Where each line of `text` starts, with line breaks read as the parser reads them. */
function lineStarts(text: string): number[] {
  const out = [0];
  for (const m of text.matchAll(/\r\n|\r|\n/g)) out.push((m.index ?? 0) + m[0].length);
  return out;
}

// Blocks that a blank line ends for good (a list, a quote or a code block may go on after one).
const ENDED_BY_BLANK = new Set(['paragraph_open', 'heading_open', 'hr', 'table_open']);

/**
 * Cuts the closed top-level blocks off `src`. Read line by line, only the last top-level block can
 * still change as text is added, so every block before it, in the lines complete so far, is final
 * and draws the same on its own as in the whole text; so is the last one when it is a kind that a
 * blank line ends and one followed it.
 */
function settle(src: string): { closed: string[]; rest: string } {
  const complete = src.slice(0, src.lastIndexOf('\n') + 1);
  const blocks = md.parse(complete, {}).filter((tok) => tok.level === 0 && tok.nesting !== -1 && tok.map);
  const at = lineStarts(complete);
  const starts = blocks.map((tok) => tok.map![0]);
  const last = blocks[blocks.length - 1];
  if (last && ENDED_BY_BLANK.has(last.type) && /\n[ \t]*\n$/.test(complete)) starts.push(at.length - 1);
  if (starts.length < 2) return { closed: [], rest: src };
  const closed: string[] = [];
  for (let i = 0; i + 1 < starts.length; i++) closed.push(src.slice(i === 0 ? 0 : at[starts[i]], at[starts[i + 1]]));
  return { closed, rest: src.slice(at[starts[starts.length - 1]]) };
}

const Block = memo(function Block({ src, open }: { src: string; open: OpenLink }) {
  return <>{renderMarkdown(src, open)}</>;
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
}

const NOTHING: Split = { text: '', groups: [], open: '' };

/** Reads `added` after what was read; only a new line break can close a block. */
function advance(s: Split, added: string, text: string, log?: ChunkLog): Split {
  const open = s.open + added;
  if (!added.includes('\n')) return { text, log, groups: s.groups, open };
  const { closed, rest } = settle(open);
  if (closed.length === 0) return { text, log, groups: s.groups, open };
  const last = s.groups[s.groups.length - 1];
  const groups = last && last.length < GROUP ? [...s.groups.slice(0, -1), [...last]] : [...s.groups];
  for (const block of closed) {
    if (!groups.length || groups[groups.length - 1].length >= GROUP) groups.push([]);
    groups[groups.length - 1].push(block);
  }
  return { text, log, groups, open: rest };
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
