import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { createEditorState, formatMenus } from "../../editor/setup.js";
import { withDom } from "./dom.mjs";
import { isoDate } from "../../editor/parked.js";

// A view in a DOM without layout: enough for transactions, keys and the
// toolbar's elements. `events` collects the user event of every transaction.
async function withView(fn) {
  // No layout here: ranges measure as nothing.
  const prepare = (window) => {
    window.Range.prototype.getClientRects = () => [];
    window.Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0 });
  };
  await withDom(async (window) => {
    const make = (marked) => {
      const { text, from, to } = parse(marked);
      const events = [];
      const view = new EditorView({
        state: createEditorState(text, null, null, null),
        parent: window.document.getElementById("editor"),
        dispatchTransactions(trs, v) {
          for (const tr of trs) {
            const ue = ["input.format", "input.note", "input.indent", "input.type", "input", "select.pointer", "select"].find((e) => tr.isUserEvent(e));
            if (tr.docChanged) events.push(ue ?? "none");
          }
          v.update(trs);
        },
      });
      view.dispatch({ selection: EditorSelection.single(from, to) });
      return { view, events };
    };
    await fn(make, window);
  }, { prepare });
}

function parse(marked) {
  const caret = marked.indexOf("‸");
  if (caret >= 0) return { text: marked.replace("‸", ""), from: caret, to: caret };
  const from = marked.indexOf("⟨");
  const to = marked.indexOf("⟩") - 1;
  return { text: marked.replace("⟨", "").replace("⟩", ""), from, to };
}

function shown(view) {
  const text = view.state.doc.toString();
  const { from, to } = view.state.selection.main;
  if (from === to) return text.slice(0, from) + "‸" + text.slice(from);
  return text.slice(0, from) + "⟨" + text.slice(from, to) + "⟩" + text.slice(to);
}

// keydown as WebKit sends it: `key` is what the layout gives, `code` the key's number.
function press(window, view, spec) {
  const parts = spec.split("+");
  const key = parts.pop();
  const mods = new Set(parts);
  const keyCode = key.length === 1 ? key.toUpperCase().charCodeAt(0) : /^F\d+$/.test(key) ? 111 + Number(key.slice(1)) : { Tab: 9, Enter: 13 }[key];
  const shownKey = { "Shift+8": "*", "Shift+7": "&", "Shift+9": "(", "Shift+5": "%" };
  let eventKey = key;
  if (mods.has("Shift") && shownKey[`Shift+${key}`]) eventKey = shownKey[`Shift+${key}`];
  else if (mods.has("Shift") && key.length === 1) eventKey = key.toUpperCase();
  const code = /^\d$/.test(key) ? `Digit${key}` : /^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : key;
  const event = new window.KeyboardEvent("keydown", {
    key: eventKey,
    code,
    keyCode,
    ctrlKey: mods.has("Ctrl"),
    metaKey: mods.has("Super"),
    shiftKey: mods.has("Shift"),
    altKey: mods.has("Alt"),
    bubbles: true,
    cancelable: true,
  });
  view.contentDOM.dispatchEvent(event);
  return event;
}

