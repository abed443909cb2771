// Asked by the backend before quitting: keep running in the background or quit for real.
import { useState } from 'preact/hooks';
import type { AgentBridge } from '../agent/bridge';
import { type Said, said } from '../i18n/errorText';
import { useT } from '../i18n';
import { Dialog } from './Dialog';

export function QuitDialog({ bridge, connected, onClose }: { bridge: AgentBridge; connected: boolean; onClose: () => void }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<Said>();
  const answer = async (action: 'background' | 'quit') => {
    if (busy) return;
    setBusy(true);
    setError(undefined);
    try {
      await bridge.quitDecision(action);
      onClose();
    } catch (e) {
      setError({ error: e, fallback: 'quit.failed' });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={t('quit.title')} busy={busy} onCancel={() => void answer('background')} testId="quit-dialog">
      <div class="choice-list">
        <button class="choice primary" data-autofocus disabled={busy} onClick={() => void answer('background')}>
          <strong>{t('quit.background')}</strong>
          <span>{connected ? t('quit.backgroundConnected') : t('quit.backgroundIdle')}</span>
        </button>
        <button class="choice" disabled={busy} onClick={() => void answer('quit')}>
          <strong>{t('quit.quit')}</strong>
          <span>{connected ? t('quit.quitConnected') : t('quit.quitIdle')}</span>
        </button>
      </div>
      {error && <p class="error-text">{said(error)}</p>}
    </Dialog>
  );
}
