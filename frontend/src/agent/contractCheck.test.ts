import { describe, expect, it } from 'vitest';
import { DECODING_SAMPLES } from './contract.gen';
import { refusal } from './contractCheck';
import { createMockTransport } from './mockAgent';

describe('the dispatcher checks the stand-in backend makes', () => {
  // The samples carry the real dispatcher's answers, written by tolm-contract from the real decoder.
  it.each(DECODING_SAMPLES.map((s) => [s.command, JSON.stringify(s.payload), s]))('%s %s answers as the dispatcher', (_c, _p, s) => {
    expect(refusal(s.command, s.payload)).toEqual(s.rejection ?? undefined);
  });

  it('refuses a name outside the table as the shell does', () => {
    expect(refusal('runtime_Status', {})).toBe('Command runtime_Status not found');
  });

  it('rejects a refused call before simulating it, and still answers an accepted one', async () => {
    const mock = createMockTransport();
    await expect(mock.invoke('config_set_mode', { configId: 'cfg-dev', mode: 'proxy' })).rejects.toMatchObject({
      code: 'INVALID_ARGUMENT',
      details: { reason: 'invalid_connect_mode' },
    });
    await expect(mock.invoke('config_set_mode', { configId: 'cfg-dev', mode: 'tun' })).resolves.toMatchObject({ mode: 'tun' });
    await expect(mock.invoke('net_repair', { action: 'repair_network' })).rejects.toMatchObject({ code: 'INVALID_ARGUMENT' });
  });
});
