// E-mail sign-in: the address and the code are checked in the form (nothing is sent otherwise), the
// code request starts a countdown before another can be sent, and the errors that mean "sign in
// first" or "this device's identity is lost" are told apart from the ones worth another try.
import { toBridgeError } from '../agent/errors';
import type { Said } from '../i18n/errorText';
import { logToken, uiLog } from '../log/uiLog';
import { Store } from '../ui/store';
import { accountErrorKind } from './accountErrors';
import { Timer } from './clock';
import type { ServersController } from './servers';

export const DEFAULT_COOLDOWN_S = 60;

/** Text before one "@", and a domain with a dot inside it; no spaces anywhere. */
export function validEmail(email: string): boolean {
  return /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(email);
}

export function validCode(code: string): boolean {
  return /^[0-9]{6}$/.test(code);
}

export interface SignInState {
  step: 'email' | 'code';
  email: string;
  code: string;
  busy: boolean;
  error: Said | undefined;
  /** Seconds until another code may be asked for. */
  cooldown: number;
  deviceLost: boolean;
}

const START: SignInState = { step: 'email', email: '', code: '', busy: false, error: undefined, cooldown: 0, deviceLost: false };

export class SignInController {
  readonly store = new Store<SignInState>(START);
  private readonly tick: Timer;
  private cooldownUntil = 0;

  constructor(private readonly servers: ServersController) {
    this.tick = new Timer(servers.clock);
  }

  get state(): SignInState {
    return this.store.get();
  }

  setEmail(email: string): void {
    this.store.set({ email, error: undefined });
  }

  setCode(code: string): void {
    this.store.set({ code, error: undefined });
  }

  /** Back to the address, e.g. to correct it; the countdown keeps running. */
  editEmail(): void {
    this.store.set({ step: 'email', code: '', error: undefined });
  }

  reset(): void {
    this.tick.clear();
    this.cooldownUntil = 0;
    this.store.set(START);
  }

  private startCooldown(seconds: number): void {
    this.cooldownUntil = this.servers.clock.now() + seconds * 1000;
    this.countDown();
  }

  private countDown(): void {
    const ms = this.cooldownUntil - this.servers.clock.now();
    const left = Math.max(0, Math.ceil(ms / 1000));
    this.store.set({ cooldown: left });
    // the next whole second of the countdown
    if (left > 0) this.tick.set(ms % 1000 || 1000, () => this.countDown());
  }

  async sendCode(): Promise<void> {
    const s = this.state;
    const email = s.email.trim();
    if (s.busy || s.cooldown > 0) return;
    if (!validEmail(email)) {
      this.store.set({ error: { key: 'login.emailInvalid' } });
      return;
    }
    this.store.set({ busy: true, error: undefined, email });
    try {
      const ticket = await this.servers.bridge.myServerLoginStart(email);
      this.store.set({ busy: false, step: 'code', code: '' });
      this.startCooldown(ticket.cooldownSeconds ?? DEFAULT_COOLDOWN_S);
      uiLog('info', 'login code requested', 'account');
    } catch (err) {
      const e = toBridgeError(err);
      const wait = e.details?.retry_after_seconds;
      if (e.reason === 'email_cooldown' && typeof wait === 'number' && wait > 0) this.startCooldown(wait);
      this.store.set({ busy: false, error: { error: e, fallback: 'login.sendFailed' } });
      uiLog('warn', `login code request failed reason=${logToken(e.reason)}`, 'account');
    }
  }

  async verify(): Promise<boolean> {
    const s = this.state;
    const code = s.code.trim();
    if (s.busy) return false;
    if (!validCode(code)) {
      this.store.set({ error: { key: 'login.codeInvalid' } });
      return false;
    }
    this.store.set({ busy: true, error: undefined });
    try {
      const account = await this.servers.bridge.myServerLoginVerify(s.email, code);
      this.reset();
      this.servers.setAccount(account);
      if (this.servers.signedIn()) void this.servers.loadList();
      uiLog('info', 'login verified', 'account');
      return true;
    } catch (err) {
      const e = toBridgeError(err);
      this.store.set({ busy: false, error: { error: e, fallback: 'login.verifyFailed' }, deviceLost: accountErrorKind(e) === 'device_lost' });
      uiLog('warn', `login verify failed reason=${logToken(e.reason)}`, 'account');
      return false;
    }
  }

  /** A lost device identity is registered afresh, never retried as it was. */
  async registerDevice(): Promise<void> {
    if (this.state.busy) return;
    this.store.set({ busy: true, error: undefined });
    try {
      await this.servers.bridge.myServerRegisterDevice();
      this.store.set({ busy: false, deviceLost: false });
    } catch (e) {
      this.store.set({ busy: false, error: { error: e, fallback: 'login.registerFailed' } });
    }
  }

  dispose(): void {
    this.tick.clear();
  }
}
