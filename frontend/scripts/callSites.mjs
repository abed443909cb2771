// Lists every command call of the front end (AgentBridge's call, run and any in src/) with each value each
// argument can take there, as JSON for `tolm-contract --call-sites`. A value is followed back through the
// parameters of the functions that pass it on to the literals their callers write; where it cannot be
// followed further, the compiler's type of it stands for every value of that type.
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const parsed = ts.getParsedCommandLineOfConfigFile(join(root, 'tsconfig.json'), {}, {
  ...ts.sys,
  onUnRecoverableConfigFileDiagnostic: (d) => {
    throw new Error(ts.flattenDiagnosticMessageText(d.messageText, '\n'));
  },
});
const sources = parsed.fileNames.filter((f) => f.startsWith(join(root, 'src') + '/') && !/\.test\.tsx?$/.test(f));
const program = ts.createProgram(sources, parsed.options);
const checker = program.getTypeChecker();
const bridgeFile = join(root, 'src', 'agent', 'bridge.ts');
const ours = program.getSourceFiles().filter((f) => sources.includes(f.fileName));

const where = (node) => {
  const file = node.getSourceFile();
  const { line } = file.getLineAndCharacterOfPosition(node.getStart());
  return `${relative(root, file.fileName)}:${line + 1}`;
};

const calls = [];
for (const file of ours)
  (function walk(node) {
    if (ts.isCallExpression(node)) calls.push(node);
    ts.forEachChild(node, walk);
  })(file);

const declarationOf = (call) => checker.getResolvedSignature(call)?.declaration;
const callsOf = (fn) => calls.filter((c) => declarationOf(c) === fn);

function fromType(type, node) {
  if (type.isUnion()) return type.types.flatMap((t) => fromType(t, node));
  const from = where(node);
  if (type.isStringLiteral() || type.isNumberLiteral()) return [{ value: type.value, from }];
  if (type.flags & ts.TypeFlags.BooleanLiteral) return [{ value: type.intrinsicName === 'true', from }];
  if (type.flags & (ts.TypeFlags.Undefined | ts.TypeFlags.Void)) return [{ absent: true, from }];
  if (type.flags & ts.TypeFlags.Null) return [{ value: null, from }];
  if (type.flags & ts.TypeFlags.StringLike) return [{ any: 'string', from }];
  if (type.flags & ts.TypeFlags.NumberLike) return [{ any: 'number', from }];
  if (type.flags & ts.TypeFlags.BooleanLike) return [{ any: 'boolean', from }];
  if (checker.isArrayType(type) || checker.isTupleType(type)) return [{ any: 'array', from }];
  if (type.flags & ts.TypeFlags.Object) return [{ any: 'object', from }];
  return [{ any: 'unknown', from }];
}

// A const is followed to its value only where that value is written out; otherwise the compiler's type at
// the use (narrowed by the checks before it) says more.
const written = (e) =>
  ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e) || ts.isNumericLiteral(e) || ts.isObjectLiteralExpression(e) ||
  ts.isConditionalExpression(e) || [ts.SyntaxKind.TrueKeyword, ts.SyntaxKind.FalseKeyword, ts.SyntaxKind.NullKeyword].includes(e.kind);

// The declaration an identifier stands for: a parameter, or a const with its written value.
function origin(id) {
  const symbol = ts.isShorthandPropertyAssignment(id.parent) && id.parent.name === id
    ? checker.getShorthandAssignmentValueSymbol(id.parent)
    : checker.getSymbolAtLocation(id);
  const decl = symbol?.valueDeclaration;
  if (!decl) return undefined;
  if (ts.isParameter(decl) && ts.isIdentifier(decl.name)) return decl;
  if (ts.isVariableDeclaration(decl) && decl.initializer && written(decl.initializer) && ts.getCombinedNodeFlags(decl) & ts.NodeFlags.Const)
    return decl;
  return undefined;
}

// What a parameter receives: the matching argument of each call of its function (its default, or nothing,
// where a call leaves it out). Undefined when nothing in src calls the function by name.
function passed(param, follow, seen) {
  const fn = param.parent;
  const sites = callsOf(fn);
  if (sites.length === 0 || seen.has(param)) return undefined;
  const next = new Set(seen).add(param);
  const index = fn.parameters.indexOf(param);
  return sites.map((c) => {
    const arg = c.arguments[index];
    if (!arg || ts.isSpreadElement(arg)) return arg ? undefined : param.initializer ? follow(param.initializer, next) : absentAt(c);
    return follow(arg, next);
  });
}

// What a parameter's callers pass, less what the checks before this use rule out: where the compiler has
// narrowed the parameter's declared type to a few literals here, only those remain. (The declared type
// itself filters nothing: a caller's value outside it is what this scan is for.)
function narrowed(list, use, param) {
  const here = checker.getTypeAtLocation(use);
  if (here === checker.getTypeAtLocation(param.name)) return list;
  const known = fromType(here, use);
  if (known.some((k) => 'any' in k)) return list;
  const key = (c) => (c.absent ? 'absent' : JSON.stringify(c.value));
  const allowed = new Set(known.map(key));
  const kept = list.filter((c) => !('any' in c) && allowed.has(key(c)));
  return list.some((c) => 'any' in c) ? [...kept, ...known] : kept;
}

