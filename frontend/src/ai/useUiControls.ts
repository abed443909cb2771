// A screen registers the controls it shows for the assistant's context while it is on screen.
import { useEffect } from 'preact/hooks';
import type { AssistantPort, RegisteredControl } from './port';

export function useUiControls(port: AssistantPort, owner: string, controls: RegisteredControl[]): void {
  const key = JSON.stringify(controls);
  useEffect(() => port.registerControls(owner, controls), [port, owner, key]);
}
