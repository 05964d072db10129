// The page designer in a DOM: pieces lifted and moved with keys and clicks,
// dragged with the pointer, the side panel's margins, typeface, first page
// and templates, and what the live region says.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withDom } from "../editor/dom.mjs";
import { loadUiLanguage } from "../../shared/i18n.js";
import { defaultLayout } from "../../print/layout.js";

const META = { title: "Havet", author: "Ane", date: "14. marts 2026", countLine: "120 anslag", words: "20 ord", startsWithTitle: true, fromHeading: true };

// A host like the print view's: it keeps the layout and mounts the designer again after every change.
async function designerOn(window, { layout = defaultLayout("manuskript"), meta = META, options = {}, selected = null } = {}) {
  const { Designer } = await import("../../print/designer.js");
  const document = window.document;
  const paper = document.createElement("div");
  paper.className = "pv-paper";
  const side = document.createElement("aside");
  document.body.append(paper, side);
  const state = { layout, selected, saved: [], resets: 0, deletes: 0, sets: 0 };
  const article = () => {
    const a = document.createElement("article");
    a.className = "pv-article";
    if (meta.startsWithTitle && state.layout.title !== false) {
      a.innerHTML = `<header class="pv-head"><h1 class="pv-title">${meta.title}</h1></header><p>Tekst.</p>`;
    } else {
      a.innerHTML = "<p>Tekst.</p>";
    }
    return a;
  };
  let designer;
  const remount = () => {
    paper.replaceChildren(article());
    designer.mount(paper, side, meta);
  };
  const host = {
    layout: () => state.layout,
    setLayout: (l) => {
      state.layout = l;
      state.sets++;
      remount();
    },
    options: () => options,
    selected: () => state.selected,
    screenFont: () => "Literata",
    redraw: () => remount(),
    saveAs: (name) => {
      state.saved.push(name);
      state.selected = name;
      remount();
    },
    reset: () => {
      state.resets++;
      remount();
    },
    deleteSelected: () => {
      state.deletes++;
      state.selected = null;
      remount();
    },
  };
  designer = new Designer(host);
  remount();
  const key = (k) => document.querySelector(`[data-key="${k}"]`);
  const press = (node, k) => node.dispatchEvent(new window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  const live = () => side.querySelector(".pv-live").textContent;
  const pointer = (node, type, x, y) =>
    node.dispatchEvent(new window.MouseEvent(type, { button: 0, clientX: x, clientY: y, bubbles: true, cancelable: true }));
  // jsdom lays nothing out: the element under the pointer is named by the test.
  const dragTo = (node, target) => {
    document.elementFromPoint = () => target;
    pointer(node, "pointerdown", 10, 10);
    pointer(window, "pointermove", 13, 12);
    pointer(window, "pointermove", 30, 40);
    pointer(window, "pointerup", 30, 40);
    node.click();
  };
  return { state, paper, side, designer, key, press, live, dragTo, pointer, slot: (name) => paper.querySelector(`[data-slot="${name}"]`) };
}

test("the page's slots, the title slot and the side panel are drawn with their keys and labels", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const d = await designerOn(window);
    assert.ok(d.paper.classList.contains("pv-design-paper"));
    assert.equal(d.paper.querySelectorAll(".pv-slots.pv-design-only").length, 2);
    const slots = [...d.paper.querySelectorAll(".pv-slot:not(.pv-slot-title)")].map((s) => s.dataset.slot);
    assert.deepEqual(slots, ["top-left", "top-center", "top-right", "bottom-left", "bottom-center", "bottom-right"]);
    assert.ok(d.slot("top-left").classList.contains("is-empty"));
    // The first page: author and date on top, counts at the bottom.
    assert.equal(d.key("p:top-center:0").textContent, "Ane");
    assert.equal(d.key("p:top-center:1").textContent, "14. marts 2026");
    assert.equal(d.key("p:bottom-center:0").textContent, "120 anslag");
    assert.equal(d.key("p:top-center:0").getAttribute("aria-label"), "Forfatter: Ane, øverst i midten");
    // The title header is the title slot, with its piece.
    const title = d.slot("title");
    assert.ok(title.classList.contains("pv-head"));
    assert.equal(d.key("p:title:0").textContent, "Titel");
    // Side panel: page choice, pieces, margins with decimal commas, typeface, first page, templates.
    assert.equal(d.key("view:first").getAttribute("aria-checked"), "true");
    assert.deepEqual([...d.side.querySelectorAll(".pv-chip")].map((c) => c.dataset.key), ["chip:author", "chip:date", "chip:title", "chip:pageNumber", "chip:counts", "own-text"]);
    assert.ok(d.key("chip:author").classList.contains("is-placed"));
    assert.equal(d.key("chip:pageNumber").getAttribute("aria-description"), "Ikke på siden");
    assert.equal(d.key("m:top").value, "3,5");
    assert.equal(d.key("font:skaerm").textContent, "Literata");
    assert.equal(d.key("font:skaerm").getAttribute("aria-checked"), "true");
    assert.equal(d.key("first").checked, true);
    assert.ok(d.key("save") && d.key("reset"));
    assert.equal(d.key("delete"), null);

    // The other pages show page number "2" and hide the title slot.
    d.key("view:pages").click();
    assert.ok(d.paper.classList.contains("pv-view-rest"));
    assert.equal(d.key("p:bottom-center:0").textContent, "2");
    assert.equal(d.slot("title"), null);
    assert.equal(window.document.activeElement, d.key("view:pages"));
  });
});

