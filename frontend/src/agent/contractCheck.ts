// What the dispatcher answers for a call before the command's body acts, from its table
// (contract.gen.ts): "Command … not found" for a name outside it, the decoding text for an argument it
// cannot decode, or the owning module's refusal of a word outside an argument's set. The stand-in backend
// refuses with it what the real one refuses.
import { type ArgType, COMMANDS, type CommandName, REFUSALS, WORDS } from './contract.gen';

const EXPECTED: Record<ArgType, string> = {
  text: 'a string',
  u16: 'u16',
  u32: 'u32',
  i64: 'i64',
  bool: 'a boolean',
  texts: 'a sequence of strings',
  any: 'any value',
};

const RANGE: Partial<Record<ArgType, [number, number]>> = {
  u16: [0, 65535],
  u32: [0, 4294967295],
  i64: [-9223372036854775808, 9223372036854775807],
};

// How the dispatcher's JSON reader names a value it did not expect.
function unexpected(v: unknown): string {
  if (typeof v === 'string') return `string ${JSON.stringify(v)}`;
  if (typeof v === 'boolean') return `boolean \`${v}\``;
  if (typeof v === 'number') return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (Array.isArray(v)) return 'sequence';
  if (typeof v === 'object' && v !== null) return 'map';
  return 'null';
}

function typeError(v: unknown, type: ArgType): string | undefined {
  const wrong = `invalid type: ${unexpected(v)}, expected ${EXPECTED[type]}`;
  switch (type) {
    case 'text':
      return typeof v === 'string' ? undefined : wrong;
    case 'bool':
      return typeof v === 'boolean' ? undefined : wrong;
    case 'texts':
      if (!Array.isArray(v)) return wrong;
      for (const item of v) if (typeof item !== 'string') return typeError(item, 'text');
      return undefined;
    case 'any':
      return undefined;
    default: {
      if (typeof v !== 'number' || !Number.isInteger(v)) return wrong;
      const [lo, hi] = RANGE[type]!;
      return v < lo || v > hi ? `invalid value: integer \`${v}\`, expected ${EXPECTED[type]}` : undefined;
    }
  }
}

const invalid = (cmd: string, key: string, reason: string) => `invalid args \`${key}\` for command \`${cmd}\`: ${reason}`;

/** The dispatcher's rejection of this call, or undefined when it lets it through to the body. */
export function refusal(cmd: string, args: Record<string, unknown>): unknown {
  if (!Object.hasOwn(COMMANDS, cmd)) return `Command ${cmd} not found`;
  const rule = COMMANDS[cmd as CommandName];
  if (rule.wholePayload) return undefined;
  const decoded: Record<string, unknown> = {};
  for (const arg of rule.args) {
    const present = Object.hasOwn(args, arg.key) && args[arg.key] !== undefined;
    const v = args[arg.key];
    // An "any value" argument keeps an explicit null; its body tells it from a missing key.
    if (!present || (v === null && (arg.required || arg.type !== 'any'))) {
      if (arg.required && !(arg.type === 'any' && present)) return invalid(cmd, arg.key, `command ${cmd} missing required key ${arg.key}`);
      continue;
    }
    const error = typeError(v, arg.type);
    if (error) return invalid(cmd, arg.key, error);
    decoded[arg.key] = v;
  }
  for (const arg of rule.args) {
    if (!arg.words) continue;
    const refused = REFUSALS[arg.words];
    const v = decoded[arg.key];
    if (v === undefined || v === null) {
      if (refused.absent !== null) return refused.absent;
      continue;
    }
    if (typeof v === 'string' && (WORDS[arg.words] as readonly string[]).includes(v)) continue;
    if (typeof v === 'string' && Object.hasOwn(refused.retired, v)) return refused.retired[v];
    return refused.other;
  }
  return undefined;
}
