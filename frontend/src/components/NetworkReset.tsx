// The full network reset, for when nothing else works: one run at a time, at most 18 s of waiting.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ResetReply } from '../agent/records';
import { RESET_WAIT_MS, type ResetOutcome, resetOutcome, staleRouteCommand, stepNames } from '../config/networkReset';
import { errorText } from '../i18n/errorText';
import { useT } from '../i18n';
import { copyText } from '../ui/clipboard';
import { Dialog } from './Dialog';
import type { AppServices } from './services';

export function NetworkResetDialog({ s, appVersion, onClose }: { s: AppServices; appVersion: string; onClose: () => void }) {
  const t = useT();
  const [running, setRunning] = useState(false);
  const [outcome, setOutcome] = useState<ResetOutcome>();
  const [reply, setReply] = useState<ResetReply>();
  const [copyFailed, setCopyFailed] = useState(false);
  const run = useRef(0);
  useEffect(() => () => void (run.current += 1), []);

  const start = () => {
    if (running) return;
    const id = ++run.current;
    setRunning(true);
    setOutcome(undefined);
    setReply(undefined);
    const timer = setTimeout(() => {
      if (run.current !== id) return;
      run.current += 1; // a late reply is dropped
      setRunning(false);
      setOutcome({ kind: 'timeout' });
    }, RESET_WAIT_MS);
    s.bridge.networkForceReset().then(
      (r) => {
        if (run.current !== id) return;
        clearTimeout(timer);
        setRunning(false);
        setReply(r);
        setOutcome(resetOutcome(r));
      },
      (e) => {
        if (run.current !== id) return;
        clearTimeout(timer);
        setRunning(false);
        setOutcome({ kind: 'startFailed', error: e });
      },
    );
  };

  const copy = () => {
    const result = {
      app: appVersion,
      eventSource: s.bridge.kind,
      runtimeState: s.conn.state.view.state,
      reset:
        outcome?.kind === 'startFailed'
          ? { error: errorText(outcome.error, t('common.failed')) }
          : outcome?.kind === 'timeout'
            ? { error: t('reset.timeout.title') }
            : { ok: reply?.ok ?? false, verified: reply?.verified ?? false, exitIp: reply?.exitIp ?? null, steps: reply?.steps ?? [] },
    };
    setCopyFailed(false);
    copyText(JSON.stringify(result, null, 2)).catch(() => setCopyFailed(true));
  };

  let title = '';
  let body = '';
  if (outcome) {
    switch (outcome.kind) {
      case 'startFailed':
        title = t('reset.startFailed');
        body = errorText(outcome.error, t('common.failed'));
        break;
      case 'timeout':
        title = t('reset.timeout.title');
        body = t('reset.timeout.body');
        break;
      case 'back':
        title = t('reset.back');
        break;
      case 'noSteps':
        title = t('reset.noSteps');
        break;
      case 'unverified':
        title = t('reset.unverified');
        break;
      case 'failed':
        title = t('reset.failed');
        body = t('reset.failedSteps', { steps: stepNames(outcome.failedSteps) });
        break;
      case 'partial':
        title = outcome.count === 1 ? t('reset.partialOne', { count: 1 }) : t('reset.partialMany', { count: outcome.count });
        break;
    }
  }
  return (
    <Dialog title={t('reset.title')} busy={false} onCancel={onClose} testId="reset-dialog">
      <p class="muted">{t('reset.intro')}</p>
      {running && <p data-testid="reset-running">{t('reset.running')}</p>}
      {outcome && (
        <div class="result" data-testid="reset-result">
          <strong>{title}</strong>
          {body && <p class="muted small">{body}</p>}
          <p class="muted small">
            {t('reset.routeHint')} <code>{staleRouteCommand()}</code>
          </p>
          {copyFailed && (
            <p class="error-text small" role="alert" data-testid="reset-copy-failed">
              {t('settings.copyFailed')}
            </p>
          )}
        </div>
      )}
      <div class="dialog-actions">
        <button class="btn" onClick={onClose}>
          {t('common.close')}
        </button>
        {outcome && (
          <button class="btn" onClick={copy}>
            {t('reset.copy')}
          </button>
        )}
        <button class="btn primary danger" data-autofocus disabled={running} onClick={start} data-testid="reset-start">
          {outcome ? t('reset.again') : t('reset.start')}
        </button>
      </div>
    </Dialog>
  );
}
