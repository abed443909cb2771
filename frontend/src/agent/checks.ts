// Field-by-field checks of backend replies. A missing or mistyped required field fails the whole
// reply with the format error; a mistyped optional field reads as absent.
import { formatError } from './errors';

export type Obj = Record<string, unknown>;

export function isObj(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function obj(v: unknown): Obj {
  if (!isObj(v)) throw formatError('reply_format');
  return v;
}

export function reqStr(o: Obj, k: string): string {
  const v = o[k];
  if (typeof v !== 'string') throw formatError('reply_format');
  return v;
}

export function reqNum(o: Obj, k: string): number {
  const v = o[k];
  if (typeof v !== 'number' || !Number.isFinite(v)) throw formatError('reply_format');
  return v;
}

export function reqBool(o: Obj, k: string): boolean {
  const v = o[k];
  if (typeof v !== 'boolean') throw formatError('reply_format');
  return v;
}

export function optStr(o: Obj, k: string): string | undefined {
  const v = o[k];
  return typeof v === 'string' ? v : undefined;
}

export function optNum(o: Obj, k: string): number | undefined {
  const v = o[k];
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

export function optInt(o: Obj, k: string): number | undefined {
  const v = optNum(o, k);
  return v !== undefined && Number.isInteger(v) ? v : undefined;
}

export function optBool(o: Obj, k: string): boolean | undefined {
  const v = o[k];
  return typeof v === 'boolean' ? v : undefined;
}

export function optObj(o: Obj, k: string): Obj | undefined {
  const v = o[k];
  return isObj(v) ? v : undefined;
}

/** A required list; each element goes through `each`, which may throw the format error. */
export function reqList<T>(o: Obj, k: string, each: (v: unknown) => T): T[] {
  const v = o[k];
  if (!Array.isArray(v)) throw formatError('reply_format');
  return v.map(each);
}

/** An optional list: absent or mistyped reads as empty. */
export function optList<T>(o: Obj, k: string, each: (v: unknown) => T): T[] {
  const v = o[k];
  return Array.isArray(v) ? v.map(each) : [];
}

export function strList(o: Obj, k: string): string[] {
  const v = o[k];
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

export function oneOf<T extends string>(v: unknown, allowed: readonly T[], fallback: T): T {
  return typeof v === 'string' && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

export function optOneOf<T extends string>(v: unknown, allowed: readonly T[]): T | undefined {
  return typeof v === 'string' && (allowed as readonly string[]).includes(v) ? (v as T) : undefined;
}

/** Milliseconds since 1970 from an RFC 3339 text or a number of seconds or milliseconds. */
export function timeMs(v: unknown): number | undefined {
  if (typeof v === 'number' && Number.isFinite(v)) return v < 1e11 ? v * 1000 : v;
  if (typeof v === 'string' && v !== '') {
    const t = Date.parse(v);
    return Number.isNaN(t) ? undefined : t;
  }
  return undefined;
}

/** A reply field as a record keeps it: the contract's type, with null (nothing) read as undefined. */
export type Opt<T> = Exclude<T, null> | undefined;

/**
 * A contract word set as a list to check replies with at run time. The type check refuses a word outside
 * the set and a list that leaves one of its words out: `words<Set>()(['a', 'b'])`.
 */
export function words<T extends string>() {
  return <const L extends readonly T[]>(list: L & ([Exclude<T, L[number]>] extends [never] ? unknown : { missing: Exclude<T, L[number]> })): readonly T[] => list;
}
