import { describe, expect, test } from 'vitest';
import { guessHeight, MAX_ROWS, ROW_GUESS, windowRange, type WindowInput } from './messageWindow';

const even = (n: number, h: number) => Array.from({ length: n }, () => h);
const sum = (xs: readonly number[]) => xs.reduce((a, b) => a + b, 0);

describe('which messages are drawn', () => {
  // 1,000 messages of 50 pixels in a view of 500 with a margin of 500 on either side.
  const rows = even(1000, 50);
  test.each<[string, Partial<WindowInput>, [number, number, number, number]]>([
    ['at the end: the latest that fill the view and the margin above it', { stick: true, top: 0 }, [980, 1000, 49_000, 0]],
    ['held at the end, the position does not matter', { stick: true, top: 1234 }, [980, 1000, 49_000, 0]],
    ['scrolled to the top: the oldest and the margin below', { top: 0 }, [0, 20, 0, 49_000]],
    ['in the middle: the view and a margin on both sides', { top: 25_000 }, [490, 520, 24_500, 24_000]],
    ['half-way into a message: that message is drawn', { top: 25_010 }, [490, 521, 24_500, 23_950]],
    ['past the end (the list got shorter): the end', { top: 90_000 }, [980, 1000, 49_000, 0]],
    ['nothing laid out: the latest, as many as are kept at most', { top: 0, height: 0 }, [1000 - MAX_ROWS, 1000, (1000 - MAX_ROWS) * 50, 0]],
  ])('%s', (_name, over, [start, end, before, after]) => {
    expect(windowRange({ heights: rows, top: 0, height: 500, stick: false, margin: 500, ...over })).toEqual({ start, end, before, after });
  });

  test('the default margin is the view, at least 400 pixels', () => {
    expect(windowRange({ heights: rows, top: 25_000, height: 800, stick: false })).toMatchObject({ start: 484, end: 532 });
    expect(windowRange({ heights: rows, top: 25_000, height: 100, stick: false })).toMatchObject({ start: 492, end: 510 });
  });

  test('a short conversation is drawn whole', () => {
    expect(windowRange({ heights: even(6, 60), top: 0, height: 500, stick: true })).toEqual({ start: 0, end: 6, before: 0, after: 0 });
    expect(windowRange({ heights: [], top: 0, height: 500, stick: true })).toEqual({ start: 0, end: 0, before: 0, after: 0 });
  });

  test('however small the messages, at most so many are drawn, around what is in view', () => {
    const tiny = even(5000, 1);
    const held = windowRange({ heights: tiny, top: 0, height: 500, stick: true, maxRows: 100 });
    expect([held.start, held.end]).toEqual([4900, 5000]);
    const up = windowRange({ heights: tiny, top: 2000, height: 500, stick: false, maxRows: 100 });
    expect(up.end - up.start).toBe(100);
    expect(up.start).toBeLessThanOrEqual(2000);
    expect(up.end).toBeGreaterThan(2000);
  });
});

describe('heights', () => {
  test('the spacers are the heights as drawn; one never drawn counts as the mean of those drawn', () => {
    // The last ten were drawn (a tool card among them); the others not yet.
    const heights: (number | undefined)[] = [...Array.from({ length: 90 }, () => undefined), 40, 40, 300, 40, 40, 40, 40, 40, 40, 40];
    expect(guessHeight(heights)).toBe(66);
    const r = windowRange({ heights, top: 0, height: 200, stick: true, margin: 200 });
    expect([r.start, r.end]).toEqual([92, 100]);
    expect(r.before).toBeCloseTo(90 * 66 + 40 + 40);
    // Nothing drawn yet (or only empty ones): the guess.
    expect(guessHeight([undefined, 0])).toBe(ROW_GUESS);
  });

  // Whatever the heights and the position, what is drawn covers the view and the spacers add up.
  test.each([1, 2, 3, 4, 5])('random heights, seed %i: the drawn messages cover the view', (seed) => {
    let x = seed * 7919;
    const rnd = () => ((x = (x * 48271) % 2147483647) / 2147483647);
    const heights = Array.from({ length: 400 }, () => (rnd() < 0.1 ? undefined : 20 + Math.floor(rnd() * 400)));
    const guess = guessHeight(heights);
    const h = heights.map((v) => v ?? guess);
    const total = sum(h);
    for (let i = 0; i < 50; i++) {
      const height = 300 + Math.floor(rnd() * 600);
      const top = Math.floor(rnd() * (total - height));
      const r = windowRange({ heights, top, height, stick: false });
      const drawn = sum(h.slice(r.start, r.end));
      expect(r.before + drawn + r.after).toBeCloseTo(total);
      expect(r.before).toBeLessThanOrEqual(top);
      expect(r.before + drawn).toBeGreaterThanOrEqual(top + height);
      // And no more than the margins ask for: a message drawn lies within a margin of the view.
      expect(r.before + h[r.start]).toBeGreaterThan(top - Math.max(400, height));
      expect(r.before + drawn - h[r.end - 1]).toBeLessThan(top + height + Math.max(400, height));
    }
  });
});
