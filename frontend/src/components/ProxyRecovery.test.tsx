// @vitest-environment happy-dom
// The start-up recovery of the system proxy as the window shows it: a failed one with its two repairs,
// which stay until "Fix network" is confirmed; a restored one as a short notice; anything else, nothing.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, expect, test } from 'vitest';
import type { CommandReplies } from '../agent/contract.gen';
import { EMPTY_VIEW } from '../agent/runtimeView';
import { FakeTransport } from '../testing/fakeTransport';
import { closeRoot, openRoot } from '../testing/pageRoot';
import { AgentBridge } from '../agent/bridge';
import { ProxyRecovery } from './ProxyRecovery';
import type { AppServices } from './services';

let root: HTMLDivElement;
beforeEach(() => {
  root = openRoot();
});
afterEach(() => closeRoot(root));

type Recovery = CommandReplies['proxy_recovery_report']['recovery'];
type Repair = CommandReplies['net_repair'];

const report = (status: string, at = 1): Recovery => ({
  status,
  endpoint: '127.0.0.1:7892',
  current: status === 'failed' ? '127.0.0.1:7892' : null,
  error: status === 'failed' ? '还原后 127.0.0.1:7892 仍被网络服务使用' : null,
  source: 'startup',
  at,
});
const repair = (ok: boolean): Repair => ({ action: 'restore_direct', detail: '', exit_ip: ok ? '198.51.100.7' : null, ok, verified: ok });

async function shown(recovery: Recovery, repairs: Repair[] = []) {
  let next = 0;
  const transport = new FakeTransport({
    proxy_recovery_report: { recovery },
    net_repair: () => repairs[Math.min(next++, repairs.length - 1)],
  });
  const conn = { state: { conn: 'idle', view: EMPTY_VIEW }, afterRepair: async () => {} };
  const s = { bridge: new AgentBridge(transport), conn } as unknown as AppServices;
  await act(async () => render(<ProxyRecovery s={s} appVersion="1.0.0" />, root));
  await act(async () => {});
  const find = (id: string) => root.querySelector<HTMLElement>(`[data-testid=${id}]`);
  const click = async (id: string) => {
    await act(async () => find(id)!.click());
    await act(async () => {});
  };
  return { transport, find, click };
}

test('a failed recovery stays with both repairs until Fix network is confirmed', async () => {
  const w = await shown(report('failed'), [repair(false), repair(true)]);
  expect(w.find('proxy-recovery')?.dataset.status).toBe('failed');
  expect(w.find('proxy-recovery')?.textContent).toContain("couldn't put your system proxy back");
  expect(w.find('proxy-recovery-fix')?.textContent).toBe('Fix network');
  expect(w.find('proxy-recovery-reset')?.textContent).toBe('Reset network…');

  // Not confirmed: said so, and both repairs stay.
  await w.click('proxy-recovery-fix');
  expect(w.transport.calls.filter((c) => c.cmd === 'net_repair').map((c) => c.args)).toEqual([{ action: 'restore_direct' }]);
  expect(w.find('proxy-recovery-result')?.textContent).toBe('Tried, but it could not be confirmed as fixed.');
  expect(w.find('proxy-recovery-fix')).not.toBeNull();

  // Confirmed: the answer says the network is direct again, and the repairs go.
  await w.click('proxy-recovery-fix');
  expect(w.find('proxy-recovery-result')?.textContent).toBe('The network is direct again (exit IP 198.51.100.7).');
  expect(w.find('proxy-recovery-fix')).toBeNull();
  expect(w.find('proxy-recovery-reset')).toBeNull();

  // Closed by hand, it goes.
  await act(async () => root.querySelector<HTMLElement>('[data-testid=proxy-recovery] .icon-btn')!.click());
  expect(w.find('proxy-recovery')).toBeNull();
});

test('Reset network opens the reset dialog', async () => {
  const w = await shown(report('failed'));
  await w.click('proxy-recovery-reset');
  expect(w.find('reset-dialog')).not.toBeNull();
});

test.each([
  ['restored', 'restored'],
  ['already_restored', undefined],
  ['left_alone', undefined],
])('a recovery that %s', async (status, expected) => {
  const w = await shown(report(status));
  expect(w.find('proxy-recovery')?.dataset.status).toBe(expected);
  if (expected) expect(w.find('proxy-recovery')?.textContent).toContain('your system proxy settings have been put back');
  expect(w.find('proxy-recovery-fix')).toBeNull();
});

test('nothing to recover shows nothing', async () => {
  const w = await shown(null);
  expect(w.find('proxy-recovery')).toBeNull();
});

// The backend keeps a run's report for every page that asks; a page loaded again (its web process died) must
// not say once more that Tolm closed unexpectedly. A failed recovery is still unfixed, so it comes back.
test('a restored notice shows once per run; a failed one comes back until it is fixed', async () => {
  const first = await shown(report('restored', 2));
  expect(first.find('proxy-recovery')?.dataset.status).toBe('restored');
  await act(async () => root.querySelector<HTMLElement>('[data-testid=proxy-recovery] .icon-btn')!.click());
  expect(first.find('proxy-recovery')).toBeNull();

  for (const load of ['the page loaded again', 'and once more']) {
    await act(async () => render(null, root));
    const again = await shown(report('restored', 2));
    expect(again.find('proxy-recovery'), load).toBeNull();
  }

  // The next run's report is another one.
  await act(async () => render(null, root));
  expect((await shown(report('restored', 3))).find('proxy-recovery')?.dataset.status).toBe('restored');

  for (const load of [1, 2]) {
    await act(async () => render(null, root));
    expect((await shown(report('failed', 4))).find('proxy-recovery')?.dataset.status, `load ${load}`).toBe('failed');
  }
});
