import { expect, test } from 'vitest';
import type { NodeRecord } from '../agent/records';
import { keyTarget, RowCache, type RowModel } from './NodeList';

const node = (id: string): NodeRecord => ({ nodeId: id, name: id, server: 'h.example', port: 1, method: 'aes-256-gcm', source: 'manual' });
const model = (n: NodeRecord, over: Partial<RowModel> = {}): RowModel => ({
  node: n,
  name: n.name,
  result: undefined,
  testing: false,
  current: false,
  selected: false,
  switching: false,
  dangling: false,
  canEdit: true,
  canRemove: true,
  askAi: false,
  diagnose: false,
  ...over,
});

test('the row cache keeps an unchanged row, and forgets removed nodes and the nodes of another profile', () => {
  const cache = new RowCache();
  const [a, b, c] = ['a', 'b', 'c'].map(node);
  cache.sync('p1', [a, b, c]);
  const rowA = cache.row(model(a));
  for (const n of [b, c]) cache.row(model(n));
  expect(cache.row(model(a))).toBe(rowA);
  expect(cache.row(model(a, { testing: true }))).not.toBe(rowA);
  expect(cache.size).toBe(3);

  cache.sync('p1', [a, b]);
  expect(cache.size).toBe(2);
  const x = node('x');
  cache.sync('p2', [x]);
  expect(cache.size).toBe(0);
  cache.row(model(x));
  expect(cache.size).toBe(1);
});

test.each<[string, number, number | undefined]>([
  ['ArrowDown', 5, 6],
  ['ArrowDown', 2999, 2999],
  ['ArrowUp', 0, 0],
  ['PageDown', 2995, 2999],
  ['PageUp', 3, 0],
  ['Home', 1500, 0],
  ['End', 2, 2999],
  ['a', 2, undefined],
])('%s from row %i goes to %s', (key, from, to) => {
  expect(keyTarget(key, from, 3000, 10)).toBe(to);
});
