import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { withDom as withBareDom } from "../editor/dom.mjs";

// jsdom has no layout; scrolling a change into view asks ranges for rectangles.
const withDom = (fn) =>
  withBareDom(fn, {
    prepare(window) {
      window.Range.prototype.getClientRects = () => [];
      window.Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0 });
    },
  });
import { findParked, parkedBlock } from "../../editor/parked.js";
import {
  PARKED_DRAG_TYPE,
  backIntoTextSpec,
  cardParts,
  clippingCount,
  createClippingsTab,
  deleteChange,
  dimmedLabel,
  dropParkSpec,
  moveChanges,
  rewriteChange,
} from "../../pages/clippings.js";
import { createEditorState } from "../../editor/setup.js";

function apply(text, changes) {
  const list = Array.isArray(changes) ? changes : [changes];
  let out = text;
  for (const c of [...list].sort((a, b) => b.from - a.from)) out = out.slice(0, c.from) + (c.insert ?? "") + out.slice(c.to ?? c.from);
  return out;
}

const block = (id, text, colour) => parkedBlock(id, "2026-05-01", text, colour);
const ids = (text) => findParked(text).map((b) => b.id);

test("a card's header and text, and group headers that are no clippings", () => {
  const cases = [
    ["Bare tekst", { header: null, body: "Bare tekst", group: false }],
    ["**Titel**\nResten her", { header: "Titel", body: "Resten her", group: false }],
    ["__Gruppe__", { header: "Gruppe", body: "", group: true }],
    ["**Gruppe**  ", { header: "Gruppe", body: "", group: true }],
    ["**fed** midt i linjen", { header: null, body: "**fed** midt i linjen", group: false }],
    ["****\ntekst", { header: null, body: "****\ntekst", group: false }],
  ];
  for (const [text, want] of cases) assert.deepEqual(cardParts(text), want, text);
  const doc = `Tekst\n\n${block("p1", "__Kapitel 2__")}\n${block("p2", "Et stykke")}\n${block("p3", "**Idé**\nmere")}`;
  assert.equal(clippingCount(doc), 2);
  assert.equal(dimmedLabel(1), "Flyt al dæmpet tekst hertil (1 stykke)");
  assert.equal(dimmedLabel(3), "Flyt al dæmpet tekst hertil (3 stykker)");
});

test("colour, edit and delete rewrite one block and keep its id and date", () => {
  const doc = `Tekst\n\n${block("p1", "En")}\n${block("p2", "To", "gul")}`;
  const coloured = apply(doc, rewriteChange(doc, "p1", { color: "blaa" }));
  assert.deepEqual(findParked(coloured).map((b) => [b.id, b.date, b.color, b.text]), [
    ["p1", "2026-05-01", "blaa", "En"],
    ["p2", "2026-05-01", "gul", "To"],
  ]);
  const plain = apply(coloured, rewriteChange(coloured, "p2", { color: null }));
  assert.equal(findParked(plain)[1].color, undefined);
  const edited = apply(plain, rewriteChange(plain, "p2", { text: "Nyt --> med slut" }));
  assert.equal(findParked(edited)[1].text, "Nyt --> med slut");
  assert.equal(findParked(edited).length, 2, "the escape keeps the block whole");
  assert.equal(rewriteChange(doc, "p9", { color: "gul" }), null);

  // Deleting leaves no stray blank lines behind.
  assert.equal(apply(doc, deleteChange(doc, "p2")), `Tekst\n\n${block("p1", "En")}`);
  const first = apply(doc, deleteChange(doc, "p1"));
  assert.equal(first, `Tekst\n\n${block("p2", "To", "gul")}`);
  assert.equal(apply(first, deleteChange(first, "p2")), "Tekst\n");
});

