// Makes the interface's woff2 fonts in ui/shared/fonts from the npm font packages.
// Recursive is turned into the instance "Recursive Halvmono" (mono axis at 0.5,
// casual off, cursive on automatic, weights 300-800, slant kept) and cut down
// to Latin with Debian's fonttools; the other families are copied as the
// packages ship their Latin files. Where a font draws a character with a glyph
// that only a substitution reaches (Recursive's "l" and "0" under its
// variations, Newsreader's proportional figures), font-cmap-bake.py points the
// character at that glyph, or a printed PDF loses it from its text.
// Run before the bundler:
//   node tools/build-fonts.mjs [--out DIR]
// Files already newer than their sources are left alone.
import { spawnSync } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, rename, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const outIndex = process.argv.indexOf('--out');
const outDir = outIndex > 0 ? path.resolve(process.argv[outIndex + 1]) : path.join(root, 'ui', 'shared', 'fonts');
const modules = path.join(root, 'node_modules');

// Basic Latin, Latin-1, the Latin Extended blocks, and the punctuation and
// symbols a text uses (dashes, quotes, ellipsis, euro, arrows, bullets).
export const LATIN_UNICODES = [
  'U+0000-024F', 'U+0259', 'U+02BB-02BC', 'U+02C6', 'U+02DA', 'U+02DC', 'U+0300-036F',
  'U+1E00-1EFF', 'U+2000-206F', 'U+2070-209F', 'U+20AC', 'U+2100-214F', 'U+2190-21FF',
  'U+2212', 'U+2215', 'U+2260', 'U+2264-2265', 'U+25CB', 'U+25CF', 'U+FEFF', 'U+FFFD',
].join(',');

// Output stem → how it is made. `from` is relative to node_modules.
export const FONTS = [
  {
    stem: 'RecursiveHalvmono',
    from: '@fontsource-variable/recursive/files/recursive-latin-full-normal.woff2',
    instance: ['MONO=0.5', 'CASL=0', 'CRSV=0.5', 'wght=300:800'],
    bake: ['rvrn'],
  },
  { stem: 'IBMPlexMonoVar-Roman', from: '@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2' },
  { stem: 'IBMPlexMonoVar-Italic', from: '@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-italic.woff2' },
  { stem: 'Literata', from: '@fontsource-variable/literata/files/literata-latin-opsz-normal.woff2' },
  { stem: 'Literata-Italic', from: '@fontsource-variable/literata/files/literata-latin-opsz-italic.woff2' },
  { stem: 'Newsreader', from: '@fontsource-variable/newsreader/files/newsreader-latin-opsz-normal.woff2', bake: ['pnum'] },
  {
    stem: 'Newsreader-Italic',
    from: '@fontsource-variable/newsreader/files/newsreader-latin-opsz-italic.woff2',
    bake: ['pnum'],
  },
  {
    stem: 'SchibstedGrotesk',
    from: '@fontsource-variable/schibsted-grotesk/files/schibsted-grotesk-latin-wght-normal.woff2',
  },
  {
    stem: 'SchibstedGrotesk-Italic',
    from: '@fontsource-variable/schibsted-grotesk/files/schibsted-grotesk-latin-wght-italic.woff2',
  },
];

// fontTools stamps the fonts it writes with the time; a fixed stamp keeps the
// bytes, and so the hashed asset names, the same from build to build.
const SOURCE_DATE_EPOCH = process.env.SOURCE_DATE_EPOCH || '1704067200';

function run(cmd, args) {
  const r = spawnSync(cmd, args, {
    stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...process.env, SOURCE_DATE_EPOCH },
  });
  if (r.error) {
    throw new Error(
      `${cmd} could not be started (${r.error.code}); install Debian's fonttools and python3-brotli`,
    );
  }
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed with status ${r.status}`);
}

async function mtime(file) {
  try {
    return (await stat(file)).mtimeMs;
  } catch {
    return -1;
  }
}

async function makeInstance(font, source, target) {
  const work = await mkdtemp(path.join(tmpdir(), 'penvik-fonts-'));
  try {
    const instance = path.join(work, 'instance.ttf');
    run('fonttools', ['varLib.instancer', '-q', source, ...font.instance, '-o', instance]);
    const subset = path.join(work, 'subset.woff2');
    run('pyftsubset', [
      instance,
      `--unicodes=${LATIN_UNICODES}`,
      '--layout-features=*',
      '--flavor=woff2',
      '--no-hinting',
      `--output-file=${subset}`,
    ]);
    await rename(subset, target).catch(async () => {
      await copyFile(subset, target);
    });
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}

const BAKE = path.join(root, 'tools', 'font-cmap-bake.py');

async function bake(font, target) {
  const work = await mkdtemp(path.join(tmpdir(), 'penvik-fonts-'));
  try {
    const baked = path.join(work, 'baked.woff2');
    // Its own line names Debian's python3, which has fonttools.
    run(BAKE, [target, baked, ...font.bake]);
    await rename(baked, target).catch(async () => {
      await copyFile(baked, target);
    });
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}

export async function buildFonts(dir = outDir) {
  await mkdir(dir, { recursive: true });
  const self = Math.max(await mtime(fileURLToPath(import.meta.url)), await mtime(BAKE));
  for (const font of FONTS) {
    const source = path.join(modules, font.from);
    const target = path.join(dir, `${font.stem}.woff2`);
    const sourceTime = await mtime(source);
    if (sourceTime < 0) throw new Error(`missing ${font.from}; run npm ci first`);
    const targetTime = await mtime(target);
    if (targetTime >= sourceTime && targetTime >= self) continue;
    if (font.instance) await makeInstance(font, source, target);
    else await copyFile(source, target);
    if (font.bake) await bake(font, target);
    console.log(`fonts: ${path.relative(root, target)}`);
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    await buildFonts();
  } catch (e) {
    console.error(`build-fonts: ${e.message}`);
    process.exit(1);
  }
}
