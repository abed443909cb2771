// A modal dialog: focus starts on the element marked data-autofocus and stays inside, Escape
// cancels unless it is busy, and focus goes back to what opened it.
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import { useLayer } from '../ui/layers';

interface Props {
  title: string;
  onCancel: () => void;
  busy?: boolean;
  children: ComponentChildren;
  wide?: boolean;
  testId?: string;
}

export function Dialog({ title, onCancel, busy, children, wide, testId }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  useLayer(ref, true, () => {
    if (!busy) onCancel();
  });
  return (
    // A press on the backdrop leaves focus where it was.
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && e.preventDefault()}>
      <div
        class={wide ? 'dialog wide' : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        ref={ref}
        tabIndex={-1}
        data-testid={testId}
        aria-busy={busy ? 'true' : undefined}
      >
        <div class="dialog-head">
          <h2>{title}</h2>
          <button class="icon-btn" aria-label="×" disabled={busy} onClick={() => !busy && onCancel()}>
            ×
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
