// The helper row: the status line and the one action, decided by the helper's readiness.
import type { HelperInfo, TunServiceStatus } from '../agent/records';
import type { TextKey } from '../i18n';

export type HelperAction = 'openSettings' | 'install' | 'restart' | 'register' | undefined;

export interface HelperRow {
  line: TextKey;
  action: HelperAction;
}

function stateLine(state: string | undefined): TextKey {
  switch (state) {
    case 'running':
      return 'helper.state.running';
    case 'stopped':
    case 'idle':
      return 'helper.state.stopped';
    case 'installed':
      return 'helper.state.installed';
    default:
      return 'helper.state.ready';
  }
}

export function helperRow(info: HelperInfo, connected: boolean): HelperRow | undefined {
  const r = info.readiness;
  if (r === undefined) return undefined;
  switch (r) {
    case 'approval':
      return { line: 'helper.line.approval', action: 'openSettings' };
    case 'restart': {
      let line: TextKey;
      if (info.stale) line = connected ? 'helper.line.staleConnected' : 'helper.line.staleIdle';
      else if (info.state === 'running' && info.needsAdminRestart) line = 'helper.line.adminRestart';
      else line = 'helper.line.notRunning';
      return { line, action: 'restart' };
    }
    case 'reinstall':
      return { line: 'helper.line.reinstall', action: undefined };
    case 'unregistered':
      return { line: 'helper.line.unregistered', action: 'register' };
    case 'none':
      return { line: stateLine(info.state), action: undefined };
    default:
      return { line: 'helper.line.unavailable', action: undefined };
  }
}

/**
 * Whether the helper waits for the user to allow it: by its readiness, or without one by a
 * registration that awaits approval.
 */
export function awaitsApproval(info: HelperInfo | undefined): boolean {
  if (!info) return false;
  if (info.readiness !== undefined) return info.readiness === 'approval';
  return info.registration === 'requires_approval';
}

/** Without a readiness the row falls back to the service's three states. */
export function serviceRow(s: TunServiceStatus): HelperRow {
  if (!s.installed) return { line: 'helper.line.install', action: 'install' };
  if (s.stale) return { line: 'helper.line.update', action: 'install' };
  return { line: s.running ? 'helper.state.running' : 'helper.line.notRunning', action: undefined };
}
