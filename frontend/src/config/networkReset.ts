// Outcome of the full network reset, read from its steps.
import type { ResetReply, ResetStep } from '../agent/records';

export const RESET_WAIT_MS = 18_000;

const ALIASES: Record<string, string> = {
  stop_runtime: 'stop_runtime',
  stop_tun: 'stop_tun',
  sweep_processes: 'sweep_processes',
  clean_leftovers: 'sweep_processes',
  clear_routes: 'clear_routes',
  restore_routes: 'clear_routes',
  flush_dns: 'flush_dns',
  restore_dns: 'flush_dns',
  restore_proxy: 'restore_proxy',
  clear_plaintext: 'clear_plaintext',
  remove_temp_config: 'clear_plaintext',
  verify: 'verify',
};

const CRITICAL = new Set(['stop_runtime', 'stop_tun', 'sweep_processes', 'clear_routes', 'restore_proxy']);

export function canonicalStep(id: string): string | undefined {
  return ALIASES[id];
}

export type ResetOutcome =
  | { kind: 'startFailed'; message: string }
  | { kind: 'timeout' }
  | { kind: 'back' }
  | { kind: 'noSteps' }
  | { kind: 'unverified' }
  | { kind: 'failed'; failedSteps: string[] }
  | { kind: 'partial'; count: number };

export function resetOutcome(r: ResetReply): ResetOutcome {
  const bad: ResetStep[] = r.steps.filter((s) => s.status !== 'ok');
  if (bad.length === 0) {
    if (r.ok && r.verified) return { kind: 'back' };
    return r.steps.length === 0 ? { kind: 'noSteps' } : { kind: 'unverified' };
  }
  const critical = bad.some((s) => {
    const c = canonicalStep(s.id);
    return c === undefined || CRITICAL.has(c);
  });
  if (critical) return { kind: 'failed', failedSteps: bad.map((s) => s.id) };
  return { kind: 'partial', count: bad.length };
}

/** The hand command for a stale route on this system. */
export function staleRouteCommand(): string {
  return 'sudo ip route del <stale-subnet>';
}
