// The frame of a layer over the window (the account and the export page): a side column with the
// title, the layer's own controls and a close button, and the body. Escape closes it; the assistant
// beside it stays usable.
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import { useT } from '../i18n';
import { type Said, said } from '../i18n/errorText';
import { useLayer } from '../ui/layers';

export function LayerFrame({ title, testId, side, onClose, children }: { title: string; testId: string; side?: ComponentChildren; onClose: () => void; children: ComponentChildren }) {
  const t = useT();
  const ref = useRef<HTMLDivElement>(null);
  useLayer(ref, false, onClose);
  return (
    <div class="layer" data-testid={testId} ref={ref} tabIndex={-1}>
      <nav class="layer-nav">
        <h2>{title}</h2>
        {side}
        <span class="spacer" />
        <button class="btn" onClick={onClose}>
          {t('common.close')}
        </button>
      </nav>
      <div class="layer-body">
        <div class="section">{children}</div>
      </div>
    </div>
  );
}

/** A failure that another try may mend: what it says, in the language of the moment, and a retry button. */
export function ErrorRetry({ what, onRetry, testId }: { what: Said; onRetry: () => void; testId?: string }) {
  const t = useT();
  return (
    <div class="setting" data-testid={testId}>
      <span class="error-text">{said(what)}</span>
      <button class="btn small" onClick={onRetry}>
        {t('common.retry')}
      </button>
    </div>
  );
}
