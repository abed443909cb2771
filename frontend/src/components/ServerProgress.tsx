// The setup progress in the detail of a server being created: four stages, the one shown only moving
// forward, its note, and the time-out of the whole setup.
import { useEffect, useMemo, useState } from 'preact/hooks';
import type { OwnServer } from '../agent/records';
import { type TextKey, useT } from '../i18n';
import type { Clock } from '../myservers/clock';
import { progressNotes, type SetupStage, StageStepper, stageIndex } from '../myservers/progress';
import { SETUP_STAGES } from '../myservers/servers';
import { useStore } from '../ui/store';

const NOTE_KEYS: Record<SetupStage, TextKey> = {
  creating: 'progress.note.creating',
  booting: 'progress.note.booting',
  installing: 'progress.note.installing',
  verifying: 'progress.note.verifying',
};

const STAGE_KEYS: Record<SetupStage, TextKey> = {
  creating: 'progress.stage.creating',
  booting: 'progress.stage.booting',
  installing: 'progress.stage.installing',
  verifying: 'progress.stage.verifying',
};

/** Redraws every few seconds so that the notes that depend on time change by themselves. */
function useNow(clock: Clock, everyMs: number): number {
  const [now, setNow] = useState(() => clock.now());
  useEffect(() => {
    let cancel = () => {};
    const loop = () => {
      setNow(clock.now());
      cancel = clock.after(everyMs, loop);
    };
    cancel = clock.after(everyMs, loop);
    return () => cancel();
  }, [clock, everyMs]);
  return now;
}

export function ServerProgress({ server, clock }: { server: OwnServer; clock: Clock }) {
  const t = useT();
  const opened = useMemo(() => clock.now(), [server.serverId]);
  const stepper = useMemo(() => new StageStepper(clock, stageIndex(server.state) >= 0 ? (server.state as SetupStage) : 'creating'), [server.serverId]);
  useEffect(() => () => stepper.dispose(), [stepper]);
  useEffect(() => stepper.report(server.state), [stepper, server.state]);
  const { stage } = useStore(stepper.store);
  const now = useNow(clock, 5000);
  const view = progressNotes(server, stage, opened, Math.max(now, clock.now()));
  const at = stageIndex(stage);
  return (
    <div class="progress" data-testid="server-progress" data-stage={stage}>
      <ol class="progress-steps">
        {SETUP_STAGES.map((s, i) => (
          <li key={s} class={i < at ? 'done' : i === at ? 'now' : ''} aria-current={i === at ? 'step' : undefined}>
            <span class="progress-dot" aria-hidden="true" />
            {t(STAGE_KEYS[s])}
          </li>
        ))}
      </ol>
      {view.timedOut ? (
        <p class="error-text small" role="alert" data-testid="progress-timeout">
          {t('progress.timeout')}
        </p>
      ) : (
        <p class="muted small" data-testid="progress-note">
          {view.slow ? t('progress.slow', { stage: t(STAGE_KEYS[stage]) }) : t(NOTE_KEYS[stage])}
        </p>
      )}
    </div>
  );
}
