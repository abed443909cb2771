// The fields of an AI service (API type, base URL, model, key), shared by the onboarding and the settings.
import { useT } from '../i18n';

export interface EndpointDraft {
  protocol: 'openai' | 'anthropic';
  baseUrl: string;
  model: string;
  apiKey: string;
  /** The service already holds a key: an empty field keeps it. */
  hasKey?: boolean;
}

export function EndpointFields<D extends EndpointDraft>({ draft, onChange }: { draft: D; onChange: (d: D) => void }) {
  const t = useT();
  const field = (k: 'baseUrl' | 'model' | 'apiKey') => (e: Event) => onChange({ ...draft, [k]: (e.currentTarget as HTMLInputElement).value });
  return (
    <>
      <label>
        {t('onboarding.apiType')}
        <select value={draft.protocol} onChange={(e) => onChange({ ...draft, protocol: (e.currentTarget as HTMLSelectElement).value as D['protocol'] })}>
          <option value="openai">{t('onboarding.openai')}</option>
          <option value="anthropic">{t('onboarding.anthropic')}</option>
        </select>
      </label>
      <label>
        {t('onboarding.baseUrl')}
        <input value={draft.baseUrl} onInput={field('baseUrl')} placeholder="https://" />
      </label>
      <label>
        {t('onboarding.model')}
        <input value={draft.model} onInput={field('model')} />
      </label>
      <label>
        {t('onboarding.key')}
        <input type="password" value={draft.apiKey} placeholder={draft.hasKey ? t('node.form.passwordKeep') : ''} onInput={field('apiKey')} />
      </label>
    </>
  );
}
