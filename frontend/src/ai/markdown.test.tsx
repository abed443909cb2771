// @vitest-environment happy-dom
import { render } from 'preact';
import MarkdownIt from 'markdown-it';
import { describe, expect, test } from 'vitest';
import { type AssistantMessage, appendChunk, emptyChat, reduce } from '../state/chatStore';
import { linkTarget, Markdown, renderMarkdown } from './markdown';

const TEXT = [
  'Intro with **bold**, `code` and a [link](https://example.com/a?b=1).',
  '',
  '- one',
  '- two <b>not bold</b>',
  '',
  '```',
  'fenced',
  '',
  'still fenced <script>x()</script>',
  '```',
  '',
  '## Heading',
  '1. first',
  '2. second',
  '',
  '> quoted',
  'tail https://example.org/x.',
].join('\n');

// Blocks whose reading depends on the lines after them: a fence or a list right after text, a loose
// list, a table, a setext heading, emphasis markers inside code, a line that reads as a heading only
// while it is unfinished, an unclosed fence at the end.
const TEXT2 = [
  'Run this:',
  '```sh',
  'ls *.log | grep **x**',
  '```',
  'Then:',
  '- a',
  '',
  '- b',
  '  still b',
  '',
  '| col | val |',
  '|-----|-----|',
  '| *x* | 1 |',
  'Title',
  '===',
  '3. three',
  '4. four',
  '',
  '    indented code',
  '',
  '***',
  'Tags:',
  '#hashtag, not a heading',
  '~~~',
  'open fence',
].join('\n');

// One handler for every render, as the panel passes: closed blocks are then kept, not redrawn.
const noOpen = () => {};

function draw(texts: string[]): string {
  const root = document.createElement('div');
  for (const text of texts) render(<Markdown text={text} open={noOpen} />, root);
  return root.innerHTML;
}

/** Streams the text into one bubble of the store and draws the bubble's text after every chunk. */
function drawFromStore(text: string, size: number): string {
  let s = reduce(reduce(emptyChat(), { type: 'new', id: 'a', now: 0 }), { type: 'sendUserMessage', sessionId: 'a', localId: 'l', text: 'q', now: 0 });
  const root = document.createElement('div');
  for (let i = 0; i < text.length; i += size) {
    const event = { event: 'message-chunk', payload: { request_id: 'r', assistant_message_id: 'm', chunk: text.slice(i, i + size) } };
    s = reduce(s, { type: 'aiEvent', event, now: 1 });
    const item = (s.sessions[0].messages.at(-1) as AssistantMessage).items[0];
    if (item.kind === 'text') render(<Markdown text={item.content} chunks={item.chunks} open={noOpen} />, root);
  }
  return root.innerHTML;
}

