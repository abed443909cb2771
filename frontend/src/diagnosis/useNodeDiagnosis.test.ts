import { expect, test } from 'vitest';
import { reply } from '../../tests/fixtures';
import { ConnectionController } from '../config/connection';
import { deferred, fakeBridge } from '../testing/fakeTransport';
import { diagnosisDeps } from './useNodeDiagnosis';

test('the reconnect of a walk closed while it stops starts nothing', async () => {
  const stop = deferred();
  const { bridge, t } = fakeBridge({
    config_list: reply('config_list'),
    config_detail: reply('config_detail'),
    runtime_status: reply('runtime_status.idle'),
    runtime_stop: () => stop.promise,
    runtime_start: reply('runtime_start.running'),
  });
  const conn = new ConnectionController(bridge);
  await conn.reload();
  let closed = false;
  const back = diagnosisDeps(bridge, conn, '1.1.5').reconnect(() => closed);
  closed = true;
  stop.resolve({});
  expect(await back).toBe(false);
  expect(t.count('runtime_start')).toBe(0);

  // a walk still open reconnects
  const again = diagnosisDeps(bridge, conn, '1.1.5').reconnect(() => false);
  stop.resolve({});
  expect(await again).toBe(true);
  expect(t.count('runtime_start')).toBe(1);
});
