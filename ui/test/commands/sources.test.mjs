// The sources tab: citations inserted and renamed on a real editor state,
// the import's keys and messages, the form's text forms, and the tab itself
// on a real editor view in jsdom (cards, delete, the form, the DOI fill-in,
// footnotes made into sources, a damaged list).
import { test } from "node:test";
import assert from "node:assert/strict";
import { EditorSelection, EditorState } from "@codemirror/state";
import { withDom } from "../editor/dom.mjs";
import { withToolTab } from "../pages/toolTab.mjs";
import { parseSourceList, writeSourceList } from "../../editor/references.js";
import {
  SourcesPanel,
  appendEntry,
  citationInsertion,
  dateFromText,
  dateToText,
  importMessage,
  importedSources,
  namesFromText,
  namesToText,
  renameChanges,
} from "../../commands/sources.js";

// "|" marks the cursor, "«" and "»" a selection.
function stateOf(marked) {
  const doc = marked.replace(/[|«»]/g, "");
  const cursor = marked.indexOf("|");
  const selection =
    cursor >= 0 ? EditorSelection.cursor(cursor) : EditorSelection.range(marked.indexOf("«"), marked.indexOf("»") - 1);
  return EditorState.create({ doc, selection });
}
const shown = (state) => {
  const s = state.doc.toString();
  const h = state.selection.main.head;
  return `${s.slice(0, h)}|${s.slice(h)}`;
};

test("inserting a citation: added to the one that ends at the cursor, else a new one with a blank where needed", () => {
  const cases = [
    ["after a citation's ]", "Se [@a]| her", "Se [@a; @b]| her"],
    ["just before a citation's ]", "Se [@a|]", "Se [@a; @b]|"],
    ["a selection after a citation is replaced", "Se [@a]«ord»", "Se [@a][@b]|"],
    ["after a word", "Et ord|", "Et ord [@b]|"],
    ["after a comma", "Et ord,| og", "Et ord, [@b]| og"],
    ["after a period", "Slut.|", "Slut. [@b]|"],
    ["after a digit", "side 3|", "side 3 [@b]|"],
    ["after a blank", "Et ord |", "Et ord [@b]|"],
    ["after (", "Tekst (|)", "Tekst ([@b]|)"],
    ["at a line start", "Første\n|anden", "Første\n[@b]|anden"],
    ["a selection replaced", "Et «langt» ord", "Et [@b]| ord"],
    ["an e-mail-like bracket is no citation", "Skriv [x@a]|", "Skriv [x@a][@b]|"],
    ["in a fenced block: at the end of the paragraph before", "Før.\n\n```\nko|de\n```", "Før. [@b]|\n\n```\nkode\n```"],
    ["a selection in code is kept", "Før.\n\n```\n«kode»\n```", "Før. [@b]|\n\n```\nkode\n```"],
    ["at the end of a definition", "Tekst[^1].\n\n[^1]: kilde|", "Tekst[^1]. [@b]|\n\n[^1]: kilde"],
    ["in a comment", "Tekst <!-- ko|m --> slut", "Tekst <!-- kom -->[@b]| slut"],
  ];
  for (const [name, before, after] of cases) {
    const state = stateOf(before);
    const spec = citationInsertion(state, "b");
    assert.equal(spec.userEvent, "input.type", name);
    assert.equal(shown(state.update(spec).state), after, name);
  }
  assert.equal(citationInsertion(stateOf("```\nko|de\n```"), "b"), null, "only code: no place");
});

test("renaming a key rewrites its citation items and nothing else", () => {
  const text = [
    "Ren [@a] og [se @a, s. 12] og [-@a; @c].",
    "Med punktum [@a.] og flere [@c; @a] og [@a; @a].",
    "Ikke [@ab] eller [@a:12] eller [@a-b] eller `[@a]` eller <!-- [@a] -->.",
  ].join("\n");
  const changes = renameChanges(text, "a", "b");
  const after = EditorState.create({ doc: text }).update({ changes }).state.doc.toString();
  assert.equal(
    after,
    [
      "Ren [@b] og [se @b, s. 12] og [-@b; @c].",
      "Med punktum [@b.] og flere [@c; @b] og [@b; @b].",
      "Ikke [@ab] eller [@a:12] eller [@a-b] eller `[@a]` eller <!-- [@a] -->.",
    ].join("\n"),
  );
});