describe('Markdown of a growing text', () => {
  // The long text has more closed blocks than fit in one group of them.
  const LONG = Array.from({ length: 12 }, (_, i) => `${TEXT}\n\npart ${i}`).join('\n\n');
  test.each([
    ['short', 1, 'the text', TEXT],
    ['short', 2, 'the text', TEXT],
    ['short', 3, 'the text', TEXT],
    ['short', 7, 'the text', TEXT],
    ['short', 50, 'the text', TEXT],
    ['long', 3, 'the text', LONG],
    ['long', 50, 'the text', LONG],
    ['short', 1, 'the store', TEXT],
    ['short', 7, 'the store', TEXT],
    ['long', 3, 'the store', LONG],
    ['long', 50, 'the store', LONG],
    // every cut of the lines that depend on what follows them
    ...Array.from({ length: 12 }, (_, i) => ['CommonMark', i + 1, 'the text', TEXT2] as const),
    ['CommonMark', 9, 'the store', TEXT2],
  ] as const)('a %s text streamed in chunks of %i characters, read from %s, draws what the whole text draws', (_, size, from, text) => {
    const steps: string[] = [];
    for (let i = size; i < text.length + size; i += size) steps.push(text.slice(0, i));
    expect(from === 'the store' ? drawFromStore(text, size) : draw(steps)).toBe(draw([text]));
  });

  test.each([
    ['short', TEXT],
    ['CommonMark', TEXT2],
  ])('a %s text cut into closed blocks draws what one reading of the whole text draws', (_, text) => {
    const whole = document.createElement('div');
    render(<div class="md">{renderMarkdown(text, noOpen)}</div>, whole);
    const ungrouped = (html: string) => html.replace(/<\/?div>/g, '');
    expect(ungrouped(draw([text]))).toBe(ungrouped(whole.innerHTML));
  });

  test('a text that grew from an earlier state than the one drawn draws its own chunks', () => {
    const earlier = appendChunk(appendChunk(undefined, 'one\n\n'), 'two');
    const drawn = appendChunk(earlier, ' three\n\nfour');
    const other = appendChunk(earlier, ' five');
    const root = document.createElement('div');
    for (const [text, chunks] of [
      ['one\n\ntwo', earlier],
      ['one\n\ntwo three\n\nfour', drawn],
      ['one\n\ntwo five', other],
    ] as const)
      render(<Markdown text={text} chunks={chunks} open={noOpen} />, root);
    expect(root.innerHTML).toBe(draw(['one\n\ntwo five']));
    expect([drawn, other].map((log) => log.parts.slice(0, log.count).join(''))).toEqual(['one\n\ntwo three\n\nfour', 'one\n\ntwo five']);
  });

  test('raw HTML stays text; fenced blocks keep their blank lines; links only to web addresses', () => {
    const root = document.createElement('div');
    render(<Markdown text={`${TEXT}\n\n[run](javascript:alert(1)) [file](file:///etc/passwd)`} open={() => {}} />, root);
    expect(root.querySelectorAll('script, b, img').length).toBe(0);
    expect(root.querySelector('pre')?.textContent).toBe('fenced\n\nstill fenced <script>x()</script>');
    expect([...root.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://example.com/a?b=1', 'https://example.org/x']);
    expect(root.querySelectorAll('li').length).toBe(4);
  });

  test('a fenced command right after a line of text is a code block holding exactly the command', () => {
    const command = 'sudo route -n delete -net 10.*.0.0/16 && ls *.log **/x';
    for (const text of [`Run this:\n\`\`\`bash\n${command}\n\`\`\`\nThen reconnect.`, `Run this:\n~~~\n${command}\n~~~`]) {
      const root = document.createElement('div');
      render(<Markdown text={text} open={noOpen} />, root);
      expect(root.querySelectorAll('pre code').length, text).toBe(1);
      expect(root.querySelector('pre code')?.textContent, text).toBe(command);
      expect(root.querySelectorAll('em, strong').length, text).toBe(0);
    }
  });

  test('CommonMark blocks: a list after text, a loose list, a table, a setext heading, an indented fence', () => {
    const root = document.createElement('div');
    render(<Markdown text={'Steps:\n- one\n\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nTitle\n---\n\n  ```\n  x*y*\n  ```'} open={noOpen} />, root);
    expect([...root.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['one', 'two']);
    expect(root.querySelector('li p')).not.toBeNull(); // a blank line between items makes them paragraphs
    expect([...root.querySelectorAll('td')].map((td) => td.textContent)).toEqual(['1', '2']);
    expect(root.querySelector('h4')?.textContent).toBe('Title'); // a second-level heading, two steps smaller in a bubble
    expect(root.querySelector('pre code')?.textContent).toBe('x*y*');
  });

  test('while it streams, closed blocks keep their elements and an open fence is already a code block', () => {
    const root = document.createElement('div');
    render(<Markdown text={'First **part**.\n\nRun:\n```\nls -l'} open={noOpen} />, root);
    const first = root.querySelector('p');
    expect(root.querySelector('pre code')?.textContent).toBe('ls -l');
    render(<Markdown text={'First **part**.\n\nRun:\n```\nls -l /tmp\n```\n\nDone.'} open={noOpen} />, root);
    expect(root.querySelector('p')).toBe(first);
    expect(root.querySelector('pre code')?.textContent).toBe('ls -l /tmp');
  });

  test('a text that was replaced rather than grown is drawn anew', () => {
    expect(draw(['first paragraph\n\nsecond', 'other\n\nthing'])).toBe(draw(['other\n\nthing']));
  });

  test.each([
    ['https://platform.deepseek.com/api_keys', 'https://platform.deepseek.com/api_keys'],
    ['http://127.0.0.1:8080/x', 'http://127.0.0.1:8080/x'],
    ['javascript:alert(1)', undefined],
    ['data:text/html,hi', undefined],
    ['not a url', undefined],
  ])('link target %s', (href, expected) => {
    expect(linkTarget(href)).toBe(expected);
  });
});

/** A small seeded generator (mulberry32): the same seed gives the same texts and cuts on every run. */
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/**
 * Random Markdown of the kinds an answer holds, weighted towards ordered lists that start anywhere
 * (0, 1, a later number) right after other lists, since that is where a reused list element shows.
 */
function randomMarkdown(rand: () => number): string {
  const pick = <T,>(xs: readonly T[]): T => xs[Math.floor(rand() * xs.length)];
  const words = ['alpha', 'beta', '**bold**', '`code`', '*em*', 'node', 'https://example.com/x', '3.', '-'];
  const line = () => Array.from({ length: 1 + Math.floor(rand() * 4) }, () => pick(words)).join(' ');
  const blocks: string[] = [];
  for (let n = 3 + Math.floor(rand() * 8); n > 0; n--) {
    switch (pick(['ol', 'ol', 'ol', 'ul', 'p', 'h', 'fence', 'quote', 'hr'] as const)) {
      case 'ol': {
        const start = pick([0, 1, 1, 2, 3, 7, 10]);
        const mark = pick(['.', ')']);
        blocks.push(Array.from({ length: 1 + Math.floor(rand() * 3) }, (_, i) => `${start + i}${mark} ${line()}`).join('\n'));
        break;
      }
      case 'ul':
        blocks.push(Array.from({ length: 1 + Math.floor(rand() * 3) }, () => `${pick(['-', '*'])} ${line()}`).join('\n'));
        break;
      case 'p':
        blocks.push(line());
        break;
      case 'h':
        blocks.push(`${'#'.repeat(1 + Math.floor(rand() * 3))} ${line()}`);
        break;
      case 'fence':
        blocks.push(`\`\`\`\n${line()}\n\`\`\``);
        break;
      case 'quote':
        blocks.push(`> ${line()}`);
        break;
      case 'hr':
        blocks.push('***');
        break;
    }
  }
  // Blocks apart, or one right under the other (a list then continues or ends without a blank line).
  return blocks.reduce((text, b) => text + pick(['\n\n', '\n\n', '\n']) + b);
}

/** The texts a stream shows: the text cut into chunks of random sizes, each step the text so far. */
function randomSteps(text: string, rand: () => number): string[] {
  const steps: string[] = [];
  for (let at = 0; at < text.length; ) {
    at = Math.min(text.length, at + 1 + Math.floor(rand() * 12));
    steps.push(text.slice(0, at));
  }
  return steps;
}

/** What each ordered list numbers from, as markdown-it reads the whole text. */
function listStarts(text: string): number[] {
  return new MarkdownIt().parse(text, {}).filter((t) => t.type === 'ordered_list_open').map((t) => Number(t.attrGet('start') ?? 1));
}

describe('Markdown streamed against Markdown read whole, over random texts', () => {
  test.each(Array.from({ length: 40 }, (_, i) => i + 1))('seed %i: the same elements, and every ordered list numbers from where the text says', (seed) => {
    const rand = seeded(seed);
    for (let round = 0; round < 5; round++) {
      const text = randomMarkdown(rand);
      const root = document.createElement('div');
      for (const step of randomSteps(text, rand)) render(<Markdown text={step} open={noOpen} />, root);
      const whole = document.createElement('div');
      render(<Markdown text={text} open={noOpen} />, whole);
      expect(root.innerHTML, text).toBe(whole.innerHTML);
      const starts = (el: Element) => [...el.querySelectorAll('ol')].map((ol) => (ol as HTMLOListElement).start);
      expect(starts(root), text).toEqual(listStarts(text));
      expect(starts(whole), text).toEqual(listStarts(text));
    }
  });
});
