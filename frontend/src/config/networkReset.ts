// Outcome of the full network reset, read from its steps; what the window says after a targeted repair;
// and which start-up recovery of the system proxy it shows.
import type { RepairAction, ResetReply, ResetStep } from '../agent/records';
import { t, type TextKey } from '../i18n';
import type { Said } from '../i18n/errorText';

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

/** A step's name in the language of the moment; a step the window does not know reads as its id. */
export function stepName(id: string): string {
  const step = canonicalStep(id);
  return step ? t(`reset.step.${step}` as TextKey) : id;
}

/** The unfinished steps by name, as the reset dialog lists them; call it while drawing. */
export function stepNames(ids: readonly string[]): string {
  return ids.map(stepName).join(t('reset.stepsJoin'));
}

export type ResetOutcome =
  | { kind: 'startFailed'; error: unknown }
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

/** A targeted repair's answer, as "net_repair" gives it. */
export interface RepairReply {
  ok: boolean;
  exit_ip: string | null;
}

/**
 * What the window says after a repair. "Fix network" says that it ended the connection when one was up
 * or starting (it always ends it), and that the network is direct again, with the exit address the
 * backend found; the other repairs keep the short answer.
 */
export function repairSaid(action: RepairAction, reply: RepairReply, connectionWasUp: boolean): Said {
  if (!reply.ok) return { key: 'settings.repair.notOk' };
  if (action !== 'restore_direct') return { key: 'settings.repair.ok' };
  const ip = reply.exit_ip ?? undefined;
  if (connectionWasUp) return ip ? { key: 'repair.endedDirectIp', values: { ip } } : { key: 'repair.endedDirect' };
  return ip ? { key: 'repair.directIp', values: { ip } } : { key: 'repair.direct' };
}

/** The start-up recovery of the system proxy, as "proxy_recovery_report" gives it. */
export interface RecoveryReport {
  status: string;
  endpoint: string;
  current: string | null;
  error: string | null;
  source: string;
  at: number;
}

/**
 * What the window shows of the recovery made at start: a failed one stays with its repairs until it is
 * fixed or closed, a restored one is a short notice, and anything else (nothing to do, the user's own
 * proxy left alone) says nothing.
 */
export function recoveryNotice(report: RecoveryReport | null | undefined): 'failed' | 'restored' | undefined {
  if (report?.status === 'failed') return 'failed';
  if (report?.status === 'restored') return 'restored';
  return undefined;
}

/**
 * What names one start's report: the backend hands the same report to every page that asks during a run,
 * and the notice of a restored proxy is for the first of them only (a page loaded again after its process
 * died would otherwise say that Tolm closed unexpectedly).
 */
export function recoveryKey(report: RecoveryReport): string {
  return `${report.source}|${report.endpoint}|${report.at}`;
}
