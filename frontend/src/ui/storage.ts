// Local storage that never throws: a failed write lasts for this session only.
const memory = new Map<string, string>();

export function readStored(key: string): string | null {
  try {
    const v = window.localStorage.getItem(key);
    if (v !== null) return v;
  } catch {
    // fall back to the session copy
  }
  return memory.get(key) ?? null;
}

export function writeStored(key: string, value: string): void {
  memory.set(key, value);
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // kept for the session only
  }
}

export function readFlag(key: string): boolean {
  return readStored(key) === '1';
}

export function setFlag(key: string): void {
  writeStored(key, '1');
}

export const STORAGE = {
  panelOpen: 'tolm.ui.panelOpen',
  panelVersion: 'tolm.ui.panelVersion',
  hasEverConnected: 'tolm.hasEverConnected',
  hasConnectedOld: 'tolm.hasConnected',
  panelClosedByUser: 'tolm.ui.panelClosedByUser',
  panelAutoOpened: 'tolm.ui.panelAutoOpened',
  railWidth: 'tolm.ui.railWidth.v1',
  assistantWidth: 'tolm.ui.assistantWidth.v1',
  onboardingSkipped: 'tolm.onboarding.skipped',
  /** The restored-proxy report whose notice was shown (recoveryKey). */
  recoverySeen: 'tolm.recovery.seen',
} as const;

export function hasEverConnected(): boolean {
  return readFlag(STORAGE.hasEverConnected) || readFlag(STORAGE.hasConnectedOld);
}
