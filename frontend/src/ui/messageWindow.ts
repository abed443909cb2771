// The part of a long conversation the panel keeps in the document: the messages in view and a margin of
// about a view's height above and below. The messages outside it stay in the store as data; in their place
// the list keeps two spacers as tall as they were when drawn (an estimate for those never drawn), so the
// scroll bar and the scroll position stay where they would be with every message drawn.
import { type RefObject } from 'preact';
import { useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';

/** The height assumed for a message never drawn while no drawn one says better. */
export const ROW_GUESS = 80;
/** At most this many messages are drawn, however small they are. */
export const MAX_ROWS = 120;
/** Closer than this to the end, the view counts as at the latest message and follows what comes. */
export const STICK_DISTANCE = 40;

export interface WindowInput {
  /** Each message's height as last drawn; undefined for one never drawn. */
  heights: readonly (number | undefined)[];
  /** Where the view starts, in the list's own coordinates. */
  top: number;
  /** The view's height; 0 when nothing is laid out (the list is hidden). */
  height: number;
  /** Held at the end: the view shows the latest messages whatever `top` says. */
  stick: boolean;
  /** Drawn beyond the view on either side; by default the view's height, at least 400 pixels. */
  margin?: number;
  maxRows?: number;
  /** What `guessHeight` gives for `heights`, when the caller kept it. */
  guess?: number;
}

export interface WindowRange {
  /** The messages drawn: from `start` up to, not including, `end`. */
  start: number;
  end: number;
  /** The heights the spacers stand for: the messages before `start` and from `end` on. */
  before: number;
  after: number;
}

/** The height a message never drawn counts with: the mean of those drawn with a height, else the guess. */
export function guessHeight(heights: readonly (number | undefined)[]): number {
  let sum = 0;
  let n = 0;
  for (let i = 0; i < heights.length; i++) {
    const h = heights[i];
    if (h !== undefined && h > 0) {
      sum += h;
      n += 1;
    }
  }
  return n > 0 ? sum / n : ROW_GUESS;
}

export function windowRange(input: WindowInput): WindowRange {
  const n = input.heights.length;
  const max = input.maxRows ?? MAX_ROWS;
  const guess = input.guess ?? guessHeight(input.heights);
  // Read in place, with no copy: this runs on every drawing, however long the conversation.
  const heights = input.heights;
  const h = (i: number) => heights[i] ?? guess;
  const margin = input.margin ?? Math.max(400, input.height);
  const spacers = (start: number, end: number): WindowRange => {
    let before = 0;
    for (let i = 0; i < start; i++) before += h(i);
    let after = 0;
    for (let i = end; i < n; i++) after += h(i);
    return { start, end, before, after };
  };
  // Nothing laid out says what is in view: the latest messages, as many as are kept at most.
  if (input.height <= 0) return spacers(Math.max(0, n - max), n);
  // The latest messages that fill the view and the margin above it.
  const fromEnd = () => {
    let start = n;
    for (let acc = 0; start > 0 && acc < input.height + margin; ) acc += h(--start);
    return spacers(Math.max(start, n - max), n);
  };
  if (input.stick) return fromEnd();
  const low = input.top - margin;
  const high = input.top + input.height + margin;
  let y = 0;
  let start = 0;
  while (start < n && y + h(start) <= low) y += h(start++);
  // Past the end (the messages got shorter than the position was): the end is what is in view.
  if (start === n) return fromEnd();
  let end = start;
  // The first message in view: a cut to `max` keeps the messages around it.
  let first = -1;
  for (; end < n && y < high; end++) {
    if (first < 0 && y + h(end) > input.top) first = end;
    y += h(end);
  }
  if (end - start > max) {
    start = Math.max(start, Math.min(Math.max(first, start) - Math.floor(max / 4), end - max));
    end = start + max;
  }
  return spacers(start, end);
}

/** Where the view stands over the list: its top in the list's coordinates and its height. */
function viewOf(scroller: HTMLElement | null, list: HTMLElement | null): { top: number; height: number } {
  // Before the first drawing: the window's height, so that the first drawing is about right already.
  if (!scroller || !list) return { top: 0, height: typeof window !== 'undefined' ? window.innerHeight || 0 : 0 };
  const listTop = list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
  return { top: scroller.scrollTop - listTop, height: scroller.clientHeight };
}

export interface MessageWindow {
  range: WindowRange;
  /** On the element that scrolls, and on the list of drawn messages (each one's element carries its key). */
  scrollerRef: RefObject<HTMLDivElement>;
  listRef: RefObject<HTMLDivElement>;
  onScroll: () => void;
  /** False while the user reads further up: the latest messages are below the view. */
  atEnd: boolean;
  /** To the latest message, following what comes from then on. */
  toEnd: () => void;
}

/** The attribute each drawn message's element carries its key in. */
export const ROW_KEY = 'data-row-key';

/**
 * Windowing for a list of messages with these keys, in order (the same array as long as they stay the same).
 * The heights are measured after each drawing; at the end the view follows new messages and a growing answer;
 * further up, the message at the top of the view stays where it is on the screen while messages above it are
 * drawn, measured or dropped.
 */
export function useMessageWindow(keys: readonly string[]): MessageWindow {
  const scrollerRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const stick = useRef(true);
  const [atEnd, setAtEnd] = useState(true);
  // The first message in view and its distance from the view's top, as the user last left it.
  const anchor = useRef<{ key: string; offset: number }>();
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const keysRef = useRef(keys);
  keysRef.current = keys;
  // The heights in the keys' order, read again only when the keys or a measured height changed: a drawing
  // that changed neither (a key typed in the input, a scroll) makes nothing per message.
  const ordered = useRef<{ keys: readonly string[]; heights: (number | undefined)[]; guess: number }>();
  const heightsInOrder = () => {
    const keys = keysRef.current;
    if (ordered.current?.keys !== keys) {
      const list = keys.map((k) => heights.current.get(k));
      ordered.current = { keys, heights: list, guess: guessHeight(list) };
    }
    return ordered.current;
  };

  const compute = (): WindowRange => {
    const view = viewOf(scrollerRef.current, listRef.current);
    const { heights: list, guess } = heightsInOrder();
    return windowRange({ heights: list, guess, top: view.top, height: view.height, stick: stick.current });
  };
  const range = compute();
  const drawn = useRef(range);
  drawn.current = range;
  const differs = (a: WindowRange, b: WindowRange) => a.start !== b.start || a.end !== b.end || Math.abs(a.before - b.before) > 1 || Math.abs(a.after - b.after) > 1;

  const rows = (): HTMLElement[] => [...(listRef.current?.children ?? [])].filter((e): e is HTMLElement => e instanceof HTMLElement && e.hasAttribute(ROW_KEY));

  const keepAnchor = () => {
    const scroller = scrollerRef.current;
    if (!scroller) return;
    const top = scroller.getBoundingClientRect().top;
    const row = rows().find((e) => e.getBoundingClientRect().bottom > top);
    anchor.current = row ? { key: row.getAttribute(ROW_KEY)!, offset: row.getBoundingClientRect().top - top } : undefined;
  };

  useLayoutEffect(() => {
    const scroller = scrollerRef.current;
    if (!scroller) return;
    let measured = false;
    for (const row of rows()) {
      const key = row.getAttribute(ROW_KEY)!;
      const h = row.getBoundingClientRect().height;
      if (Math.abs((heights.current.get(key) ?? -1) - h) > 0.5) {
        heights.current.set(key, h);
        measured = true;
      }
    }
    if (measured) ordered.current = undefined;
    if (stick.current) scroller.scrollTop = scroller.scrollHeight;
    else if (anchor.current) {
      const { key, offset } = anchor.current;
      const row = rows().find((e) => e.getAttribute(ROW_KEY) === key);
      if (row) {
        const moved = row.getBoundingClientRect().top - scroller.getBoundingClientRect().top - offset;
        if (Math.abs(moved) >= 1) scroller.scrollTop += moved;
      }
    }
    if (measured && differs(compute(), drawn.current)) redraw(0);
  });

  // A change of size that no drawing of ours made (the window resized, a block opened, a font loaded).
  useLayoutEffect(() => {
    if (typeof ResizeObserver === 'undefined') return;
    const seen = new ResizeObserver(() => redraw(0));
    if (scrollerRef.current) seen.observe(scrollerRef.current);
    if (listRef.current) seen.observe(listRef.current);
    return () => seen.disconnect();
  }, []);

  const onScroll = () => {
    const scroller = scrollerRef.current;
    if (!scroller) return;
    const end = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < STICK_DISTANCE;
    stick.current = end;
    setAtEnd(end);
    keepAnchor();
    if (differs(compute(), drawn.current)) redraw(0);
  };

  const toEnd = () => {
    stick.current = true;
    setAtEnd(true);
    const scroller = scrollerRef.current;
    if (scroller) scroller.scrollTop = scroller.scrollHeight;
    redraw(0);
  };

  return { range, scrollerRef, listRef, onScroll, atEnd, toEnd };
}
