// What an own-server or sign-in error asks of the user, read from its reason: kept apart from the sign-in
// form and the server list, which both tell these cases apart.
import { toBridgeError } from '../agent/errors';

const SIGN_IN_FIRST = new Set(['auth_required', 'token_invalid']);
const DEVICE_LOST = new Set(['auth_required', 'device_identity_lost', 'device_missing', 'device_mismatch']);

/** What an own-server error asks of the user: to sign in, to register this device again, or nothing special. */
export function accountErrorKind(err: unknown): 'sign_in' | 'device_lost' | undefined {
  const r = toBridgeError(err).reason;
  if (!r) return undefined;
  if (DEVICE_LOST.has(r) && r !== 'auth_required') return 'device_lost';
  return SIGN_IN_FIRST.has(r) ? 'sign_in' : undefined;
}
