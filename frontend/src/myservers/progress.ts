// The setup progress of a server being created: the stage shown only moves forward, one stage at a
// time with at least 800 ms on each; a stage that has run long says so; the whole setup times out on
// screen after 15 minutes.
import type { OwnServer } from '../agent/records';
import { type Clock, Timer } from './clock';
import { SETUP_STAGES } from './servers';
import { Store } from '../ui/store';

export type SetupStage = (typeof SETUP_STAGES)[number];

export const STAGE_MIN_MS = 800;
export const STAGE_SLOW_MS = 180_000;
export const SETUP_TIMEOUT_MS = 15 * 60_000;

export function stageIndex(state: string): number {
  return (SETUP_STAGES as readonly string[]).indexOf(state);
}

/** When the stage began by the server's own time stamps; booting has none. */
export function stageStartedAt(server: OwnServer, stage: SetupStage): number | undefined {
  switch (stage) {
    case 'creating':
      return server.createdAt;
    case 'installing':
      return server.installingAt;
    case 'verifying':
      return server.verifyingAt;
    default:
      return undefined;
  }
}

export interface ProgressView {
  stage: SetupStage;
  /** The stage has lasted more than 180 seconds. */
  slow: boolean;
  /** The whole setup has lasted more than 15 minutes. */
  timedOut: boolean;
}

/** The note of the stage shown, and whether the setup has timed out, at `now`. */
export function progressNotes(server: OwnServer, stage: SetupStage, openedAt: number, now: number): ProgressView {
  const began = stageStartedAt(server, stage);
  const since = server.createdAt ?? openedAt;
  return { stage, slow: began !== undefined && now - began > STAGE_SLOW_MS, timedOut: now - since > SETUP_TIMEOUT_MS };
}

/**
 * Follows a server's reported state: a later state is reached one stage at a time, each shown for at
 * least 800 ms; an earlier state (a late snapshot) changes nothing.
 */
export class StageStepper {
  readonly store: Store<{ stage: SetupStage }>;
  private target = 0;
  private shownSince: number;
  private readonly timer: Timer;

  constructor(
    private readonly clock: Clock,
    initial: SetupStage,
  ) {
    this.store = new Store({ stage: initial });
    this.target = stageIndex(initial);
    this.shownSince = clock.now();
    this.timer = new Timer(clock);
  }

  get stage(): SetupStage {
    return this.store.get().stage;
  }

  /** The server reported this state. */
  report(state: string): void {
    const i = stageIndex(state);
    if (i <= this.target) return;
    this.target = i;
    if (!this.timer.pending) this.step();
  }

  private step(): void {
    const shown = stageIndex(this.stage);
    if (shown >= this.target) return;
    const wait = this.shownSince + STAGE_MIN_MS - this.clock.now();
    if (wait > 0) {
      this.timer.set(wait, () => this.step());
      return;
    }
    this.store.set({ stage: SETUP_STAGES[shown + 1] });
    this.shownSince = this.clock.now();
    if (shown + 1 < this.target) this.timer.set(STAGE_MIN_MS, () => this.step());
  }

  dispose(): void {
    this.timer.clear();
  }
}
