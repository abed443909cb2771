// @vitest-environment happy-dom
import { render } from 'preact';
import { describe, expect, test } from 'vitest';
import { linkTarget, Markdown } from './markdown';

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

// One handler for every render, as the panel passes: closed blocks are then kept, not redrawn.
const noOpen = () => {};

function draw(texts: string[]): string {
  const root = document.createElement('div');
  for (const text of texts) render(<Markdown text={text} open={noOpen} />, root);
  return root.innerHTML;
}

describe('Markdown of a growing text', () => {
  // The long text has more closed blocks than fit in one group of them.
  const LONG = Array.from({ length: 12 }, (_, i) => `${TEXT}\n\npart ${i}`).join('\n\n');
  test.each([
    ['short', 1, TEXT],
    ['short', 2, TEXT],
    ['short', 3, TEXT],
    ['short', 7, TEXT],
    ['short', 50, TEXT],
    ['long', 3, LONG],
    ['long', 50, LONG],
  ])('a %s text streamed in chunks of %i characters draws what the whole text draws', (_, size, text) => {
    const steps: string[] = [];
    for (let i = size; i < text.length + size; i += size) steps.push(text.slice(0, i));
    expect(draw(steps)).toBe(draw([text]));
  });

  test('raw HTML stays text; fenced blocks keep their blank lines; links only to web addresses', () => {
    const root = document.createElement('div');
    render(<Markdown text={`${TEXT}\n\n[run](javascript:alert(1)) [file](file:///etc/passwd)`} open={() => {}} />, root);
    expect(root.querySelectorAll('script, b, img').length).toBe(0);
    expect(root.querySelector('pre')?.textContent).toBe('fenced\n\nstill fenced <script>x()</script>');
    expect([...root.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://example.com/a?b=1', 'https://example.org/x']);
    expect(root.querySelectorAll('li').length).toBe(4);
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
