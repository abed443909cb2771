// The window's web view draws none of the page's alert, confirm and prompt boxes: the shell answers each
// "no" (or nothing) at once, so an action behind one silently never happens. Questions are asked in the
// page's own dialogs; this check keeps the boxes out of the front end, in whatever form they are reached.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, test } from 'vitest';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const BOXES = new Set(['alert', 'confirm', 'prompt']);
// Building a program over the whole front end takes seconds; only a hang should miss this.
const DEADLINE_MS = 120_000;

function config(): ts.ParsedCommandLine {
  const parsed = ts.getParsedCommandLineOfConfigFile(join(root, 'tsconfig.json'), {}, {
    ...ts.sys,
    onUnRecoverableConfigFileDiagnostic: (d) => {
      throw new Error(ts.flattenDiagnosticMessageText(d.messageText, '\n'));
    },
  });
  if (!parsed) throw new Error('tsconfig.json unreadable');
  return parsed;
}

/** Where the given sources reach a box of the browser's own: "file:line name". */
function boxUses(files: string[], base: string): string[] {
  const program = ts.createProgram(files, config().options);
  const checker = program.getTypeChecker();
  // The boxes as the browser declares them (globals and members of Window), not names of our own.
  const isBox = (symbol: ts.Symbol | undefined): boolean =>
    !!symbol &&
    BOXES.has(symbol.name) &&
    (symbol.declarations ?? []).some((d) => program.isSourceFileDefaultLibrary(d.getSourceFile()));
  const found: string[] = [];
  for (const file of program.getSourceFiles()) {
    if (!files.includes(file.fileName)) continue;
    const report = (node: ts.Node, name: string) =>
      found.push(`${relative(base, file.fileName)}:${file.getLineAndCharacterOfPosition(node.getStart()).line + 1} ${name}`);
    // Only nodes that name a box are put to the checker: resolving every name would check the whole program.
    (function walk(node: ts.Node) {
      if (ts.isIdentifier(node) && BOXES.has(node.text) && isBox(checker.getSymbolAtLocation(node))) report(node, node.text);
      else if (ts.isElementAccessExpression(node) && ts.isStringLiteralLike(node.argumentExpression)) {
        const name = node.argumentExpression.text;
        if (BOXES.has(name) && isBox(checker.getTypeAtLocation(node.expression).getProperty(name))) report(node, name);
      } else if (ts.isBindingElement(node) && !node.propertyName && ts.isIdentifier(node.name) && ts.isObjectBindingPattern(node.parent)) {
        // `const { confirm } = window`: the name is a variable of our own, the member it is taken from is not
        const name = node.name.text;
        if (BOXES.has(name) && isBox(checker.getTypeAtLocation(node.parent).getProperty(name))) report(node, name);
      }
      ts.forEachChild(node, walk);
    })(file);
  }
  return found;
}

describe('the browser boxes (alert, confirm, prompt)', () => {
  test('are found in each form a source can reach them', () => {
    const dir = mkdtempSync(join(tmpdir(), 'page-dialogs-'));
    try {
      const file = join(dir, 'uses.ts');
      writeFileSync(
        file,
        [
          "if (confirm('a')) alert('b');",
          "window.confirm('c');",
          "globalThis.prompt('d');",
          "window['alert']('e');",
          'const { confirm: ask } = window;',
          'const later = window.prompt;',
          'export function f() {',
          '  const { alert } = self;',
          '  return alert;',
          '}',
          // names of our own are fine
          'const own = { confirm: () => true, alert: 1 };',
          'own.confirm();',
          'export { ask, later, own };',
        ].join('\n'),
      );
      expect(boxUses([file], dir)).toEqual([
        'uses.ts:1 confirm',
        'uses.ts:1 alert',
        'uses.ts:2 confirm',
        'uses.ts:3 prompt',
        'uses.ts:4 alert',
        'uses.ts:5 confirm',
        'uses.ts:6 prompt',
        'uses.ts:8 alert',
      ]);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, DEADLINE_MS);

  test('are used nowhere in the front end', () => {
    const files = config().fileNames.filter((f) => f.startsWith(join(root, 'src') + '/') || f.startsWith(join(root, 'tests') + '/'));
    expect(files.length).toBeGreaterThan(50);
    expect(boxUses(files, root)).toEqual([]);
  }, DEADLINE_MS);
});
