// Refuses an export of src/ that nothing uses: no module imports it and its own file does not use
// it either, so it is dead code. Imports from tests count, since a test drives what it imports;
// re-exports count as imports. Run by `npm run lint`.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const root = path.resolve(fileURLToPath(new URL('.', import.meta.url)), '..');
const config = ts.getParsedCommandLineOfConfigFile(path.join(root, 'tsconfig.json'), {}, { ...ts.sys, onUnRecoverableConfigFileDiagnostic: () => {} });
const program = ts.createProgram(config.fileNames, config.options);
const checker = program.getTypeChecker();
const src = path.join(root, 'src') + path.sep;
// The modules the bundler starts from.
const entries = new Set([path.join(src, 'main.tsx')]);

const used = new Map(); // file -> Set of names ('*' for every name)
const use = (file, name) => {
  if (!used.has(file)) used.set(file, new Set());
  used.get(file).add(name);
};
const resolve = (specifier, from) =>
  ts.resolveModuleName(specifier, from, config.options, ts.sys).resolvedModule?.resolvedFileName;

for (const file of program.getSourceFiles()) {
  if (file.isDeclarationFile || file.fileName.includes('node_modules')) continue;
  const visit = (node) => {
    if (ts.isImportDeclaration(node) && ts.isStringLiteral(node.moduleSpecifier)) {
      const target = resolve(node.moduleSpecifier.text, file.fileName);
      const clause = node.importClause;
      if (target && clause) {
        if (clause.name) use(target, 'default');
        const bindings = clause.namedBindings;
        if (bindings && ts.isNamespaceImport(bindings)) use(target, '*');
        if (bindings && ts.isNamedImports(bindings)) {
          for (const element of bindings.elements) use(target, (element.propertyName ?? element.name).text);
        }
      }
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      const target = resolve(node.moduleSpecifier.text, file.fileName);
      if (target && node.exportClause && ts.isNamedExports(node.exportClause)) {
        for (const element of node.exportClause.elements) use(target, (element.propertyName ?? element.name).text);
      } else if (target) {
        use(target, '*');
      }
    } else if (ts.isCallExpression(node) && node.arguments.length > 0 && ts.isStringLiteral(node.arguments[0])) {
      // import('...') and vi.mock('...') / vi.importActual('...')
      const callee = node.expression;
      const dynamic = callee.kind === ts.SyntaxKind.ImportKeyword;
      const mocked = ts.isPropertyAccessExpression(callee) && ['mock', 'importActual'].includes(callee.name.text);
      const target = (dynamic || mocked) && resolve(node.arguments[0].text, file.fileName);
      if (target) use(target, dynamic ? 'default' : '*');
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteral(node.argument.literal)) {
      const target = resolve(node.argument.literal.text, file.fileName);
      if (target) use(target, node.qualifier && ts.isIdentifier(node.qualifier) ? node.qualifier.text : '*');
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
}

// The symbols a file refers to, other than at their declarations.
function referenced(file) {
  const symbols = new Set();
  const visit = (node) => {
    if (ts.isIdentifier(node)) {
      const parent = node.parent;
      const declaring = parent && 'name' in parent && parent.name === node && !ts.isPropertyAccessExpression(parent) && !ts.isShorthandPropertyAssignment(parent);
      let symbol = checker.getSymbolAtLocation(node);
      if (ts.isShorthandPropertyAssignment(parent)) symbol = checker.getShorthandAssignmentValueSymbol(parent);
      if (symbol && !declaring && !ts.isExportSpecifier(parent)) symbols.add(symbol);
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return symbols;
}

const unused = [];
for (const file of program.getSourceFiles()) {
  if (!file.fileName.startsWith(src) || file.isDeclarationFile || entries.has(file.fileName)) continue;
  const symbol = checker.getSymbolAtLocation(file);
  if (!symbol) continue;
  const names = used.get(file.fileName) ?? new Set();
  if (names.has('*')) continue;
  const local = referenced(file);
  for (const exported of checker.getExportsOfModule(symbol)) {
    if (names.has(exported.name)) continue;
    const target = exported.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(exported) : exported;
    if (local.has(target) || local.has(exported)) continue;
    const declaration = exported.declarations?.[0];
    // a name another module re-exports lives where it is declared
    if (declaration && declaration.getSourceFile() !== file) continue;
    const line = declaration ? file.getLineAndCharacterOfPosition(declaration.getStart()).line + 1 : 0;
    unused.push(`${path.relative(root, file.fileName)}:${line}: "${exported.name}" is exported but never imported`);
  }
}

if (unused.length > 0) {
  console.error(unused.join('\n'));
  console.error(`${unused.length} unused export(s): remove them, or the export keyword.`);
  process.exit(1);
}
