// Builds the web interface from ui/ into ui/dist with esbuild: the pages of
// ui/pages land at the top level, every other file lands under /assets/ as stem-<hash>.<ext>, and
// each page names its built entry script and style sheets. No page gets module-preload links:
// the program's web context keeps no memory cache (its document-viewer cache model), so a
// preloaded module was fetched and read a second time when it was imported (~150 ms of a cold
// start); each module is now fetched once, by the import itself.
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { readFile, readdir, rm, mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { libraryPatchesPlugin } from './library-patches.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const uiDir = path.join(root, 'ui');
const pagesDir = path.join(uiDir, 'pages');
const outIndex = process.argv.indexOf('--out');
const distDir = outIndex > 0 ? path.resolve(process.argv[outIndex + 1]) : path.join(uiDir, 'dist');

const scriptTag = /<script\b[^>]*\btype="module"[^>]*\bsrc="([^"]+)"[^>]*><\/script>/g;
const styleTag = /<link\b[^>]*\brel="stylesheet"[^>]*\bhref="([^"]+)"[^>]*>/g;

function isLocal(ref) {
  return !/^[a-z]+:/i.test(ref) && !ref.startsWith('//');
}

// A page's references are relative to the page; "/x" means ui/x.
function resolveRef(ref) {
  return ref.startsWith('/') ? path.join(uiDir, ref.slice(1)) : path.join(pagesDir, ref);
}

const pages = (await readdir(pagesDir)).filter((f) => f.endsWith('.html')).sort();
const pageSources = new Map();
const entries = new Set();
for (const page of pages) {
  const html = await readFile(path.join(pagesDir, page), 'utf8');
  pageSources.set(page, html);
  for (const re of [scriptTag, styleTag]) {
    for (const m of html.matchAll(re)) if (isLocal(m[1])) entries.add(resolveRef(m[1]));
  }
}

await rm(distDir, { recursive: true, force: true });
await mkdir(distDir, { recursive: true });

// Module workers are bundled on their own, each into one file; the pages
// learn the built address through a define (`new Worker` needs a URL the
// page bundle cannot compute).
const workers = {
  STYLE_WORKER_URL: path.join(uiDir, 'spelling', 'styleWorker.js'),
  COUNT_WORKER_URL: path.join(uiDir, 'editor', 'countWorker.js'),
  JOIN_WORKER_URL: path.join(uiDir, 'commands', 'joinWorker.js'),
};
const workerDefines = {};
for (const [name, entry] of Object.entries(workers)) {
  const built = await esbuild.build({
    absWorkingDir: root,
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    minify: true,
    target: 'safari16',
    outdir: distDir,
    entryNames: 'assets/[name]-[hash]',
    legalComments: 'none',
    metafile: true,
    logLevel: 'warning',
    plugins: [libraryPatchesPlugin],
  });
  const out = Object.keys(built.metafile.outputs).find((o) => built.metafile.outputs[o].entryPoint);
  workerDefines[name] = JSON.stringify('/' + path.relative(distDir, path.resolve(root, out)).split(path.sep).join('/'));
}

// Idle callbacks where the web view has none, put at the head of every output
// file: the editor picks its scheduler when its module is evaluated, and the
// chunk holding it may be evaluated before any module of ours.
const idleBanner = (
  await esbuild.transform(await readFile(path.join(uiDir, 'shared', 'idle.js'), 'utf8'), {
    minify: true,
    target: 'safari16',
  })
).code.trim();

// The HTML language takes its JavaScript and CSS from stand-ins that load
// them when a text needs them (ui/editor/nestedLanguages.js): the two grammars
// stay out of the page's start modules.
const nestedLanguages = {
  name: 'nested-languages',
  setup(build) {
    build.onResolve({ filter: /^@codemirror\/lang-(javascript|css)$/ }, (args) =>
      /[\\/]@codemirror[\\/]lang-html[\\/]/.test(args.importer)
        ? { path: path.join(uiDir, 'editor', 'nestedLanguages.js') }
        : undefined,
    );
  },
};

