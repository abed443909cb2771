// The bridge's modules import in one direction: two of them importing each other (types included) would
// leave neither the owner of what they share.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from 'vitest';

const dir = __dirname;

function imports(file: string): string[] {
  const text = readFileSync(join(dir, file), 'utf8');
  return [...text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^;]*?\bfrom\s+'\.\/([\w.]+)'/g)].map((m) => `${m[1]}.ts`);
}

test('no module of the bridge imports one that imports it back, directly or through others', () => {
  const files = readdirSync(dir).filter((f) => f.endsWith('.ts') && !f.endsWith('.test.ts'));
  const graph = new Map(files.map((f) => [f, imports(f).filter((g) => files.includes(g))]));
  const cycles: string[] = [];
  const walk = (f: string, path: string[]) => {
    for (const g of graph.get(f) ?? []) {
      if (g === path[0]) cycles.push([...path, g].join(' → '));
      else if (!path.includes(g) && g > path[0]) walk(g, [...path, g]);
    }
  };
  for (const f of files) walk(f, [f]);
  expect(cycles).toEqual([]);
});
