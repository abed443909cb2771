// The diagnosis walk: a fixed sequence of checks, each ending in a conclusion and at most one next
// action, over injected backend calls so that every path can be driven in tests.
import { toBridgeError } from '../agent/errors';
import type { ProbeResult, Reachability, RuntimeSnapshot, HelperInfo, ConfigDetail } from '../agent/records';
import { Store } from '../ui/store';

export type StepId = 'connectivity' | 'probe' | 'config' | 'rotate' | 'retest' | 'ai';
export type StepStatus = 'running' | 'passed' | 'failed' | 'unknown' | 'skipped';
export type DiagPhase = 'idle' | 'running' | 'awaiting' | 'confirming' | 'done';
export type NextAction =
  | 'start'
  | 'updateConfig'
  | 'resetPort'
  | 'retest'
  | 'askAi'
  | 'goServers'
  | 'openSettings'
  | 'changeNode'
  | 'reconnect';

export interface Step {
  id: StepId;
  status: StepStatus;
  conclusion: string;
  code?: string;
}

export interface DiagState {
  phase: DiagPhase;
  steps: Step[];
  conclusion: string | undefined;
  next: NextAction | undefined;
  /** "ask AI" as a second way out, once there is a conclusion and the primary is not already it. */
  askAiSecondary: boolean;
}

export const LIMITS = {
  connectivity: 25_000,
  probe: 20_000,
  sync: 30_000,
  rotate: 120_000,
  local: 5_000,
  connConnectivity: 10_000,
  retest: 20_000,
} as const;

export const CONTROL_PORT = 32100;
export const MAX_SYNCS = 3;

export interface NodeTarget {
  nodeId: string;
  name: string;
  serverId?: string;
  serverIp?: string;
  region?: string;
  serverState?: string;
  serverCreatedAt?: number;
  source?: 'owned' | 'manual';
  configId?: string;
  /** Reading the server record had already failed before the diagnosis. */
  serverReadFailed?: boolean;
}

/** What the sync did to the diagnosed node alone; another node's change is none of its business. */
export interface SyncOutcome {
  changed: boolean;
  portChanged: boolean;
}

export interface DiagDeps {
  reachability(ip: string, port: number): Promise<Reachability>;
  probe(nodeId: string): Promise<ProbeResult>;
  /** Syncs every own server; fails with the control plane's error, also when only this node's server failed. */
  sync(node: NodeTarget): Promise<SyncOutcome>;
  rotate(serverId: string): Promise<{ ok: boolean; reason?: string }>;
  /** Disconnects and connects again, unless `cancelled` says so by then; true when the connection came back. */
  reconnect(cancelled: () => boolean): Promise<boolean>;
  runtimeStatus(): Promise<RuntimeSnapshot>;
  configDetail(configId: string): Promise<ConfigDetail>;
  helperInfo(): Promise<HelperInfo>;
  /** The node the tunnel runs now, or none when no tunnel runs. */
  tunnelNodeId(): string | undefined;
  online(): boolean;
  log(line: string): void;
  now(): number;
  appVersion: string;
  platform: string;
}

class TimeoutError extends Error {}

/** The walk was closed: whatever was waiting is dropped and nothing further runs. */
class Cancelled extends Error {}

function codeOf(e: unknown): string {
  if (e instanceof TimeoutError) return 'TIMEOUT';
  return toBridgeError(e).code;
}

function reasonOf(e: unknown): string | undefined {
  if (e instanceof TimeoutError) return 'agent_timeout';
  const b = toBridgeError(e);
  return b.reason ?? (/agent_\w+/.exec(b.message)?.[0]) ?? b.code;
}

const isUntested = (r: ProbeResult) => r.status === 'untested';
const isOk = (r: ProbeResult) => !isUntested(r) && r.reachable !== false && r.latencyMs !== undefined;

export function correlationCode(): string {
  return Math.random().toString(36).slice(2, 8);
}

/** The facts handed to the assistant: never passwords, tokens, links, internal ids, ports or paths. */
export type CheckList = Record<string, unknown>;

export class DiagnosisEngine {
  readonly store = new Store<DiagState>({
    phase: 'idle',
    steps: [],
    conclusion: undefined,
    next: undefined,
    askAiSecondary: false,
  });
  private syncs = 0;
  private rotated = false;
  private rotateRetests = 0;
  private stillFailedRetests = 0;
  private readonly code = correlationCode();
  private facts: Record<string, unknown> = {};
  private actions: { action: string; result: string }[] = [];
  private probes: Record<string, unknown>[] = [];
  private started = 0;
  private connFacts: Record<string, unknown> = {};
  private cancelled = false;
  private readonly waiting = new Set<() => void>();

