// Speed tests: the batch over a profile's nodes (at most 16 rows lit at a time, refilled as
// progress arrives), single tests, the cached results and the batch summary.
import type { AgentBridge } from '../agent/bridge';
import { isNotBuilt, toBridgeError } from '../agent/errors';
import type { AgentEvent, EventOf } from '../agent/protocol';
import { EVENTS } from '../agent/protocol';
import { type ProbeResult, readProbeFinished } from '../agent/records';
import type { Said } from '../i18n/errorText';
import { Store } from '../ui/store';
import { isUntested } from './nodes';

export const MAX_LIT = 16;
export const CANCELLED_SUMMARY_MS = 4000;

export interface BatchRun {
  runId: string | undefined;
  configId: string;
  queue: string[];
  lit: string[];
  done: number;
  total: number;
}

export interface BatchSummary {
  configId: string;
  total: number;
  ok: number;
  failed: number;
  untested: number;
  cancelled: boolean;
  reason: 'connected' | undefined;
  network: 'ok' | 'offline';
}

export interface ProbeState {
  /** One map for the controller's life, changed in place; `version` counts the changes. */
  results: ReadonlyMap<string, ProbeResult>;
  version: number;
  run: BatchRun | undefined;
  single: ReadonlySet<string>;
  summary: BatchSummary | undefined;
  batchUnsupported: boolean;
  error: Said | undefined;
}

function unsupported(e: unknown): boolean {
  const b = toBridgeError(e);
  return isNotBuilt(b) || b.code === 'UNSUPPORTED' || b.reason === 'unknown_command';
}

export class ProbeController {
  private readonly results = new Map<string, ProbeResult>();
  readonly store = new Store<ProbeState>({
    results: this.results,
    version: 0,
    run: undefined,
    single: new Set(),
    summary: undefined,
    batchUnsupported: false,
    error: undefined,
  });
  private summaryTimer: ReturnType<typeof setTimeout> | undefined;
  // Progress that arrived before the batch's run id was known.
  private early: AgentEvent[] = [];

  constructor(private readonly bridge: AgentBridge) {}

  get state() {
    return this.store.get();
  }

  private bump(): { version: number } {
    return { version: this.state.version + 1 };
  }

  private merge(r: ProbeResult) {
    this.results.set(r.nodeId, r);
    this.store.set(this.bump());
  }

  forget(nodeId: string) {
    this.results.delete(nodeId);
    this.store.set(this.bump());
  }

  /** The cached results and any running batch, without starting a test. */
  async loadSnapshot(configId: string): Promise<void> {
    try {
      const s = await this.bridge.nodeProbeSnapshot(configId);
      for (const r of s.results) this.results.set(r.nodeId, r);
      const run = s.run && !this.state.run
        ? { runId: s.run.runId, configId, queue: [], lit: [], done: s.run.done, total: s.run.total }
        : this.state.run;
      this.store.set({ ...this.bump(), run });
    } catch (e) {
      if (unsupported(e)) this.store.set({ batchUnsupported: true });
    }
  }

  async startBatch(configId: string, nodeIds: string[], subset: boolean): Promise<void> {
    if (this.state.run) return;
    const queue = [...nodeIds];
    const lit = queue.splice(0, MAX_LIT);
    this.clearSummary();
    this.store.set({ run: { runId: undefined, configId, queue, lit, done: 0, total: nodeIds.length }, error: undefined });
    try {
      const reply = await this.bridge.nodeProbeAll(configId, subset ? nodeIds : undefined);
      const ignored = new Set(reply.ignoredNodeIds);
      const run: BatchRun | undefined = this.store.get().run;
      if (!run || run.runId !== undefined) return;
      const rest = [...run.lit, ...run.queue].filter((id) => !ignored.has(id));
      const nextLit = rest.splice(0, MAX_LIT);
      this.store.set({ run: { ...run, runId: reply.runId, lit: nextLit, queue: rest, total: reply.total } });
      const early = this.early.splice(0);
      for (const e of early) this.onEvent(e);
    } catch (e) {
      this.early = [];
      if (unsupported(e)) this.store.set({ run: undefined, batchUnsupported: true });
      else this.store.set({ run: undefined, error: { error: e, fallback: 'console.probeFailed' } });
    }
  }

