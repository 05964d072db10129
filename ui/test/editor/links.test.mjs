import test from "node:test";
import assert from "node:assert/strict";
import { EditorState, EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { insertLinkWith, linkAt, relativeLinkPath } from "../../editor/links.js";
import { withDom } from "./dom.mjs";

test("linkAt finds Markdown links and bare addresses", () => {
  const line = 'Se [siden](https://a.dk "Titel") og https://b.dk/x. Slut';
  const cases = [
    [3, "https://a.dk"],
    [32, "https://a.dk"],
    [33, null],
    [37, "https://b.dk/x"],
    [50, "https://b.dk/x"],
    [51, null],
    [0, null],
  ];
  for (const [column, target] of cases) assert.equal(linkAt(line, column), target, `column ${column}`);
  assert.equal(linkAt("Læs (https://c.dk/side)!", 10), "https://c.dk/side");
  assert.equal(linkAt("<https://d.dk>", 5), "https://d.dk");
  assert.equal(linkAt("[Kapitel 2](Kapitel%202.md)", 1), "Kapitel%202.md");
});

test("linkAt reads a link's target as CommonMark does", () => {
  // [line, column, target]
  const cases = [
    ["Se [Vinkel](<Mit kapitel.md>) nu", 5, "Mit kapitel.md"],
    ["Se [Vinkel](<Mit kapitel.md>) nu", 28, "Mit kapitel.md"],
    ["Se [Vinkel](<Mit kapitel.md>) nu", 30, null],
    ["[V](<Mit kapitel.md> \"Titel\")", 1, "Mit kapitel.md"],
    ["[V](<a\\>b.md>)", 1, "a>b.md"],
    ["[B](Back\\\\slash.md)", 1, "Back\\slash.md"],
    ["[B](Back\\slash.md)", 1, "Back\\slash.md"],
    ["[P](kap\\(1\\).md)", 1, "kap(1).md"],
    ["[P](kap(1).md)", 1, "kap(1).md"],
    ["[P](kap(1.md)", 1, null],
    ["[K](Kapitel.md#slut)", 1, "Kapitel.md#slut"],
    ["[K](Mit%20kapitel.md 'Titel')", 1, "Mit%20kapitel.md"],
    ["[K](Mit kapitel.md)", 1, null],
    ["[a [b] c](x.md)", 1, "x.md"],
    ["\\[a](x.md)", 2, null],
    ["[a]()", 1, null],
    ["[a](<ufærdig.md", 1, null],
  ];
  for (const [line, column, target] of cases) assert.equal(linkAt(line, column), target, `${line} @${column}`);
});

test("links to other texts are relative from the open text's folder", () => {
  const cases = [
    ["/h/bib/roman/kap1.md", "/h/bib/roman/kap 2 (ny).md", "kap%202%20%28ny%29.md"],
    ["/h/bib/roman/kap1.md", "/h/bib/noter/idé.md", "../noter/idé.md"],
    ["/h/bib/roman/del/kap1.md", "/h/andet/x.md", "../../../andet/x.md"],
    ["/h/bib/roman/kap1.md", "/h/bib/roman/Back\\slash.md", "Back%5Cslash.md"],
    ["/h/bib/a\\b/kap1.md", "/h/bib/a\\b/c.md", "c.md"],
    ["/h/bib/roman/kap1.md", "/h/bib/Roman/kap2.md", "../Roman/kap2.md"],
    ["/h/bib/roman/kap1.md", "/h/bib/roman/100%.md", "100%25.md"],
    ["a.md", "/h/b.md", "/h/b.md"],
  ];
  for (const [from, picked, link] of cases) assert.equal(relativeLinkPath(from, picked), link, `${from} -> ${picked}`);
});

test('"[[" and the picker: a picked text is linked, cancelling puts "[[" back', async () => {
  await withDom(async (window) => {
    let answer = null;
    const picker = {
      currentPath: () => "/bib/roman/a.md",
      pick: (onChosen, onCancel) => (answer ? onChosen(answer) : onCancel()),
    };
    const view = new EditorView({ state: EditorState.create({ doc: "Se " , selection: EditorSelection.cursor(3) }), parent: window.document.body });
    assert.equal(insertLinkWith(picker, view, true), true);
    assert.equal(view.state.doc.toString(), "Se [[");
    view.dispatch({ changes: { from: 3, to: 5 }, selection: { anchor: 3 } });
    answer = "/bib/noter/Mødet.md";
    insertLinkWith(picker, view, true);
    assert.equal(view.state.doc.toString(), "Se [Mødet](../noter/M%C3%B8det.md)".replace("M%C3%B8det", "Mødet"));
    assert.equal(view.state.selection.main.head, view.state.doc.length);
    assert.equal(insertLinkWith(null, view), false);
    view.destroy();
  });
});