  constructor(
    readonly profile: 'node' | 'connection',
    readonly target: NodeTarget,
    private readonly deps: DiagDeps,
    readonly failure?: { stage: string; code?: string; reason?: string },
  ) {}

  get state() {
    return this.store.get();
  }

  /** Ends the walk for good (the panel closed): no check or reconnect step runs after it. */
  cancel(): void {
    if (this.cancelled) return;
    this.cancelled = true;
    for (const drop of [...this.waiting]) drop();
    this.deps.log(`diag ${this.code} closed elapsed_ms=${this.deps.now() - this.started}`);
  }

  /**
   * Runs one backend call of the walk, within `ms` when given. Nothing is sent once the walk is
   * closed, and a call still out when it closes is dropped.
   */
  private wait<T>(call: () => Promise<T>, ms?: number): Promise<T> {
    if (this.cancelled) return Promise.reject(new Cancelled());
    return new Promise<T>((resolve, reject) => {
      const drop = () => done(() => reject(new Cancelled()));
      const timer = ms === undefined ? undefined : setTimeout(() => done(() => reject(new TimeoutError('timeout'))), ms);
      const done = (settle: () => void) => {
        clearTimeout(timer);
        this.waiting.delete(drop);
        settle();
      };
      this.waiting.add(drop);
      call().then(
        (v) => done(() => (this.cancelled ? reject(new Cancelled()) : resolve(v))),
        (e) => done(() => reject(this.cancelled ? new Cancelled() : e)),
      );
    });
  }

  /** Runs an entry of the walk; closing it ends the entry quietly. */
  private async guarded(entry: () => Promise<void>): Promise<void> {
    if (this.cancelled) return;
    try {
      await entry();
    } catch (e) {
      if (!(e instanceof Cancelled)) throw e;
    }
  }

  private update(patch: Partial<DiagState>) {
    if (!this.cancelled) this.store.set(patch);
  }

  private setStep(step: Step) {
    if (this.cancelled) return;
    const steps = this.state.steps.filter((s) => s.id !== step.id);
    this.store.set({ steps: [...steps, step] });
    this.deps.log(
      `diag ${this.code} step=${step.id} status=${step.status} conclusion=${step.conclusion} elapsed_ms=${this.deps.now() - this.started}`,
    );
  }

  private conclude(conclusion: string, next: NextAction | undefined, phase?: DiagPhase) {
    this.update({
      conclusion,
      next,
      phase: phase ?? (next ? 'awaiting' : 'done'),
      askAiSecondary: next !== 'askAi',
    });
  }

  // ---- Node profile ----

  run(): Promise<void> {
    return this.guarded(() => this.walk());
  }

  private async walk(): Promise<void> {
    this.started = this.deps.now();
    this.update({ phase: 'running', steps: [], conclusion: undefined, next: undefined });
    if (this.profile === 'connection') return this.runConnection();
    const ip = this.target.serverIp;
    let rep: Reachability | undefined;
    this.setStep({ id: 'connectivity', status: 'running', conclusion: '' });
    if (ip) {
      try {
        rep = await this.wait(() => this.deps.reachability(ip, CONTROL_PORT), LIMITS.connectivity);
      } catch (e) {
        this.facts.connectivity = { error: codeOf(e) };
        this.setStep({ id: 'connectivity', status: 'unknown', conclusion: 'probe-error', code: codeOf(e) });
        return this.conclude('probe-error', 'askAi');
      }
    }
    this.facts.connectivity = rep
      ? { icmp: rep.icmp?.ok ?? null, tcp: rep.tcp?.ok ?? null, tcp_error: rep.tcp?.error ?? null }
      : { icmp: null, tcp: null };
    if (!rep) {
      this.setStep({ id: 'connectivity', status: 'unknown', conclusion: 'probe-error' });
      return this.conclude('probe-error', 'askAi');
    }
    if (rep.icmp?.ok || rep.tcp?.ok) {
      this.setStep({ id: 'connectivity', status: 'passed', conclusion: rep.icmp?.ok ? 'connectivity-ok' : 'connectivity-ok-tcp' });
      return this.proxyTest();
    }
    if (rep.tcp?.error === 'refused') {
      this.setStep({ id: 'connectivity', status: 'failed', conclusion: 'service-down' });
      return this.conclude('service-down', 'askAi');
    }
    if (rep.icmp?.error) {
      this.setStep({ id: 'connectivity', status: 'unknown', conclusion: 'probe-error', code: rep.icmp.error });
      return this.conclude('probe-error', 'askAi');
    }
    if (this.target.serverReadFailed) {
      this.setStep({ id: 'connectivity', status: 'unknown', conclusion: 'local-network' });
      return this.conclude('local-network', 'askAi');
    }
    this.setStep({ id: 'connectivity', status: 'failed', conclusion: 'unreachable' });
    return this.conclude('unreachable', 'goServers');
  }

