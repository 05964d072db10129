import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorSelection, Transaction } from "@codemirror/state";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { undo } from "@codemirror/commands";
import { createEditorState } from "../../editor/setup.js";
import {
  continueLetteredList,
  isSetextUnderline,
  letteredMarker,
  parseLetteredItem,
  parseLetteredList,
  softBreakInItem,
} from "../../editor/fancyLists.js";
import { dateMarkerLength, fixDialogue, isDialogueLine, notListTyped, quoteListEnter } from "../../editor/notLists.js";

// The editor's own state with a caret at "|"; a stand-in view that applies what is dispatched.
function editor(textWithCaret) {
  const at = textWithCaret.indexOf("|");
  // The commands read the syntax tree of the state; a loaded machine must not leave it half parsed.
  const parsed = (s) => (ensureSyntaxTree(s, s.doc.length, 5000), s.update({}).state);
  let state = parsed(createEditorState(textWithCaret.replace("|", ""), null, at, () => {}));
  const view = {
    get state() {
      return state;
    },
    dispatch(...specs) {
      const tr = specs[0] instanceof Transaction ? specs[0] : state.update(...specs);
      state = parsed(tr.state);
    },
  };
  return view;
}

const shown = (view) => {
  const { doc, selection } = view.state;
  const pos = selection.main.head;
  return doc.sliceString(0, pos) + "|" + doc.sliceString(pos);
};

// Enter as the editor's key bindings run it: quotes and lists first, then lettered lists.
const enter = (view) => quoteListEnter(view) || continueLetteredList(view);

test("reading lettered and Roman items", () => {
  const cases = [
    ["a. Æbler", undefined, { type: "a", index: 0, delim: ".", text: "Æbler", markerEnd: 2 }],
    ["  c) Citron", undefined, { type: "a", index: 2, delim: ")", text: "Citron", markerEnd: 4 }],
    ["B. Bær", undefined, { type: "A", index: 1, delim: ".", text: "Bær", markerEnd: 2 }],
    ["i. Første", undefined, { type: "i", index: 0, delim: ".", text: "Første", markerEnd: 2 }],
    ["i. Niende bogstav", "a", { type: "a", index: 8, delim: ".", text: "Niende bogstav", markerEnd: 2 }],
    ["iv. Fjerde", undefined, { type: "i", index: 3, delim: ".", text: "Fjerde", markerEnd: 3 }],
    ["v. Kan være romertal", "i", { type: "i", index: 4, delim: ".", text: "Kan være romertal", markerEnd: 2 }],
    ["v. eller bogstav", undefined, { type: "a", index: 21, delim: ".", text: "eller bogstav", markerEnd: 2 }],
    ["XII) Tolv", undefined, { type: "I", index: 11, delim: ")", text: "Tolv", markerEnd: 4 }],
    ["b. ", undefined, { type: "a", index: 1, delim: ".", text: "", markerEnd: 2 }],
    ["ab. To bogstaver", undefined, null],
    ["Xi. Blandet", undefined, null],
    ["a.Ingen mellemrum", undefined, null],
    ["1. Tal", undefined, null],
  ];
  for (const [line, expected, want] of cases) {
    const got = parseLetteredItem(line, expected);
    if (want === null) assert.equal(got, null, line);
    else assert.deepEqual({ type: got.type, index: got.index, delim: got.delim, text: got.text, markerEnd: got.markerEnd }, want, line);
  }
  assert.deepEqual(
    [letteredMarker("a", 1, "."), letteredMarker("A", 26, ")"), letteredMarker("i", 3, "."), letteredMarker("I", 19, "."), letteredMarker("i", 20, ".")],
    ["b.", "A)", "iv.", "XX.", "21."],
  );
});

