// Small changes to editor libraries, made as they are bundled. Each removes
// work that a key in a long text waits for, tens of milliseconds per key.
// Each fails the build when the line it changes is no longer there, so an
// upgrade is looked at again.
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
  {
    // While a long text is still being parsed, every edit parses on for up to
    // 20 ms before it is shown, even when the shown text lies far past what
    // is parsed and cannot be reached meanwhile (after a jump to the end of a
    // 5 MB text, or a paste of one): the key waits for nothing it can see.
    // There a key parses for 1 ms; the parse goes on in slices right after.
    module: '@codemirror/language',
    file: /[\\/]@codemirror[\\/]language[\\/]dist[\\/]index\.js$/,
    from: 'if (!newCx.work(20 /* Work.Apply */, upto))',
    to: 'if (!newCx.work(upto != null && tr.changes.mapPos(this.context.treeLen) + 20000 < newCx.viewport.from ? 1 : 20 /* Work.Apply */, upto))',
  },
  {
    // The editor's own parse worker works 100 ms at a time, half a second
    // apart, on the same stretch the editor parses in short slices already
    // (ui/editor/parsing.js): a key pressed meanwhile waits up to 100 ms.
    module: '@codemirror/language',
    file: /[\\/]@codemirror[\\/]language[\\/]dist[\\/]index\.js$/,
    from: 'Math.min(this.chunkBudget, 100 /* Work.Slice */,',
    to: 'Math.min(this.chunkBudget, 4,',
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
    // One loader per module: esbuild takes the first loader that answers.
    for (const module of new Set(PATCHES.map((p) => p.module))) {
      const patches = PATCHES.filter((p) => p.module === module);
      build.onLoad({ filter: patches[0].file }, async (args) => ({
        contents: patches.reduce((source, patch) => applyPatch(patch, source), await readFile(args.path, 'utf8')),
        loader: 'js',
      }));
    }
  },
};
