// Runs the front end's unit tests: every src/**/*.test.ts is bundled by esbuild for node into
// .test-build/ and handed to node's own test runner, which prints the results and sets the exit
// status. Arguments narrow the run to test files whose path contains one of them.
import { build } from 'esbuild';
import { readdir, rm } from 'node:fs/promises';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildDefines } from './build-config.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.join(here, '.test-build');

async function findTests(dir) {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...(await findTests(full)));
    else if (entry.name.endsWith('.test.ts')) found.push(full);
  }
  return found;
}

const filters = process.argv.slice(2);
const tests = (await findTests(path.join(here, 'src')))
  .filter((file) => filters.length === 0 || filters.some((f) => file.includes(f)))
  .sort();
if (tests.length === 0) {
  console.error('no test files found');
  process.exit(1);
}

await rm(out, { recursive: true, force: true });
await build({
  absWorkingDir: here,
  entryPoints: tests,
  outdir: out,
  outbase: path.join(here, 'src'),
  outExtension: { '.js': '.mjs' },
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  loader: { '.png': 'file', '.css': 'empty' },
  define: await buildDefines(),
  logLevel: 'warning',
});
const built = tests.map((file) =>
  path.join(out, path.relative(path.join(here, 'src'), file).replace(/\.ts$/, '.mjs')),
);
const run = spawnSync(process.execPath, ['--test', ...built], { stdio: 'inherit' });
process.exit(run.status ?? 1);
