// The extra parts of the custom and free tabs: subscriptions, the public free nodes and the refresh.
import { useState } from 'preact/hooks';
import { REFRESH_SOURCES } from '../config/sources';
import { type TextKey, useT } from '../i18n';
import { said } from '../i18n/errorText';
import { useStore } from '../ui/store';
import { useConfirm } from './ConfirmDialog';
import { RenameForm } from './RenameForm';
import type { AppActions, AppServices } from './services';

export function SubscriptionsPanel({ s, a }: { s: AppServices; a: AppActions }) {
  const t = useT();
  const st = useStore(s.subs.store);
  const [adding, setAdding] = useState(false);
  const [url, setUrl] = useState('');
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<string>();
  const [confirm, confirmDialog] = useConfirm();
  const submit = async (e: Event) => {
    e.preventDefault();
    if (url.trim() === '') return;
    if (await s.subs.create(url, name)) {
      setAdding(false);
      setUrl('');
      setName('');
    }
  };
  return (
    <div class="sources">
      {confirmDialog}
      <div class="sources-head">
        <button class="btn small" onClick={() => a.openNodeDialog()} data-testid="add-node">
          {t('console.addNode')}
        </button>
        <button class="btn small" onClick={() => setAdding(!adding)}>
          {t('subs.add')}
        </button>
      </div>
      {adding && (
        <form class="inline-form" onSubmit={(e) => void submit(e)}>
          <input placeholder={t('subs.url')} value={url} onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)} />
          <input placeholder={t('subs.name')} value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
          <button class="btn small primary" disabled={st.pending === 'create' || url.trim() === ''}>
            {st.pending === 'create' ? t('common.working') : t('subs.create')}
          </button>
        </form>
      )}
      {st.list.map((sub) => (
        <div class="sub-row" key={sub.id} data-subscription-id={sub.id}>
          {renaming === sub.id ? (
            <RenameForm
              name={sub.name}
              label={t('subs.renamePrompt')}
              onDone={(n) => {
                setRenaming(undefined);
                if (n) void s.subs.rename(sub.id, n);
              }}
            />
          ) : (
            <span class="node-name">{sub.name}</span>
          )}
          <span class="muted small">
            {t('subs.count', { count: sub.nodeCount })}
            {sub.urlHost ? ` · ${sub.urlHost}` : ''}
            {sub.detailFailed ? ` · ${t('subs.detailFailed')}` : ''}
          </span>
          <span class="row-actions visible">
            <button class="link" disabled={st.pending === sub.id} onClick={() => void s.subs.refresh(sub.id)}>
              {t('subs.refresh')}
            </button>
            <button class="link" disabled={st.pending === sub.id} onClick={() => void s.subs.setEnabled(sub.id, !sub.enabled)}>
              {sub.enabled ? t('subs.disable') : t('subs.enable')}
            </button>
            <button
              class="link"
              disabled={st.pending === sub.id}
              onClick={() => setRenaming(sub.id)}
            >
              {t('subs.rename')}
            </button>
            <button
              class="link danger"
              disabled={st.pending === sub.id}
              onClick={() => confirm({ question: t('subs.deleteConfirm', { name: sub.name }), action: t('subs.delete'), run: () => void s.subs.remove(sub.id) })}
            >
              {t('subs.delete')}
            </button>
          </span>
        </div>
      ))}
      {st.notice && (
        <p class="muted small" data-testid="subs-notice" role="status">
          {said(st.notice)}
        </p>
      )}
      {st.error && (
        <p class="error-text small" data-testid="subs-error" role="alert">
          {said(st.error)}
        </p>
      )}
      {st.loadError && (
        <p class="error-text small" data-testid="subs-load-error" role="alert">
          {said(st.loadError)}
        </p>
      )}
    </div>
  );
}

export function CommunityGroup({ s }: { s: AppServices }) {
  const t = useT();
  const st = useStore(s.community.store);
  const rf = useStore(s.refresh.store);
  const status = st.status;
  const [confirm, confirmDialog] = useConfirm();
  return (
    <div class="sources">
      {confirmDialog}
      <div class="sources-head">
        <span class="muted small">
          {status?.consented ? t('community.on', { count: status.nodeCount }) : t('community.off')}
        </span>
        <span class="spacer" />
        {!status?.consented && (
          <button class="btn small primary" disabled={!!st.busy} onClick={() => void s.community.use()}>
            {st.busy === 'consent' ? t('common.working') : t('community.use')}
          </button>
        )}
        {status?.consented && st.error && (
          <button class="btn small" disabled={!!st.busy} onClick={() => void s.community.retry()}>
            {t('community.retry')}
          </button>
        )}
        {status?.consented && (
          <button
            class="btn small"
            data-testid="community-revoke"
            disabled={!!st.busy}
            onClick={() => confirm({ question: t('community.revokeConfirm'), action: t('community.revoke'), run: () => void s.community.revoke() })}
          >
            {t('community.revoke')}
          </button>
        )}
        <button class="btn small" disabled={rf.running} onClick={() => void s.refresh.refreshAll()}>
          {rf.running ? t('refresh.running') : t('refresh.now')}
        </button>
      </div>
      {st.error && (
        <p class="error-text small" data-testid="community-error">
          {t(`community.error.${st.error}` as TextKey)}
        </p>
      )}
      {st.revokeFailed && <p class="error-text small">{t('community.revokeFailed')}</p>}
      {rf.error && <p class="error-text small">{said(rf.error)}</p>}
      {Object.keys(rf.reports).length > 0 && (
        <p class="muted small">
          {REFRESH_SOURCES.filter((src) => rf.reports[src])
            .map((src) => `${t(`refresh.source.${src}` as TextKey)}: ${t(`refresh.state.${rf.reports[src]!.state}` as TextKey)}`)
            .join(' · ')}
        </p>
      )}
    </div>
  );
}

/** Why the maker's free nodes are missing, with a Retry; nothing while the list is there or fetched fine. */
export function FreeListProblem({ s }: { s: AppServices }) {
  const t = useT();
  const st = useStore(s.freeList.store);
  if (!st.failure) return null;
  return (
    <div class="sources-head" data-testid="free-list-problem">
      <p class="error-text small" role="status">
        {t(`freeList.error.${st.failure}` as TextKey)}
      </p>
      <span class="spacer" />
      <button class="btn small" disabled={st.busy} onClick={() => void s.freeList.retry()}>
        {st.busy ? t('common.working') : t('community.retry')}
      </button>
    </div>
  );
}