test("without a different first page there is no page choice, and pieces go to the other pages' slots", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const layout = { ...defaultLayout("manuskript"), firstDifferent: false };
    const d = await designerOn(window, { layout });
    assert.equal(d.key("view:first"), null);
    assert.equal(d.key("p:bottom-center:0").textContent, "1");
    d.key("chip:date").click();
    assert.match(d.live(), /^Dato: Vælg en plads med piletasterne og tryk Enter\. Esc fortryder\. Øverst til venstre\.$/);
    d.key("chip:date").click();
    assert.deepEqual(d.state.layout.pages["top-left"], [{ kind: "date" }]);
    assert.deepEqual(d.state.layout.first, defaultLayout("manuskript").first);
    assert.equal(d.live(), "Dato: øverst til venstre.");
    // A new piece keeps the focus on the button it came from.
    assert.equal(window.document.activeElement, d.key("chip:date"));
  });
});

test("keyboard: lift, move with the arrows, drop, cancel with Escape, remove with Delete", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const d = await designerOn(window);
    const author = d.key("p:top-center:0");
    author.focus();
    author.click();
    assert.ok(author.classList.contains("is-lifted"));
    assert.ok(d.slot("top-center").classList.contains("pv-target"));
    assert.ok(d.slot("bottom-left").classList.contains("pv-droppable"));
    assert.ok(!d.slot("title").classList.contains("pv-droppable"), "only a title piece goes on the title");
    d.press(author, "ArrowDown");
    assert.equal(d.live(), "Nederst i midten.");
    d.press(author, "ArrowRight");
    assert.equal(d.live(), "Nederst til højre.");
    d.press(author, "ArrowRight");
    assert.equal(d.live(), "Nederst til højre.");
    d.key("p:top-center:0").click();
    assert.deepEqual(d.state.layout.first["bottom-right"], [{ kind: "author" }]);
    assert.deepEqual(d.state.layout.first["top-center"], [{ kind: "date" }]);
    assert.equal(d.live(), "Forfatter: nederst til højre.");
    assert.equal(window.document.activeElement, d.key("p:bottom-right:0"));

    // Escape puts it back where it was.
    const date = d.key("p:top-center:0");
    date.click();
    d.press(date, "ArrowLeft");
    d.press(date, "Escape");
    assert.equal(d.live(), "Brikken blev, hvor den var.");
    assert.deepEqual(d.state.layout.first["top-center"], [{ kind: "date" }]);
    assert.equal(d.paper.querySelectorAll(".pv-target, .is-lifted").length, 0);

    // Delete removes, and the focus goes to the kind's piece button.
    d.press(d.key("p:top-center:0"), "Delete");
    assert.equal(d.state.layout.first["top-center"], undefined);
    assert.equal(d.live(), "Dato er fjernet.");
    assert.equal(window.document.activeElement, d.key("chip:date"));
  });
});