test("moving a card before or after another; on itself or into its own place nothing moves", () => {
  const doc = `Tekst\n\n${block("p1", "En")}\n${block("p2", "To")}\n${block("p3", "Tre")}`;
  const cases = [
    ["p1", "p3", true, ["p2", "p3", "p1"]],
    ["p3", "p1", false, ["p3", "p1", "p2"]],
    ["p1", "p3", false, ["p2", "p1", "p3"]],
    ["p3", "p2", false, ["p1", "p3", "p2"]],
    ["p2", "p1", false, ["p2", "p1", "p3"]],
  ];
  for (const [drag, target, after, want] of cases) {
    const moved = apply(doc, moveChanges(doc, drag, target, after));
    assert.deepEqual(ids(moved), want, `${drag} ${after ? "after" : "before"} ${target}`);
    assert.ok(moved.startsWith("Tekst\n\n<!--"), "the body stays as it was");
    assert.doesNotMatch(moved, /\n\n\n/, "no extra blank lines");
    assert.ok(moved.endsWith("-->\n"));
  }
  assert.equal(moveChanges(doc, "p2", "p2", true), null, "on itself");
  assert.equal(moveChanges(doc, "p2", "p1", true), null, "already after p1");
  assert.equal(moveChanges(doc, "p2", "p3", false), null, "already before p3");
});

test("back into the text: the item at the cursor and its block gone, in one undoable change", async () => {
  await withDom(async (window) => {
    const doc = `Første.\n\nAndet.\n\n${block("p1", "Tilbage igen")}`;
    const view = new EditorView({
      state: createEditorState(doc, null, null, null),
      parent: window.document.getElementById("editor"),
    });
    view.dispatch({ selection: EditorSelection.cursor(8) });
    const spec = backIntoTextSpec(view.state, "p1");
    view.dispatch(spec);
    assert.equal(view.state.doc.toString(), "Første.\nTilbage igen\nAndet.\n");
    assert.equal(view.state.selection.main.head, 8 + "Tilbage igen".length);
    const { undo } = await import("@codemirror/commands");
    undo(view);
    assert.equal(view.state.doc.toString(), doc, "one step back");
    assert.equal(backIntoTextSpec(view.state, "p7"), null);
    view.destroy();
  });
});

test("dropped text parks its source range, the matching selection, or only itself; Alt copies", () => {
  const text = "Et afsnit her.\n\nAndet afsnit.";
  const state = (sel) => EditorState.create({ doc: text, selection: sel });
  const parkedOf = (spec, from) => findParked(apply(from, spec.changes));
  const after = (spec) => apply(text, spec.changes);

  // The source range still holds the dragged text: it moves.
  let spec = dropParkSpec(state(EditorSelection.cursor(0)), { text: "afsnit", source: { from: 3, to: 9 }, alt: false });
  assert.equal(spec.userEvent, "delete.park");
  assert.ok(after(spec).startsWith("Et  her."));
  assert.equal(parkedOf(spec, text)[0].text, "afsnit");

  // A stale source range falls back to the selection when it reads the same.
  spec = dropParkSpec(state(EditorSelection.range(16, 29)), { text: "Andet afsnit.", source: { from: 0, to: 5 }, alt: false });
  assert.equal(parkedOf(spec, text)[0].text, "Andet afsnit.");
  assert.ok(!after(spec).slice(0, 20).includes("Andet"), "the selection left the body");

  // From elsewhere: the text alone is parked and the body is untouched.
  spec = dropParkSpec(state(EditorSelection.range(0, 2)), { text: "Fra et andet program", source: null, alt: false });
  assert.ok(after(spec).startsWith(text));
  assert.equal(parkedOf(spec, text)[0].text, "Fra et andet program");

  // Alt copies: the source stays.
  spec = dropParkSpec(state(EditorSelection.cursor(0)), { text: "afsnit", source: { from: 3, to: 9 }, alt: true });
  assert.equal(spec.userEvent, "input.park");
  assert.ok(after(spec).startsWith(text));

  assert.equal(dropParkSpec(state(EditorSelection.cursor(0)), { text: "  \n ", source: null, alt: false }), null);
  assert.equal(
    dropParkSpec(state(EditorSelection.cursor(0)), { text: "x", source: { from: -4, to: 1e9 }, alt: false }).changes.length,
    1,
    "a nonsense range parks the text alone",
  );
});