test("an import keys its sources against the list and reports what it could not keep", () => {
  const list = [{ id: "doe2020", type: "book", title: "Før" }];
  const cases = [
    {
      name: "two equal ids: the second is re-keyed and counted",
      json: JSON.stringify([
        { id: "roe", title: "En", author: [{ family: "Roe" }] },
        { id: "roe", title: "To", author: [{ family: "Roe" }], issued: { "date-parts": [[2001]] } },
      ]),
      ids: ["roe", "roe2001"],
      rekeyed: 1,
    },
    {
      name: "an id that is a web address gets a key uncounted",
      json: JSON.stringify([{ id: "https://example.org/x", title: "Side", type: 7 }]),
      ids: ["side"],
      rekeyed: 0,
      types: ["book"],
    },
    {
      name: "an id taken by the list is re-keyed and counted",
      json: JSON.stringify({ id: "doe2020", author: [{ family: "Doe" }], issued: { "date-parts": [[2020]] } }),
      ids: ["doe2020b"],
      rekeyed: 1,
    },
    {
      name: "elements without title or authors, arrays and non-objects are skipped",
      json: JSON.stringify([1, null, [{ title: "x" }], { id: "t", title: 5 }, { id: "ok", title: "Ja", note: "kept" }]),
      ids: ["ok"],
      rekeyed: 0,
    },
  ];
  for (const c of cases) {
    const result = importedSources(c.json, list);
    assert.deepEqual(result.added.map((s) => s.id), c.ids, c.name);
    assert.equal(result.rekeyed, c.rekeyed, c.name);
    if (c.types) assert.deepEqual(result.added.map((s) => s.type), c.types, c.name);
  }
  assert.equal(importedSources(JSON.stringify([{ id: "ok", title: "Ja", note: "kept" }]), list).added[0].note, "kept");
  assert.deepEqual(importedSources("[{title:", list), { error: "Teksten er ikke gyldig JSON." });
  assert.deepEqual(importedSources('[{"id": "x"}, 3]', list), { error: "Der var ingen kilder med titel eller forfatter i teksten." });
  assert.deepEqual(
    [importMessage(1, 0), importMessage(3, 2)],
    ["1 kilde tilføjet.", "3 kilder tilføjet. 2 fik en ny nøgle, fordi nøglen var i brug."],
  );
});

test("names and dates in and out of their text forms", () => {
  assert.deepEqual(namesFromText(" Doe, Jane \n\nDanmarks Statistik\nPlato\n,Komma\nKun,  \n"), [
    { family: "Doe", given: "Jane" },
    { literal: "Danmarks Statistik" },
    { family: "Plato" },
    { family: ",Komma" },
    { family: "Kun" },
  ]);
  assert.equal(namesToText([{ family: "Doe", given: "Jane" }, { literal: "Danmarks Statistik" }, { family: "Plato" }, "x"]), "Doe, Jane\nDanmarks Statistik\nPlato");
  const dates = [
    ["2024", { "date-parts": [[2024]] }, "2024"],
    [" 2024-3-5 ", { "date-parts": [[2024, 3, 5]] }, "2024-03-05"],
    ["2024-11", { "date-parts": [[2024, 11]] }, "2024-11"],
    ["forår 2024", { literal: "forår 2024" }, "forår 2024"],
    ["2024-123", { literal: "2024-123" }, "2024-123"],
    ["  ", null, ""],
  ];
  for (const [text, value, back] of dates) {
    assert.deepEqual(dateFromText(text), value, text);
    assert.equal(dateToText(value), back, text);
  }
  assert.equal(dateToText({ raw: "ca. 1900" }), "ca. 1900");
});