test("the title piece goes only onto the title; a title switched off is put back by lifting the title chip", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const d = await designerOn(window);
    // Dragging a date to the title slot is refused.
    const before = JSON.stringify(d.state.layout);
    d.dragTo(d.key("chip:date"), d.slot("title"));
    assert.equal(JSON.stringify(d.state.layout), before);

    // The title piece dragged out switches the title off; an empty title slot is left.
    d.dragTo(d.key("p:title:0"), window.document.body);
    assert.equal(d.state.layout.title, false);
    assert.equal(d.live(), "Titel er fjernet.");
    const empty = d.slot("title");
    assert.ok(empty.classList.contains("pv-design-only"));
    assert.equal(empty.getAttribute("aria-label"), "Titlen");

    // The title chip's first target is the title; arrows reach it only for the title piece.
    d.key("chip:title").click();
    assert.match(d.live(), /Titlen\.$/);
    d.press(d.key("chip:title"), "ArrowUp");
    assert.match(d.live(), /^Øverst i midten\.$/);
    d.press(d.key("chip:title"), "ArrowDown");
    assert.equal(d.live(), "Titlen.");
    d.key("chip:title").click();
    assert.equal(d.state.layout.title, true);
    assert.equal(window.document.activeElement, d.key("p:title:0"));
  });
});

test("dragging: an author onto a slot with an author leaves only one, a click ending a drag lifts nothing, a drag out removes", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const layout = defaultLayout("manuskript");
    layout.first["bottom-left"] = [{ kind: "author" }];
    const d = await designerOn(window, { layout });
    d.dragTo(d.key("p:bottom-left:0"), d.slot("top-center"));
    assert.equal(d.state.layout.first["bottom-left"], undefined);
    assert.deepEqual(d.state.layout.first["top-center"], [{ kind: "author" }, { kind: "date" }]);
    assert.equal(d.side.querySelectorAll(".is-lifted").length + d.paper.querySelectorAll(".is-lifted").length, 0, "the release's click lifted nothing");
    assert.equal(window.document.body.classList.contains("pv-dragging"), false);
    assert.equal(window.document.querySelector(".pv-ghost"), null);

    // Less than five pixels is a click, not a drag.
    window.document.elementFromPoint = () => d.slot("top-left");
    const chip = d.key("chip:counts");
    d.pointer(chip, "pointerdown", 10, 10);
    d.pointer(window, "pointermove", 12, 12);
    d.pointer(window, "pointerup", 12, 12);
    assert.equal(window.document.querySelector(".pv-ghost"), null);
    chip.click();
    assert.ok(chip.classList.contains("is-lifted"));
    // A press outside the slots puts it back.
    d.pointer(window.document.body, "pointerdown", 0, 0);
    assert.ok(!chip.classList.contains("is-lifted"));

    // A new piece released outside every slot does nothing; a placed one is removed.
    const unchanged = JSON.stringify(d.state.layout);
    d.dragTo(d.key("chip:pageNumber"), window.document.body);
    assert.equal(JSON.stringify(d.state.layout), unchanged);
    d.dragTo(d.key("p:bottom-center:0"), window.document.body);
    assert.equal(d.state.layout.first["bottom-center"], undefined);
  });
});

test("own text: an empty field is asked for, a typed text becomes a piece with its own field", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const d = await designerOn(window);
    d.key("own-text").click();
    assert.equal(d.live(), "Skriv teksten i feltet først.");
    const field = d.key("own-text-field");
    assert.equal(window.document.activeElement, field);
    assert.equal(field.maxLength, 80);
    field.value = "  Side  ";
    field.dispatchEvent(new window.Event("input"));
    d.key("own-text").click();
    d.key("own-text").click();
    assert.deepEqual(d.state.layout.first["top-left"], [{ kind: "text", text: "Side" }]);
    const input = d.key("p:top-left:0");
    assert.equal(input.tagName, "INPUT");
    assert.equal(input.value, "Side");
    // Keys inside the field never move the piece; a change replaces the text.
    d.press(input, "Delete");
    assert.deepEqual(d.state.layout.first["top-left"], [{ kind: "text", text: "Side" }]);
    input.value = "Side nr.";
    input.dispatchEvent(new window.Event("change"));
    assert.deepEqual(d.state.layout.first["top-left"], [{ kind: "text", text: "Side nr." }]);
  });
});