// The tab drawn into a panel body with a real editor.
async function withTab(doc, fn, { invoke = async () => [] } = {}) {
  await withDom(async (window) => {
    const view = new EditorView({
      state: createEditorState(doc, null, null, null),
      parent: window.document.getElementById("editor"),
    });
    const body = window.document.createElement("div");
    window.document.body.append(body);
    const shown = [];
    const tab = createClippingsTab({
      view: () => view,
      path: () => "/bib/tekst.md",
      invoke,
      show: (id) => {
        shown.push(id);
        body.replaceChildren();
        tab.render(body);
      },
      document: window.document,
    });
    tab.render(body);
    try {
      await fn({ window, view, body, tab, shown });
    } finally {
      view.destroy();
    }
  });
}

test("cards show header, text, colour and tools; group headers have no tools; without items a hint", async () => {
  const doc = `Tekst\n\n${block("p1", "__Scener__")}\n${block("p2", "**Idé\u202e**\nEn god idé\u2067\nog mere", "groen")}`;
  await withTab(doc, ({ body, tab }) => {
    assert.equal(tab.count(), 1);
    const cards = [...body.querySelectorAll(".rp-card")];
    assert.equal(cards.length, 2);
    assert.equal(cards[0].querySelector(".rp-group-header").textContent, "Scener");
    assert.equal(cards[0].querySelector(".rp-card-tools"), null);
    assert.equal(cards[1].dataset.color, "groen");
    // From a file: direction marks as U+FFFD, the card's own line breaks kept.
    assert.equal(cards[1].querySelector(".rp-card-header").textContent, "Idé\ufffd");
    assert.equal(cards[1].querySelector(".rp-card-text").textContent, "En god idé\ufffd\nog mere");
    assert.deepEqual(
      [...cards[1].querySelectorAll(".rp-card-tools button")].map((b) => b.getAttribute("aria-label")),
      ["Tilbage i teksten", "Flere valg"],
    );
    assert.equal(cards[1].draggable, true);
  });
  await withTab("Ingen fraklip her.", ({ body }) => {
    assert.match(body.querySelector(".rp-empty").textContent, /^Træk tekst hertil, eller markér og tryk Ctrl\+Alt\+X\./);
  });
});

test("the card menu ticks the colour, takes it off again, and deletes", async () => {
  const doc = `Tekst\n\n${block("p1", "En", "gul")}`;
  await withTab(doc, ({ window, view, body }) => {
    const open = () => {
      body.querySelector(".rp-card").dispatchEvent(new window.MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 }));
      return [...window.document.querySelectorAll(".menu [role^=menuitem]")];
    };
    let items = open();
    assert.deepEqual(
      items.map((b) => [b.textContent.replace("✓", ""), b.getAttribute("aria-checked")]),
      [
        ["Tilbage i teksten", null],
        ["Gul", "true"],
        ["Grøn", "false"],
        ["Blå", "false"],
        ["Rosa", "false"],
        ["Ingen farve", null],
        ["Slet", null],
      ],
    );
    items[1].click();
    assert.equal(findParked(view.state.doc.toString())[0].color, undefined, "choosing the ticked colour again removes it");
    items = open();
    assert.equal(items.some((b) => b.textContent === "Ingen farve"), false);
    items.find((b) => b.textContent.endsWith("Rosa")).click();
    assert.equal(findParked(view.state.doc.toString())[0].color, "rosa");
    items = open();
    items.find((b) => b.textContent === "Slet").click();
    assert.equal(view.state.doc.toString(), "Tekst\n");
  });
});

test("a double click edits a card in place; leaving stores the text in the same block", async () => {
  const doc = `Tekst\n\n${block("p1", "Gammel tekst", "blaa")}`;
  await withTab(doc, async ({ window, view, body }) => {
    body.querySelector(".rp-card-text").dispatchEvent(new window.MouseEvent("dblclick", { bubbles: true }));
    const area = body.querySelector("textarea.rp-edit");
    assert.ok(area);
    assert.equal(area.rows, 3);
    area.focus();
    area.value = "Ny tekst\nover to linjer";
    area.dispatchEvent(new window.Event("input"));
    area.blur();
    await new Promise((r) => setTimeout(r, 5));
    const [b] = findParked(view.state.doc.toString());
    assert.deepEqual([b.id, b.date, b.color, b.text], ["p1", "2026-05-01", "blaa", "Ny tekst\nover to linjer"]);
  });
});

