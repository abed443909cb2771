// A tiny observable value for controllers that live outside components, and the hook to read it.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

export class Store<S> {
  private listeners = new Set<(s: S) => void>();
  constructor(private value: S) {}

  get(): S {
    return this.value;
  }

  set(patch: Partial<S>): void {
    this.value = { ...this.value, ...patch };
    for (const l of [...this.listeners]) l(this.value);
  }

  subscribe(fn: (s: S) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

// Both hooks subscribe as the component is put on the page (a layout effect, which waits for no frame and no
// timer), so that a change right after the first drawing reaches it.
export function useStore<S>(store: Store<S>): S {
  const [v, setV] = useState(store.get());
  useLayoutEffect(() => {
    setV(store.get());
    return store.subscribe(setV);
  }, [store]);
  return v;
}

/** Equal as values: the same, or objects with the same members (compared with Object.is). */
export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

/**
 * One value derived from a store, read at each render; a change of the store redraws the component
 * only when that value changed (by `same`, shallow equality by default).
 */
export function useSelected<S, V>(store: Store<S>, pick: (s: S) => V, same: (a: V, b: V) => boolean = shallowEqual): V {
  const value = pick(store.get());
  const latest = useRef({ pick, value, same });
  latest.current = { pick, value, same };
  const [, redraw] = useState(0);
  useLayoutEffect(() => {
    const check = (s: S) => {
      const l = latest.current;
      if (!l.same(l.pick(s), l.value)) redraw((n) => n + 1);
    };
    check(store.get());
    return store.subscribe(check);
  }, [store]);
  return value;
}
