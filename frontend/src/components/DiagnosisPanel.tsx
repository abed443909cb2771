// The diagnosis panel over the diagnosis walk: the steps so far, the conclusion and the one next action.
import { useMemo } from 'preact/hooks';
import { DiagnosisEngine, type NextAction, type StepId } from '../diagnosis/engine';
import { useNodeDiagnosis } from '../diagnosis/useNodeDiagnosis';
import { type TextKey, useT } from '../i18n';
import { useStore } from '../ui/store';
import { Dialog } from './Dialog';
import type { AppActions, AppServices, DiagnosisRequest } from './services';

const STEP_KEYS: Record<StepId, TextKey> = {
  connectivity: 'diagnosis.step.connectivity',
  probe: 'diagnosis.step.probe',
  config: 'diagnosis.step.config',
  rotate: 'diagnosis.step.rotate',
  retest: 'diagnosis.step.retest',
  ai: 'diagnosis.step.ai',
};

export function DiagnosisPanel({ s, a, req, appVersion, onClose }: { s: AppServices; a: AppActions; req: DiagnosisRequest; appVersion: string; onClose: () => void }) {
  const t = useT();
  const engine = useNodeDiagnosis(s, req, appVersion);
  const st = useStore(engine.store);

  const askAi = () => {
    if (!a.requireAi()) return;
    const context = JSON.stringify(engine.checkList(), null, 2);
    a.openAssistant();
    s.assistant.ask(
      t(engine.profile === 'node' ? 'assistant.prompt.nodeDiagnosis' : 'assistant.prompt.connectDiagnosis', { context }),
    );
    onClose();
  };
  const onNext = (n: NextAction) => {
    switch (n) {
      case 'askAi':
        return askAi();
      case 'goServers':
        onClose();
        return a.notify('info', { key: 'diagnosis.goServersNote' });
      case 'openSettings':
        onClose();
        return a.openGuide({});
      case 'changeNode':
        return onClose();
      default:
        return void engine.act(n);
    }
  };
  const busy = st.phase === 'running';
  const conclusionKey = st.conclusion ? (`diagnosis.c.${st.conclusion}` as TextKey) : undefined;
  const steps = useMemo(() => st.steps.filter((x) => x.status !== 'running' || busy), [st.steps, busy]);
  return (
    <Dialog title={t(engine.profile === 'node' ? 'diagnosis.titleNode' : 'diagnosis.titleConnection', { name: req.target.name })} onCancel={onClose} wide testId="diagnosis">
      <ol class="diag-steps">
        {steps.map((x) => (
          <li key={x.id} class={`diag-step ${x.status}`}>
            <span class="diag-status">{t(`diagnosis.status.${x.status}` as TextKey)}</span>
            <span>{t(STEP_KEYS[x.id])}</span>
          </li>
        ))}
      </ol>
      {busy && <p class="muted">{t('diagnosis.running')}</p>}
      {conclusionKey && !busy && (
        <p class="diag-conclusion" data-testid="diag-conclusion">
          {t(conclusionKey)}
        </p>
      )}
      {st.phase === 'confirming' && (
        <div class="confirm">
          <p>{t('diagnosis.rotateConfirm')}</p>
          <div class="dialog-actions">
            <button class="btn" onClick={() => void engine.confirmRotate(false)}>
              {t('common.cancel')}
            </button>
            <button class="btn primary" onClick={() => void engine.confirmRotate(true)}>
              {t('diagnosis.rotateYes')}
            </button>
          </div>
        </div>
      )}
      <div class="dialog-actions">
        {st.conclusion && st.askAiSecondary && !busy && st.phase !== 'confirming' && (
          <button class="btn" onClick={askAi}>
            {t('diagnosis.next.askAi')}
          </button>
        )}
        {st.next && !busy && st.phase === 'awaiting' && (
          <button class="btn primary" data-autofocus onClick={() => onNext(st.next!)} data-testid="diag-next">
            {t(`diagnosis.next.${st.next}` as TextKey)}
          </button>
        )}
        {engine.profile === 'connection' && st.phase === 'done' && (
          <button class="btn" onClick={() => void engine.act('retest')}>
            {t('diagnosis.next.retest')}
          </button>
        )}
      </div>
    </Dialog>
  );
}

export { DiagnosisEngine };
