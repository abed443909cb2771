import { expect, test } from 'vitest';
import { EVENTS } from '../agent/protocol';
import { reply as fixture } from '../../tests/fixtures';
import type { CommandReplies } from '../agent/contract.gen';
import { deferred, fakeBridge, flush } from '../testing/fakeTransport';
import { CoreUpgradeController } from './coreUpgrade';

test('a backend without the check command makes the section read-only', async () => {
  const { bridge } = fakeBridge({ core_info: fixture('core_info') });
  const c = new CoreUpgradeController(bridge);
  await c.load();
  await c.check();
  expect(c.state.readOnly).toBe(true);
});

const errorValue = (code: string) => ({ code, contract_version: '2.32.0', details: null, message: 'x', request_id: '', retryable: false });

test('an unreachable update source is said so, cached or not; no candidate means up to date', async () => {
  const candidate = { version: '1.12.0', sha256: 'ab'.repeat(32), size: 1024 };
  const { bridge, t } = fakeBridge({ core_check_updates: { network: 'unreachable', candidates: [candidate], cached: true, known_versions: [] } });
  const c = new CoreUpgradeController(bridge);
  await c.check();
  expect([c.state.note, c.state.candidate]).toEqual(['unreachable', undefined]);
  t.handlers.core_check_updates = { network: 'ok', candidates: [], cached: false, known_versions: [] };
  await c.check();
  expect(c.state.note).toBe('upToDate');
  // Nothing cached: the backend answers the code, which is the same note and no failure.
  t.handlers.core_check_updates = () => Promise.reject(errorValue('NETWORK_UNREACHABLE'));
  await c.check();
  expect([c.state.note, c.state.error]).toEqual(['unreachable', undefined]);
});

test('a roll back says the shipped version was in use already, or is now', async () => {
  const info = { active_source: 'bundled', active_version: '1.14.4', bundled_version: '1.14.4', restart_required: false };
  const { bridge, t } = fakeBridge({ core_info: info, core_rollback: { ok: true } });
  const c = new CoreUpgradeController(bridge);
  await c.rollback();
  expect([c.state.note, c.state.error]).toEqual(['rollbackAlready', undefined]);
  t.handlers.core_info = { ...info, active_source: 'download', active_version: '1.15.0' };
  await c.rollback();
  expect(c.state.note).toBe('rolledBack');
  t.handlers.core_rollback = () => Promise.reject(errorValue('NOT_FOUND'));
  await c.rollback();
  expect([c.state.note, c.state.error]).toEqual([undefined, { key: 'core.rollbackNothing' }]);
});

test('events before the job id are held; other jobs are ignored; one started elsewhere is taken over', async () => {
  const reply = deferred<CommandReplies['core_upgrade']>();
  const { bridge, t } = fakeBridge({ core_upgrade: () => reply.promise, core_info: fixture('core_info') });
  await flush();
  const c = new CoreUpgradeController(bridge);
  bridge.subscribe((e) => c.onEvent(e));
  const started = c.upgrade('1.12.0');
  t.emit(EVENTS.coreUpgradeProgress, { job_id: 'j1', received: 50, total: 100 });
  reply.resolve({ current_version: '1.14.4', job_id: 'j1', target_version: '1.12.0' });
  await started;
  expect([c.state.jobId, c.state.percent]).toEqual(['j1', 50]);
  t.emit(EVENTS.coreUpgradeProgress, { job_id: 'other', received: 99, total: 100 });
  expect(c.state.percent).toBe(50);
  t.emit(EVENTS.coreUpgradeFinished, { job_id: 'j1', version: '1.12.0' });
  expect([c.state.jobId, c.state.finished?.ok]).toEqual([undefined, true]);
  t.emit(EVENTS.coreUpgradeProgress, { job_id: 'j1', received: 10, total: 100 }); // a finished job
  expect(c.state.jobId).toBeUndefined();
  t.emit(EVENTS.coreUpgradeProgress, { job_id: 'j2', received: 10, total: 100 }); // started by the assistant
  expect([c.state.jobId, c.state.percent]).toEqual(['j2', 10]);
});