test("lettered lists and setext underlines", () => {
  assert.equal(parseLetteredList(["a. x", "b. y", "c. z"]).length, 3);
  assert.equal(parseLetteredList(["i. x", "ii. y", "iii. z"])[2].index, 2);
  assert.equal(parseLetteredList(["a. x", "c. y"]), null);
  assert.equal(parseLetteredList(["a. x", "b) y"]), null);
  assert.equal(parseLetteredList(["b. x", "c. y"]), null);
  assert.equal(parseLetteredList(["a. x"]), null);
  const letters = "abcdefghi".split("").map((c) => `${c}. x`);
  assert.equal(parseLetteredList(letters)[8].type, "a", "i. continues a letter list as the ninth letter");
  for (const [line, want] of [["---", true], ["   ===  ", true], ["    ---", false], ["-=-", false], ["- x", false]]) {
    assert.equal(isSetextUnderline(line), want, line);
  }
  // Two lettered items followed by "---": a list and a rule, not a heading.
  const state = createEditorState("a. Et\nb. To\n---\n", null, 0, () => {});
  const tree = ensureSyntaxTree(state, state.doc.length, 5000) ?? syntaxTree(state);
  const names = [];
  tree.iterate({ enter: (n) => void names.push(n.name) });
  assert.ok(names.includes("HorizontalRule"), names.join(" "));
  assert.ok(!names.some((n) => n.startsWith("SetextHeading")), names.join(" "));
});

test("Enter continues and ends lists, quotes and lettered lists", () => {
  const letters = "abcdefgh".split("").map((c) => `${c}. punkt`).join("\n");
  const cases = [
    ["a letter item continues", "a. Æbler|", "a. Æbler\nb. |"],
    ["an empty letter item ends the list with a blank line", "a. Æbler\nb. |", "a. Æbler\n\n|"],
    ["an empty Roman item inside a list splits it with a blank line", "i. en\nii. |\niii. tre", "i. en\n\n|\niii. tre"],
    ["a Roman item continues", "i. Første|", "i. Første\nii. |"],
    ["a Roman list continues past iv", "i. a\nii. b\niii. c\niv. d|", "i. a\nii. b\niii. c\niv. d\nv. |"],
    ["i. after h. is the ninth letter", `${letters}|`, `${letters}\ni. |`],
    ["an indented item with a parenthesis keeps both", "  a) x|", "  a) x\n  b) |"],
    ["a lone upper-case item is not a list", "A. Overskrift|", "A. Overskrift\n|"],
    ["a lone item that is not the first is not a list", "c. Tekst|", "c. Tekst\n|"],
    ["a caret inside the line is left to the ordinary Enter", "a. Æb|ler", "a. Æb\n|ler"],
    ["a bullet continues", "- mælk|", "- mælk\n- |"],
    ["an empty bullet ends a tight list with a blank line", "- mælk\n- |", "- mælk\n\n|"],
    ["an empty number ends the list with a blank line", "1. et\n2. |", "1. et\n\n|"],
    ["an empty item inside a list splits it with a blank line", "- en\n- |\n- tre", "- en\n\n|\n- tre"],
    ["an empty nested bullet goes back to the outer list", "- en\n  - to\n  - |", "- en\n  - to\n- |"],
    ["an empty bullet in a quote stays in the quote with a blank quote line", "> - en\n> - |", "> - en\n>\n> |"],
    ["a number continues", "1. et|", "1. et\n2. |"],
    ["a quote continues", "> citat|", "> citat\n> |"],
    ["an empty quote line leaves the quote with a blank line", "> citat\n>|", "> citat\n\n|"],
    ["an empty quote line with a space leaves the quote", "> citat\n> |", "> citat\n\n|"],
    ["an empty quote line below a blank quote line needs no more", "> citat\n>\n> |", "> citat\n>\n|"],
  ];
  for (const [name, before, after] of cases) {
    const view = editor(before);
    if (!enter(view)) view.dispatch(view.state.replaceSelection("\n"));
    assert.equal(shown(view), after, name);
  }
});

