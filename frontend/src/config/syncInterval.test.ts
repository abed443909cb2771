import { expect, test } from 'vitest';
import { deferred, flush } from '../testing/fakeTransport';
import { inBoth, readAcrossSwitch } from '../testing/languages';
import { refusal } from '../testing/replies';
import { SyncIntervalSetting } from './syncInterval';

test('two quick choices where the first write finishes last: the second choice is stored', async () => {
  const writes: { minutes: number; d: ReturnType<typeof deferred<number>> }[] = [];
  let stored = 360;
  const s = new SyncIntervalSetting({
    serverSyncIntervalGet: async () => stored,
    serverSyncIntervalSet: (m: number) => {
      const d = deferred<number>();
      writes.push({ minutes: m, d });
      return d.promise.then((v) => (stored = v));
    },
  });
  const first = s.choose(120);
  const second = s.choose(600);
  expect(s.store.get().minutes).toBe(600);
  writes[0].d.resolve(120); // the first write ends after the second choice
  await flush();
  expect(writes.map((w) => w.minutes)).toEqual([120, 600]);
  expect(s.store.get().minutes).toBe(600);
  writes[1].d.resolve(600);
  await Promise.all([first, second]);
  expect([stored, s.store.get().minutes]).toEqual([600, 600]);
});

test('a late read never overrides a newer choice', async () => {
  const read = deferred<number>();
  const s = new SyncIntervalSetting({ serverSyncIntervalGet: () => read.promise, serverSyncIntervalSet: async (m: number) => m });
  const loading = s.load();
  await s.choose(1440);
  read.resolve(120);
  await loading;
  expect(s.store.get().minutes).toBe(1440);
});

// Said while the window spoke Chinese, a failed read or write reads in English after a switch.
test.each<[string, (s: SyncIntervalSetting) => Promise<void>]>([
  ['read', (s) => s.load()],
  ['write', (s) => s.choose(120)],
])('a failed %s says so in the language of the moment', async (_name, act) => {
  const refused = () => Promise.reject(refusal('TIMEOUT', null, true));
  const s = new SyncIntervalSetting({ serverSyncIntervalGet: refused, serverSyncIntervalSet: refused });
  await act(s);
  expect(readAcrossSwitch(s.store.get().error)).toEqual(inBoth('error.code.TIMEOUT'));
});
