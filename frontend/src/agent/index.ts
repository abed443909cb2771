// One bridge for the page's life: the shell's when its page object is present; in a development
// build the mock otherwise; a release bundle outside the shell gets none and says so.
import { AgentBridge } from './bridge';
import { createMockTransport } from './mockAgent';
import { shellTransport } from './transport';

let bridge: AgentBridge | null | undefined;

export function getAgentBridge(): AgentBridge | null {
  if (bridge !== undefined) return bridge;
  const ipc = typeof window !== 'undefined' ? window.__TOLM_IPC__ : undefined;
  // The page's bridge holds what comes before the frame opens it (App).
  if (ipc) bridge = new AgentBridge(shellTransport(ipc), { held: true });
  else if (import.meta.env.DEV) bridge = new AgentBridge(createMockTransport(), { held: true });
  else bridge = null;
  return bridge;
}

/** Tests only: forget the bridge so the next call builds a new one. */
export function resetAgentBridgeForTests() {
  bridge?.dispose();
  bridge = undefined;
}
