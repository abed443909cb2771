import { describe, expect, test } from 'vitest';
import { reply } from '../../tests/fixtures';
import { safeQr } from '../agent/records';
import type { MobileExport } from '../agent/contract.gen';
import { fakeBridge } from '../testing/fakeTransport';
import { inBoth, readAcrossSwitch } from '../testing/languages';
import { EXPORT_ROWS, ExportController } from './exportPage';

test('the rows: the maker\'s own client first and recommended, then the listed apps and "other"', () => {
  expect(EXPORT_ROWS.map((r) => [r.id, r.format, r.platforms.join('+'), r.recommended])).toEqual([
    ['tolmcli', 'singbox', '', true],
    ['singbox', 'singbox', 'ios+android', false],
    ['shadowrocket', 'shadowrocket', 'ios', false],
    ['cmfa', 'clash', 'android', false],
    ['hiddify', 'singbox', 'ios+android', false],
    ['other', undefined, '', false],
  ]);
  expect(new ExportController(fakeBridge().bridge).state.open).toEqual(new Set(['tolmcli']));
});

test.each<[string, unknown, boolean]>([
  ['a PNG data URL', 'data:image/png;base64,iVBORw0KGgo=', true],
  ['the backend\'s SVG data URL', 'data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=', true],
  ['a remote address', 'https://example.com/qr.png', false],
  ['a script scheme', 'javascript:alert(1)', false],
  ['SVG markup that is not base64', 'data:image/svg+xml;utf8,<svg onload=alert(1)>', false],
  ['base64 with markup appended', 'data:image/png;base64,AAAA"><script>', false],
  ['no text', 42, false],
])('a QR image from %s is shown: %s', (_n, v, shown) => expect(safeQr(v) !== undefined).toBe(shown));

test('an export entry of another format is dropped; its QR image only from an image data URL', () => {
  const page = reply<Extract<MobileExport, { state: 'ok' }>>('mobile_export_get');
  page.formats.push({ format: 'v2ray', url: 'https://x', qr_data_url: page.formats[0].qr_data_url });
  page.formats[1].qr_data_url = 'https://tracker.example/qr.png';
  const { bridge } = fakeBridge({ mobile_export_get: page });
  return bridge.mobileExportGet().then((p) => {
    if (p.state !== 'ok') throw new Error('not ok');
    expect(p.formats.map((f) => [f.format, f.qrDataUrl !== undefined])).toEqual([
      ['singbox', true],
      ['clash', false],
      ['ss', true],
      ['shadowrocket', true],
    ]);
  });
});

describe('replacing the links', () => {
  test('on success the new codes show', async () => {
    const { bridge, t } = fakeBridge({ mobile_export_get: reply('mobile_export_get'), mobile_export_rotate: reply('mobile_export_rotate') });
    const x = new ExportController(bridge);
    await x.load();
    await x.rotate();
    expect(t.calls.at(-1)).toEqual({ cmd: 'mobile_export_rotate', args: { confirm: true } });
    expect(x.state.page).toEqual(await bridge.mobileExportRotate());
    expect(x.state.rotateFailed).toBe(false);
  });

  test('a failure keeps the codes shown before, with a note; without codes the page shows its error', async () => {
    const { bridge } = fakeBridge({ mobile_export_get: reply('mobile_export_get'), mobile_export_rotate: () => Promise.reject({ code: 'TIMEOUT' }) });
    const x = new ExportController(bridge);
    await x.load();
    const before = x.state.page;
    await x.rotate();
    expect(x.state.page).toBe(before);
    expect([x.state.rotateFailed, x.state.error]).toEqual([true, undefined]);

    const empty = new ExportController(fakeBridge({ mobile_export_get: () => Promise.reject({ code: 'TIMEOUT' }), mobile_export_rotate: () => Promise.reject({ code: 'TIMEOUT' }) }).bridge);
    await empty.load();
    await empty.rotate();
    expect(empty.state.rotateFailed).toBe(false);
    expect(readAcrossSwitch(empty.state.error)).toEqual(inBoth('error.code.TIMEOUT'));
  });

  test('download codes that cannot be had fall back to plain links; the save goes through the save dialog', async () => {
    const { bridge, t } = fakeBridge({ mobile_clients_qr: () => Promise.reject({ code: 'INTERNAL', details: { reason: 'qr_encode_failed' } }), mobile_export_save_file: reply('mobile_export_save_file') });
    const x = new ExportController(bridge);
    await x.loadDownloads('cmfa');
    expect(x.state.downloads.get('cmfa')).toEqual({ state: 'failed' });
    await x.save(async () => '/home/mei/tolm-profile.json');
    expect(t.calls.at(-1)).toEqual({ cmd: 'mobile_export_save_file', args: { path: '/home/mei/tolm-profile.json' } });
    expect(x.state.saveNote?.kind).toBe('ok');
    expect(readAcrossSwitch(x.state.saveNote?.said)).toEqual(inBoth('mobile.saved', { path: '/home/mei/tolm-profile.json', count: 1 }));
    await x.save(async () => undefined);
    expect(t.count('mobile_export_save_file')).toBe(1);
  });
});
