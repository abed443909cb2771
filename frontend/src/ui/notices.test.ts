// The notice stack: the same notice said again counts instead of stacking; another text or kind stacks. A
// notice keeps what it says and reads in the language of the moment.
import { afterEach, expect, test } from 'vitest';
import { setLanguage } from '../i18n';
import { said } from '../i18n/errorText';
import { refusal } from '../testing/replies';
import { addNotice, type Notice } from './notices';

afterEach(() => setLanguage('zh'));

test('the same notice said again is counted where it stands, with the newest id', () => {
  setLanguage('en');
  const refused = { error: refusal('PRECONDITION_FAILED', { reason: 'dev_unbundled' }), fallback: 'common.failed' } as const;
  let list: Notice[] = [];
  list = addNotice(list, 1, 'error', refused);
  list = addNotice(list, 2, 'info', { key: 'settings.copied' });
  // The same failure from another call reads the same: it is the same notice.
  for (const id of [3, 4, 5]) list = addNotice(list, id, 'error', { ...refused, error: refusal('PRECONDITION_FAILED', { reason: 'dev_unbundled' }) });
  list = addNotice(list, 6, 'info', refused);
  expect(list.map((n) => [n.id, n.kind, said(n.said), n.count])).toEqual([
    [5, 'error', 'Development builds come without the background helper.', 4],
    [2, 'info', 'Copied.', 1],
    [6, 'info', 'Development builds come without the background helper.', 1],
  ]);
  // Said before a switch, it reads in the language switched to.
  setLanguage('zh');
  expect(list.map((n) => said(n.said))).toEqual(['开发版本没有附带后台助手。', '已复制。', '开发版本没有附带后台助手。']);
});
