import { expect, test, vi } from 'vitest';
import { EVENTS } from '../agent/protocol';
import type { CommandReplies } from '../agent/contract.gen';
import { deferred, fakeBridge, flush } from '../testing/fakeTransport';
import { inBoth, readAcrossSwitch } from '../testing/languages';
import { refusal } from '../testing/replies';
import { MAX_LIT, ProbeController } from './probes';

const ids = Array.from({ length: 40 }, (_, i) => `n${i}`);
/** What the backend answers a batch test of `total` nodes of profile c. */
const batch = (total: number): CommandReplies['node_probe_all'] => ({ concurrency: 16, config_id: 'c', ignored_node_ids: [], run_id: 'r1', total });
const progress = (nodeId: string, done: number) => ({
  run_id: 'r1',
  config_id: 'c',
  done,
  total: 40,
  result: { node_id: nodeId, status: 'ok', reachable: true, latency_ms: 10 },
});

test('a 40-node test lights at most 16 rows, refilled as results arrive', async () => {
  const { bridge, t } = fakeBridge({ node_probe_all: batch(40) });
  await flush();
  const p = new ProbeController(bridge);
  bridge.subscribe((e) => p.onEvent(e));
  await p.startBatch('c', ids, false);
  expect(p.state.run?.lit).toEqual(ids.slice(0, MAX_LIT));
  for (let i = 0; i < 40; i++) {
    t.emit(EVENTS.nodeProbeProgress, progress(ids[i], i + 1));
    expect(p.state.run!.lit.length).toBeLessThanOrEqual(16);
  }
  expect(p.state.results.size).toBe(40);
  t.emit(EVENTS.nodeProbeFinished, { run_id: 'r1', config_id: 'c', total: 40, failed: 0, untested: 0, network: 'ok' });
  expect(p.state.run).toBeUndefined();
  expect(p.state.summary).toMatchObject({ total: 40, ok: 40 });
});

test('progress that arrives before the run id is known is applied once it is', async () => {
  const reply = deferred<CommandReplies['node_probe_all']>();
  const { bridge, t } = fakeBridge({ node_probe_all: () => reply.promise });
  await flush();
  const p = new ProbeController(bridge);
  bridge.subscribe((e) => p.onEvent(e));
  const started = p.startBatch('c', ids.slice(0, 3), true);
  expect(p.state.run?.lit).toEqual(['n0', 'n1', 'n2']); // "Testing" from the moment the command is sent
  t.emit(EVENTS.nodeProbeProgress, progress('n0', 1));
  reply.resolve(batch(3));
  await started;
  expect(p.state.results.has('n0')).toBe(true);
  expect(p.state.run?.lit).toEqual(['n1', 'n2']);
  expect(t.calls[0].args).toEqual({ configId: 'c', nodeIds: ['n0', 'n1', 'n2'] });
});

test('a cancelled batch leaves its summary for 4 seconds', async () => {
  vi.useFakeTimers();
  const { bridge, t } = fakeBridge({ node_probe_all: batch(40), node_probe_cancel: { cancelled: true } });
  await vi.advanceTimersByTimeAsync(0);
  const p = new ProbeController(bridge);
  bridge.subscribe((e) => p.onEvent(e));
  await p.startBatch('c', ids, false);
  await p.cancelBatch();
  t.emit(EVENTS.nodeProbeFinished, { run_id: 'r1', config_id: 'c', total: 40, failed: 0, untested: 30, cancelled: true });
  expect(p.state.summary?.cancelled).toBe(true);
  await vi.advanceTimersByTimeAsync(3999);
  expect(p.state.summary).toBeDefined();
  await vi.advanceTimersByTimeAsync(1);
  expect(p.state.summary).toBeUndefined();
  vi.useRealTimers();
});

test('a backend without the batch command hides the batch entry', async () => {
  const { bridge } = fakeBridge({});
  const p = new ProbeController(bridge);
  await p.startBatch('c', ids, false);
  expect([p.state.batchUnsupported, p.state.run]).toEqual([true, undefined]);
});

// Said while the window spoke Chinese, a refused test reads in English after a switch.
test.each<[string, (p: ProbeController) => Promise<void>]>([
  ['a batch', (p) => p.startBatch('c', ids, false)],
  ['one node', (p) => p.probeOne('n0')],
])('a refused test of %s says so in the language of the moment', async (_name, run) => {
  const refused = () => Promise.reject(refusal('TIMEOUT', null, true));
  const { bridge } = fakeBridge({ node_probe_all: refused, node_probe: refused });
  const p = new ProbeController(bridge);
  await run(p);
  expect(readAcrossSwitch(p.state.error)).toEqual(inBoth('error.code.TIMEOUT'));
});