  private async test(limit: number): Promise<ProbeResult | 'error'> {
    try {
      const r = await this.wait(() => this.deps.probe(this.target.nodeId), limit);
      this.probes.push({ reachable: r.reachable ?? null, latency_ms: r.latencyMs ?? null, reason: r.reason ?? null });
      return r;
    } catch (e) {
      this.probes.push({ error: codeOf(e) });
      return 'error';
    }
  }

  private async proxyTest(): Promise<void> {
    this.update({ phase: 'running' });
    this.setStep({ id: 'probe', status: 'running', conclusion: '' });
    const r = await this.test(LIMITS.probe);
    if (r === 'error' || isUntested(r)) {
      if (r !== 'error' && r.reason === 'running_config_stale') {
        this.setStep({ id: 'probe', status: 'unknown', conclusion: 'config-stale' });
        return this.conclude('config-stale', 'reconnect');
      }
      this.setStep({ id: 'probe', status: 'unknown', conclusion: 'proxy-untested' });
      return this.conclude('proxy-untested', undefined);
    }
    this.facts.proxy = { reachable: isOk(r), latency_ms: r.latencyMs ?? null, reason: r.reason ?? null };
    if (isOk(r)) {
      this.setStep({ id: 'probe', status: 'passed', conclusion: 'proxy-ok' });
      return this.conclude('proxy-ok', undefined);
    }
    this.setStep({ id: 'probe', status: 'failed', conclusion: 'proxy-failed' });
    if (this.deps.tunnelNodeId() !== this.target.nodeId) return this.syncStep(true);
    return this.conclude('proxy-failed', 'updateConfig');
  }

  private async syncStep(auto: boolean): Promise<void> {
    this.update({ phase: 'running' });
    this.syncs += 1;
    this.setStep({ id: 'config', status: 'running', conclusion: '' });
    let out: SyncOutcome;
    try {
      out = await this.wait(() => this.deps.sync(this.target), LIMITS.sync);
    } catch (e) {
      if (e instanceof TimeoutError) {
        this.facts.config = { timed_out: true };
        this.setStep({ id: 'config', status: 'unknown', conclusion: 'config-timeout' });
        return this.conclude('config-timeout', 'askAi');
      }
      this.facts.config = { control_plane_error: codeOf(e) };
      this.setStep({ id: 'config', status: 'failed', conclusion: 'config-control-plane', code: codeOf(e) });
      return this.conclude('config-control-plane', 'askAi');
    }
    const cfg: Record<string, unknown> = { changed: out.changed, port_changed: out.portChanged };
    this.facts.config = cfg;
    const tunnel = this.deps.tunnelNodeId();
    const untestedNext = (): NextAction => (this.syncs < MAX_SYNCS ? 'updateConfig' : 'askAi');
    if (tunnel === undefined) {
      if (out.changed) {
        this.setStep({ id: 'config', status: 'passed', conclusion: 'config-applied-idle' });
        return this.conclude('config-applied-idle', undefined);
      }
      this.setStep({ id: 'config', status: 'unknown', conclusion: 'config-unchanged' });
      return this.conclude('config-unchanged', this.rotated ? 'askAi' : 'resetPort');
    }
    if (tunnel === this.target.nodeId && !auto) {
      const back = await this.reconnect();
      cfg.reconnect = back;
      this.actions.push({ action: 'reconnect', result: back ? 'ok' : 'failed' });
      if (!back) {
        this.setStep({ id: 'config', status: 'failed', conclusion: 'config-reconnect-failed' });
        return this.conclude('config-reconnect-failed', 'askAi');
      }
      const r = await this.test(LIMITS.probe);
      cfg.reprobe = r === 'error' ? 'error' : isOk(r) ? 'ok' : isUntested(r) ? 'untested' : 'failed';
      if (r !== 'error' && isOk(r)) {
        this.setStep({ id: 'config', status: 'passed', conclusion: 'config-recovered' });
        return this.conclude('config-recovered', undefined);
      }
      if (r === 'error' || isUntested(r)) {
        this.setStep({ id: 'config', status: 'unknown', conclusion: 'config-untested' });
        return this.conclude('config-untested', untestedNext());
      }
      this.setStep({ id: 'config', status: 'failed', conclusion: 'config-failed' });
      return this.conclude('config-failed', this.rotated ? 'askAi' : 'resetPort');
    }
    const r = await this.test(LIMITS.probe);
    cfg.reprobe = r === 'error' ? 'error' : isOk(r) ? 'ok' : isUntested(r) ? 'untested' : 'failed';
    if (r !== 'error' && isUntested(r) && r.reason === 'running_config_stale') {
      this.setStep({ id: 'config', status: 'unknown', conclusion: 'config-stale' });
      return this.conclude('config-stale', 'reconnect');
    }
    if (r === 'error' || isUntested(r)) {
      this.setStep({ id: 'config', status: 'unknown', conclusion: 'config-untested' });
      return this.conclude('config-untested', untestedNext());
    }
    if (isOk(r)) {
      this.setStep({ id: 'config', status: 'passed', conclusion: 'config-recovered' });
      return this.conclude('config-recovered', undefined);
    }
    this.setStep({ id: 'config', status: 'failed', conclusion: 'config-failed' });
    return this.conclude('config-failed', this.rotated ? 'askAi' : 'resetPort');
  }