test("the formatting keys", async (t) => {
  const cases = [
    ["Ctrl+B", "a wo‸rd b", "a **wo‸rd** b", "input.format"],
    ["Ctrl+I makes italics, not a selection of the paragraph", "a wo‸rd b\nnext", "a *wo‸rd* b\nnext", "input.format"],
    ["Ctrl+U", "a wo‸rd", "a <u>wo‸rd</u>", "input.format"],
    ["Ctrl+Shift+X", "a wo‸rd", "a ~~wo‸rd~~", "input.format"],
    ["Alt+Shift+5", "a wo‸rd", "a ~~wo‸rd~~", "input.format"],
    ["Ctrl+Shift+D", "⟨Maybe.⟩", "{--⟨Maybe.⟩--}", "input.format"],
    ["Ctrl+K", "se he‸r", "se [her](‸)", "input.format"],
    ["Ctrl+1", "Tit‸el", "# Titel‸", "input.format"],
    ["Ctrl+4", "Tit‸el", "#### Titel‸", "input.format"],
    ["Ctrl+0", "## Tit‸el", "Titel‸", "input.format"],
    ["Ctrl+Shift+8", "⟨a\nb⟩", "⟨- a\n- b⟩", "input.format"],
    ["Ctrl+Shift+L", "a‸", "- a‸", "input.format"],
    ["Ctrl+Shift+7", "⟨a\n\nb⟩", "⟨1. a\n\n2. b⟩", "input.format"],
    ["Ctrl+Shift+9", "a‸", "- [ ] a‸", "input.format"],
    ["Ctrl+Shift+Q", "a‸", "> a‸", "input.format"],
    ["Ctrl+Alt+N", "a ⟨b --> c⟩ d", "a <!-- b -- > c‸ --> d", "input.note"],
    ["Ctrl+Alt+N at a hidden footnote that ends the text", "Et ord.\n\n‸[^1]: En note.\n", "Et ord.\n\n<!-- ‸ -->\n\n[^1]: En note.\n", "input.note"],
    ["Ctrl+Alt+N after a hidden footnote that ends the text", "Et ord.\n\n[^1]: En note.‸", "Et ord.\n\n<!-- ‸ -->\n\n[^1]: En note.", "input.note"],
    ["Tab", "1. a\n2. b‸\n3. c\n\n4. d\n   - x\n5. e\nslut\n6. f", "1. a\n   1. b‸\n2. c\n\n3. d\n   - x\n4. e\nslut\n6. f", "input.indent"],
    ["Tab", "- a\n3) b‸\n4) c", "- a\n  1) b‸\n4) c", "input.indent"],
    ["Tab", "- a\n- b‸", "- a\n  - b‸", "input"],
    ["Tab", "tekst‸", "tekst\t‸", "input"],
    ["Shift+Tab", "  - b‸", "- b‸", "input"],
    ["Enter", "## ‸Titel", "\n## ‸Titel", "input.type"],
  ];
  await withView(async (make, window) => {
    for (const [spec, input, want, event] of cases) {
      await t.test(`${spec}: ${JSON.stringify(input)}`, () => {
        const { view, events } = make(input);
        const keys = spec.split(":")[0].split(" ")[0];
        const e = press(window, view, keys);
        assert.equal(shown(view), want);
        assert.equal(e.defaultPrevented, true, "the key is handled");
        if (event !== "input") assert.deepEqual(events, [event]);
        view.destroy();
      });
    }
  });
});

