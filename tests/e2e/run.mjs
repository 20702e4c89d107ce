// Runs browser test files: each tests/e2e/*.test.ts given (all of them without arguments) is
// bundled by the front end's esbuild for node, with playwright-core left to the front end's
// node_modules, and handed to node's own test runner.
//
//   node tests/e2e/run.mjs [--build-dir DIR] [FILE.test.ts ...]
import { spawnSync } from 'node:child_process';
import { mkdir, readdir } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '../..');
const frontend = path.join(source, 'frontend');
const { build } = createRequire(path.join(frontend, 'package.json'))('esbuild');

const args = process.argv.slice(2);
let buildDir = path.join(source, 'build');
if (args[0] === '--build-dir') {
  buildDir = path.resolve(args[1]);
  args.splice(0, 2);
}
const files = args.length
  ? args.map((f) => path.resolve(f))
  : (await readdir(here)).filter((f) => f.endsWith('.test.ts')).sort().map((f) => path.join(here, f));

const out = path.join(buildDir, 'e2e-tests');
await mkdir(out, { recursive: true });
const built = [];
for (const file of files) {
  const outfile = path.join(out, path.basename(file).replace(/\.ts$/, '.cjs'));
  await build({
    entryPoints: [file],
    outfile,
    bundle: true,
    platform: 'node',
    format: 'cjs',
    target: 'node20',
    external: ['playwright-core'],
    logLevel: 'warning',
  });
  built.push(outfile);
}
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...built], {
  stdio: 'inherit',
  env: {
    ...process.env,
    NODE_PATH: path.join(frontend, 'node_modules'),
    QMX_BUILD_DIR: buildDir,
    QMX_SOURCE_DIR: source,
  },
});
process.exit(run.status ?? 1);
