// Test support: a transport whose commands answer from a table (values, errors, or functions of
// the arguments) and whose events the test sends by hand. Records every call. The table's values are of
// the types the backend's contract gives its replies, so that a test cannot hand the page a reply the
// backend never sends; a test of the page's own reply checks says so with `malformedBridge`. A call the
// dispatcher refuses (a command it does not have, an argument it cannot decode, a word outside its set) is
// refused here with the dispatcher's own answer before the table is asked, as the backend refuses it.
import { AgentBridge } from '../agent/bridge';
import type { CommandName, CommandReplies } from '../agent/contract.gen';
import { refusal } from '../agent/contractCheck';
import type { EventCallback, Transport } from '../agent/transport';

export type Handler<T = unknown> = T | ((args: Record<string, unknown>) => T | Promise<T>);
/** The answers by command; the shell's own commands ("plugin:…") answer what the shell does. */
export type Handlers = { [C in CommandName]?: Handler<CommandReplies[C]> } & { [shell: `plugin:${string}`]: Handler };

export class FakeTransport implements Transport {
  readonly kind = 'shell' as const;
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Set<EventCallback>>();
  constructor(public handlers: Handlers = {}) {}

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (!cmd.startsWith('plugin:')) {
      const refused = refusal(cmd, args);
      if (refused !== undefined) throw refused;
    }
    if (!(cmd in this.handlers)) throw { code: 'INTERNAL', contract_version: '2.32.0', details: { reason: 'not_built' }, message: '', request_id: '', retryable: false };
    const h = (this.handlers as Record<string, Handler>)[cmd];
    return typeof h === 'function' ? await (h as (a: Record<string, unknown>) => unknown)(args) : structuredClone(h);
  }

  async listen(event: string, cb: EventCallback) {
    let s = this.listeners.get(event);
    if (!s) this.listeners.set(event, (s = new Set()));
    s.add(cb);
    return () => void s!.delete(cb);
  }

  emit(event: string, payload: Record<string, unknown>) {
    for (const cb of this.listeners.get(event) ?? []) cb(payload);
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}

export function fakeBridge(handlers: Handlers = {}): { bridge: AgentBridge; t: FakeTransport } {
  const t = new FakeTransport(handlers);
  return { bridge: new AgentBridge(t), t };
}

/** A bridge over replies the backend never sends, for the tests of what the page does with one. */
export function malformedBridge(handlers: Record<string, Handler>): { bridge: AgentBridge; t: FakeTransport } {
  const t = new FakeTransport(handlers as Handlers);
  return { bridge: new AgentBridge(t), t };
}

/** A promise the test settles by hand. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