const result = await esbuild.build({
  define: workerDefines,
  banner: { js: idleBanner },
  absWorkingDir: root,
  entryPoints: [...entries],
  bundle: true,
  format: 'esm',
  splitting: true,
  minify: true,
  target: 'safari16',
  outdir: distDir,
  entryNames: 'assets/[name]-[hash]',
  chunkNames: 'assets/[name]-[hash]',
  assetNames: 'assets/[name]-[hash]',
  publicPath: '/',
  loader: { '.woff2': 'file', '.woff': 'file', '.png': 'file', '.svg': 'file', '.txt': 'text' },
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
  plugins: [libraryPatchesPlugin, nestedLanguages],
});

// Output key ("/assets/x-HASH.js") of every entry source.
const outputOf = new Map();
for (const [out, meta] of Object.entries(result.metafile.outputs)) {
  const key = '/' + path.relative(distDir, path.resolve(root, out)).split(path.sep).join('/');
  if (meta.entryPoint) outputOf.set(path.resolve(root, meta.entryPoint), key);
}

// Module-preload links a source page has name source files; they are dropped.
const preloadTag = /[ \t]*<link\b[^>]*\brel="modulepreload"[^>]*>\r?\n?/g;

for (const [page, html] of pageSources) {
  let out = html.replace(preloadTag, '').replace(scriptTag, (tag, ref) => {
    if (!isLocal(ref)) return tag;
    const key = outputOf.get(resolveRef(ref));
    if (!key) throw new Error(`${page}: no build output for ${ref}`);
    return tag.replace(ref, key);
  });
  out = out.replace(styleTag, (tag, ref) => {
    if (!isLocal(ref)) return tag;
    const key = outputOf.get(resolveRef(ref));
    if (!key) throw new Error(`${page}: no build output for ${ref}`);
    return tag.replace(ref, key);
  });
  await writeFile(path.join(distDir, page), out);
}

// The notices of every npm package bundled into the interface, for the
// program's licence text: name, version, declared licence and the package's
// own licence file, in name order.
const LICENCE_FILES = /^(licen[cs]e|copying|notice)(\.(md|txt|markdown))?$|^licen[cs]e-/i;
async function packageRoot(input) {
  const parts = input.split('/');
  const at = parts.lastIndexOf('node_modules');
  if (at < 0) return null;
  const name = parts[at + 1]?.startsWith('@') ? parts.slice(at + 1, at + 3) : parts.slice(at + 1, at + 2);
  return path.join(root, ...parts.slice(0, at + 1), ...name);
}
const packageDirs = new Set();
for (const input of Object.keys(result.metafile.inputs)) {
  const dir = await packageRoot(input);
  if (dir) packageDirs.add(dir);
}
const notices = [];
for (const dir of packageDirs) {
  const meta = JSON.parse(await readFile(path.join(dir, 'package.json'), 'utf8'));
  const files = (await readdir(dir)).filter((f) => LICENCE_FILES.test(f)).sort();
  const texts = [];
  for (const f of files) texts.push((await readFile(path.join(dir, f), 'utf8')).trim());
  const licence = typeof meta.license === 'string' ? meta.license : meta.license?.type ?? 'see below';
  if (texts.length === 0) texts.push(`(No licence file in the package; its declared licence is ${licence}.)`);
  notices.push({ name: meta.name, text: `${meta.name} ${meta.version}\nLicence: ${licence}\n\n${texts.join('\n\n')}\n` });
}
notices.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
const rule = '-'.repeat(72);
const noticeText =
  `Software packages built into the interface\n${'='.repeat(42)}\n\n` +
  notices.map((n) => `${rule}\n${n.text}`).join('\n');
// Named like every other asset; the program finds it by its stem.
const noticeHash = createHash('sha256').update(noticeText).digest('base64url').slice(0, 8);
await writeFile(path.join(distDir, 'assets', `licenses-bundled-${noticeHash}.txt`), noticeText);