  private async rotateStep(): Promise<void> {
    const serverId = this.target.serverId;
    if (!serverId || this.rotated) return this.conclude(this.state.conclusion ?? 'rotate-failed', 'askAi');
    this.rotated = true;
    this.update({ phase: 'running' });
    this.setStep({ id: 'rotate', status: 'running', conclusion: '' });
    const rot: Record<string, unknown> = {};
    this.facts.rotation = rot;
    try {
      const res = await this.wait(() => this.deps.rotate(serverId), LIMITS.rotate);
      rot.ok = res.ok;
      if (!res.ok) throw Object.assign(new Error(res.reason ?? 'rotate_failed'), { code: 'UPSTREAM_ERROR', details: { reason: res.reason } });
    } catch (e) {
      const reason = reasonOf(e);
      rot.ok = false;
      rot.reason = reason;
      if (reason === 'agent_timeout') {
        rot.timed_out = true;
        this.setStep({ id: 'rotate', status: 'unknown', conclusion: 'rotate-timeout' });
        return this.conclude('rotate-timeout', 'askAi');
      }
      this.setStep({ id: 'rotate', status: 'failed', conclusion: 'rotate-failed', code: reason });
      return this.conclude('rotate-failed', 'askAi');
    }
    const tunnel = this.deps.tunnelNodeId();
    if (tunnel === undefined) {
      this.setStep({ id: 'rotate', status: 'passed', conclusion: 'rotate-applied-idle' });
      return this.conclude('rotate-applied-idle', undefined);
    }
    if (tunnel === this.target.nodeId) {
      const back = await this.reconnect();
      this.actions.push({ action: 'reconnect', result: back ? 'ok' : 'failed' });
      if (!back) {
        this.setStep({ id: 'rotate', status: 'failed', conclusion: 'rotate-reconnect-failed' });
        return this.conclude('rotate-reconnect-failed', 'askAi');
      }
    }
    return this.afterRotateTest('rotate');
  }

  private async afterRotateTest(step: 'rotate' | 'retest'): Promise<void> {
    const r = await this.test(LIMITS.probe);
    if (r !== 'error' && isOk(r)) {
      this.setStep({ id: step, status: 'passed', conclusion: 'rotate-recovered' });
      return this.conclude('rotate-recovered', undefined);
    }
    if (r === 'error' || isUntested(r)) {
      this.setStep({ id: step, status: 'unknown', conclusion: 'rotate-untested' });
      return this.conclude('rotate-untested', this.rotateRetests < 2 ? 'retest' : 'askAi');
    }
    this.setStep({ id: step, status: 'failed', conclusion: 'rotate-still-failed' });
    return this.conclude('rotate-still-failed', this.stillFailedRetests < 1 ? 'retest' : 'goServers');
  }

  // ---- Connection profile ----

