// "Use on other devices": one row per client app with the link and QR code of its format, the app's
// download codes on request (plain links when they cannot be had), saving a profile file, and
// replacing the links.
import { useEffect, useState } from 'preact/hooks';
import type { ExportEntry, ExportFormat } from '../agent/records';
import { type TextKey, useT } from '../i18n';
import { said } from '../i18n/errorText';
import { DOWNLOAD_PAGES, EXPORT_ROWS, type ExportRow, type Platform } from '../myservers/exportPage';
import { when } from '../myservers/labels';
import { copyText } from '../ui/clipboard';
import { useStore } from '../ui/store';
import { ErrorRetry, LayerFrame } from './LayerFrame';
import type { AppActions, AppServices } from './services';

const PLATFORM_KEYS: Record<Platform, TextKey> = { ios: 'mobile.platform.ios', android: 'mobile.platform.android' };
const FORMAT_KEYS: Record<ExportFormat, TextKey> = {
  singbox: 'format.singbox',
  clash: 'format.clash',
  ss: 'format.ss',
  shadowrocket: 'format.shadowrocket',
};

export function ExportLayer({ s, a, onClose }: { s: AppServices; a: AppActions; onClose: () => void }) {
  const t = useT();
  const x = useStore(s.own.exporter.store);
  const ex = s.own.exporter;
  const [confirm, setConfirm] = useState(false);
  useEffect(() => {
    void ex.load();
  }, []);
  const page = x.page;
  const ok = page?.state === 'ok' ? page : undefined;

  const askAi = () => {
    if (!a.requireAi()) return;
    const fact = x.error ? 'advanced.mobileExport.state.error' : page?.state === 'login_required' ? 'advanced.mobileExport.state.loginRequired' : page?.state === 'no_ready_server' ? 'advanced.mobileExport.state.noReadyServer' : undefined;
    a.openAssistant();
    s.assistant.ask(fact ? `${t('advanced.mobileExport')}\n\n${t(fact)}` : t('advanced.mobileExport'));
  };

  let body;
  if (x.loading && !page) body = <p class="muted">{t('common.loading')}</p>;
  else if (x.error && !ok)
    body = <ErrorRetry what={x.error} onRetry={() => void ex.load()} testId="export-error" />;
  else if (page?.state === 'login_required')
    body = (
      <div class="setting" data-testid="export-login">
        <span>{t('mobile.loginRequired')}</span>
        <button class="btn small primary" onClick={() => a.openAccount()}>
          {t('login.signIn')}
        </button>
      </div>
    );
  else if (page?.state === 'no_ready_server')
    body = (
      <div class="setting" data-testid="export-no-server">
        <span>{t('mobile.noReadyServer')}</span>
      </div>
    );
  else if (ok)
    body = (
      <>
        <p class="muted small" data-testid="export-summary">
          {t('mobile.summary', { count: ok.nodeCount, time: when(t, ok.createdAt) })}
        </p>
        {x.rotating && (
          <p class="muted small" role="status">
            {t('mobile.rotating')}
          </p>
        )}
        {x.rotateFailed && (
          <p class="warn-text small" role="alert" data-testid="rotate-failed">
            {t('mobile.rotateFailed')}
          </p>
        )}
        <div class={`export-rows${x.rotating ? ' loading-dim' : ''}`}>
          {EXPORT_ROWS.map((row) => (
            <ExportRowView key={row.id} s={s} row={row} formats={ok.formats} open={x.open.has(row.id)} />
          ))}
        </div>
      </>
    );

  return (
    <LayerFrame
      title={t('mobile.title')}
      testId="export"
      onClose={onClose}
      side={
        <>
          {ok && (
            <button class="btn small" disabled={x.rotating} onClick={() => setConfirm(true)} data-testid="rotate-links">
              {t('mobile.rotate')}
            </button>
          )}
          <button class="link left" onClick={askAi}>
            {t('mobile.askAi')}
          </button>
        </>
      }
    >
      {confirm && (
        <div class="confirm" role="alertdialog" aria-label={t('mobile.rotate')} data-testid="rotate-confirm">
          <p>{t('mobile.rotateConfirm')}</p>
          <div class="inline">
            <button
              class="btn small primary"
              onClick={() => {
                setConfirm(false);
                void ex.rotate();
              }}
            >
              {t('mobile.rotateYes')}
            </button>
            <button class="btn small" onClick={() => setConfirm(false)}>
              {t('common.cancel')}
            </button>
          </div>
        </div>
      )}
      {body}
    </LayerFrame>
  );
}

function rowTitle(t: ReturnType<typeof useT>, row: ExportRow): string {
  if (row.id === 'tolmcli') return t('mobile.row.tolmcli');
  if (row.id === 'other') return t('mobile.row.other');
  return row.name ?? row.id;
}

