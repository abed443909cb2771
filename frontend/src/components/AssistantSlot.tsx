// The assistant's place in the frame: a docked column, or a tab at the right edge that opens a
// floating panel. The panel itself comes from the assistant's own module; until then the place
// says so.
import { useT } from '../i18n';

interface Props {
  open: boolean;
  docked: boolean;
  width: number;
  unread: boolean;
  onToggle: () => void;
}

export function AssistantSlot({ open, docked, width, unread, onToggle }: Props) {
  const t = useT();
  if (!open) {
    return (
      <aside class="assistant-tab" style={{ width: `${width}px` }} data-testid="assistant-tab">
        <button class="tab-btn" onClick={onToggle} aria-label={t('assistantTab.open')}>
          <span class="orb" aria-hidden="true" />
          <span class="vertical">{t('assistantTab.label')}</span>
          {unread && <span class="dot" aria-label={t('assistantTab.unread')} data-testid="unread" />}
        </button>
      </aside>
    );
  }
  const panel = (
    <div class="assistant-panel" data-testid="assistant-panel">
      <div class="assistant-head">
        <span class="orb" aria-hidden="true" />
        <strong>{t('assistantTab.label')}</strong>
        <span class="spacer" />
        <button class="icon-btn" onClick={onToggle} aria-label={t('assistantTab.close')}>
          ×
        </button>
      </div>
      <div class="assistant-body">
        <p class="muted">{t('assistantTab.notHere')}</p>
      </div>
    </div>
  );
  if (docked) {
    return (
      <aside class="assistant-col" style={{ width: `${width}px` }}>
        {panel}
      </aside>
    );
  }
  return (
    <>
      <aside class="assistant-tab" style={{ width: '56px' }}>
        <button class="tab-btn on" onClick={onToggle} aria-label={t('assistantTab.close')}>
          <span class="orb" aria-hidden="true" />
          <span class="vertical">{t('assistantTab.label')}</span>
        </button>
      </aside>
      <div class="assistant-float">{panel}</div>
    </>
  );
}
