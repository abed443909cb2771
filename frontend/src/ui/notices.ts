// The stack of short notices at the foot of the window. The same notice said again is not stacked once more:
// it stays where it is, counts how often it was said, and takes the new id (so that an info notice lasts
// from the last time it was said).
export interface Notice {
  id: number;
  kind: 'info' | 'error';
  text: string;
  /** How many times it was said while it showed. */
  count: number;
}

export function addNotice(list: readonly Notice[], id: number, kind: Notice['kind'], text: string): Notice[] {
  const same = list.findIndex((n) => n.kind === kind && n.text === text);
  if (same < 0) return [...list, { id, kind, text, count: 1 }];
  return list.map((n, i) => (i === same ? { ...n, id, count: n.count + 1 } : n));
}
