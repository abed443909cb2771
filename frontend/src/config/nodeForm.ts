// Checks of the dialog for adding or editing a node by hand, in the order the messages appear.
import { BUNDLED_CORE_METHODS, NODE_METHODS } from '../agent/contract.gen';
import type { TextKey } from '../i18n';

// The methods a node may have and those the bundled proxy core dials, as the backend lists them.
export const METHODS = NODE_METHODS;
export const DEFAULT_METHOD = 'aes-256-gcm';
// A new node gets only the methods the core dials.
const DIALED_METHODS: readonly string[] = BUNDLED_CORE_METHODS;

/** The dialog's choices: the methods the core dials, and a node's own method when it is another one. */
export function methodChoices(current?: string): readonly string[] {
  if (current === undefined || DIALED_METHODS.includes(current) || !(METHODS as readonly string[]).includes(current)) return DIALED_METHODS;
  return [...DIALED_METHODS, current];
}

export interface NodeForm {
  name: string;
  server: string;
  port: string;
  method: string;
  password: string;
}

export interface FormError {
  field: keyof NodeForm;
  key: TextKey;
}

const DOTTED_QUAD = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

/**
 * An IPv6 address as text, without brackets: eight groups, or fewer around one "::"; a dotted quad
 * only as its last part (counting as two groups), so that "127.0.0.1:8388" is an address with a port.
 */
function isBareIpv6(s: string): boolean {
  const halves = s.split('::');
  if (halves.length > 2) return false;
  const groups = halves.flatMap((h) => (h === '' ? [] : h.split(':')));
  const tail = halves[halves.length - 1];
  let count = groups.length;
  if (tail !== '' && DOTTED_QUAD.test(groups[groups.length - 1])) {
    groups.pop();
    count += 1;
  }
  if (!groups.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) return false;
  return halves.length === 2 ? count <= 7 : count === 8;
}

function utf8Bytes(s: string): number {
  return new TextEncoder().encode(s).length;
}

/** Decoded length of base64 (standard or URL-safe letters, trailing "=" optional), or -1. */
export function base64Bytes(s: string): number {
  const body = s.replace(/=+$/, '');
  if (!/^[A-Za-z0-9+/_-]*$/.test(body) || body.length % 4 === 1) return -1;
  const padded = s.length - body.length;
  if (padded > 0 && (body.length + padded) % 4 !== 0) return -1;
  return Math.floor((body.length * 6) / 8);
}

export function keyBytesFor(method: string): number | undefined {
  if (method === '2022-blake3-aes-128-gcm') return 16;
  if (method === '2022-blake3-aes-256-gcm' || method === '2022-blake3-chacha20-poly1305') return 32;
  return undefined;
}

/** A port typed into a field: spaces around it don't count; then only digits, from 1 to 65535. */
export function portValue(text: string): number | undefined {
  const s = text.trim();
  if (!/^\d+$/.test(s)) return undefined;
  const n = Number(s);
  return n >= 1 && n <= 65535 ? n : undefined;
}

/** The first problem of the form, or none. `editing` lets an empty password keep the old one. */
export function checkNodeForm(f: NodeForm, editing: boolean, renameOnly = false): FormError | undefined {
  const name = f.name.trim();
  if (name === '') return { field: 'name', key: 'node.form.nameRequired' };
  if ([...name].length > 64) return { field: 'name', key: 'node.form.nameTooLong' };
  if (renameOnly) return undefined;
  const server = f.server.trim();
  if (server === '') return { field: 'server', key: 'node.form.serverRequired' };
  if (server.includes('://')) return { field: 'server', key: 'node.form.serverScheme' };
  if (server.includes(':') && !isBareIpv6(server)) return { field: 'server', key: 'node.form.serverPort' };
  if (utf8Bytes(server) > 253) return { field: 'server', key: 'node.form.serverTooLong' };
  // eslint-disable-next-line no-control-regex
  if (/[\s/\\\u0000-\u001f\u007f]/.test(server)) return { field: 'server', key: 'node.form.serverInvalid' };
  if (portValue(f.port) === undefined) return { field: 'port', key: 'node.form.portInvalid' };
  if (!(METHODS as readonly string[]).includes(f.method)) return { field: 'method', key: 'node.form.methodInvalid' };
  const pw = f.password;
  if (pw === '') return editing ? undefined : { field: 'password', key: 'node.form.passwordRequired' };
  if ([...pw].length > 256) return { field: 'password', key: 'node.form.passwordTooLong' };
  const need = keyBytesFor(f.method);
  if (need !== undefined && base64Bytes(pw) !== need) {
    return { field: 'password', key: need === 16 ? 'node.form.password2022_16' : 'node.form.password2022_32' };
  }
  return undefined;
}
