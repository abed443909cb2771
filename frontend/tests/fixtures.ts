// Backend replies for tests, read from fixtures/: each file names the command and says where its
// reply came from (written from the command contract, or recorded from the dispatcher).
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export interface Fixture {
  source: string;
  command: string;
  reply: unknown;
}

/** A UI event as the backend sent it while replies were recorded. */
export interface EventFixture {
  source: string;
  event: string;
  payload: Record<string, unknown>;
}

const root = join(__dirname, '..', 'fixtures');

function load(dir: string): Map<string, Fixture> {
  const out = new Map<string, Fixture>();
  let files: string[] = [];
  try {
    files = readdirSync(dir).filter((f) => f.endsWith('.json'));
  } catch {
    return out;
  }
  for (const f of files) out.set(f.replace(/\.json$/, ''), JSON.parse(readFileSync(join(dir, f), 'utf8')) as Fixture);
  return out;
}

// The unit and browser scenarios are built on the written replies (their names, node lists and times);
// a recorded reply is used where no written one exists. Every reply of both kinds passes its reply check
// (src/agent/records.test.ts), which is how the recorded ones hold the front end to the real dispatcher.
const written = load(join(root, 'contract'));
const recorded = load(join(root, 'recorded'));

export function fixture(name: string): Fixture {
  const f = written.get(name) ?? recorded.get(name);
  if (!f) throw new Error(`no fixture ${name}`);
  return f;
}

export function reply<T = unknown>(name: string): T {
  return structuredClone(fixture(name).reply) as T;
}

/** A reply recorded from the dispatcher, even where a written one of the same name exists. */
export function recordedReply<T = unknown>(name: string): T {
  const f = recorded.get(name);
  if (!f || typeof f.command !== 'string') throw new Error(`no recorded reply ${name}`);
  return structuredClone(f.reply) as T;
}

/** An event recorded with the replies ("event.<name>.<case>"). */
export function recordedEvent(name: string): EventFixture {
  const f = recorded.get(name) as unknown as EventFixture | undefined;
  if (!f || typeof f.event !== 'string') throw new Error(`no recorded event ${name}`);
  return structuredClone(f);
}

/** Every reply fixture (recorded events are not replies). */
export function allFixtures(): Fixture[] {
  return [...written.values(), ...recorded.values()].filter((f) => typeof f.command === 'string');
}
