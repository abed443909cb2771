// The capture-mode buttons and the note under them, as the console and the settings show them.
import type { ConfigDetail } from '../agent/records';
import { useT } from '../i18n';
import { useStore } from '../ui/store';
import { Segmented } from './Segmented';
import type { AppActions, AppServices } from './services';

export function ModeButtons({ s, a, detail }: { s: AppServices; a: AppActions; detail: ConfigDetail | undefined }) {
  const t = useT();
  const st = useStore(s.modeSwitch.store);
  return (
    <Segmented
      label={t('console.mode.label')}
      options={[
        { value: 'proxy', label: t('console.mode.proxy') },
        { value: 'tun', label: t('console.mode.tun') },
      ]}
      value={detail?.connectMode}
      disabled={!detail || st.busy}
      onPick={(m) => void s.modeSwitch.switchTo(m, a.openGuide)}
    />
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
