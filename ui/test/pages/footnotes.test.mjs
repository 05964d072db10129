import { test } from "node:test";
import assert from "node:assert/strict";
import { parkedBlock } from "../../editor/parked.js";
import { createFootnotesTab, footnoteRows, storeNoteChange } from "../../pages/footnotes.js";
import { withToolTab } from "./toolTab.mjs";

const apply = (text, c) => text.slice(0, c.from) + c.insert + text.slice(c.to);

test("rows follow the order of first reference; a note without definition is empty and unnumbered", () => {
  const text = "Først[^b] så[^a] og[^b] igen[^c].\n\n`[^kode]`\n\n[^a]: Note a\n[^b]: Note b\n";
  assert.deepEqual(footnoteRows(text), [
    { label: "b", n: 1, text: "Note b" },
    { label: "a", n: 2, text: "Note a" },
    { label: "c", n: null, text: "" },
  ]);
});

test("a stored note is a line a paragraph: replaced in place, or added before the clippings", () => {
  const park = parkedBlock("p1", "2026-05-01", "Gemt");
  const cases = [
    ["replaced", "Tekst[^1].\n\n[^1]: gammel\n", "ny\nmed linjeskift\r\n\n", "Tekst[^1].\n\n[^1]: ny med linjeskift\n"],
    [
      "two paragraphs",
      "Tekst[^1].\n\n[^1]: gammel\n\n    andet\n\nEfter.\n",
      "ny\n\nandet afsnit",
      "Tekst[^1].\n\n[^1]: ny\n\n    andet afsnit\n\nEfter.\n",
    ],
    ["two paragraphs before the clippings", `Tekst[^1].\n\n${park}`, "en\n\nto", `Tekst[^1].\n\n[^1]: en\n\n    to\n${park}`],
    ["before the clippings", `Tekst[^1].\n\n${park}`, "  ny ", `Tekst[^1].\n\n[^1]: ny\n${park}`],
    ["at the end", "Tekst[^1].", "ny", "Tekst[^1].\n\n[^1]: ny\n"],
  ];
  for (const [name, text, body, want] of cases) assert.equal(apply(text, storeNoteChange(text, "1", body)), want, name);
});

const withNotes = (doc, fn) => withToolTab(doc, (view, window) => createFootnotesTab({ view: () => view, document: window.document }), fn);

test("the footnotes tab: numbered rows, a field per note, jumps and the writer's comments", async () => {
  const doc = "Et[^x] ord {>>hu\u202esk<<} og <!--  --> mere[^y].\n\n[^x]: Første note\n";
  await withNotes(doc, ({ window, view, tools, body, tab }) => {
    assert.equal(tab.count(), 2);
    tools.show("noter");
    const fields = [...body.querySelectorAll("textarea")];
    assert.deepEqual(fields.map((f) => [f.getAttribute("aria-label"), f.value]), [["Fodnote 1", "Første note"], ["Fodnote [^y]", ""]]);
    assert.deepEqual([...body.querySelectorAll(".rp-note-num")].map((b) => b.textContent), ["1", "[^y]"]);
    assert.equal(body.querySelector(".rp-subhead").textContent, "Dine kommentarer");
    assert.deepEqual([...body.querySelectorAll(".rp-mynote")].map((b) => b.textContent), ["hu\ufffdsk", "(tom kommentar)"]);

    body.querySelectorAll(".rp-note-num")[1].click();
    assert.equal(view.state.selection.main.head, doc.indexOf("[^y]") + 4, "after the first reference");
    body.querySelector(".rp-mynote").click();
    assert.equal(view.state.selection.main.head, doc.indexOf("{>>") + 3);

    // Typing in a field and pressing Enter stores the note on one line and
    // gives the focus back to the text, so the next keys go there.
    const second = fields[1];
    second.focus();
    second.value = "Anden\nnote";
    second.dispatchEvent(new window.Event("input"));
    const enter = new window.KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    second.dispatchEvent(enter);
    assert.equal(enter.defaultPrevented, true);
    assert.ok(view.state.doc.toString().endsWith("[^x]: Første note\n\n\n[^y]: Anden note\n"), view.state.doc.toString());
    assert.equal(window.document.activeElement, view.contentDOM, "the text has the focus");
  });
});

test("a redraw while a note is typed keeps the draft and the focus; openNote focuses a note", async () => {
  await withNotes("A[^1] b[^2].\n\n[^1]: en\n[^2]: to\n", async ({ window, view, tools, body }) => {
    tools.openNote("2");
    assert.equal(window.document.activeElement?.dataset.label, "2");
    const area = window.document.activeElement;
    area.value = "to, rettet";
    area.dispatchEvent(new window.Event("input"));
    tools.render();
    const again = window.document.activeElement;
    assert.notEqual(again, area, "drawn anew");
    assert.equal(again.dataset.label, "2");
    assert.equal(again.value, "to, rettet");
    again.blur();
    assert.ok(view.state.doc.toString().includes("[^2]: to, rettet\n"));
    assert.equal(body.dataset.tab, "noter");
  });
  await withNotes("Ingen noter.", ({ tools, body }) => {
    tools.show("noter");
    assert.equal(body.querySelector(".rp-empty").textContent, "Ingen fodnoter endnu. Tryk Ctrl+Alt+F, hvor noten skal stå.");
  });
});

test("a note of two paragraphs keeps them when edited in the tab, and Enter gives the writing back to the text", async () => {
  const doc = "Tekst[^1] her.\n\n[^1]: Første afsnit.\n\n    Andet afsnit.\n";
  let left = 0;
  const tab = (view, window) => createFootnotesTab({ view: () => view, document: window.document, leave: () => left++ });
  await withToolTab(doc, tab, ({ window, view, tools }) => {
    tools.openNote("1");
    const area = window.document.activeElement;
    assert.equal(area.value, "Første afsnit.\n\nAndet afsnit.");
    area.value += " Mere.";
    area.dispatchEvent(new window.Event("input"));
    area.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    assert.equal(view.state.doc.toString(), "Tekst[^1] her.\n\n[^1]: Første afsnit.\n\n    Andet afsnit. Mere.\n");
    assert.equal(left, 1, "the text gets the keys back");
    assert.notEqual(window.document.activeElement, area);
  });
});
