// Two small changes to editor libraries, made as they are bundled. Both remove
// a walk over every block before the place being worked on, which costs tens
// of milliseconds per key in a long text. Each fails the build when the line
// it changes is no longer there, so an upgrade is looked at again.
import { readFile } from 'node:fs/promises';

export const PATCHES = [
  {
    // After an edit the Markdown parser takes the unchanged text over, but only
    // in pieces of at most a quarter of what it has read so far: from the top
    // of a text that is nothing, so every block before the edit is taken one by
    // one and the tree balanced anew (40-140 ms per key in 5 MB). Pieces of up
    // to 32 K characters from the start make that ~2 ms; the tree is balanced
    // after the parse either way.
    module: '@lezer/markdown',
    file: /[\\/]@lezer[\\/]markdown[\\/]dist[\\/]index\.js$/,
    from: 'let maxAnonSize = (cx.lineStart - cx.block.from) >> 2;',
    to: 'let maxAnonSize = Math.max((cx.lineStart - cx.block.from) >> 2, 1 << 15);',
  },
  {
    // The highlighter walks a node's children from the first to the visible
    // range; at the top of a long text that is every block before the screen.
    // Children ending before the range are skipped anyway, so start at the
    // first one that ends after it.
    module: '@lezer/highlight',
    file: /[\\/]@lezer[\\/]highlight[\\/]dist[\\/]index\.js$/,
    from: 'else if (cursor.firstChild()) {',
    to: 'else if (cursor.childAfter(from)) {',
  },
];

export function applyPatch(patch, source) {
  const at = source.indexOf(patch.from);
  if (at < 0 || source.indexOf(patch.from, at + 1) >= 0) {
    throw new Error(`${patch.module}: the line to change is not where it was; look at tools/library-patches.mjs again`);
  }
  return source.replace(patch.from, patch.to);
}

// For esbuild: the patched modules, changed as they are loaded.
export const libraryPatchesPlugin = {
  name: 'library-patches',
  setup(build) {
    for (const patch of PATCHES) {
      build.onLoad({ filter: patch.file }, async (args) => ({
        contents: applyPatch(patch, await readFile(args.path, 'utf8')),
        loader: 'js',
      }));
    }
  },
};
