// Backend replies for tests, read from fixtures/: each file names the command and says where its
// reply came from (written from the command contract, or recorded from the dispatcher).
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export interface Fixture {
  source: string;
  command: string;
  reply: unknown;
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

export function allFixtures(): Fixture[] {
  return [...written.values(), ...recorded.values()];
}
