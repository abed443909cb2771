// A tiny observable value for controllers that live outside components, and the hook to read it.
import { useEffect, useState } from 'preact/hooks';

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

export function useStore<S>(store: Store<S>): S {
  const [v, setV] = useState(store.get());
  useEffect(() => {
    setV(store.get());
    return store.subscribe(setV);
  }, [store]);
  return v;
}