// ---------------------------------------------------------------------------
// The tab on a real editor view

const source = (id, extra = {}) => ({ id, type: "book", title: `Bog ${id}`, author: [{ family: "Doe", given: "Jane" }], ...extra });

async function withTab(doc, fn, { invoke = async () => null } = {}) {
  const pending = [];
  const timers = {
    setTimeout: (f, ms) => pending.push({ f, ms }) - 1,
    clearTimeout: (id) => {
      if (pending[id]) pending[id].f = () => {};
    },
  };
  const banners = [];
  const notices = [];
  const calls = [];
  const makeTab = (view, window) => {
    const panel = new SourcesPanel({
      view: () => view,
      path: () => "/t/tekst.md",
      invoke: async (name, args) => {
        calls.push([name, args]);
        return invoke(name, args);
      },
      showBanner: (m) => banners.push(m),
      notify: (m) => notices.push(m),
      document: window.document,
      timers,
    });
    return Object.assign(panel.tab(), { panel });
  };
  await withToolTab(doc, makeTab, async ({ window, view, tools, tab, body }) => {
    const panel = tab.panel;
    tools.show("kilder");
    const buttons = (text) => [...body.querySelectorAll("button")].filter((b) => b.textContent === text);
    const texts = (sel) => [...body.querySelectorAll(sel)].map((e) => e.textContent);
    const setField = (name, value) => {
      const el = body.querySelector(`.src-row[data-field="${name}"] :is(input, textarea, select)`);
      el.value = value;
      el.dispatchEvent(new window.Event(el.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
    };
    const row = (name) => body.querySelector(`.src-row[data-field="${name}"]`);
    const status = () => body.querySelector(".src-form .src-status")?.textContent;
    const save = () => body.querySelector(".src-form").dispatchEvent(new window.Event("submit", { cancelable: true }));
    await fn({ window, view, tools, panel, body, buttons, texts, setField, row, status, save, pending, banners, notices, calls, text: () => view.state.doc.toString() });
  });
}

test("cards in reference-list order with their use, citations without a source, footnotes with a link", async () => {
  const list = writeSourceList([
    source("roe2019", { author: [{ family: "Roe" }], issued: { "date-parts": [[2019]] } }),
    source("abe2001", { author: [{ family: "Abe" }], title: "Om *stjerner* og \\tegn", issued: { "date-parts": [[2001]] } }),
  ]);
  const doc = `Se [@roe2019] og [@roe2019; @ny] og [@mangler].[^1] Og[^2] og[^3].\n\n[^1]: Hentet fra [Siden](https://example.org/a).\n[^2]: [@roe2019].\n[^3]: Bare en note.\n\n${list}`;
  await withTab(doc, ({ panel, body, texts }) => {
    assert.equal(panel.count(), 4, "two sources and two footnotes with a link or a citation");
    assert.deepEqual(texts(".src-card[data-key] .src-meta"), ["@abe2001 · ikke brugt endnu", "@roe2019 · brugt 3 gange"]);
    // The title's own asterisks and backslash are the writer's text, not emphasis.
    const abe = body.querySelector(".src-card[data-key=abe2001] .src-entry");
    assert.equal(abe.textContent, "Abe. (2001). Om *stjerner* og \\tegn.");
    assert.deepEqual([...abe.querySelectorAll("em")].map((e) => e.textContent), ["Om *stjerner* og \\tegn"]);
    assert.deepEqual(texts(".src-card[data-key=abe2001] .src-tools button"), ["Indsæt", "Ret", "Slet"]);
    assert.deepEqual(texts(".src-card[data-key=roe2019] .src-tools button"), ["Indsæt", "Find i teksten", "Ret", "Slet"]);
    assert.deepEqual(texts(".rp-subhead"), ["Henvisninger uden kilde", "Fra fodnoterne"]);
    assert.deepEqual(texts(".src-unknown .src-meta"), ["@ny", "@mangler"]);
    // Note 2 only cites a listed source; note 3 has neither link nor citation.
    assert.deepEqual(texts(".src-card[data-note] .src-entry"), ["Hentet fra Siden."]);
    assert.deepEqual(texts(".src-card[data-note] .src-meta"), ["Fodnote 1"]);
    assert.deepEqual(texts(".src-card[data-note] button"), ["Find i teksten", "Gør til kilde", "Åbn linket"]);
    assert.equal(body.querySelector(".rp-empty"), null);
  });
  await withTab("Intet her.", ({ body }) => {
    assert.equal(body.firstElementChild.className, "rp-empty");
    assert.ok(body.querySelector(".rp-row .rp-btn-primary").textContent === "Ny kilde");
  });
});

test("an entry is built of text nodes and emphasis only", async () => {
  await withDom((window) => {
    const div = window.document.createElement("div");
    appendEntry(div, "Doe. *<img src=x onerror=alert(1)>* \\*x\\* \\\\ *b");
    assert.equal(div.querySelector("img"), null);
    assert.deepEqual([...div.querySelectorAll("em")].map((e) => e.textContent), ["<img src=x onerror=alert(1)>", "b"]);
    assert.equal(div.textContent, "Doe. <img src=x onerror=alert(1)> *x* \\ b");
  });
});

test("insert, find and delete from the cards; a cited source takes two clicks within the time", async () => {
  const doc = `A [@doe] b [@doe] c.\n\n${writeSourceList([source("doe"), source("lone")])}`;
  await withTab(doc, ({ view, body, buttons, texts, pending, text }) => {
    view.dispatch({ selection: { anchor: 1 } });
    body.querySelector(".src-card[data-key=lone] button").click();
    assert.ok(text().startsWith("A [@lone] [@doe]"), text());
    assert.equal(view.state.selection.main.head, "A [@lone]".length);

    buttons("Find i teksten")[0].click();
    assert.equal(view.state.selection.main.head, "A [@lone] [@doe]".length, "the next citation after the cursor");
    buttons("Find i teksten")[0].click();
    assert.equal(view.state.selection.main.head, "A [@lone] [@doe] b [@doe]".length);
    buttons("Find i teksten")[0].click();
    assert.equal(view.state.selection.main.head, "A [@lone] [@doe]".length, "round to the first");

    const del = () => body.querySelector(".src-card[data-key=doe] .src-tools button:last-child");
    del().click();
    assert.equal(del().textContent, "Slet alligevel? Den bruges 2 steder");
    pending.at(-1).f();
    assert.equal(del().textContent, "Slet", "the question lapses");
    assert.equal(pending.at(-1).ms, 4000);
    del().click();
    del().click();
    assert.deepEqual(parseSourceList(text()).refs.map((r) => r.id), ["lone"]);
    assert.deepEqual(texts(".src-unknown .src-meta"), ["@doe"]);
    assert.equal(view.state.doc.toString().includes("[@doe] b [@doe]"), true, "the citations stay");
  });
});

test("a damaged list shows its notice and no action changes the file", async () => {
  const doc = "Tekst [@a].\n\n<!-- kx:kilder\n{\"id\": \"a\"}\n-->\n";
  await withTab(doc, ({ panel, body, texts, banners, text }) => {
    assert.deepEqual(texts(".rp-empty"), ["Kildelisten sidst i filen er beskadiget og kan ikke læses. Programmet lader den være, så intet går tabt."]);
    assert.equal(body.querySelectorAll(".src-card").length, 0);
    panel.remove("a");
    const result = panel.importJson('[{"title": "Ny"}]');
    assert.equal(result.ok, false);
    assert.equal(text(), doc);
    assert.deepEqual(banners, Array(2).fill("Kildelisten i filen kan ikke læses, så den bliver ikke ændret."));
  });
});

test("the form: rows by type, key rules, saving what shows, keeping unseen keys, renaming citations", async () => {
  const doc = `Se [@old] og [@old, s. 2].\n\n${writeSourceList([source("old", { "publisher-place": "Aarhus", type: "thesis" }), source("other")])}`;
  await withTab(doc, ({ window, body, buttons, setField, row, status, save, text, view }) => {
    buttons("Ny kilde")[0].click();
    const form = body.querySelector("form.src-form");
    assert.equal(form.getAttribute("aria-label"), "Ny kilde");
    assert.equal(window.document.activeElement, row("DOI").querySelector("input"));
    assert.deepEqual(
      [...form.querySelectorAll(".src-row")].map((r) => r.dataset.field),
      ["DOI", "type", "author", "issued", "title", "container-title", "editor", "publisher", "edition", "volume", "issue", "page", "URL", "key"],
    );
    const visible = () => [...form.querySelectorAll(".src-row")].filter((r) => !r.hidden).map((r) => r.dataset.field);
    assert.deepEqual(visible(), ["DOI", "type", "author", "issued", "title", "publisher", "edition", "URL", "key"]);
    setField("type", "article-journal");
    assert.deepEqual(visible(), ["DOI", "type", "author", "issued", "title", "container-title", "volume", "issue", "page", "URL", "key"]);
    assert.equal(row("container-title").querySelector("label").textContent, "Tidsskrift");
    setField("container-title", "Nature");
    setField("volume", "12");
    setField("type", "book");
    assert.deepEqual(visible(), ["DOI", "type", "author", "issued", "title", "publisher", "edition", "volume", "URL", "key"]);

    save();
    assert.equal(status(), "Skriv mindst en titel eller en forfatter.");
    setField("title", " En bog ");
    setField("key", "x.");
    save();
    assert.equal(status(), "Nøglen må kun have bogstaver, tal og tegn som : . - _ og ikke slutte med tegnsætning.");
    setField("key", "other");
    save();
    assert.equal(status(), "Nøglen @other bruges allerede af en anden kilde.");
    setField("key", "@x");
    assert.equal(status(), "", "typing in the key clears the status");
    save();
    assert.equal(body.querySelector("form.src-form"), null, "saved and closed");
    assert.deepEqual(parseSourceList(text()).refs.at(-1), { id: "x", type: "book", title: "En bog", volume: "12" });

    // Editing keeps the keys the form does not show and renames the citations.
    body.querySelector(".src-card[data-key=old] .src-tools button:nth-child(3)").click();
    assert.equal(body.querySelector("form.src-form").getAttribute("aria-label"), "Ret kilde");
    assert.equal(row("type").querySelector("select").value, "thesis", "its own type kept as an option");
    assert.equal(row("author").querySelector("textarea").value, "Doe, Jane");
    setField("key", "new");
    save();
    const refs = parseSourceList(text()).refs;
    assert.deepEqual(refs.map((r) => r.id), ["new", "other", "x"], "edited in its place");
    assert.equal(refs[0]["publisher-place"], "Aarhus");
    assert.equal(refs[0].type, "thesis");
    assert.ok(text().startsWith("Se [@new] og [@new, s. 2]."), text());

    // Escape closes the form and goes no further.
    buttons("Ny kilde")[0].click();
    const esc = new window.KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    let reached = false;
    window.document.addEventListener("keydown", () => (reached = true));
    row("title").querySelector("textarea").dispatchEvent(esc);
    assert.equal(body.querySelector("form.src-form"), null);
    assert.equal(reached, false);
    assert.equal(view.state.doc.toString(), text());
  });
});

test("the DOI fills only what the record has; a failure shows its message", async () => {
  let answer = null;
  const invoke = async (name) => {
    if (answer instanceof Error) throw answer.message;
    return answer;
  };
  await withTab(
    "Tekst.",
    async ({ buttons, setField, row, status, calls }) => {
      buttons("Ny kilde")[0].click();
      setField("title", "Min egen titel");
      setField("author", "Behold, Mig");
      setField("DOI", " doi:10.1/x ");
      answer = { type: "dataset", title: "", DOI: "10.1/x", author: [{ family: "Kucsko", given: "G." }, { literal: "The Group" }], issued: { "date-parts": [[2013, 8]] }, volume: "500" };
      const looking = row("DOI").querySelector("button");
      const done = (async () => {
        looking.click();
      })();
      assert.equal(status(), "Slår op …");
      assert.equal(looking.disabled, true);
      await done;
      await new Promise((r) => setTimeout(r, 0));
      assert.deepEqual(calls.at(-1), ["lookup_doi", { doi: " doi:10.1/x " }]);
      assert.equal(row("type").querySelector("select").value, "book", "a type outside the six reads as book");
      assert.equal(row("title").querySelector("textarea").value, "Min egen titel", "an empty value keeps the field");
      assert.equal(row("author").querySelector("textarea").value, "Kucsko, G.\nThe Group");
      assert.equal(row("issued").querySelector("input").value, "2013-08");
      assert.equal(row("volume").hidden, false, "a filled row shows even where the type has none");
      assert.equal(status(), "Udfyldt fra DOI'en. Tjek felterne, og gem.");
      assert.equal(looking.disabled, false);

      answer = new Error("DOI'en findes ikke i registrene.");
      looking.click();
      await new Promise((r) => setTimeout(r, 0));
      assert.equal(status(), "DOI'en findes ikke i registrene.");
      assert.equal(looking.disabled, false);
    },
    { invoke },
  );
});

test("a footnote with a link becomes a source, and its definition cites it", async () => {
  const doc = "Tekst.[^1]\n\n[^1]: Danmarks Statistik: [Befolkningen](https://www.dst.dk/a).\n";
  await withTab(doc, ({ body, buttons, row, save, text, calls }) => {
    buttons("Gør til kilde")[0].click();
    assert.equal(row("type").querySelector("select").value, "webpage");
    assert.equal(row("title").querySelector("textarea").value, "Befolkningen");
    assert.equal(row("URL").querySelector("input").value, "https://www.dst.dk/a");
    save();
    assert.equal(text(), `Tekst.[^1]\n\n[^1]: [@befolkningen]\n\n${writeSourceList([{ id: "befolkningen", type: "webpage", title: "Befolkningen", publisher: "Danmarks Statistik", URL: "https://www.dst.dk/a" }])}`);
    assert.equal(body.querySelectorAll(".src-card[data-note]").length, 0, "no longer listed under the footnotes");
    assert.deepEqual(calls, []);
  });
  await withTab(doc, async ({ buttons, calls, banners }) => {
    buttons("Åbn linket")[0].click();
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(calls, [["open_url", { url: "https://www.dst.dk/a" }]]);
    assert.deepEqual(banners, []);
  });
});

test("the import box adds the sources and says so; a bad paste stays in the box", async () => {
  await withTab(`Tekst.\n\n${writeSourceList([source("roe")])}`, ({ window, body, buttons, text, notices }) => {
    buttons("Importér fra Zotero")[0].click();
    const area = body.querySelector(".src-form textarea");
    assert.equal(window.document.activeElement, area);
    assert.equal(area.getAttribute("aria-label"), "Kildeliste fra Zotero");
    area.value = "ikke json";
    buttons("Tilføj kilderne")[0].click();
    assert.equal(body.querySelector(".src-form .src-status").textContent, "Teksten er ikke gyldig JSON.");
    area.value = JSON.stringify([{ id: "roe", title: "<img src=x onerror=alert(1)>" }, { id: "ny", title: "Ny" }]);
    buttons("Tilføj kilderne")[0].click();
    assert.equal(body.querySelector(".src-form"), null, "closed");
    assert.deepEqual(notices, ["2 kilder tilføjet. 1 fik en ny nøgle, fordi nøglen var i brug."]);
    assert.deepEqual(parseSourceList(text()).refs.map((r) => r.id), ["roe", "img", "ny"]);
    assert.equal(body.querySelector(".src-entry img"), null);
    assert.ok([...body.querySelectorAll(".src-entry")].some((e) => e.textContent.includes("<img src=x onerror=alert(1)>")));
  });
});
