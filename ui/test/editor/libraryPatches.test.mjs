// The bundled Markdown parser and highlighter are changed as they are bundled
// (tools/library-patches.mjs). Each changed library must answer exactly as the
// unchanged one does, only without walking the text before the place of work.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { TreeFragment } from '@lezer/common';
import { Text } from '@codemirror/state';
import { PATCHES, applyPatch, libraryPatchesPlugin } from '../../../tools/library-patches.mjs';

const dir = mkdtempSync(path.join(os.tmpdir(), 'library-patches-'));
after(() => rmSync(dir, { recursive: true, force: true }));
let written = 0;

// The highlighter and the parser, patched or not, as one set: the parser's
// styles are found only through its own highlighter module.
async function libraries(patched) {
  const source = (name) => {
    const text = readFileSync(fileURLToPath(import.meta.resolve(name)), 'utf8');
    const patch = PATCHES.find((p) => p.module === name);
    return (patched ? applyPatch(patch, text) : text).replaceAll("'@lezer/common'", `'${import.meta.resolve('@lezer/common')}'`);
  };
  const n = ++written;
  const highlightFile = path.join(dir, `highlight-${n}.mjs`);
  writeFileSync(highlightFile, source('@lezer/highlight'));
  const markdownFile = path.join(dir, `markdown-${n}.mjs`);
  writeFileSync(markdownFile, source('@lezer/markdown').replaceAll("'@lezer/highlight'", `'${pathToFileURL(highlightFile).href}'`));
  const highlight = await import(pathToFileURL(highlightFile).href);
  const markdown = await import(pathToFileURL(markdownFile).href);
  return { highlight, parser: markdown.parser.configure(markdown.GFM) };
}

// The editor reads the text line by line, as CodeMirror's own input does.
class LineInput {
  constructor(text) {
    this.doc = Text.of(text.split('\n'));
    this.cursor = this.doc.iter();
    this.pos = 0;
    this.string = '';
    this.lineChunks = true;
  }
  get length() {
    return this.doc.length;
  }
  chunk(pos) {
    this.string = this.cursor.next(pos - this.pos).value;
    this.pos = pos + this.string.length;
    return this.string;
  }
  read(from, to) {
    const start = this.pos - this.string.length;
    return from < start || to >= this.pos ? this.doc.sliceString(from, to) : this.string.slice(from - start, to - start);
  }
}

const PIECES = [
  '# Overskrift\n\n', 'Afsnit med *kursiv*, **fed** og [et link](u).\n\n', '- a\n- b\n  - c\n\n', '> citat\n> mere\n\n',
  '```\nkode\n\nmere\n```\n\n', '    indrykket\n\n', '1. et\n2. to\n\n', '| a | *b* |\n|---|---|\n| 1 | 2 |\n\n',
  'linje\nlinje to\n', '---\n\n', '<div>\nhtml\n</div>\n\n', 'Setext\n===\n\n', '[ref]: http://x\n\n', '- [ ] opgave\n\n',
];
const INSERTS = ['\n', '\n\n', '`', '```', '*', '- ', '> ', '#', 'x', ' ', '    ', '|', '<div>', '---', '~~'];

function random(seed) {
  return (n) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff), seed % n);
}

function textOf(rnd, size) {
  let doc = '';
  while (doc.length < size) doc += PIECES[rnd(PIECES.length)];
  return doc;
}

test('a patch that no longer finds its line fails the build', () => {
  for (const patch of PATCHES) assert.throws(() => applyPatch(patch, 'export const x = 1;'), /not where it was/);
});

test('every patch is in the bundle, also where one module takes several', async () => {
  // As esbuild does: the first loader whose filter matches a file gives its contents.
  const loaders = [];
  libraryPatchesPlugin.setup({ onLoad: (options, load) => loaders.push({ ...options, load }) });
  for (const module of new Set(PATCHES.map((p) => p.module))) {
    const file = fileURLToPath(import.meta.resolve(module));
    const loader = loaders.find((l) => l.filter.test(file));
    const { contents } = await loader.load({ path: file });
    for (const patch of PATCHES.filter((p) => p.module === module)) assert.ok(contents.includes(patch.to), `${module}: ${patch.to}`);
  }
});

