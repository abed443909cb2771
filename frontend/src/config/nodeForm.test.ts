import { expect, test } from 'vitest';
import { base64Bytes, checkNodeForm, methodChoices, type NodeForm, portValue } from './nodeForm';

const good: NodeForm = { name: 'Home', server: 'example.com', port: '8388', method: 'aes-256-gcm', password: 'pw' };
const b64 = (n: number) => Buffer.alloc(n, 7).toString('base64');

test.each<[string, Partial<NodeForm>, boolean, string | undefined]>([
  ['a good node', {}, false, undefined],
  ['no name', { name: '  ' }, false, 'node.form.nameRequired'],
  ['65-character name', { name: 'x'.repeat(65) }, false, 'node.form.nameTooLong'],
  ['64 Chinese characters', { name: '节'.repeat(64) }, false, undefined],
  ['no address', { server: '' }, false, 'node.form.serverRequired'],
  ['a scheme', { server: 'https://example.com' }, false, 'node.form.serverScheme'],
  ['a port in the address', { server: 'example.com:8388' }, false, 'node.form.serverPort'],
  ['a bare IPv6 address', { server: '2001:db8::1' }, false, undefined],
  ['a bracketed IPv6 address', { server: '[2001:db8::1]' }, false, 'node.form.serverPort'],
  ['an IPv4 address with its port', { server: '127.0.0.1:8388' }, false, 'node.form.serverPort'],
  ['two dotted quads', { server: '127.0.0.1:10.0.0.1' }, false, 'node.form.serverPort'],
  ['a dotted quad before "::"', { server: '192.0.2.1::' }, false, 'node.form.serverPort'],
  ['a dotted quad inside', { server: '::192.0.2.1:1' }, false, 'node.form.serverPort'],
  ['an IPv4-mapped IPv6 address', { server: '::ffff:192.0.2.1' }, false, undefined],
  ['eight groups with a dotted quad at the end', { server: '2001:db8:0:0:0:0:192.0.2.1' }, false, undefined],
  ['eight groups with a dotted quad making nine', { server: '2001:db8:0:0:0:0:0:192.0.2.1' }, false, 'node.form.serverPort'],
  ['a dotted quad out of range', { server: '::ffff:256.0.0.1' }, false, 'node.form.serverPort'],
  ['eight full groups', { server: '2001:db8:1:2:3:4:5:6' }, false, undefined],
  ['seven groups without "::"', { server: '2001:db8:1:2:3:4:5' }, false, 'node.form.serverPort'],
  ['two "::"', { server: '2001::1::2' }, false, 'node.form.serverPort'],
  ['a host name with a port', { server: 'beef:8388' }, false, 'node.form.serverPort'],
  ['the loopback address', { server: '::1' }, false, undefined],
  ['254 bytes of address', { server: 'a'.repeat(254) }, false, 'node.form.serverTooLong'],
  ['a space', { server: 'exa mple.com' }, false, 'node.form.serverInvalid'],
  ['a slash', { server: 'example.com/x' }, false, 'node.form.serverInvalid'],
  ['port 0', { port: '0' }, false, 'node.form.portInvalid'],
  ['port 65536', { port: '65536' }, false, 'node.form.portInvalid'],
  ['port with a sign', { port: '+80' }, false, 'node.form.portInvalid'],
  ['unknown method', { method: 'rc4-md5' }, false, 'node.form.methodInvalid'],
  ['no password when adding', { password: '' }, false, 'node.form.passwordRequired'],
  ['no password when editing keeps the old one', { password: '' }, true, undefined],
  ['257-character password', { password: 'p'.repeat(257) }, false, 'node.form.passwordTooLong'],
  ['2022 128-bit with 16 bytes', { method: '2022-blake3-aes-128-gcm', password: b64(16) }, false, undefined],
  ['2022 256-bit with 31 bytes', { method: '2022-blake3-aes-256-gcm', password: b64(31) }, false, 'node.form.password2022_32'],
  ['2022 chacha with 32 bytes, URL-safe, no padding', { method: '2022-blake3-chacha20-poly1305', password: Buffer.alloc(32, 251).toString('base64url') }, false, undefined],
  ['2022 128-bit with 32 bytes', { method: '2022-blake3-aes-128-gcm', password: b64(32) }, false, 'node.form.password2022_16'],
  ['2022 with text that is not base64', { method: '2022-blake3-aes-128-gcm', password: 'not base64!' }, false, 'node.form.password2022_16'],
])('%s', (_n, over, editing, key) => {
  expect(checkNodeForm({ ...good, ...over }, editing)?.key).toBe(key);
});

test('messages come in field order; a subscription node checks only its name', () => {
  expect(checkNodeForm({ name: '', server: '', port: 'x', method: 'x', password: '' }, false)?.field).toBe('name');
  expect(checkNodeForm({ ...good, server: '', port: '' }, true, true)).toBeUndefined();
  expect(base64Bytes('AAAA')).toBe(3);
  expect(base64Bytes('A')).toBe(-1);
});

// A new node is offered the methods the bundled core dials; a node that already has a 2022 method keeps it on
// the list, so that saving an edit does not change its method behind the user's back.
test('the dialog offers the methods the core dials, and keeps a node\'s own', () => {
  const dialed = ['aes-128-gcm', 'aes-192-gcm', 'aes-256-gcm', 'aes-128-ctr', 'aes-192-ctr', 'aes-256-ctr', 'chacha20-ietf-poly1305', 'xchacha20-ietf-poly1305'];
  expect(methodChoices()).toEqual(dialed);
  expect(methodChoices('aes-128-ctr')).toEqual(dialed);
  expect(methodChoices('rc4-md5')).toEqual(dialed);
  expect(methodChoices('2022-blake3-aes-256-gcm')).toEqual([...dialed, '2022-blake3-aes-256-gcm']);
});

// The port fields of the node form and of the proxy-port setting read the same way.
test.each<[string, number | undefined]>([
  ['8080', 8080],
  [' 8080', 8080],
  ['8080 ', 8080],
  ['\t443\n', 443],
  ['08388', 8388],
  ['1', 1],
  ['65535', 65535],
  ['0', undefined],
  ['65536', undefined],
  ['', undefined],
  ['   ', undefined],
  ['+80', undefined],
  ['-1', undefined],
  ['80.0', undefined],
  ['1e3', undefined],
  ['0x50', undefined],
  ['80 80', undefined],
  ['８０８０', undefined],
])('port field %j reads as %s', (text, port) => {
  expect(portValue(text)).toBe(port);
  expect(checkNodeForm({ ...good, port: text }, false)?.key).toBe(port === undefined ? 'node.form.portInvalid' : undefined);
});
