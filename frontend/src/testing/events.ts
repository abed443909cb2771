// Test support: an event record as subscribers receive it, from only the payload fields a test needs (or
// deliberately wrong ones, to see them refused); the envelope is added and the rest left out.
import type { AgentEvent, EventName, EventOf } from '../agent/protocol';

export function partialEvent<E extends EventName>(event: E, fields: Record<string, unknown>): EventOf<E> {
  const payload = { contract_version: '2.32.0', emitted_at: '2026-12-17T00:00:00Z', ...fields };
  return { event, payload } as unknown as EventOf<E> & AgentEvent;
}
