// One line from the interface into the application log. Messages are fixed templates carrying
// numbers or short enum values only. It never fails and never waits.
import { getAgentBridge } from '../agent';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

export function uiLog(level: LogLevel, message: string, target = 'wallet'): void {
  try {
    const b = getAgentBridge();
    if (!b || b.kind !== 'shell') return;
    b.call('ui_log', { level, target, message }, () => undefined).catch(() => {});
  } catch {
    // logging never breaks the interface
  }
}

/** A short token safe for a log line: lower-case letters, digits, "_", ".", "-", at most 32 characters. */
export function logToken(v: unknown): string {
  return typeof v === 'string' && /^[a-z0-9_.-]{1,32}$/.test(v) ? v : 'unknown';
}
