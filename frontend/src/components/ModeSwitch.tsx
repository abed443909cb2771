// The capture-mode buttons and the note under them, as the console and the settings show them.
import type { ConfigDetail } from '../agent/records';
import { useT } from '../i18n';
import { useStore } from '../ui/store';
import type { AppActions, AppServices } from './services';

export function ModeButtons({ s, a, detail }: { s: AppServices; a: AppActions; detail: ConfigDetail | undefined }) {
  const t = useT();
  const st = useStore(s.modeSwitch.store);
  return (
    <div class="segmented" role="radiogroup" aria-label={t('console.mode.label')}>
      {(['proxy', 'tun'] as const).map((m) => (
        <button
          key={m}
          role="radio"
          aria-checked={detail?.connectMode === m}
          class={detail?.connectMode === m ? 'on' : ''}
          disabled={!detail || st.busy}
          onClick={() => void s.modeSwitch.switchTo(m, a.openGuide)}
        >
          {t(m === 'proxy' ? 'console.mode.proxy' : 'console.mode.tun')}
        </button>
      ))}
    </div>
  );
}

export function ModeNoteLine({ s }: { s: AppServices }) {
  const t = useT();
  const note = useStore(s.modeSwitch.store).note;
  if (!note) return null;
  return (
    <p class={`small ${note.kind === 'error' ? 'error-text' : 'muted'}`} data-testid="mode-note" role={note.kind === 'error' ? 'alert' : 'status'}>
      {note.kind === 'error' ? note.text : t('console.modeRestoring')}
    </p>
  );
}
