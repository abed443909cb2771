// What a bridge runs over: the shell's page object, the development mock, or a test's replay.
import type { EventName } from './contract.gen';

export type EventCallback = (payload: unknown) => void;

export interface Transport {
  readonly kind: 'shell' | 'mock';
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Starts listening to one event name; resolves to the function that stops it. */
  listen(event: EventName, cb: EventCallback): Promise<() => void | Promise<void>>;
}

/** The page object the desktop shell puts into its window. */
export interface ShellIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (message: unknown) => void): Promise<unknown>;
  unlisten?(id: unknown): unknown;
}

declare global {
  interface Window {
    __TOLM_IPC__?: ShellIpc;
  }
}

/**
 * The shell delivers an event either as {event, payload} or as the bare payload; subscribers always
 * get the payload.
 */
function payloadOf(message: unknown): unknown {
  if (typeof message === 'object' && message !== null && 'payload' in message && 'event' in message) {
    return (message as { payload: unknown }).payload;
  }
  return message;
}

export function shellTransport(ipc: ShellIpc): Transport {
  return {
    kind: 'shell',
    invoke: (cmd, args) => ipc.invoke(cmd, args),
    async listen(event, cb) {
      const id = await ipc.listen(event, (m) => cb(payloadOf(m)));
      return () => {
        if (typeof id === 'function') return (id as () => void)();
        if (ipc.unlisten) return ipc.unlisten(id) as void;
        return ipc.invoke('plugin:event|unlisten', { event, eventId: id }) as Promise<void>;
      };
    },
  };
}
