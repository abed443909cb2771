// A modal dialog: focus starts on the element marked data-autofocus, stays inside, Escape cancels.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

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
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const first = el.querySelector<HTMLElement>('[data-autofocus]') ?? el.querySelector<HTMLElement>('button, input, select');
    first?.focus();
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      if (!busy && !e.isComposing) {
        e.preventDefault();
        onCancel();
      }
      return;
    }
    if (e.key !== 'Tab' || !ref.current) return;
    const items = [...ref.current.querySelectorAll<HTMLElement>('button, input, select, textarea, [tabindex="0"]')].filter(
      (x) => !x.hasAttribute('disabled'),
    );
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };
  return (
    <div class="overlay" onKeyDown={onKeyDown}>
      <div
        class={wide ? 'dialog wide' : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        ref={ref}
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