test("margins: bad entries are marked and the bounds announced, good ones replace the margin", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const d = await designerOn(window);
    const enter = (side, value) => {
      const field = d.key(`m:${side}`);
      field.value = value;
      field.dispatchEvent(new window.Event("change"));
      return field;
    };
    const top = enter("top", "0,5");
    assert.equal(top.getAttribute("aria-invalid"), "true");
    assert.equal(d.live(), "Skriv et tal mellem 1 og 8 cm.");
    assert.equal(d.state.sets, 0);
    enter("left", "9");
    assert.equal(d.live(), "Skriv et tal mellem 2,5 og 8 cm.");
    enter("top", "3,25 cm");
    assert.equal(d.state.layout.margins.top, 3.3);
    assert.equal(d.key("m:top").value, "3,3");
    assert.equal(window.document.activeElement, d.key("m:top"));
  });
  await loadUiLanguage(async () => "en");
  try {
    await withDom(async (window) => {
      const d = await designerOn(window);
      const field = d.key("m:right");
      field.value = "1";
      field.dispatchEvent(new window.Event("change"));
      assert.equal(d.live(), "Enter a number between 2.5 and 8 cm.");
    });
  } finally {
    await loadUiLanguage(async () => "da");
  }
});

test("typeface, first page switch and the template row reach the host", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const layout = { ...defaultLayout("manuskript"), firstDifferent: false, first: {} };
    const d = await designerOn(window, { layout, selected: "Min" });
    d.key("font:grotesk").click();
    assert.equal(d.state.layout.font, "grotesk");
    assert.equal(d.key("font:grotesk").getAttribute("aria-checked"), "true");

    // Switched on with an empty first page: the first page starts as a copy of the others.
    const first = d.key("first");
    first.checked = true;
    first.dispatchEvent(new window.Event("change"));
    assert.equal(d.state.layout.firstDifferent, true);
    assert.deepEqual(d.state.layout.first, d.state.layout.pages);
    assert.ok(d.key("view:first"));

    assert.equal(d.key("delete").textContent, "Slet »Min«");
    d.key("save").click();
    const name = d.key("name");
    assert.equal(name.value, "Min");
    assert.equal(window.document.activeElement, name);
    name.value = "   ";
    d.press(name, "Enter");
    assert.deepEqual(d.state.saved, []);
    name.value = "  Roman  ";
    d.press(name, "Enter");
    assert.deepEqual(d.state.saved, ["Roman"]);
    assert.equal(d.key("name"), null);
    d.key("save").click();
    d.press(d.key("name"), "Escape");
    assert.equal(d.key("name"), null);
    d.key("reset").click();
    assert.equal(d.state.resets, 1);
    d.key("delete").click();
    assert.equal(d.state.deletes, 1);
    assert.equal(d.key("delete"), null);
  });
});

test("pieces the print options turn off are marked and say so", async () => {
  await loadUiLanguage(async () => "da");
  await withDom(async (window) => {
    const d = await designerOn(window, { options: { byline: false } });
    const author = d.key("p:top-center:0");
    assert.ok(author.classList.contains("is-off"));
    assert.equal(author.title, "Slået fra under Indhold");
    assert.equal(author.getAttribute("aria-label"), "Forfatter: Ane, øverst i midten. Slået fra under Indhold");
    assert.equal(d.key("p:bottom-center:0").title, "Træk for at flytte. Træk ud for at fjerne.");
    d.designer.unmount(d.paper, d.side);
    assert.equal(d.paper.querySelectorAll(".pv-design-only").length, 0);
    assert.equal(d.paper.querySelector(".pv-head").classList.contains("pv-slot"), false);
    assert.equal(d.side.children.length, 0);
    assert.ok(!d.paper.classList.contains("pv-designing"));
  });
});
