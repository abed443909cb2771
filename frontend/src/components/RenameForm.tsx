// A name edited in place (a conversation, a subscription): Enter or Save keeps the trimmed name when it
// is not empty, Escape leaves it as it was. The field takes focus when it opens.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useT } from '../i18n';

export function RenameForm({ name, label, onDone }: { name: string; label: string; onDone: (name: string | undefined) => void }) {
  const t = useT();
  const [value, setValue] = useState(name);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <form
      class="inline-form"
      onSubmit={(e) => {
        e.preventDefault();
        onDone(value.trim() || undefined);
      }}
    >
      <input
        aria-label={label}
        value={value}
        maxLength={80}
        ref={input}
        onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape' && !e.isComposing) {
            e.stopPropagation();
            onDone(undefined);
          }
        }}
      />
      <button class="btn small">{t('common.save')}</button>
    </form>
  );
}