test("Danish keyboards reach the list keys by the key the help names", async () => {
  await withView(async (make, window) => {
    // On a Danish layout Shift+7, Shift+8 and Shift+9 give "/", "(" and ")",
    // which WebKit gives the American key codes of "/", "9" and "0"; "*" is
    // Shift on the key beside Enter, with the key code of "8".
    const cases = [
      ["/", "Digit7", 191, "1. a‸"],
      ["(", "Digit8", 57, "- a‸"],
      [")", "Digit9", 48, "- [ ] a‸"],
      ["*", "Backslash", 56, "a‸"],
    ];
    for (const [key, code, keyCode, want] of cases) {
      const { view } = make("a‸");
      view.contentDOM.dispatchEvent(new window.KeyboardEvent("keydown", { key, code, keyCode, ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));
      assert.equal(shown(view), want, `Ctrl+Shift on ${code}`);
      view.destroy();
    }
  });
});

test("Enter elsewhere is left to the next binding", async () => {
  await withView(async (make, window) => {
    const { view } = make("## Ti‸tel");
    press(window, view, "Enter");
    assert.equal(shown(view), "## Ti\n‸tel");
    view.destroy();
  });
});

test("a footnote from the keys tells the window its label", async () => {
  await withView(async (make, window) => {
    const { view, events } = make("Tekst[^1]‸\n\n[^1]: a");
    const labels = [];
    window.addEventListener("kx-footnote", (e) => labels.push(e.detail));
    press(window, view, "Ctrl+Alt+F");
    assert.equal(shown(view), "Tekst[^1][^2]‸\n\n[^1]: a\n\n[^2]: ");
    assert.deepEqual(labels, ["2"]);
    assert.deepEqual(events, ["input.format"]);
    view.destroy();
  });
});

test("a table and clearing act on a selection; clearing takes the run at the caret", async () => {
  const { cmd } = await import("../../editor/setup.js");
  await withView(async (make) => {
    let made = make("x‸\na;b");
    assert.equal(cmd.table(made.view), false, "nothing selected: not handled");
    assert.deepEqual(made.events, []);
    made.view.destroy();
    made = make("⟨Navn;Alder\nAnn;40⟩");
    assert.equal(cmd.table(made.view), true);
    assert.equal(shown(made.view), "⟨| Navn | Alder |\n| --- | --- |\n| Ann | 40 |⟩");
    assert.deepEqual(made.events, ["input.format"]);
    made.view.destroy();
    made = make("a **fe‸d**, b");
    assert.equal(cmd.clear(made.view), true);
    assert.equal(shown(made.view), "a ⟨fed,⟩ b");
    made.view.destroy();
    made = make("a ‸ b");
    assert.equal(cmd.clear(made.view), false);
    made.view.destroy();
  });
});

test("Ctrl+S asks the window to save at once", async () => {
  await withView(async (make, window) => {
    const { view } = make("a‸");
    let asked = 0;
    window.addEventListener("kx-save-now", () => asked++);
    const e = press(window, view, "Ctrl+S");
    assert.equal(asked, 1);
    assert.equal(e.defaultPrevented, true);
    assert.equal(shown(view), "a‸");
    view.destroy();
  });
});

test("a space after a heading's marks continues the numbering", async (t) => {
  await withView(async (make) => {
    // Typed text goes through the input handlers first, as the DOM observer sends it.
    const type = (view, text) => {
      const { from, to } = view.state.selection.main;
      const handlers = view.state.facet(EditorView.inputHandler);
      if (!handlers.some((h) => h(view, from, to, text, () => view.state.update({ changes: { from, to, insert: text } })))) {
        view.dispatch({ changes: { from, to, insert: text }, selection: { anchor: from + text.length }, userEvent: "input.type" });
      }
    };
    const cases = [
      ["## 3. Tre\n\n##‸Fire", "## 3. Tre\n\n## 4. ‸Fire", ["input.type"]],
      ["# 1) A\n## x\n#‸", "# 1) A\n## x\n# 2) ‸", ["input.type"]],
      ["## Tre\n##‸", "## Tre\n## ‸", ["input.type"]],
      ["## 3. Tre\n##‸5. Fem", "## 3. Tre\n## ‸5. Fem", ["input.type"]],
      ["## 3. Tre\nx##‸", "## 3. Tre\nx## ‸", ["input.type"]],
    ];
    for (const [input, want, events] of cases) {
      await t.test(JSON.stringify(input), () => {
        const made = make(input);
        type(made.view, " ");
        assert.equal(shown(made.view), want);
        assert.deepEqual(made.events, events);
        made.view.destroy();
      });
    }
  });
});

test("the menus run the commands and send the AI requests", async () => {
  await withView(async (make, window) => {
    const { view } = make("a wo‸rd");
    const menus = formatMenus(view);
    assert.deepEqual(
      Object.fromEntries(Object.entries(menus).map(([k, items]) => [k, items.map((i) => (i.separator ? "—" : i.label))])),
      {
        headings: ["Brødtekst (Ctrl+0)", "Overskrift 1 (Ctrl+1)", "Overskrift 2 (Ctrl+2)", "Overskrift 3 (Ctrl+3)", "Manchet (Ctrl+4)"],
        format: [
          "Fed", "Kursiv", "Understreget", "Gennemstreget", "—",
          "Brødtekst (Ctrl+0)", "Overskrift 1 (Ctrl+1)", "Overskrift 2 (Ctrl+2)", "Overskrift 3 (Ctrl+3)", "Manchet (Ctrl+4)", "—",
          "Punktliste", "Nummereret liste", "Citat", "Lav til tabel", "—", "Fjern formatering",
        ],
        ai: ["Faktatjek", "Renskriv som interview", "Skær lidt"],
        more: [
          "Link", "Dæmp", "Flyt til Fraklip", "Fodnote", "Kommentar til mig selv", "Indsæt billede …", "—",
          "Citat", "Lav til tabel", "Fjern formatering",
        ],
      },
    );
    menus.headings[2].run();
    assert.equal(shown(view), "## a word‸");
    const asked = [];
    window.addEventListener("kx-claude", (e) => asked.push(e.detail));
    for (const item of menus.ai) item.run();
    assert.deepEqual(asked, ["factcheck", "clean", "cut"]);
    view.destroy();
  });
});

test("the selection toolbar comes up after a mouse selection and works on a press", async () => {
  await withView(async (make, window) => {
    const { view, events } = make("‸Et ord her\n\nAndet");
    // A mouse selection leaves the focus in the editor.
    view.focus();
    const doc = window.document;
    const tick = () => new Promise((r) => setTimeout(r, 0));
    const bar = () => view.dom.querySelector(".sel-bar");
    const mouse = (type, target = view.contentDOM) =>
      target.dispatchEvent(new window.MouseEvent(type, { bubbles: true, cancelable: true, button: 0 }));

    // A mouse selection, then the release: the bar comes on the next tick.
    view.dispatch({ selection: EditorSelection.single(3, 6), userEvent: "select.pointer" });
    mouse("mouseup");
    assert.equal(bar(), null);
    await tick();
    assert.ok(bar(), "the toolbar is shown");
    assert.equal(bar().getAttribute("role"), "toolbar");
    assert.equal(bar().getAttribute("aria-label"), "Formatering");
    assert.deepEqual(
      [...bar().children].map((el) => (el.classList.contains("sel-sep") ? "|" : el.getAttribute("aria-label"))),
      [
        "Fed (Ctrl+B)", "Kursiv (Ctrl+I)", "Understreget (Ctrl+U)", "Gennemstreget (Ctrl+Shift+X)", "|",
        "Punktliste (Ctrl+Shift+8)", "Nummereret liste (Ctrl+Shift+7)", "|",
        "Overskrift og manchet", "AI-hjælp: faktatjek, renskriv, skær", "|", "Mere",
      ],
    );
    assert.ok(bar().querySelector("svg[aria-hidden=true]"), "the AI button carries its icon");

    // "B" acts on the press, keeps the default from moving the selection,
    // and the change takes the bar away.
    const b = bar().querySelector('[aria-label="Fed (Ctrl+B)"]');
    const press = new window.MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 });
    b.dispatchEvent(press);
    assert.equal(press.defaultPrevented, true);
    assert.equal(shown(view), "Et **⟨ord⟩** her\n\nAndet");
    assert.deepEqual(events, ["input.format"]);
    await tick();
    assert.equal(bar(), null, "a change clears the toolbar");

    // A selection by the keyboard brings no bar; a mouse press clears one.
    view.dispatch({ selection: EditorSelection.single(0, 2) });
    mouse("mouseup");
    await tick();
    assert.ok(bar(), "a release with a selection shows it");
    view.dispatch({ selection: EditorSelection.single(0, 4), userEvent: "select" });
    assert.equal(bar(), null, "a keyboard selection clears it");
    mouse("mouseup");
    await tick();
    mouse("mousedown");
    assert.equal(bar(), null, "a mouse press clears it");
    mouse("mouseup", doc);
    await tick();

    // A menu button opens the shared menu on the next tick; a choice runs.
    view.dispatch({ selection: EditorSelection.single(16, 21), userEvent: "select.pointer" });
    mouse("mouseup");
    await tick();
    bar().querySelector('[aria-label="Overskrift og manchet"]').dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 }));
    assert.equal(doc.querySelector(".menu"), null);
    await tick();
    const menu = doc.querySelector(".menu");
    assert.ok(menu, "the heading menu is open");
    const items = [...menu.querySelectorAll('[role="menuitem"]')];
    assert.equal(doc.activeElement, items[0], "the first item has the focus");
    doc.activeElement.dispatchEvent(new window.KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true, cancelable: true }));
    assert.equal(doc.activeElement, items[4], "the arrows wrap");
    items[2].click();
    assert.equal(doc.querySelector(".menu"), null, "a choice closes the menu");
    assert.equal(doc.activeElement, view.contentDOM, "the focus is back in the editor");
    assert.match(view.state.doc.toString(), /\n## Andet$/);
    view.destroy();
  });
});