test("dropping one card on another moves it; dropped plain text is parked and the tab shown", async () => {
  const doc = `Tekst\n\n${block("p1", "En")}\n${block("p2", "To")}`;
  await withTab(doc, ({ window, view, body, tab, shown }) => {
    const data = new Map();
    const dt = { types: [], getData: (t) => data.get(t) ?? "", setData: (t, v) => { data.set(t, v); dt.types = [...data.keys()]; } };
    const drag = (el, type) => {
      const e = new window.MouseEvent(type, { bubbles: true, cancelable: true, clientY: 1000 });
      Object.defineProperty(e, "dataTransfer", { value: dt });
      el.dispatchEvent(e);
    };
    const [one, two] = body.querySelectorAll(".rp-card");
    drag(one, "dragstart");
    assert.equal(data.get(PARKED_DRAG_TYPE), "p1");
    assert.equal(data.get("text/plain"), "En");
    drag(two, "dragover");
    assert.ok(two.classList.contains("rp-drop-below"));
    drag(two, "drop");
    assert.deepEqual(ids(view.state.doc.toString()), ["p2", "p1"]);

    // Plain text from elsewhere dropped on the panel.
    const panel = window.document.createElement("aside");
    window.document.body.append(panel);
    tab.wireDrop(panel);
    data.clear();
    dt.setData("text/plain", "Et nyt fraklip");
    drag(panel, "drop");
    assert.equal(findParked(view.state.doc.toString()).at(-1).text, "Et nyt fraklip");
    assert.equal(shown.at(-1), "fraklip");

    // A library file is never parked.
    data.clear();
    dt.setData("text/plain", "/bib/fil.md");
    dt.setData("application/x-kx-fil", "/bib/fil.md");
    const before = view.state.doc.toString();
    drag(panel, "drop");
    assert.equal(view.state.doc.toString(), before);
  });
});

test("the tab's menu moves the selection, the dimmed text, and brings clippings files in", async () => {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === "sibling_clippings") return [{ path: "/bib/fraklip.md", name: "fraklip.md" }];
    if (name === "read_clipping") return "# FRAKLIP\n\nStykke et\n\nStykke to\r\n\r\nFRAKLIP\n";
    throw new Error("?");
  };
  const doc = "Et {--dæmpet--} ord og {--et til--}.\n\nAndet afsnit.";
  await withTab(
    doc,
    async ({ window, view, tab }) => {
      await tab.contextMenu(1, 1);
      let items = [...window.document.querySelectorAll(".menu [role=menuitem]")];
      assert.deepEqual(
        items.map((b) => b.textContent),
        ["Flyt markeringen hertil (Ctrl+Alt+X)", "Flyt al dæmpet tekst hertil (2 stykker)", "Hent fraklip.md ind"],
      );
      assert.deepEqual(calls[0], ["sibling_clippings", { path: "/bib/tekst.md" }]);
      items[1].click();
      assert.deepEqual(findParked(view.state.doc.toString()).map((b) => b.text), ["dæmpet", "et til"]);
      assert.ok(view.state.doc.toString().startsWith("Et ord og.\n"), view.state.doc.toString());

      await tab.contextMenu(1, 1);
      items = [...window.document.querySelectorAll(".menu [role=menuitem]")];
      assert.equal(items.length, 2, "no dimmed text left");
      items[1].click();
      await new Promise((r) => setTimeout(r, 5));
      assert.deepEqual(findParked(view.state.doc.toString()).map((b) => b.text), ["dæmpet", "et til", "Stykke et", "Stykke to"]);

      view.dispatch({ selection: EditorSelection.range(0, 2) });
      await tab.contextMenu(1, 1);
      window.document.querySelector(".menu [role=menuitem]").click();
      assert.equal(findParked(view.state.doc.toString()).at(-1).text, "Et");
    },
    { invoke },
  );
});