const absentAt = (node) => [{ absent: true, from: where(node) }];

function values(expr, seen = new Set()) {
  while (ts.isParenthesizedExpression(expr)) expr = expr.expression;
  const from = where(expr);
  if (ts.isStringLiteral(expr) || ts.isNoSubstitutionTemplateLiteral(expr)) return [{ value: expr.text, from }];
  if (ts.isNumericLiteral(expr)) return [{ value: Number(expr.text), from }];
  if (expr.kind === ts.SyntaxKind.TrueKeyword) return [{ value: true, from }];
  if (expr.kind === ts.SyntaxKind.FalseKeyword) return [{ value: false, from }];
  if (expr.kind === ts.SyntaxKind.NullKeyword) return [{ value: null, from }];
  if (ts.isConditionalExpression(expr)) return [...values(expr.whenTrue, seen), ...values(expr.whenFalse, seen)];
  if (ts.isIdentifier(expr)) {
    const decl = origin(expr);
    if (decl && ts.isVariableDeclaration(decl)) return values(decl.initializer, seen);
    if (decl) {
      const got = passed(decl, values, seen);
      if (got && got.every((g) => g !== undefined)) return narrowed(got.flat(), expr, decl);
    }
  }
  return fromType(checker.getTypeAtLocation(expr), expr);
}

// Each key an argument object can hold, with its values; a key that only some forms of the object hold
// can also be absent.
function merge(forms, node) {
  const out = {};
  const keys = new Set(forms.flatMap((f) => Object.keys(f)));
  for (const key of keys) out[key] = forms.flatMap((f) => f[key] ?? absentAt(node));
  return out;
}

function objectFromType(type, node) {
  const out = {};
  for (const prop of checker.getPropertiesOfType(type)) {
    const t = checker.getTypeOfSymbolAtLocation(prop, node);
    out[prop.name] = [...fromType(t, node), ...(prop.flags & ts.SymbolFlags.Optional ? absentAt(node) : [])];
  }
  return out;
}

function objectValues(expr, seen = new Set()) {
  while (ts.isParenthesizedExpression(expr) || ts.isAsExpression(expr)) expr = expr.expression;
  if (ts.isConditionalExpression(expr)) return merge([objectValues(expr.whenTrue, seen), objectValues(expr.whenFalse, seen)], expr);
  if (ts.isIdentifier(expr)) {
    const decl = origin(expr);
    if (decl && ts.isVariableDeclaration(decl)) return objectValues(decl.initializer, seen);
    if (decl) {
      const got = passed(decl, objectValues, seen);
      if (got && got.every((g) => g !== undefined)) return merge(got, expr);
    }
  }
  if (!ts.isObjectLiteralExpression(expr)) return objectFromType(checker.getTypeAtLocation(expr), expr);
  let out = {};
  for (const p of expr.properties) {
    if (ts.isSpreadAssignment(p)) out = { ...out, ...objectValues(p.expression, seen) };
    else if (ts.isPropertyAssignment(p) && ts.isComputedPropertyName(p.name)) {
      // `{ [key]: value }`: one of the key's words, each with the value.
      const keys = fromType(checker.getTypeAtLocation(p.name.expression), p.name);
      if (!keys.every((k) => typeof k.value === 'string')) return objectFromType(checker.getTypeAtLocation(expr), expr);
      for (const k of keys) out[k.value] = [...values(p.initializer, seen), ...(keys.length > 1 ? absentAt(p) : [])];
    } else if (ts.isPropertyAssignment(p)) out[p.name.getText()] = values(p.initializer, seen);
    else if (ts.isShorthandPropertyAssignment(p)) out[p.name.text] = values(p.name, seen);
    else return null;
  }
  return out;
}

// Undefined is left out of the argument object (AgentBridge's compact).
const dedupe = (list) => [...new Map(list.map((c) => [JSON.stringify(c.absent ? { absent: true } : c), c])).values()];

const sites = [];
for (const call of calls) {
  const decl = declarationOf(call);
  if (!decl || !ts.isMethodDeclaration(decl) || decl.getSourceFile().fileName !== bridgeFile) continue;
  const owner = decl.parent;
  if (!ts.isClassDeclaration(owner) || owner.name?.text !== 'AgentBridge') continue;
  if (!['call', 'run', 'any'].includes(decl.name.getText())) continue;
  const [name, args] = call.arguments;
  if (!name || !ts.isStringLiteral(name)) continue;
  const object = args ? objectValues(args) : {};
  if (object) for (const key of Object.keys(object)) object[key] = dedupe(object[key]);
  sites.push({ site: where(call), command: name.text, args: object });
}
process.stdout.write(JSON.stringify(sites, null, 1) + '\n');