test("Escape and a press outside close the menu", async () => {
  const { showMenu } = await import("../../shared/menu.js");
  await withView(async (make, window) => {
    const doc = window.document;
    let ran = 0;
    const items = [{ label: "En", run: () => ran++ }, { separator: true }, { label: "To", run: () => ran++, checked: true }];
    showMenu(5000, -30, items, doc);
    const menu = doc.querySelector(".menu");
    assert.equal(menu.querySelectorAll('[role="separator"]').length, 1);
    assert.equal(menu.querySelector('[role="menuitemcheckbox"]').getAttribute("aria-checked"), "true");
    assert.equal(menu.style.top, "8px", "kept inside the window");
    doc.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    assert.equal(doc.querySelector(".menu"), null);
    showMenu(10, 10, items, doc);
    doc.body.dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true }));
    assert.equal(doc.querySelector(".menu"), null);
    assert.equal(ran, 0);
  });
});

// Every key the welcome texts and the guide name does what they say in the
// editor, or (while its feature is still to come) nothing at all there.
const startDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "resources", "start");

const DOES = {
  "Ctrl+B": ["a wo‸rd", "a **wo‸rd**"],
  "Ctrl+I": ["a wo‸rd\nb", "a *wo‸rd*\nb"],
  "Ctrl+U": ["a wo‸rd", "a <u>wo‸rd</u>"],
  "Ctrl+Shift+X": ["a wo‸rd", "a ~~wo‸rd~~"],
  "Ctrl+0": ["## a‸", "a‸"],
  "Ctrl+1": ["a‸", "# a‸"],
  "Ctrl+2": ["a‸", "## a‸"],
  "Ctrl+3": ["a‸", "### a‸"],
  "Ctrl+4": ["a‸", "#### a‸"],
  "Ctrl+Shift+8": ["a‸", "- a‸"],
  "Ctrl+Shift+7": ["a‸", "1. a‸"],
  "Ctrl+Shift+9": ["a‸", "- [ ] a‸"],
  "Ctrl+Shift+Q": ["a‸", "> a‸"],
  "Ctrl+K": ["a wo‸rd", "a [word](‸)"],
  "Ctrl+Shift+D": ["⟨a⟩", "{--⟨a⟩--}"],
  "Ctrl+Alt+N": ["⟨a⟩", "<!-- a‸ -->"],
  "Ctrl+Alt+F": ["a‸", "a[^1]‸\n\n[^1]: "],
  "Ctrl+Alt+X": ["a wo‸rd\n\nb", `‸b\n\n<!-- kx:parkeret id=p1 dato=${isoDate(new Date())}\na word\n-->\n`],
};

