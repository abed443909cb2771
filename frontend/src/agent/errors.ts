// The error every failed bridge operation throws, and the conversion of anything thrown into it.

export const ERROR_PLACEHOLDER = '操作失败';

export class BridgeError extends Error {
  readonly code: string;
  readonly details: Record<string, unknown> | undefined;
  readonly retryable: boolean;
  readonly hasMessage: boolean;

  constructor(
    code: string,
    message: string,
    details?: Record<string, unknown>,
    retryable = false,
    hasMessage?: boolean,
  ) {
    super(message);
    this.name = 'BridgeError';
    this.code = code;
    this.details = details;
    this.retryable = retryable;
    this.hasMessage = hasMessage ?? message.trim() !== '';
  }

  /** The details' reason, when it is a text. */
  get reason(): string | undefined {
    const r = this.details?.reason;
    return typeof r === 'string' ? r : undefined;
  }
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function toBridgeError(e: unknown, fallbackCode = 'INTERNAL'): BridgeError {
  if (e instanceof BridgeError) return e;
  if (typeof e === 'string') {
    return new BridgeError(fallbackCode, e.trim() === '' ? ERROR_PLACEHOLDER : e, undefined, false, e.trim() !== '');
  }
  if (typeof e === 'object' && e !== null) {
    const o = e as Record<string, unknown>;
    const code = typeof o.code === 'string' && o.code !== '' ? o.code : fallbackCode;
    const hasText = typeof o.message === 'string' && o.message.trim() !== '';
    const message = typeof o.message === 'string' && o.message !== '' ? o.message : ERROR_PLACEHOLDER;
    const details = isPlainObject(o.details) ? o.details : undefined;
    return new BridgeError(code, message, details, o.retryable === true, hasText);
  }
  return new BridgeError(fallbackCode, ERROR_PLACEHOLDER, undefined, false, false);
}

/** A local reply-check failure: the backend answered, but not in the shape the interface needs. */
export function formatError(reason: 'reply_format' | 'node_without_id' | 'probe_incomplete'): BridgeError {
  const messages = {
    reply_format: 'The server data format is incorrect',
    node_without_id: 'The backend returned a node without an identifier',
    probe_incomplete: 'The node test returned incomplete data.',
  } as const;
  return new BridgeError('UPSTREAM_ERROR', messages[reason], { reason }, false, true);
}

export function isNotBuilt(e: unknown): boolean {
  return e instanceof BridgeError && e.code === 'INTERNAL' && e.reason === 'not_built';
}
