// The one interface through which the frame reaches the assistant panel. Until the panel exists
// the stand-in only writes a log line for each call.
import { uiLog } from '../log/uiLog';

export type UiScreen = 'onboarding' | 'client' | 'no_nodes' | 'new_node' | 'servers' | 'settings';

export interface UiControl {
  id: string;
  label: string;
  kind: 'button' | 'choice' | 'row';
}

export interface LastAction {
  id: string;
  value?: string;
}

export interface AssistantPort {
  /** Sends a visible message to the active conversation. */
  send(text: string): void;
  /** Sends a prompt on the user's behalf, hidden, with the control that led to it. */
  ask(text: string, lastAction?: LastAction): void;
  reportProblem(): void;
  /** What is on screen now, for the context sent with every message. */
  setContext(screen: UiScreen, controls: UiControl[]): void;
}

export function createLoggingAssistant(): AssistantPort {
  return {
    send: () => uiLog('info', 'assistant send (panel not present)', 'assistant'),
    ask: (_text, last) => uiLog('info', `assistant ask action=${last?.id ?? 'none'} (panel not present)`, 'assistant'),
    reportProblem: () => uiLog('info', 'assistant report (panel not present)', 'assistant'),
    setContext: () => {},
  };
}