test("Shift-Enter continues an item's text without a new marker", () => {
  const cases = [
    ["a numbered item", "1. Tekst|", "1. Tekst\n   |"],
    ["a bullet in a quote", "> - Tekst|", "> - Tekst\n>   |"],
    ["a lettered item", "  iv) Tekst|", "  iv) Tekst\n      |"],
    ["a line of quote marks", "> > |", "> > \n> > |"],
  ];
  for (const [name, before, after] of cases) {
    const view = editor(before);
    assert.equal(softBreakInItem(view), true, name);
    assert.equal(shown(view), after, name);
  }
  assert.equal(softBreakInItem(editor("Almindelig tekst|")), false);
  assert.equal(softBreakInItem(editor("```\n- kode|\n```")), false);
});

test("dates and dialogue are not lists", () => {
  for (const [line, want] of [["5. marts var kold", 1], ["24. december", 2], ["> 1. maj", 3], ["5. martsvind", null], ["5. Marts", null], ["123. maj", null], ["5 maj", null]]) {
    assert.equal(dateMarkerLength(line), want, line);
  }
  const cases = [
    ["- Kom her, sagde hun.", "", true],
    ["- »Nej«, råbte han.", "", true],
    ["- »Nej!« råbte han.", "", false],
    ["- Hvad nu? spurgte Ib.", "", true],
    ["- Nej… lød det.", "", true],
    ["- Kom nu.", "– Hvor er du?", true],
    ["- Kom nu.", "- Hvor er du?", false],
    ["- mælk, sagde", "", false],
    ["- Kom her, sagdes det", "", false],
    ["-Kom her, sagde hun.", "", false],
  ];
  for (const [line, previous, want] of cases) assert.equal(isDialogueLine(line, previous), want, `${line} after ${previous}`);
  assert.equal(fixDialogue("- Hej, sagde hun.\n\n- Hej selv.\n- mælk\n- Æg"), "– Hej, sagde hun.\n\n– Hej selv.\n- mælk\n- Æg");
});

test("Enter after a date or a dialogue line taken for a list fixes the line in an undo step of its own", () => {
  const cases = [
    ["a date", "5. marts var det koldt|", "5\\. marts var det koldt\n|"],
    ["a date in a quote", "> 5. marts var det koldt|", "> 5\\. marts var det koldt\n> |"],
    ["a dialogue line", "- Kom her, sagde hun.|", "– Kom her, sagde hun.\n|"],
    ["a shopping list stays a list", "- Mælk, sukker|", "- Mælk, sukker\n- |"],
  ];
  for (const [name, before, after] of cases) {
    const view = editor(before);
    assert.equal(enter(view), true, name);
    assert.equal(shown(view), after, name);
  }
  const view = editor("- Kom her, sagde hun.|");
  enter(view);
  undo(view);
  assert.equal(shown(view), "- Kom her, sagde hun.\n- |", "one undo takes back only the fix");
});

test("typing a date at the start of a line keeps it from becoming a list, in an undo step of its own", () => {
  const type = (view, ch) => {
    const { from, to } = view.state.selection.main;
    const insert = () => view.state.update({ changes: { from, to, insert: ch }, selection: EditorSelection.cursor(from + ch.length), userEvent: "input.type" });
    if (!notListTyped(view, from, to, ch, insert)) view.dispatch(insert());
  };
  const cases = [
    ["a day, a month and a space", "Før\n\n|", "5. marts ", "Før\n\n5\\. marts |"],
    ["a two-digit day and a comma", "|", "24. december,", "24\\. december,|"],
    ["a month that goes on is no date", "|", "5. martsvind ", "5. martsvind |"],
    ["inside a paragraph a number is no list anyway", "Tekst\n|", "5. marts ", "Tekst\n5. marts |"],
  ];
  for (const [name, before, typed, after] of cases) {
    const view = editor(before);
    for (const ch of typed) type(view, ch);
    assert.equal(shown(view), after, name);
  }
  const view = editor("|");
  for (const ch of "5. maj ") type(view, ch);
  undo(view);
  assert.equal(view.state.doc.toString(), "5. maj ", "one undo removes only the backslash");
});
