// Decides which report of the connection state wins: events, local results and snapshots each
// carry a time, and a late report never overrides a newer one.
import type { RuntimeSnapshot } from '../agent/records';
import type { RuntimeState } from '../agent/protocol';

export type Phase = 'starting' | 'stopping' | 'connected' | 'idle';

export function phaseOf(state: RuntimeState | string): Phase {
  switch (state) {
    case 'starting':
    case 'restarting':
      return 'starting';
    case 'stopping':
      return 'stopping';
    case 'running':
    case 'degraded':
      return 'connected';
    default:
      return 'idle';
  }
}

export interface Mark {
  state: string;
  at: number;
}

export interface RuntimeAuthority {
  readonly mark: Mark | undefined;
  readonly newestEventAt: number | undefined;
  acceptEvent(from: string | undefined, to: string, at: number | undefined): boolean;
  isNewer(at: number | undefined): boolean;
  markLocal(state: string, now: number): void;
  acceptsSnapshot(s: RuntimeSnapshot): boolean;
  markSnapshot(s: RuntimeSnapshot): void;
}

export function createRuntimeAuthority(): RuntimeAuthority {
  let mark: Mark | undefined;
  let newest: number | undefined;

  return {
    get mark() {
      return mark;
    },
    get newestEventAt() {
      return newest;
    },
    acceptEvent(from, to, at) {
      if (at === undefined || !Number.isFinite(at)) return true;
      if (mark) {
        if (to === mark.state && at <= mark.at) return true; // the same event seen twice
        if (at < mark.at) return false;
        if (at === mark.at && from !== mark.state) return false;
      }
      if (newest === undefined || at > newest) newest = at;
      mark = { state: to, at };
      return true;
    },
    isNewer(at) {
      if (at === undefined || newest === undefined) return true;
      return at >= newest;
    },
    markLocal(state, now) {
      const at = Math.max(now, (mark?.at ?? 0) + 1, (newest ?? 0) + 1);
      mark = { state, at };
    },
    acceptsSnapshot(s) {
      if (!mark) return true;
      if (s.lastTransitionAt !== undefined && s.lastTransitionAt >= mark.at) return true;
      return phaseOf(s.state) === phaseOf(mark.state);
    },
    markSnapshot(s) {
      const at = Math.max(mark?.at ?? 0, s.lastTransitionAt ?? 0);
      mark = { state: s.state, at };
    },
  };
}