// Keys the window handles, or whose features come with their own work: the
// editor leaves the text and the selection alone.
const LEAVES_ALONE = new Set([
  "Ctrl+N", // new text (the window)
  "Ctrl+Q", // quit (the window)
  "Ctrl+J", // outline
  "Ctrl+H", // replace in the find panel
  "Ctrl+Shift+F", // search in the libraries
  "Ctrl+D", // focus mode
  "Ctrl+T", // typewriter mode
  "Ctrl+P", // print view
  "F1", // shortcut help
  "F11", // quiet mode (the window)
  "Super+Alt+N", // a desktop note (a global key)
]);

test("every key the welcome texts name does what they say, or nothing yet", async (t) => {
  const named = new Set();
  for (const name of readdirSync(startDir).filter((f) => f.endsWith(".md"))) {
    const text = readFileSync(path.join(startDir, name), "utf8");
    for (const m of text.matchAll(/\b(?:Ctrl|Super|Alt|Shift)(?:\+[A-Z0-9]\b|\+(?:Ctrl|Alt|Shift))+|\bF\d{1,2}\b/g)) named.add(m[0]);
  }
  assert.ok(named.has("Ctrl+I") && named.size > 20, `keys found: ${[...named]}`);
  await withView(async (make, window) => {
    for (const key of [...named].sort()) {
      await t.test(key, () => {
        if (key === "Ctrl+F") {
          const { view } = make("a‸");
          press(window, view, key);
          assert.ok(view.dom.querySelector(".kx-find"), "the find panel opens");
          view.destroy();
          return;
        }
        assert.ok(key in DOES || LEAVES_ALONE.has(key), `${key} is named in a welcome text but not known here`);
        const [input, want] = DOES[key] ?? ["a ⟨wo⟩rd\nb", "a ⟨wo⟩rd\nb"];
        const { view } = make(input);
        press(window, view, key);
        assert.equal(shown(view), want);
        view.destroy();
      });
    }
  });
});

test("a read-only text (a version's preview) is never changed by the formatting keys or the toolbar", async () => {
  const { EditorState } = await import("@codemirror/state");
  const { editorExtensions } = await import("../../editor/setup.js");
  await withView(async (make, window) => {
    const view = new EditorView({
      state: EditorState.create({
        doc: "## Titel\n\nEt ord",
        selection: EditorSelection.single(12, 15),
        extensions: [editorExtensions(null), EditorState.readOnly.of(true)],
      }),
      parent: window.document.getElementById("editor"),
    });
    for (const key of ["Ctrl+B", "Ctrl+I", "Ctrl+2", "Ctrl+Shift+8", "Ctrl+K", "Ctrl+Alt+F", "Ctrl+Alt+N", "Ctrl+Shift+D", "Tab"]) {
      press(window, view, key);
      assert.equal(view.state.doc.toString(), "## Titel\n\nEt ord", key);
    }
    view.dispatch({ selection: EditorSelection.single(12, 15), userEvent: "select.pointer" });
    view.contentDOM.dispatchEvent(new window.MouseEvent("mouseup", { bubbles: true, button: 0 }));
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(view.dom.querySelector(".sel-bar"), null);
    view.destroy();
  });
});

