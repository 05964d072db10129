// The Markdown parse of long texts: a text written with single line breaks
// is parsed in paragraphs of bounded length, so an edit never parses all of it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ensureSyntaxTree } from "@codemirror/language";
import { createEditorState } from "../../editor/setup.js";
import { LONG_PARAGRAPH } from "../../editor/parsing.js";

const LINE = "Det var sidst på eftermiddagen, da hun gik *ned* ad bakken mod havnen.";
// Lines of prose that differ, as a text's lines do.
const lineAt = (i) => `${["Det", "Hun", "Ved"][i % 3]} var ${i}. gang, da hun gik *ned* ad bakken mod havnen.`;

function topLevel(text) {
  const state = createEditorState(text, null, 0, null);
  const tree = ensureSyntaxTree(state, text.length, 1e9);
  const nodes = [];
  for (let c = tree.topNode.firstChild; c; c = c.nextSibling) nodes.push({ name: c.name, from: c.from, to: c.to });
  return { state, tree, nodes };
}

test("a long run of single lines is cut into paragraphs at lines that start with a letter", () => {
  const lines = Array.from({ length: 400 }, (_, i) => (i % 7 === 3 ? `  ${i}. ${LINE}` : lineAt(i)));
  const text = lines.join("\n");
  const { nodes, tree } = topLevel(text);
  assert.ok(nodes.length > 5, `${nodes.length} blocks`);
  for (const n of nodes) {
    assert.equal(n.name, "Paragraph");
    assert.ok(n.to - n.from < 8 * LONG_PARAGRAPH + 2 * LINE.length, `${n.to - n.from} characters`);
    assert.match(text.slice(n.from, n.to), /^\p{L}/u, "a cut comes before a line that starts with a letter");
  }
  // Together they cover every line, and the inline marks are read as before.
  assert.equal(nodes[0].from, 0);
  assert.equal(nodes[nodes.length - 1].to, text.length);
  let emphasis = 0;
  tree.iterate({ enter: (n) => void (n.name === "Emphasis" && emphasis++) });
  assert.equal(emphasis, 400);
});

test("short paragraphs, quotes, lists, tables and link definitions are not cut", () => {
  const many = (prefix, n) => Array.from({ length: n }, () => prefix + LINE).join("\n");
  const cases = [
    ["short", many("", 12), ["Paragraph"]],
    ["quote", many("> ", 200) + "\n" + many("", 5), ["Blockquote"]],
    ["list item", `- ${LINE}\n` + many("  ", 200), ["BulletList"]],
    ["table", "| a | b |\n|---|---|\n" + Array.from({ length: 200 }, () => `| ${LINE} | x |`).join("\n"), ["Table"]],
    ["after a table row", "a | b\n" + many("", 200), ["Paragraph"]],
  ];
  for (const [name, text, want] of cases) {
    assert.deepEqual(topLevel(text).nodes.map((n) => n.name), want, name);
  }
});

test("an edit leaves the cuts elsewhere where they were, so the rest of the parse is kept", () => {
  const text = Array.from({ length: 3000 }, (_, i) => lineAt(i)).join("\n");
  const before = topLevel(text).nodes;
  const mid = text.indexOf("\n", text.length / 2);
  const insert = " og så videre";
  const after = topLevel(text.slice(0, mid) + insert + text.slice(mid)).nodes;
  const edited = before.findIndex((n) => n.to >= mid);
  assert.deepEqual(after.slice(0, edited), before.slice(0, edited));
  const shift = (n) => ({ ...n, from: n.from + insert.length, to: n.to + insert.length });
  // The edited paragraph may end at another line; the cut after it is the old one.
  const kept = before.length - edited - 2;
  assert.ok(kept > 30);
  assert.deepEqual(after.slice(-kept), before.slice(-kept).map(shift));
});
