// First start: set up an AI service (a DeepSeek key, or another compatible service), or go on without.
import { useState } from 'preact/hooks';
import { useUiControls } from '../ai/useUiControls';
import { DEEPSEEK_PLATFORM_URL } from '../config/buildSettings';
import { checkEndpoint, DEEPSEEK_KEY_PREFIX, isAiReady, testFailure } from '../config/endpoint';
import { type Said, said } from '../i18n/errorText';
import { useT } from '../i18n';
import { PRODUCT_NAME } from '../brand';
import { type EndpointDraft, EndpointFields } from './EndpointFields';
import type { AppServices } from './services';

export function Onboarding({ s, onDone, onSkip }: { s: AppServices; onDone: () => Promise<void>; onSkip: () => void }) {
  const t = useT();
  const [key, setKey] = useState('');
  const [other, setOther] = useState(false);
  const [endpoint, setEndpoint] = useState<EndpointDraft>({ protocol: 'openai', baseUrl: '', model: '', apiKey: '' });
  const [busy, setBusy] = useState(false);
  // Kept as what it says, drawn in the language of the moment.
  const [msg, setMsg] = useState<Said>();
  useUiControls(s.assistant, 'onboarding', [
    { id: 'onboarding.connect', label: t('onboarding.connect'), kind: 'button' },
    { id: 'onboarding.get_key', label: t('onboarding.getKey'), kind: 'button', hidden: other },
    { id: 'onboarding.other_provider', label: other ? t('onboarding.useDeepseek') : t('onboarding.other'), kind: 'button' },
  ]);

  const saveKey = async (e: Event) => {
    e.preventDefault();
    const k = key.trim();
    if (!k.startsWith(DEEPSEEK_KEY_PREFIX)) return setMsg({ key: 'onboarding.keyPrefix', values: { prefix: DEEPSEEK_KEY_PREFIX } });
    setBusy(true);
    setMsg(undefined);
    try {
      await s.bridge.deepseekSaveKey(k);
      await onDone();
    } catch (err) {
      setMsg({ error: err, fallback: 'onboarding.saveFailed' });
    } finally {
      setBusy(false);
    }
  };
  const openPlatform = async () => {
    try {
      await s.bridge.openExternal(DEEPSEEK_PLATFORM_URL);
    } catch {
      setMsg({ key: 'onboarding.noBrowser', values: { url: DEEPSEEK_PLATFORM_URL } });
    }
  };
  const saveOther = async (e: Event) => {
    e.preventDefault();
    const { protocol, baseUrl, model, apiKey } = endpoint;
    const bad = checkEndpoint({ baseUrl, model, apiKey });
    if (bad) return setMsg({ key: bad });
    const input = { name: model.trim(), protocol, baseUrl: baseUrl.trim(), model: model.trim(), apiKey: apiKey.trim() || undefined };
    setBusy(true);
    setMsg(undefined);
    try {
      const test = await s.bridge.llmProviderTest(input);
      if (!test.ok) {
        setMsg(testFailure(test));
        return;
      }
      const saved = await s.bridge.llmProviderSave(input);
      try {
        await s.bridge.llmProviderActivate(saved.providerId);
      } catch {
        // checked below through the list
      }
      const list = await s.bridge.llmProviderList();
      const active = list.providers.find((p) => p.isActive);
      if (!active || active.providerId !== saved.providerId || !isAiReady(list.providers)) {
        setMsg({ key: 'onboarding.notActive' });
        return;
      }
      await onDone();
    } catch (err) {
      setMsg({ error: err, fallback: 'onboarding.testFailed' });
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="onboarding" data-testid="onboarding">
      <div class="card onboarding-card">
        <h1>{t('onboarding.title', { product: PRODUCT_NAME })}</h1>
        <p class="muted">{t('onboarding.intro')}</p>
        {!other ? (
          <form class="form" onSubmit={(e) => void saveKey(e)}>
            <label>
              {t('onboarding.deepseekKey')}
              <input type="password" value={key} onInput={(e) => setKey((e.currentTarget as HTMLInputElement).value)} placeholder={`${DEEPSEEK_KEY_PREFIX}…`} />
            </label>
            <div class="dialog-actions left">
              <button class="btn primary" disabled={busy}>
                {busy ? t('common.working') : t('onboarding.connect')}
              </button>
              <button type="button" class="link" onClick={() => void openPlatform()}>
                {t('onboarding.getKey')}
              </button>
            </div>
          </form>
        ) : (
          <form class="form" onSubmit={(e) => void saveOther(e)}>
            <p class="muted small">{t('onboarding.otherHint')}</p>
            <EndpointFields draft={endpoint} onChange={setEndpoint} />
            <div class="dialog-actions left">
              <button class="btn primary" disabled={busy}>
                {busy ? t('common.working') : t('onboarding.saveOther')}
              </button>
            </div>
          </form>
        )}
        {msg && (
          <p class="error-text" data-testid="onboarding-msg">
            {said(msg)}
          </p>
        )}
        <div class="onboarding-foot">
          <button class="link" onClick={() => setOther(!other)}>
            {other ? t('onboarding.useDeepseek') : t('onboarding.other')}
          </button>
          <button class="link muted" onClick={onSkip} data-testid="onboarding-skip">
            {t('onboarding.skip')}
          </button>
        </div>
      </div>
    </section>
  );
}