  private async runConnection(): Promise<void> {
    const local: Record<string, unknown> = {};
    this.connFacts.runtime = local;
    let helperBlocked = false;
    let profileInvalid = false;
    let nodeMissing = false;
    let runtimeError: string | undefined;
    const failedChecks: string[] = [];
    this.setStep({ id: 'config', status: 'running', conclusion: '' });
    await this.wait(async () => {
        try {
          const s = await this.wait(() => this.deps.runtimeStatus());
          local.state = s.state;
          local.capture_mode = s.mode ?? null;
          if (s.lastError) runtimeError = s.lastError.code;
        } catch (e) {
          failedChecks.push(`runtime_status:${codeOf(e)}`);
        }
        try {
          const h = await this.wait(() => this.deps.helperInfo());
          const blocked = ['approval', 'reinstall', 'unregistered'];
          const r = h.readiness;
          const status = r === undefined
            ? (h.state === 'running' ? 'ok' : 'unknown')
            : blocked.includes(r) ? 'blocked' : r === 'none' || r === 'restart' ? 'ok' : h.state === 'running' ? 'ok' : 'unknown';
          local.helper = status;
          helperBlocked = status === 'blocked';
        } catch (e) {
          local.helper = 'unknown';
          failedChecks.push(`tun_helper_info:${codeOf(e)}`);
        }
        if (this.target.configId) {
          try {
            const d = await this.wait(() => this.deps.configDetail(this.target.configId!));
            const present = d.nodes.some((n) => n.nodeId === this.target.nodeId);
            this.connFacts.configuration = { found: true, node_present: present };
            nodeMissing = !present;
          } catch (e) {
            const code = codeOf(e);
            failedChecks.push(`config_detail:${code}`);
            if (code === 'NOT_FOUND') {
              profileInvalid = true;
              this.connFacts.configuration = { found: false, node_present: false };
            }
          }
        }
      }, LIMITS.local).catch(() => failedChecks.push('local:TIMEOUT'));
    if (failedChecks.length) local.failed_check = failedChecks[0];
    this.setStep({ id: 'config', status: failedChecks.length ? 'unknown' : 'passed', conclusion: 'local-checked' });

    let probeError = false;
    let serviceDown = false;
    let unreachable = false;
    const ip = this.target.serverIp;
    if (!ip) {
      this.setStep({ id: 'connectivity', status: 'skipped', conclusion: 'no-address' });
    } else {
      this.setStep({ id: 'connectivity', status: 'running', conclusion: '' });
      try {
        const rep = await this.wait(() => this.deps.reachability(ip, CONTROL_PORT), LIMITS.connConnectivity);
        if (rep.icmp?.ok || rep.tcp?.ok) this.setStep({ id: 'connectivity', status: 'passed', conclusion: 'connectivity-ok' });
        else if (rep.tcp?.error === 'refused') {
          serviceDown = true;
          this.setStep({ id: 'connectivity', status: 'failed', conclusion: 'service-down' });
        } else if (rep.icmp?.error) {
          probeError = true;
          this.setStep({ id: 'connectivity', status: 'unknown', conclusion: 'probe-error' });
        } else {
          unreachable = true;
          this.setStep({ id: 'connectivity', status: 'failed', conclusion: 'unreachable' });
        }
      } catch (e) {
        probeError = true;
        this.setStep({ id: 'connectivity', status: 'unknown', conclusion: 'probe-error', code: codeOf(e) });
      }
    }
    const nodeFailure = serviceDown || unreachable;
    let conclusion: string;
    let next: NextAction;
    if (probeError) [conclusion, next] = ['probe-error', 'askAi'];
    else if (!this.deps.online()) [conclusion, next] = ['no-network', 'retest'];
    else if (helperBlocked) [conclusion, next] = ['helper-blocked', 'openSettings'];
    else if (profileInvalid) [conclusion, next] = ['profile-invalid', 'updateConfig'];
    else if (nodeMissing) [conclusion, next] = ['node-missing', 'changeNode'];
    else if (serviceDown) [conclusion, next] = ['service-down', 'changeNode'];
    else if (runtimeError && !nodeFailure) [conclusion, next] = ['runtime-error', 'askAi'];
    else if (unreachable) [conclusion, next] = ['server-unreachable', 'changeNode'];
    else [conclusion, next] = ['undetermined', 'askAi'];
    this.conclude(conclusion, next);
  }

