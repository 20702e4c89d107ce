// Builds the front end into dist/: the start page, one script and one style sheet under assets/
// named after their content hash, and the pictures the script imports. The launcher embeds exactly
// what lands in dist/, so the folder is emptied first and never holds two versions of a file.
import { build } from 'esbuild';
import { readFile, rm, writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildDefines } from './build-config.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(here, 'dist');

await rm(dist, { recursive: true, force: true });
await mkdir(dist, { recursive: true });

const result = await build({
  absWorkingDir: here,
  entryPoints: { index: 'src/main.ts' },
  bundle: true,
  format: 'esm',
  target: 'es2020',
  minify: true,
  outdir: dist,
  entryNames: 'assets/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  publicPath: '/',
  loader: { '.png': 'file' },
  define: await buildDefines(),
  metafile: true,
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((p) => '/' + path.relative(dist, path.resolve(here, p)).split(path.sep).join('/'));
const script = outputs.find((p) => p.endsWith('.js'));
const style = outputs.find((p) => p.endsWith('.css'));
if (!script || !style) throw new Error(`the build made no script or no style sheet: ${outputs.join(', ')}`);

// The start page names both files by their absolute keys.
const template = await readFile(path.join(here, 'index.html'), 'utf8');
const tags = `  <script type="module" src="${script}"></script>\n    <link rel="stylesheet" href="${style}">\n  </head>`;
if (!template.includes('</head>')) throw new Error('index.html has no </head>');
await writeFile(path.join(dist, 'index.html'), template.replace('</head>', tags));