function ExportRowView({ s, row, formats, open }: { s: AppServices; row: ExportRow; formats: ExportEntry[]; open: boolean }) {
  const t = useT();
  const x = useStore(s.own.exporter.store);
  const entry = row.format ? formats.find((f) => f.format === row.format) : undefined;
  const downloads = row.client ? x.downloads.get(row.client) : undefined;
  const panel = `export-row-${row.id}`;
  return (
    <div class={`card export-row${open ? ' open' : ''}`} data-row={row.id}>
      <button class="export-row-head" aria-expanded={open} aria-controls={panel} onClick={() => s.own.exporter.toggle(row.id)}>
        <strong>{rowTitle(t, row)}</strong>
        {row.recommended && <span class="badge">{t('mobile.recommended')}</span>}
        {row.platforms.length > 0 && <span class="muted small">{row.platforms.map((p) => t(PLATFORM_KEYS[p])).join(' / ')}</span>}
        <span class="spacer" />
        <span aria-hidden="true">{open ? '▾' : '▸'}</span>
      </button>
      {open && (
        <div class="export-row-body" id={panel}>
          {row.id === 'tolmcli' && (
            <>
              <p class="muted small">{t('mobile.tolmcliHint')}</p>
              {entry && <LinkLine s={s} url={entry.url} />}
              <div class="inline">
                <button class="btn small" disabled={x.saving} onClick={() => void s.own.exporter.save(() => s.bridge.pickProfileSavePath())} data-testid="export-save">
                  {t('mobile.saveFile')}
                </button>
                <span class="muted small">{t('mobile.saveHint')}</span>
              </div>
              {x.saveNote && (
                <p class={`small ${x.saveNote.kind === 'ok' ? 'ok-text' : 'error-text'}`} role="status" data-testid="export-save-note">
                  {said(x.saveNote.said)}
                </p>
              )}
            </>
          )}
          {row.id === 'other' && (
            <>
              <p class="muted small">{t('mobile.otherHint')}</p>
              {formats
                .filter((f) => f.format === 'ss' || f.format === 'clash')
                .map((f) => (
                  <div key={f.format}>
                    <span class="small">{t(FORMAT_KEYS[f.format])}</span>
                    <LinkLine s={s} url={f.url} />
                  </div>
                ))}
            </>
          )}
          {row.client && (
            <>
              <div class="qr-line">
                {entry?.qrDataUrl ? <img class="qr" src={entry.qrDataUrl} alt={t('mobile.qrAlt', { name: rowTitle(t, row) })} width={160} height={160} /> : <span class="muted small">{t('mobile.noQr')}</span>}
                <div class="qr-side">
                  <p class="small">{t('mobile.scanHint', { name: rowTitle(t, row) })}</p>
                  {entry && <LinkLine s={s} url={entry.url} />}
                </div>
              </div>
              <div class="downloads">
                {!downloads ? (
                  <button class="btn small" onClick={() => row.client && void s.own.exporter.loadDownloads(row.client)} data-testid={`downloads-${row.id}`}>
                    {t('mobile.getApp')}
                  </button>
                ) : downloads.state === 'loading' ? (
                  <span class="muted small">{t('common.loading')}</span>
                ) : downloads.state === 'ok' ? (
                  <div class="qr-set">
                    {downloads.items.map((d) => (
                      <figure key={d.platform}>
                        {d.qrDataUrl && <img class="qr small" src={d.qrDataUrl} alt={t('mobile.downloadQrAlt', { platform: t(PLATFORM_KEYS[d.platform]) })} width={120} height={120} />}
                        <figcaption class="small">{t(PLATFORM_KEYS[d.platform])}</figcaption>
                      </figure>
                    ))}
                  </div>
                ) : (
                  <div class="download-links" data-testid={`download-links-${row.id}`}>
                    <span class="muted small">{t('mobile.downloadFallback')}</span>
                    {row.platforms.map((p) => {
                      const url = DOWNLOAD_PAGES[row.client!][p];
                      return url ? <ExternalLink key={p} s={s} url={url} label={t('mobile.downloadFor', { platform: t(PLATFORM_KEYS[p]) })} /> : null;
                    })}
                  </div>
                )}
              </div>
            </>
          )}
        </div>
      )}
    </div>
  );
}

/** A profile link with a copy button; the link is text, never a live anchor. */
function LinkLine({ s, url }: { s: AppServices; url: string }) {
  const t = useT();
  const [copied, setCopied] = useState<'ok' | 'failed'>();
  const copy = async () => {
    try {
      await copyText(url);
      setCopied('ok');
      // "Copied" is a confirmation that may go; a failed copy stays said until the next try.
      s.servers.clock.after(2000, () => setCopied((now) => (now === 'ok' ? undefined : now)));
    } catch {
      setCopied('failed');
    }
  };
  return (
    <div class="link-line">
      <code class="export-url">{url}</code>
      <button class="btn small" onClick={() => void copy()}>
        {copied === 'ok' ? t('mobile.copied') : copied === 'failed' ? t('mobile.copyFailed') : t('common.copy')}
      </button>
    </div>
  );
}

/** A download page opened through the backend's allow-list; a refused one stays as text to copy. */
function ExternalLink({ s, url, label }: { s: AppServices; url: string; label: string }) {
  const [refused, setRefused] = useState(false);
  if (refused)
    return (
      <span class="small" data-testid="download-text">
        {label}: <code>{url}</code>
      </span>
    );
  return (
    <button
      class="link"
      onClick={() => void s.bridge.openExternal(url).catch(() => setRefused(true))}
    >
      {label}
    </button>
  );
}