test("formatting a selection across hidden blocks and tables formats only the writer's text around them", async (t) => {
  const STATUS = "<!-- kx:status vaerdi=igang -->\n";
  const PARKED = "<!-- kx:parkeret id=p1 dato=2026-01-02\nGammel tekst\n-->\n";
  const GOAL = "<!-- kx:maal type=hoejst antal=5 enhed=ord -->\n";
  const TABLE = "| a | b |\n|---|---|\n| 1 | 2 |";
  const cases = [
    ["Ctrl+B", "Et ord.[^1]\n\n[^1]: Noten.\n", "**Et ord.[^1]**\n\n[^1]: Noten.\n"],
    ["Ctrl+B", `${STATUS}Første.\n\nAndet.\n\n${PARKED}`, `${STATUS}**Første.**\n\n**Andet.**\n\n${PARKED}`],
    ["Ctrl+Shift+Q", `${STATUS}Første.\n\nAndet.\n\n${PARKED}`, `${STATUS}> Første.\n\n> Andet.\n\n${PARKED}`],
    ["Ctrl+Shift+7", `${STATUS}Første.\n\nAndet.\n\n${GOAL}`, `${STATUS}1. Første.\n\n2. Andet.\n\n${GOAL}`],
    ["Ctrl+Shift+8", `Før.\n\n${TABLE}\n\nEfter.\n`, `- Før.\n\n${TABLE}\n\n- Efter.\n`],
    ["Ctrl+B", `Før.\n\n${TABLE}\n\nEfter.[^1]\n\n[^1]: Note.\n`, `**Før.**\n\n${TABLE}\n\n**Efter.[^1]**\n\n[^1]: Note.\n`],
    ["Ctrl+B", `Før.\n\n> ${TABLE.replaceAll("\n", "\n> ")}\n`, `**Før.**\n\n> ${TABLE.replaceAll("\n", "\n> ")}\n`],
    ["Ctrl+1", `${STATUS}Titel\n\n${GOAL}`, `${STATUS}# Titel\n\n${GOAL}`],
    ["Ctrl+Shift+Q", `${STATUS}- punkt et\n- punkt to\n\n${GOAL}`, `${STATUS}> - punkt et\n> - punkt to\n\n${GOAL}`],
    ["Tab", `${STATUS}# Overskrift\n\n- a\n  - b\n\n${GOAL}`, `${STATUS}  # Overskrift\n\n  - a\n    - b\n\n${GOAL}`],
    ["Shift+Tab", `${STATUS}  # Overskrift\n\n- a\n  - b\n\n${PARKED}`, `${STATUS}# Overskrift\n\n- a\n- b\n\n${PARKED}`],
  ];
  await withView(async (make, window) => {
    for (const [keys, text, want] of cases) {
      await t.test(`${keys}: ${JSON.stringify(text)}`, () => {
        const { view, events } = make(`⟨${text}⟩`);
        press(window, view, keys);
        assert.equal(view.state.doc.toString(), want);
        assert.deepEqual(events, ["input.format"]);
        // The same key again takes the formatting away, and only that.
        press(window, view, keys);
        if (!["Ctrl+Shift+7", "Tab", "Shift+Tab"].includes(keys)) assert.equal(view.state.doc.toString(), text, "toggled back");
        view.destroy();
      });
    }
  });
});

test("a comment over hidden blocks wraps each piece of the writer's text and leaves every tag whole", async () => {
  const STATUS = "<!-- kx:status vaerdi=igang -->\n";
  const GOAL = "<!-- kx:maal type=hoejst antal=5 enhed=ord -->\n";
  const TABLE = "| a | b |\n|---|---|\n| 1 | 2 |";
  await withView(async (make, window) => {
    const { view, events } = make(`⟨${STATUS}# Overskrift\n\n${TABLE}\n\nEt ord.[^1] <!-- mig --> slut\n\n[^1]: Noten.\n\n${GOAL}⟩`);
    press(window, view, "Ctrl+Alt+N");
    assert.equal(
      view.state.doc.toString(),
      `${STATUS}<!-- # Overskrift\n\n${TABLE}\n\nEt ord.[^1] <!-- mig -- > slut -->\n\n[^1]: Noten.\n\n${GOAL}`,
    );
    assert.deepEqual(events, ["input.format"]);
    view.destroy();
  });
});

