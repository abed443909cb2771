import { expect, test } from 'vitest';
import { recordedEvent, recordedReply } from '../../tests/fixtures';
import { readConfigDetail, readLayout } from '../agent/records';
import { readActionCards } from './actionCards';

const props = (over: Record<string, unknown>) => ({
  id: 'c1',
  title: 'Try global',
  detail: 'Some sites need it.',
  actions: [{ id: 'go', label: 'Explain', kind: 'primary' }],
  ...over,
});
/** A layout document holding one card, read as the profile's reply is. */
const layout = (...cards: Record<string, unknown>[]) =>
  readLayout({ version: 1, blocks: [{ type: 'empty_hint' }, ...cards.map((c) => ({ type: 'action_card', props: c }))] });

test('the card the assistant wrote in a real session shows in the console, from the profile and from the event', () => {
  // Recorded from the dispatcher: a turn whose answer carried a layout with an update hint and a card.
  const fromProfile = readActionCards(readConfigDetail(recordedReply('config_detail.action_card')).layout);
  expect(fromProfile).toEqual([
    {
      id: 'slow_nodes',
      title: '节点有点慢，先测一下速度',
      detail: '测完挑最快的那个连上。',
      actions: [
        { id: 'probe_all', label: '全部测速', kind: 'primary' },
        { id: 'later', label: '稍后再说', kind: 'secondary' },
      ],
    },
  ]);
  expect(readActionCards(readLayout(recordedEvent('event.layout-updated.action_card').payload.layout))).toEqual(fromProfile);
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
  ['four actions', { actions: ['a', 'b', 'c', 'd'].map((id) => ({ id, label: id, kind: 'secondary' })) }, false],
  ['repeated action ids', { actions: [{ id: 'a', label: 'A', kind: 'primary' }, { id: 'a', label: 'B', kind: 'secondary' }] }, false],
  ['label of 13 characters', { actions: [{ id: 'a', label: 'x'.repeat(13), kind: 'primary' }] }, false],
  ['an action of no known kind', { actions: [{ id: 'a', label: 'A', kind: 'danger' }] }, false],
  ['an IPv4 address', { detail: 'Server 203.0.113.5 is slow' }, false],
  ['a price', { detail: 'Costs $5 a month' }, false],
  ['the word for port', { detail: '换个端口试试' }, false],
  ['a version number', { detail: 'Version 1.12.0 is out' }, false],
  ['a city name', { title: '换到东京节点' }, false],
])('%s shown=%s', (_n, over, shown) => {
  expect(readActionCards(layout(props(over))).length).toBe(shown ? 1 : 0);
});

test('a failing card is skipped alone; blocks without a card, other shapes and no layout show none', () => {
  const cards = readActionCards(layout(props({ id: 'ok1' }), props({ id: 'bad', detail: 'v2.0' }), props({ id: 'ok2' })));
  expect(cards.map((c) => c.id)).toEqual(['ok1', 'ok2']);
  expect(readActionCards(readLayout({ version: 1, blocks: [{ type: 'proxy_card' }, { type: 'source_choice' }] }))).toEqual([]);
  // A bare list or an object of cards is no layout document.
  expect(readActionCards(readLayout([props({})]))).toEqual([]);
  expect(readActionCards(readLayout({ cards: [props({})] }))).toEqual([]);
  expect(readActionCards(readLayout(null))).toEqual([]);
});
