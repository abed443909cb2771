// The notice stack: the same notice said again counts instead of stacking; another text or kind stacks.
import { expect, test } from 'vitest';
import { addNotice, type Notice } from './notices';

test('the same notice said again is counted where it stands, with the newest id', () => {
  const refused = 'Development builds come without the background helper.';
  let list: Notice[] = [];
  list = addNotice(list, 1, 'error', refused);
  list = addNotice(list, 2, 'info', 'Copied.');
  for (const id of [3, 4, 5]) list = addNotice(list, id, 'error', refused);
  list = addNotice(list, 6, 'info', refused);
  expect(list).toEqual([
    { id: 5, kind: 'error', text: refused, count: 4 },
    { id: 2, kind: 'info', text: 'Copied.', count: 1 },
    { id: 6, kind: 'info', text: refused, count: 1 },
  ]);
});
