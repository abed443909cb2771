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

// Recorded replies replace the written ones of the same name once the recorder has produced them.
const written = load(join(root, 'contract'));
const recorded = load(join(root, 'recorded'));

export function fixture(name: string): Fixture {
  const f = recorded.get(name) ?? written.get(name);
  if (!f) throw new Error(`no fixture ${name}`);
  return f;
}

export function reply<T = unknown>(name: string): T {
  return structuredClone(fixture(name).reply) as T;
}

export function allFixtures(): Fixture[] {
  const names = new Set([...written.keys(), ...recorded.keys()]);
  return [...names].map(fixture);
}
