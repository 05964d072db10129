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

// The tree as its nodes in order, to compare a parse after edits with a fresh one.
function outline(tree) {
  const out = [];
  tree.iterate({ enter: (n) => void out.push(`${n.name} ${n.from}-${n.to}`) });
  return out;
}

test("after edits in a text without blank lines the tree is the one a fresh parse gives, and the text before the edit is kept", () => {
  const lines = Array.from({ length: 2000 }, (_, i) => lineAt(i));
  lines[700] = "# En overskrift";
  lines[1200] = `> ${LINE}`;
  lines[1201] = "- et punkt";
  lines[1500] = "```";
  lines[1510] = "```";
  const text = lines.join("\n");
  let state = createEditorState(text, null, 0, null);
  let before = ensureSyntaxTree(state, text.length, 1e9);
  const mid = text.indexOf("\n", text.length / 2);
  const lineStart = (n) => lines.slice(0, n).join("\n").length + 1;
  const edits = [
    ["a letter mid-text", { from: mid, insert: "x" }],
    ["a new line", { from: mid, insert: "\nDer kom en linje til." }],
    ["a blank line", { from: mid, insert: "\n" }],
    ["a line that starts a list", { from: mid, insert: "\n- punkt" }],
    ["an underline that makes a heading", { from: mid, insert: "\n===" }],
    ["a line taken away", { from: mid - 40, to: mid + 20 }],
    ["the start of a line made indented", { from: lineStart(1400), insert: "    " }],
    ["a letter at the very end", (doc) => ({ from: doc.length, insert: "!" })],
    ["a fence opened", { from: lineStart(300), insert: "```\n" }],
  ];
  for (const [name, edit] of edits) {
    const change = typeof edit === "function" ? edit(state.doc) : edit;
    state = state.update({ changes: change }).state;
    const tree = ensureSyntaxTree(state, state.doc.length, 1e9);
    const fresh = ensureSyntaxTree(createEditorState(state.doc.toString(), null, 0, null), state.doc.length, 1e9);
    assert.deepEqual(outline(tree), outline(fresh), name);
    // A paragraph well before the edit's own is the same node, not parsed again.
    const at = change.from - 2 * 8 * LONG_PARAGRAPH;
    if (at > 0) {
      const old = before.topNode.childAfter(at);
      const now = tree.topNode.childAfter(at);
      assert.equal(now.name, "Paragraph", name);
      assert.ok(old.tree && now.tree === old.tree, `${name}: the paragraph before the edit is reused`);
    }
    before = tree;
  }
});

test("after random edits of Markdown into a text without blank lines the tree is the one a fresh parse gives", () => {
  const snippets = ["x", "\n", "\n\n", "\n- a", "\n# h", "\n===", "\n```", "    ", "> ", "\n1. b", "| a | b |\n|---|---|\n", "*", "\n<div>\n", "\n[a]: /u", "\n---\n", "\nHun"];
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  for (let round = 0; round < 3; round++) {
    let state = createEditorState(Array.from({ length: 600 }, (_, i) => lineAt(i + round)).join("\n"), null, 0, null);
    ensureSyntaxTree(state, state.doc.length, 1e9);
    for (let k = 0; k < 30; k++) {
      const at = random(state.doc.length + 1);
      const change = random(4) === 0 ? { from: Math.max(0, at - random(200)), to: at } : { from: at, insert: snippets[random(snippets.length)] };
      state = state.update({ changes: change }).state;
      const tree = ensureSyntaxTree(state, state.doc.length, 1e9);
      const fresh = ensureSyntaxTree(createEditorState(state.doc.toString(), null, 0, null), state.doc.length, 1e9);
      assert.deepEqual(outline(tree), outline(fresh), `round ${round}, edit ${k}: ${JSON.stringify(change)}`);
    }
  }
});

test("a comment to oneself before a paragraph's first words leaves the words a paragraph; a comment on its own lines stays a block", () => {
  const names = (text) => topLevel(text).nodes.map((n) => n.name);
  const cases = [
    // text, the top-level blocks
    ["<!-- tjek --> Tidevandet kom **ind**.\n\nNæste afsnit.", ["Paragraph", "Paragraph"]],
    ["<!---->Tidevandet kom ind.", ["Paragraph"]],
    ["<!-- kun en note -->\n\nTidevandet kom ind.", ["CommentBlock", "Paragraph"]],
    ["<!-- en note -->   \nTidevandet kom ind.", ["CommentBlock", "Paragraph"]],
    ["<!-- kx:parkeret id=p1\nEt stykke\n-->\n", ["CommentBlock"]],
    ["<div>\nhtml\n</div>", ["HTMLBlock"]],
  ];
  for (const [text, want] of cases) assert.deepEqual(names(text), want, JSON.stringify(text));
  // The words after the comment are read as text: their emphasis is found.
  const { tree } = topLevel(cases[0][0]);
  const inside = [];
  tree.iterate({ enter: (n) => void inside.push(n.name) });
  assert.ok(inside.includes("Comment") && inside.includes("StrongEmphasis"), inside.join(" "));
});
