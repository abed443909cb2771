import { expect, test } from 'vitest';
import { readActionCards } from './actionCards';

const card = (over: Record<string, unknown>) => ({
  id: 'c1',
  title: 'Try global',
  detail: 'Some sites need it.',
  actions: [{ id: 'go', label: 'Explain', kind: 'primary' }],
  ...over,
});

test.each<[string, Record<string, unknown>, boolean]>([
  ['a good card', {}, true],
  ['id with upper case', { id: 'Bad' }, false],
  ['id of 33 characters', { id: 'a'.repeat(33) }, false],
  ['empty title', { title: '' }, false],
  ['title of 41 characters', { title: 'x'.repeat(41) }, false],
  ['title of 40 Chinese characters', { title: '好'.repeat(40) }, true],
  ['detail of 121 characters', { detail: 'x'.repeat(121) }, false],
  ['no actions', { actions: [] }, false],
  ['four actions', { actions: ['a', 'b', 'c', 'd'].map((id) => ({ id, label: id })) }, false],
  ['repeated action ids', { actions: [{ id: 'a', label: 'A' }, { id: 'a', label: 'B' }] }, false],
  ['label of 13 characters', { actions: [{ id: 'a', label: 'x'.repeat(13) }] }, false],
  ['an IPv4 address', { detail: 'Server 203.0.113.5 is slow' }, false],
  ['a price', { detail: 'Costs $5 a month' }, false],
  ['the word for port', { detail: '换个端口试试' }, false],
  ['a version number', { detail: 'Version 1.12.0 is out' }, false],
  ['a city name', { title: '换到东京节点' }, false],
])('%s shown=%s', (_n, over, shown) => {
  expect(readActionCards([card(over)]).length).toBe(shown ? 1 : 0);
});

test('a failing card is skipped alone; an object layout holding cards is read too', () => {
  const cards = readActionCards({ cards: [card({ id: 'ok1' }), card({ id: 'bad', detail: 'v2.0' }), card({ id: 'ok2' })] });
  expect(cards.map((c) => c.id)).toEqual(['ok1', 'ok2']);
  expect(readActionCards(null)).toEqual([]);
});