test('trees after random edits equal a fresh parse, with tables, lists, fences and quotes', async () => {
  const { parser } = await libraries(true);
  const rnd = random(7);
  let doc = textOf(rnd, 60_000);
  let tree = parser.parse(new LineInput(doc));
  for (let i = 0; i < 1000; i++) {
    // Edits near the end as often as anywhere: that is where reuse is longest.
    const at = rnd(2) ? rnd(doc.length + 1) : Math.max(0, doc.length - rnd(400));
    const del = rnd(4) === 0 ? rnd(Math.min(20, doc.length - at) + 1) : 0;
    const insert = rnd(3) === 0 ? '' : INSERTS[rnd(INSERTS.length)];
    const next = doc.slice(0, at) + insert + doc.slice(at + del);
    const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree), [
      { fromA: at, toA: at + del, fromB: at, toB: at + insert.length },
    ]);
    tree = parser.parse(new LineInput(next), fragments);
    doc = next;
    if (i % 25 === 0 || i === 999) {
      assert.equal(tree.toString(), parser.parse(new LineInput(doc)).toString(), `after edit ${i} at ${at}`);
    }
  }
});

// The inner pieces of a tree that the balancing made, by identity.
function pieces(tree, depth = 4, out = new Set()) {
  if (depth === 0) return out;
  for (const child of tree.children) {
    if (child.type?.isAnonymous && child.children) {
      out.add(child);
      pieces(child, depth - 1, out);
    }
  }
  return out;
}

test('an edit at the end of a long text takes the text before it over in whole pieces', async () => {
  const para = 'Det var sidst på eftermiddagen, og lyset faldt *skråt* hen over tagene.\n\n';
  let doc = '';
  for (let n = 1; doc.length < 1_000_000; n++) doc += `## Kapitel ${n}\n\n` + para.repeat(20);
  const at = doc.length - 3;
  const next = doc.slice(0, at) + 'x' + doc.slice(at);
  const kept = async (patched) => {
    const { parser } = await libraries(patched);
    const tree = parser.parse(new LineInput(doc));
    const fragments = TreeFragment.applyChanges(TreeFragment.addTree(tree), [{ fromA: at, toA: at, fromB: at, toB: at + 1 }]);
    const again = parser.parse(new LineInput(next), fragments);
    assert.equal(again.toString(), parser.parse(new LineInput(next)).toString());
    const before = pieces(tree);
    return [...pieces(again)].filter((p) => before.has(p)).length;
  };
  // Unchanged, every block is taken one by one and every piece is new.
  assert.equal(await kept(false), 0);
  assert.ok((await kept(true)) > 0);
});

test('the highlighter paints every range exactly as the unchanged one does', async () => {
  const plain = await libraries(false);
  const patched = await libraries(true);
  const rnd = random(11);
  const doc = textOf(rnd, 60_000);
  for (const set of [plain, patched]) set.tree = set.parser.parse(new LineInput(doc));
  const spans = ({ highlight, tree }, from, to) => {
    const out = [];
    highlight.highlightTree(tree, highlight.classHighlighter, (a, b, cls) => out.push(`${a}-${b} ${cls}`), from, to);
    return out;
  };
  const ranges = [[0, doc.length], [0, 1], [doc.length - 1, doc.length], [doc.length, doc.length]];
  for (let i = 0; i < 200; i++) {
    const from = rnd(doc.length + 1);
    ranges.push([from, Math.min(doc.length, from + rnd(3000))]);
  }
  for (const [from, to] of ranges) {
    const want = spans(plain, from, to);
    if (to - from > 40) assert.ok(want.length > 0, `the range ${from}-${to} has styles to paint`);
    assert.deepEqual(spans(patched, from, to), want, `${from}-${to}`);
  }
});