test("Tab over several lines never makes a heading or a paragraph code; under a list item it nests", async (t) => {
  const cases = [
    ["⟨# Titel\n\nTekst⟩", "⟨  # Titel\n\n  Tekst⟩"],
    ["⟨  # Titel\n\n   Tekst⟩", "⟨  # Titel\n\n   Tekst⟩"],
    ["⟨- a\n  - b\n    - c⟩", "⟨  - a\n    - b\n      - c⟩"],
    ["- a\n⟨  - b\n  - c⟩", "- a\n⟨    - b\n    - c⟩"],
  ];
  const { indentLines } = await import("../../editor/format.js");
  for (const [input, want] of cases) {
    await t.test(JSON.stringify(input), () => {
      const text = input.replace("⟨", "").replace("⟩", "");
      const from = input.indexOf("⟨");
      const e = indentLines(text, from, input.indexOf("⟩") - 1, 1);
      const out = text.slice(0, e.start) + e.replacement + text.slice(e.end);
      assert.equal(out.slice(0, e.selStart) + "⟨" + out.slice(e.selStart, e.selEnd) + "⟩" + out.slice(e.selEnd), want);
    });
  }
});

test("clearing and making a table over hidden blocks leave the blocks as they are", async () => {
  const STATUS = "<!-- kx:status vaerdi=igang -->\n";
  await withView(async (make) => {
    const { cmd } = await import("../../editor/formatCommands.js");
    const { view } = make(`⟨${STATUS}**Fed** og *skrå*.\n\n[^1]: **Note**.\n⟩`);
    cmd.clear(view);
    assert.equal(view.state.doc.toString(), `${STATUS}Fed og skrå.\n\n[^1]: **Note**.\n`);
    view.destroy();
  });
});

// At the edge of a table that begins or ends the text the grid hides the
// caret: a key that writes there writes on a line of its own beside the
// table, as typed text does, in one change, and leaves the table's rows whole.
test("a formatting key at a table's hidden edge writes beside the table", async (t) => {
  const TABLE = "| a | b |\n|---|---|\n| 1 | 2 |";
  const cases = [
    ["Ctrl+B", `‸${TABLE}\n\nEfter.\n`, `**‸**\n\n${TABLE}\n\nEfter.\n`],
    ["Ctrl+I", `Før.\n\n${TABLE}‸`, `Før.\n\n${TABLE}\n\n*‸*`],
    ["Ctrl+U", `Før.\n\n${TABLE}‸\n`, `Før.\n\n${TABLE}\n\n<u>‸</u>\n`],
    ["Ctrl+Shift+D", `‸${TABLE}`, `{--‸--}\n\n${TABLE}`],
    ["Ctrl+K", `Før.\n\n${TABLE}‸`, `Før.\n\n${TABLE}\n\n[](‸)`],
    ["Ctrl+Alt+N", `‸${TABLE}\n\nEfter.\n`, `<!-- ‸ -->\n\n${TABLE}\n\nEfter.\n`],
    ["Ctrl+Alt+F", `‸${TABLE}\n\nEfter.\n`, `[^1]‸\n\n${TABLE}\n\nEfter.\n\n[^1]: `],
    ["Ctrl+Alt+F", `Før.\n\n${TABLE}‸`, `Før.\n\n${TABLE}\n\n[^1]‸\n\n[^1]: `],
    // The keys of whole lines have no line there to act on, and leave the table's alone.
    ["Ctrl+1", `Før.\n\n${TABLE}‸`, `Før.\n\n${TABLE}‸`, 0],
    ["Ctrl+Shift+8", `‸${TABLE}`, `‸${TABLE}`, 0],
  ];
  await withView(async (make, window) => {
    for (const [keys, input, want, changes = 1] of cases) {
      await t.test(`${keys}: ${JSON.stringify(input)}`, () => {
        const { view, events } = make(input);
        press(window, view, keys);
        assert.equal(shown(view), want);
        assert.equal(events.length, changes, "one change");
        view.destroy();
      });
    }
  });
});

