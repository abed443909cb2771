// Shown when a control needs the assistant and no AI service is set up yet.
import { useT } from '../i18n';
import { Dialog } from './Dialog';

export function AiRequiredDialog({ onClose, onSetup }: { onClose: () => void; onSetup: () => void }) {
  const t = useT();
  return (
    <Dialog title={t('aiRequired.title')} onCancel={onClose} testId="ai-required">
      <p>{t('aiRequired.body')}</p>
      <div class="dialog-actions">
        <button class="btn" onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button class="btn primary" data-autofocus onClick={onSetup}>
          {t('aiRequired.setup')}
        </button>
      </div>
    </Dialog>
  );
}
