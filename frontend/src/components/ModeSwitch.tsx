// The capture-mode and traffic-scope switches and the notes under them, as the console and the
// settings show them.
import type { ConfigDetail } from '../agent/records';
import { shownMode } from '../config/modeSwitch';
import { type Said, said } from '../i18n/errorText';
import { useLanguage, useT } from '../i18n';
import { useSelected, useStore } from '../ui/store';
import { Segmented } from './Segmented';
import type { AppActions, AppServices } from './services';

export function ModeButtons({ s, a, detail }: { s: AppServices; a: AppActions; detail: ConfigDetail | undefined }) {
  const t = useT();
  const st = useStore(s.modeSwitch.store);
  const session = useStore(s.conn.store);
  return (
    <Segmented
      label={t('console.mode.label')}
      options={[
        { value: 'system_proxy', label: t('console.mode.proxy') },
        { value: 'tun', label: t('console.mode.tun') },
      ]}
      value={shownMode(session, detail)}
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
      {note.kind === 'error'
        ? said(note.text)
        : note.kind === 'restored'
          ? t('console.modeRestored', { mode: t(note.mode === 'tun' ? 'console.mode.tun' : 'console.mode.proxy'), reason: said(note.reason) })
          : t('console.modeRestoring')}
    </p>
  );
}

/**
 * The traffic scope of the profile: a pick sends "route_set_mode" and reads the profile again; a
 * failure keeps the old value and is the `error` to show in the row (in the language of the moment), not a
 * pop-up notice.
 */
export function useTrafficScope(s: AppServices, detail: ConfigDetail | undefined) {
  useLanguage();
  // Kept in the window's notes: the row of another view, or this one drawn again, says it too.
  const error = useSelected(s.notes, (n) => n.scope);
  const setError = (scope: Said | undefined) => s.notes.set({ scope });
  const pick = async (mode: 'direct' | 'proxy_all') => {
    if (!detail || detail.routingMode === mode) return;
    setError(undefined);
    try {
      const r = await s.bridge.routeSetMode(detail.configId, mode);
      await s.conn.reloadDetail();
      if (r.reconnect === 'reconnect_failed') void s.conn.ordinaryRead();
    } catch (e) {
      setError({ key: 'console.scopeFailed', parts: { reason: { error: e, fallback: 'common.failed' } } });
    }
  };
  return { error: error && said(error), pick };
}

export function ScopeButtons({ detail, pick }: { detail: ConfigDetail | undefined; pick: (mode: 'direct' | 'proxy_all') => Promise<void> }) {
  const t = useT();
  return (
    <Segmented
      label={t('console.scope.label')}
      options={[
        { value: 'direct', label: t('console.scope.smart') },
        { value: 'proxy_all', label: t('console.scope.global') },
      ]}
      value={detail?.routingMode}
      disabled={!detail}
      onPick={(m) => void pick(m)}
    />
  );
}
