// The assistant's place in the frame: a docked column, or a tab at the right edge that opens a
// floating panel holding the assistant's panel.
import type { ComponentChildren } from 'preact';
import { useT } from '../i18n';

interface Props {
  open: boolean;
  docked: boolean;
  width: number;
  unread: boolean;
  onToggle: () => void;
  children: ComponentChildren;
}

export function AssistantSlot({ open, docked, width, unread, onToggle, children }: Props) {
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
  const panel = children;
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