  /** After a connection conclusion: one more proxy test, whose result picks the next action. */
  private async connectionRetest(): Promise<void> {
    this.update({ phase: 'running' });
    this.setStep({ id: 'retest', status: 'running', conclusion: '' });
    const r = await this.test(LIMITS.retest);
    if (r === 'error') {
      this.setStep({ id: 'retest', status: 'unknown', conclusion: 'probe-error' });
      return this.conclude('probe-error', 'askAi');
    }
    if (isOk(r)) {
      this.setStep({ id: 'retest', status: 'passed', conclusion: 'probe-ok' });
      return this.conclude('probe-ok', 'reconnect');
    }
    if (isUntested(r)) {
      const byReason: Record<string, NextAction> = {
        node_not_in_config: 'updateConfig',
        node_not_in_running_config: 'retest',
        connection_busy: 'retest',
        clash_unavailable: 'retest',
        no_credentials: 'changeNode',
      };
      this.setStep({ id: 'retest', status: 'unknown', conclusion: 'probe-untested' });
      return this.conclude('probe-untested', byReason[r.reason ?? ''] ?? 'askAi');
    }
    this.setStep({ id: 'retest', status: 'failed', conclusion: 'probe-failed' });
    return this.conclude('probe-failed', 'changeNode');
  }

  // ---- Actions ----

  /** The primary action the user chose; navigation actions are the panel's. */
  /** Disconnects and connects again; a walk closed meanwhile does not connect. */
  private async reconnect(): Promise<boolean> {
    return this.wait(() => this.deps.reconnect(() => this.cancelled));
  }

  act(action: NextAction): Promise<void> {
    return this.guarded(() => this.actNow(action));
  }

  private async actNow(action: NextAction): Promise<void> {
    if (this.profile === 'connection') {
      if (action === 'retest') return this.connectionRetest();
      if (action === 'start') return this.walk();
      return;
    }
    switch (action) {
      case 'start':
        return this.walk();
      case 'updateConfig':
        if (this.syncs >= MAX_SYNCS) return this.conclude(this.state.conclusion ?? 'config-untested', 'askAi');
        return this.syncStep(false);
      case 'resetPort':
        if (this.rotated) return this.conclude(this.state.conclusion ?? 'rotate-failed', 'askAi');
        this.update({ phase: 'confirming' });
        return;
      case 'retest': {
        const c = this.state.conclusion;
        if (c === 'rotate-still-failed') this.stillFailedRetests += 1;
        else this.rotateRetests += 1;
        this.update({ phase: 'running' });
        return this.afterRotateTest('retest');
      }
      case 'reconnect': {
        const back = await this.reconnect();
        this.actions.push({ action: 'reconnect', result: back ? 'ok' : 'failed' });
        if (!back) return this.conclude('config-reconnect-failed', 'askAi');
        return this.proxyTest();
      }
      default:
        return;
    }
  }

  confirmRotate(yes: boolean): Promise<void> {
    return this.guarded(() => this.confirmNow(yes));
  }

  private async confirmNow(yes: boolean): Promise<void> {
    if (!yes) {
      this.update({ phase: 'awaiting' });
      return;
    }
    return this.rotateStep();
  }

  /** What the assistant gets, as JSON indented by two spaces. */
  checkList(): CheckList {
    const client = { app_version: this.deps.appVersion, platform: this.deps.platform };
    const steps = this.state.steps.map((s) => ({ id: s.id, status: s.status, conclusion: s.conclusion, code: s.code ?? null }));
    if (this.profile === 'node') {
      return {
        server: {
          id: this.target.serverId ?? null,
          region: this.target.region ?? null,
          created_at: this.target.serverCreatedAt ? new Date(this.target.serverCreatedAt).toISOString() : null,
          state: this.target.serverState ?? null,
        },
        node: { name: this.target.name, in_use: this.deps.tunnelNodeId() === this.target.nodeId },
        connectivity: this.facts.connectivity ?? null,
        proxy: this.facts.proxy ?? null,
        configuration_update: this.facts.config ?? null,
        rotation: this.facts.rotation ?? null,
        client,
      };
    }
    return {
      failure: {
        stage: this.failure?.stage ?? 'connect',
        code: this.failure?.code ?? null,
        reason: this.failure?.reason ?? null,
      },
      node: { name: this.target.name, source: this.target.source ?? 'manual', region: this.target.region ?? null },
      runtime: this.connFacts.runtime ?? null,
      configuration: this.connFacts.configuration ?? null,
      steps,
      probes: this.probes,
      actions: this.actions,
      client,
    };
  }
}
