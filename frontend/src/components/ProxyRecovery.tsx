// What the start-up recovery of the system proxy came to, read once when the window opens: a recovery that
// failed leaves every program that follows the system proxy on a dead port, so it stays on screen with the
// two repairs until one fixes it or the user closes it; a restored proxy is a short notice, shown once per
// run however often the page is loaded again.
import { useEffect, useState } from 'preact/hooks';
import { recoveryKey, recoveryNotice, repairSaid } from '../config/networkReset';
import { type Said, said } from '../i18n/errorText';
import { useT } from '../i18n';
import { readStored, STORAGE, writeStored } from '../ui/storage';
import { NetworkResetDialog } from './NetworkReset';
import type { AppServices } from './services';

export function ProxyRecovery({ s, appVersion }: { s: AppServices; appVersion: string }) {
  const t = useT();
  const [shown, setShown] = useState<'failed' | 'restored'>();
  const [fixing, setFixing] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; said: Said }>();
  const [resetOpen, setResetOpen] = useState(false);

  useEffect(() => {
    let live = true;
    s.bridge.proxyRecoveryReport().then(
      (r) => {
        if (!live) return;
        const notice = recoveryNotice(r.recovery);
        if (notice === 'restored' && r.recovery) {
          const key = recoveryKey(r.recovery);
          if (readStored(STORAGE.recoverySeen) === key) return;
          writeStored(STORAGE.recoverySeen, key);
        }
        setShown(notice);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [s]);

  const fix = async () => {
    if (fixing) return;
    const wasUp = s.conn.state.conn !== 'idle';
    setFixing(true);
    setResult(undefined);
    try {
      const r = await s.bridge.netRepair('restore_direct');
      setResult({ ok: r.ok === true, said: repairSaid('restore_direct', r, wasUp) });
      void s.conn.afterRepair('restore_direct', r);
    } catch (e) {
      setResult({ ok: false, said: { error: e, fallback: 'settings.repair.failed' } });
    } finally {
      setFixing(false);
    }
  };

  if (!shown) return null;
  const close = (
    <button class="icon-btn" aria-label={t('common.close')} onClick={() => setShown(undefined)}>
      ×
    </button>
  );
  if (shown === 'restored') {
    return (
      <div class="recovery-flow">
        <div class="notice info" role="status" data-testid="proxy-recovery" data-status="restored">
          <span>{t('recovery.restored')}</span>
          {close}
        </div>
      </div>
    );
  }
  return (
    <>
      <div class="recovery-flow">
        <div class="notice error recovery" role="alert" data-testid="proxy-recovery" data-status="failed">
          <div class="recovery-body">
            <span>{t('recovery.failed')}</span>
            {result && (
              <p class="small" data-testid="proxy-recovery-result" data-ok={result.ok ? 'true' : 'false'}>
                {said(result.said)}
              </p>
            )}
            {!result?.ok && (
              <div class="inline">
                <button class="btn small" disabled={fixing} onClick={() => void fix()} data-testid="proxy-recovery-fix">
                  {t('settings.repair.fix')}
                </button>
                <button class="btn small" onClick={() => setResetOpen(true)} data-testid="proxy-recovery-reset">
                  {t('settings.reset.open')}
                </button>
              </div>
            )}
          </div>
          {close}
        </div>
      </div>
      {resetOpen && <NetworkResetDialog s={s} appVersion={appVersion} onClose={() => setResetOpen(false)} />}
    </>
  );
}
