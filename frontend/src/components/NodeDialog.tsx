// Adding a node by hand, or editing one (a subscription's node can only be renamed).
import { useState } from 'preact/hooks';
import type { NodeRecord } from '../agent/records';
import { checkNodeForm, DEFAULT_METHOD, type FormError, METHODS, methodChoices, type NodeForm, portValue } from '../config/nodeForm';
import { type Said, said } from '../i18n/errorText';
import { useT } from '../i18n';
import { Dialog } from './Dialog';
import type { AppServices } from './services';

export function NodeDialog({ s, node, renameOnly, onClose }: { s: AppServices; node?: NodeRecord; renameOnly: boolean; onClose: (changed: boolean) => void }) {
  const t = useT();
  const editing = !!node;
  const [form, setForm] = useState<NodeForm>({
    name: node?.name ?? '',
    server: node?.server ?? '',
    port: node?.port ? String(node.port) : '',
    method: node?.method && (METHODS as readonly string[]).includes(node.method) ? node.method : DEFAULT_METHOD,
    password: '',
  });
  const [problem, setProblem] = useState<FormError>();
  const [error, setError] = useState<Said>();
  const [busy, setBusy] = useState(false);
  const set = (k: keyof NodeForm) => (e: Event) => setForm({ ...form, [k]: (e.currentTarget as HTMLInputElement).value });

  const save = async (e: Event) => {
    e.preventDefault();
    const p = checkNodeForm(form, editing, renameOnly);
    setProblem(p);
    if (p) return;
    setBusy(true);
    setError(undefined);
    try {
      const input = {
        name: form.name.trim(),
        server: form.server.trim(),
        port: portValue(form.port) ?? 0,
        method: form.method,
        password: form.password === '' ? undefined : form.password,
      };
      if (node) {
        await s.bridge.nodeUpdate(node.nodeId, renameOnly ? { name: input.name } : input);
        s.probes.forget(node.nodeId);
      } else {
        // The form holds a password when it adds a node (nodeForm refuses an empty one).
        await s.bridge.nodeCreate({ ...input, password: form.password, configId: s.conn.state.activeConfigId });
      }
      onClose(true);
    } catch (err) {
      setError({ error: err, fallback: 'node.form.saveFailed' });
    } finally {
      setBusy(false);
    }
  };
  const msg = (field: keyof NodeForm) => (problem?.field === field ? <p class="field-error">{t(problem.key)}</p> : null);
  return (
    <Dialog title={editing ? t('node.form.editTitle') : t('node.form.addTitle')} busy={busy} onCancel={() => onClose(false)} testId="node-dialog">
      <form class="form" onSubmit={(e) => void save(e)}>
        <label>
          {t('node.form.name')}
          <input data-autofocus value={form.name} onInput={set('name')} maxLength={200} />
        </label>
        {msg('name')}
        {!renameOnly && (
          <>
            <div class="form-row">
              <label class="grow">
                {t('node.form.server')}
                <input value={form.server} onInput={set('server')} placeholder="example.com" />
              </label>
              <label class="port">
                {t('node.form.port')}
                <input value={form.port} onInput={set('port')} inputMode="numeric" placeholder="8388" />
              </label>
            </div>
            {msg('server')}
            {msg('port')}
            <label>
              {t('node.form.method')}
              <select value={form.method} onChange={set('method')}>
                {methodChoices(node?.method).map((m) => (
                  <option key={m} value={m}>
                    {m}
                  </option>
                ))}
              </select>
            </label>
            {msg('method')}
            <label>
              {t('node.form.password')}
              <input type="password" value={form.password} onInput={set('password')} placeholder={editing ? t('node.form.passwordKeep') : ''} />
            </label>
            {msg('password')}
          </>
        )}
        {error && <p class="error-text">{said(error)}</p>}
        <div class="dialog-actions">
          <button type="button" class="btn" disabled={busy} onClick={() => onClose(false)}>
            {t('common.cancel')}
          </button>
          <button class="btn primary" disabled={busy}>
            {busy ? t('common.working') : t('common.save')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