// "~~~~" where a line's text starts opens a code fence: there the
// strikethrough key writes nothing and the marks come with the text typed next.
test("the strikethrough key where a line's text starts holds its marks for what is typed", async (t) => {
  const TABLE = "| a | b |\n|---|---|\n| 1 | 2 |";
  const cases = [
    // keys before the typing, the text, what is typed, the result
    [["Ctrl+Shift+X"], "Et ord.\n\n‸\n\nSidste *linje*.\n", "ab", "Et ord.\n\n~~ab‸~~\n\nSidste *linje*.\n"],
    [["Alt+Shift+5"], "Et ord.\n\n‸**fed** tekst.\n", "æ", "Et ord.\n\n~~æ‸~~**fed** tekst.\n"],
    [["Ctrl+Shift+X"], "- et\n- ‸", "to", "- et\n- ~~to‸~~"],
    [["Ctrl+Shift+X"], "> ‸", "c", "> ~~c‸~~"],
    [["Ctrl+Shift+X"], `‸${TABLE}`, "d", `~~d‸~~\n\n${TABLE}`],
    // A second press lets the marks go; a caret that moves leaves them.
    [["Ctrl+Shift+X", "Ctrl+Shift+X"], "Et ord.\n\n‸", "ab", "Et ord.\n\nab‸"],
    [["Ctrl+Shift+X", "ArrowLeft"], "Et ord.\n‸", "ab", "Et ord.ab‸\n"],
    // Inside a line the empty pair is written as before.
    [["Ctrl+Shift+X"], "Et ord ‸", "ab", "Et ord ~~ab‸~~"],
  ];
  const type = (view, text) => {
    const { from, to } = view.state.selection.main;
    const handlers = view.state.facet(EditorView.inputHandler);
    if (!handlers.some((h) => h(view, from, to, text, () => view.state.update({ changes: { from, to, insert: text } })))) {
      view.dispatch({ changes: { from, to, insert: text }, selection: { anchor: from + text.length }, userEvent: "input.type" });
    }
  };
  await withView(async (make, window) => {
    for (const [keys, input, typed, want] of cases) {
      await t.test(`${keys.join(" ")}: ${JSON.stringify(input)}`, () => {
        const { view } = make(input);
        for (const key of keys) {
          if (key.startsWith("Arrow")) view.dispatch({ selection: { anchor: view.state.selection.main.head - 1 }, userEvent: "select" });
          else press(window, view, key);
        }
        if (/\n‸/.test(input) || input.startsWith("> ")) assert.equal(view.state.doc.toString(), input.replace("‸", ""), "nothing written yet");
        for (const ch of typed) type(view, ch);
        assert.equal(shown(view), want);
        view.destroy();
      });
    }
  });
});

test("parking right after typing is an undo step of its own", async () => {
  const { undo } = await import("@codemirror/commands");
  await withView(async (make, window) => {
    const { view } = make("Før.\n\nEt ‸\n\nEfter.");
    for (const ch of "ord") {
      const at = view.state.selection.main.head;
      view.dispatch({ changes: { from: at, insert: ch }, selection: { anchor: at + 1 }, userEvent: "input.type" });
    }
    press(window, view, "Ctrl+Alt+X");
    assert.match(view.state.doc.toString(), /kx:parkeret[^]*\nEt ord\n/);
    undo(view);
    assert.equal(view.state.doc.toString(), "Før.\n\nEt ord\n\nEfter.");
    view.destroy();
  });
});

// Marks written in the indentation that opens a line of an indented code
// block would turn the block into text: they go after the indentation. A
// line of text right under a table's last row joins the table: what a key
// writes on the blank line there stands a blank line apart from it.
test("an inline key keeps an indented code block code and a table a table", async (t) => {
  const CODE = "    kysten træet\n    før mørket";
  const TABLE = "| a | b |\n|---|---|\n| 1 | 2 |";
  const cases = [
    ["Ctrl+K", `‸${CODE}`, "    [kysten](‸) træet\n    før mørket"],
    ["Ctrl+B", `Før.\n\n  ‸  kode her\n    mere`, "Før.\n\n    **‸kode** her\n    mere"],
    ["Ctrl+Alt+N", `‸${CODE}`, "    <!-- ‸ -->kysten træet\n    før mørket"],
    ["Ctrl+Shift+D", `Før.\n\n‸${CODE}`, `Før.\n\n    {--‸kysten--} træet\n    før mørket`],
    // Outside code, as before.
    ["Ctrl+B", "‸  - et punkt", "**‸**  - et punkt"],
    ["Ctrl+Alt+F", `${TABLE}\n‸`, `${TABLE}\n\n[^1]‸\n\n[^1]: `],
    ["Ctrl+B", `${TABLE}\n‸`, `${TABLE}\n\n**‸**`],
    ["Ctrl+Alt+N", `Før.\n\n${TABLE}\n‸\nEfter.`, `Før.\n\n${TABLE}\n\n<!-- ‸ -->\nEfter.`],
  ];
  await withView(async (make, window) => {
    for (const [keys, input, want] of cases) {
      await t.test(`${keys}: ${JSON.stringify(input)}`, () => {
        const { view } = make(input);
        press(window, view, keys);
        assert.equal(shown(view), want);
        view.destroy();
      });
    }
  });
});
