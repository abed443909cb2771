// The one interface through which the frame and its screens reach the assistant panel.
export type UiScreen = 'onboarding' | 'client' | 'no_nodes' | 'new_node' | 'servers' | 'settings';

export interface UiControl {
  id: string;
  label: string;
  kind: 'button' | 'choice' | 'row';
}

/** A control as a screen registers it; a hidden one is left out of the context. */
export interface RegisteredControl extends UiControl {
  hidden?: boolean;
  /** A button of the assistant's action card, under the id the assistant gave it. */
  card?: boolean;
}

export interface LastAction {
  id: string;
  value?: string;
}

export interface AssistantPort {
  /**
   * Sends a visible message to the active conversation (or a new one from the overview); false when
   * nothing was sent (no AI service, or its last reply is still coming).
   */
  send(text: string, lastAction?: LastAction): boolean;
  /** Sends a prompt on the user's behalf, hidden, in a new conversation, with the control that led to it. */
  ask(text: string, lastAction?: LastAction): void;
  reportProblem(): void;
  /** The screen on show, for the context sent with every message. */
  setScreen(screen: UiScreen): void;
  /** A screen's controls, until the returned function withdraws them. */
  registerControls(owner: string, controls: RegisteredControl[]): () => void;
}
