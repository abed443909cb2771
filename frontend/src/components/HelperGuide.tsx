// Guides the user through allowing the privileged helper in the system settings.
import type { AgentBridge } from '../agent/bridge';
import { useT } from '../i18n';
import { Dialog } from './Dialog';

export interface GuideRequest {
  /** Set when the backend opened the guide; the settle event closes only this one. */
  requestId?: string;
  /** Called once after the user acted, for the single automatic retry. */
  retry?: () => void;
}

export function HelperGuide({ bridge, request, onClose }: { bridge: AgentBridge; request: GuideRequest; onClose: (byHand: boolean) => void }) {
  const t = useT();
  const open = async () => {
    try {
      await bridge.tunHelperOpenSettings();
    } catch {
      // the text tells the user where to go
    }
  };
  const done = () => {
    onClose(false);
    request.retry?.();
  };
  return (
    <Dialog title={t('helper.guide.title')} onCancel={() => onClose(true)} testId="helper-guide">
      <p>{t('helper.guide.body')}</p>
      <ol class="steps">
        <li>{t('helper.guide.step1')}</li>
        <li>{t('helper.guide.step2')}</li>
      </ol>
      <div class="dialog-actions">
        <button class="btn" onClick={() => onClose(true)}>
          {t('common.cancel')}
        </button>
        <button class="btn" onClick={() => void open()}>
          {t('helper.guide.open')}
        </button>
        <button class="btn primary" data-autofocus onClick={done}>
          {t('helper.guide.done')}
        </button>
      </div>
    </Dialog>
  );
}