  async cancelBatch(): Promise<void> {
    const run = this.state.run;
    if (!run?.runId) return;
    try {
      await this.bridge.nodeProbeCancel(run.runId);
    } catch (e) {
      this.store.set({ error: { error: e, fallback: 'console.probeFailed' } });
    }
  }

  async probeOne(nodeId: string): Promise<void> {
    const single = new Set(this.state.single);
    single.add(nodeId);
    // A new test is the user acting again: the last one's failure no longer speaks for the list.
    this.store.set({ single, error: undefined });
    try {
      const r = await this.bridge.nodeProbe(nodeId);
      this.merge(r);
    } catch (e) {
      this.store.set({ error: { error: e, fallback: 'console.probeFailed' } });
    } finally {
      const s = new Set(this.state.single);
      s.delete(nodeId);
      this.store.set({ single: s });
    }
  }

  onEvent(e: AgentEvent): void {
    if (e.event === EVENTS.nodeProbeProgress) this.onProgress(e);
    else if (e.event === EVENTS.nodeProbeFinished) this.onFinished(e);
  }

  private onProgress(e: EventOf<'node-probe-progress'>) {
    const p = e.payload;
    const runId = typeof p.run_id === 'string' ? p.run_id : undefined;
    let run = this.state.run;
    if (run && run.runId === undefined) {
      this.early.push(e);
      return;
    }
    if (!run) {
      // a batch started elsewhere (the assistant): follow it
      run = { runId, configId: typeof p.config_id === 'string' ? p.config_id : '', queue: [], lit: [], done: 0, total: 0 };
    } else if (runId !== undefined && run.runId !== runId) {
      return;
    }
    const result = p.result ?? undefined;
    let { lit, queue } = run;
    if (result) {
      this.results.set(result.nodeId, result);
      if (lit.includes(result.nodeId) || queue.includes(result.nodeId)) {
        lit = lit.filter((id) => id !== result.nodeId);
        queue = queue.filter((id) => id !== result.nodeId);
        if (lit.length < MAX_LIT && queue.length > 0) {
          const take = queue.slice(0, MAX_LIT - lit.length);
          lit = [...lit, ...take];
          queue = queue.slice(take.length);
        }
      }
    }
    const done = typeof p.done === 'number' ? p.done : run.done;
    const total = typeof p.total === 'number' ? p.total : run.total;
    this.store.set({ ...this.bump(), run: { ...run, lit, queue, done, total } });
  }

  private onFinished(e: EventOf<'node-probe-finished'>) {
    const f = readProbeFinished(e.payload);
    const run = this.state.run;
    if (run && run.runId !== undefined && f.runId && run.runId !== f.runId) return;
    if (run && run.runId === undefined) {
      this.early.push(e);
      return;
    }
    const ok = Math.max(0, f.total - f.failed - f.untested);
    const summary: BatchSummary = {
      configId: f.configId || run?.configId || '',
      total: f.total,
      ok,
      failed: f.failed,
      untested: f.untested,
      cancelled: f.cancelled,
      reason: f.reason === 'connected' ? 'connected' : undefined,
      network: f.network,
    };
    this.clearSummary();
    this.store.set({ run: undefined, summary });
    if (f.cancelled) {
      this.summaryTimer = setTimeout(() => this.store.set({ summary: undefined }), CANCELLED_SUMMARY_MS);
    }
  }

  private clearSummary() {
    if (this.summaryTimer) clearTimeout(this.summaryTimer);
    this.summaryTimer = undefined;
    this.store.set({ summary: undefined });
  }

  isTesting(nodeId: string): boolean {
    return this.state.single.has(nodeId) || !!this.state.run?.lit.includes(nodeId);
  }
}

export { isUntested };
