// A question before an action that cannot be undone, asked in the page's own dialog layer: the web view
// draws no alert, confirm or prompt box of its own and answers each of them "no". Focus starts on
// Cancel, so that a reflex Enter keeps things as they are; Escape and the close button cancel too.
import type { VNode } from 'preact';
import { useState } from 'preact/hooks';
import { useT } from '../i18n';
import { Dialog } from './Dialog';

export interface Confirmation {
  /** The question, as the dialog's title. */
  question: string;
  /** The label of the button that goes ahead. */
  action: string;
  run: () => void;
}

export function ConfirmDialog({ question, action, onConfirm, onCancel }: { question: string; action: string; onConfirm: () => void; onCancel: () => void }) {
  const t = useT();
  return (
    <Dialog title={question} onCancel={onCancel} testId="confirm-dialog">
      <div class="dialog-actions">
        <button type="button" class="btn" data-autofocus data-testid="confirm-cancel" onClick={onCancel}>
          {t('common.cancel')}
        </button>
        <button type="button" class="btn primary danger" data-testid="confirm-yes" onClick={onConfirm}>
          {action}
        </button>
      </div>
    </Dialog>
  );
}

/** A function that asks, and the dialog to draw while it does (none otherwise). */
export function useConfirm(): [(c: Confirmation) => void, VNode | null] {
  const [asking, setAsking] = useState<Confirmation>();
  const dialog = asking ? (
    <ConfirmDialog
      question={asking.question}
      action={asking.action}
      onCancel={() => setAsking(undefined)}
      onConfirm={() => {
        setAsking(undefined);
        asking.run();
      }}
    />
  ) : null;
  return [setAsking, dialog];
}
