// Where the program writes at the caret: never inside code, a comment, a
// note, a hidden block or a footnote definition; out to the end of the
// paragraph before, else after, else nowhere.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorState } from "@codemirror/state";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { insertionPlace } from "../../editor/insertPlace.js";
import { closingFence } from "../../editor/textSyntax.js";

// "|" marks the caret, "¦" the place wanted; no "¦" means there is none.
function placeOf(marked) {
  const text = marked.replace("|", "").replace("¦", "");
  const caret = marked.replace("¦", "").indexOf("|");
  const state = EditorState.create({ doc: text, extensions: [markdown({ base: markdownLanguage })] });
  const at = insertionPlace(text, caret, state);
  return at < 0 ? text : text.slice(0, at) + "¦" + text.slice(at);
}

test("a caret in the writer's text stays where it is; one in a closed part moves out", () => {
  const cases = [
    ["plain text", "Et afsnit| her.", "Et afsnit¦ her."],
    ["end of text", "Et afsnit.\n\nTo.|", "Et afsnit.\n\nTo.¦"],
    ["after an inline comment", "Tekst <!-- c -->| mere", "Tekst <!-- c -->¦ mere"],
    ["inside an inline comment", "Tekst <!-- c| d --> mere", "Tekst <!-- c d -->¦ mere"],
    ["inside a note", "Tekst {>>no|te<<} mere", "Tekst {>>note<<}¦ mere"],
    ["a comment inside a note", "Tekst {>>a <!-- |b --> c<<} mere", "Tekst {>>a <!-- b --> c<<}¦ mere"],
    ["inside inline code", "Brug `ko|de` her", "Brug `kode`¦ here".replace("here", "her")],
    ["inside a fenced block", "Før kode.\n\n```\nkode| linje\n```\n\nEfter.", "Før kode.¦\n\n```\nkode linje\n```\n\nEfter."],
    ["on a fence line", "Før.\n```|\nkode\n```", "Før.¦\n```\nkode\n```"],
    ["right after the closing fence", "Før.\n\n```\nkode\n```|\n\nEfter.", "Før.¦\n\n```\nkode\n```\n\nEfter."],
    ["a fence first in the text", "```\nko|de\n```\n\nEfter her.\nOg mere.\n\nSidst.", "```\ncode\n```\n\nEfter her.\nOg mere.¦\n\nSidst.".replace("code", "kode")],
    ["an indented code block", "Før.\n\n    kode| her\n\nEfter.", "Før.¦\n\n    kode her\n\nEfter."],
    ["a footnote definition last", "Tekst med note[^1].\n\n[^1]: kilde tekst her.|", "Tekst med note[^1].¦\n\n[^1]: kilde tekst her."],
    ["a definition's indented line", "Tekst[^1].\n\n[^1]: kilde\n    mere| her", "Tekst[^1].¦\n\n[^1]: kilde\n    mere her"],
    ["an empty definition", "Tekst[^1].\n\n[^1]: |", "Tekst[^1].¦\n\n[^1]: "],
    ["a comment on a line of its own", "Før.\n\n<!-- skjult -->|\n\nEfter.", "Før.¦\n\n<!-- skjult -->\n\nEfter."],
    ["a parked block", "Tekst.\n\n<!-- kx:parkeret id=p1 dato=2026-01-02\nklip|pet\n-->\n", "Tekst.¦\n\n<!-- kx:parkeret id=p1 dato=2026-01-02\nklippet\n-->\n"],
    ["the tag line", "Tekst.\n\n#tag #mere|", "Tekst.¦\n\n#tag #mere"],
    ["a thematic break", "Før.\n\n---|\n\nEfter.", "Før.¦\n\n---\n\nEfter."],
    ["two closed blocks in a row", "Før.\n\n```\na\n```\n\n[^1]: b|\n", "Før.¦\n\n```\na\n```\n\n[^1]: b\n"],
    ["only code", "```\nkode|\n```", "```\nkode\n```"],
    ["only a definition", "[^1]: note|", "[^1]: note"],
    ["an unclosed fence to the end", "```\nkode|", "```\nkode"],
  ];
  for (const [what, marked, want] of cases) assert.equal(placeOf(marked), want, what);
});

test("an escaped comment opener is text, a place like any other", () => {
  assert.equal(placeOf("Tekst \\<!-- ikke| en kommentar -->"), "Tekst \\<!-- ikke¦ en kommentar -->");
});

test("a fence left open at the end is closed by the line that matches it", () => {
  assert.equal(closingFence("Tekst.\n\n```\nkode\n```"), "");
  assert.equal(closingFence("Tekst.\n\n````js\nkode\n"), "````\n");
  assert.equal(closingFence("Tekst.\n\n~~~\nkode"), "\n~~~\n");
  assert.equal(closingFence("Tekst."), "");
});
