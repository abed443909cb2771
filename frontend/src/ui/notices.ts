// The stack of short notices at the foot of the window. A notice keeps what it says (a text of the table, or
// a failure), not its text, and is drawn in the language of the moment. The same notice said again is not
// stacked once more: it stays where it is, counts how often it was said, and takes the new id (so that an
// info notice lasts from the last time it was said).
import { type Said, said } from '../i18n/errorText';

export interface Notice {
  id: number;
  kind: 'info' | 'error';
  said: Said;
  /** How many times it was said while it showed. */
  count: number;
}

export function addNotice(list: readonly Notice[], id: number, kind: Notice['kind'], what: Said): Notice[] {
  const text = said(what);
  const same = list.findIndex((n) => n.kind === kind && said(n.said) === text);
  if (same < 0) return [...list, { id, kind, said: what, count: 1 }];
  return list.map((n, i) => (i === same ? { ...n, id, count: n.count + 1 } : n));
}
