import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { JSDOM } from "jsdom";
import {
  LibraryPanel,
  dropAllowed,
  favouriteFolders,
  filterIndex,
  newestFirst,
  followFavourites,
  formatListTime,
  haystack,
  liesInside,
  queryWords,
  renameStart,
  sortEntries,
  topTags,
} from "../../library/panel.js";
import { loadUiLanguage } from "../../shared/i18n.js";
import { configureSettings, currentSettings, fetchSettings, resetSettingsForTesting } from "../../shared/settings.js";

const STATUSES = [
  { id: "ide", name: "Idé" },
  { id: "udkast", name: "Udkast" },
  { id: "faerdig", name: "Færdig" },
];

function entry(name, extra = {}) {
  return { name, path: `/bib/${name}`, isDir: false, modifiedMs: 0, visibility: "normal", preview: "", status: null, tags: [], deadline: null, ...extra };
}

// ---- sorting ------------------------------------------------------------------------

test("a folder's order: favourites, then folders, then by name or date in the chosen direction", () => {
  const a = entry("a.md", { modifiedMs: 300 });
  const b = entry("b.md", { modifiedMs: 100 });
  const c = entry("c.md", { modifiedMs: 200 });
  const dir = entry("Noter", { isDir: true, modifiedMs: 50 });
  const house = entry("README.md", { visibility: "dimmed", modifiedMs: 999 });
  const names = (list) => list.map((e) => e.name);
  const all = [a, house, b, dir, c];
  const cases = [
    [{ sortBy: "name", newestFirst: false, foldersFirst: false }, [], ["Noter", "c.md", "b.md", "a.md"]],
    [{ sortBy: "name", newestFirst: true, foldersFirst: false }, [], ["a.md", "b.md", "c.md", "Noter"]],
    [{ sortBy: "name", newestFirst: false, foldersFirst: true }, [], ["Noter", "c.md", "b.md", "a.md"]],
    [{ sortBy: "name", newestFirst: false, foldersFirst: true }, ["/bib/a.md"], ["a.md", "Noter", "c.md", "b.md"]],
    [{ sortBy: "date", newestFirst: true, foldersFirst: false }, [], ["a.md", "c.md", "b.md", "Noter"]],
    [{ sortBy: "date", newestFirst: false, foldersFirst: true }, ["/bib/c.md"], ["c.md", "Noter", "b.md", "a.md"]],
    [{ sortBy: "date", showHouseFiles: true, foldersFirst: false }, [], ["README.md", "a.md", "c.md", "b.md", "Noter"]],
  ];
  for (const [settings, starred, want] of cases) {
    assert.deepEqual(names(sortEntries([...all], settings, starred, "da-DK")), want, JSON.stringify(settings));
  }
  // The defaults: by date, newest first, folders first.
  assert.deepEqual(names(sortEntries([...all], {}, [], "da-DK")), ["Noter", "a.md", "c.md", "b.md"]);
  // Danish letters sort after z in Danish.
  assert.deepEqual(names(sortEntries([entry("ø.md"), entry("z.md"), entry("å.md")], { sortBy: "name" }, [], "da-DK")), ["z.md", "ø.md", "å.md"]);
});

// ---- searching ----------------------------------------------------------------------

const INDEX = [
  { name: "Kapitel 3.md", path: "/bib/Roman/Udkast/Kapitel 3.md", folder: "Roman/Udkast", modifiedMs: 10, dimmed: false, preview: "Det regnede", status: "udkast", tags: ["roman"], deadline: "2026-03-01" },
  { name: "Brev.md", path: "/bib/Brev.md", folder: "", modifiedMs: 40, dimmed: false, preview: "Kære Ann", status: "ide", tags: ["breve", "roman"], deadline: null },
  { name: "Artikel.md", path: "/bib/Artikler/Artikel.md", folder: "Artikler", modifiedMs: 30, dimmed: false, preview: "", status: "ide", tags: [], deadline: "2026-02-01T09:00" },
  { name: "Slut.md", path: "/bib/Slut.md", folder: "", modifiedMs: 50, dimmed: false, preview: "", status: "faerdig", tags: ["roman"], deadline: "2026-01-01" },
  { name: "README.md", path: "/bib/README.md", folder: "", modifiedMs: 60, dimmed: true, preview: "kapitel", status: "udkast", tags: [], deadline: null },
];
const HAYS = INDEX.map((e) => haystack(e, "da-DK"));
const unfinished = (id) => id === "ide" || id === "udkast";
const search = (query, filter = null, more = {}) =>
  filterIndex(INDEX, HAYS, { words: queryWords(query, "da-DK"), filter, isFavourite: () => false, unfinished, ...more }).map((e) => e.name);

test("the search text is lower-cased as the locale lower-cases it", () => {
  // Letters whose lower case depends on context or language: the Greek final
  // sigma, the dotted capital I, and the Turkish and Lithuanian dotted i's.
  const names = ["ÆBLE ØRN ÅS.md", "ΟΔΟΣ ΣΑΣ.md", "İstanbul Iğdır.md", "Straße ǅ.md", "Ĩ J̃ Ì.md"];
  for (const locale of ["da-DK", "en-GB", "tr-TR", "az", "lt-LT", "en"]) {
    for (const name of names) {
      const e = { name, folder: "MAPPE", preview: "TEKST", tags: ["ROMAN"] };
      assert.equal(haystack(e, locale), `${name} MAPPE TEKST #ROMAN`.toLocaleLowerCase(locale), `${locale}: ${name}`);
    }
  }
  assert.equal(haystack({ name: "IRMAK" }, "tr-TR"), "ırmak   ", "the Turkish dotless i is kept");
});

test("a search matches every word in name, folder, preview and tags, in any letter case", () => {
  assert.equal(haystack(INDEX[1], "da-DK"), "brev.md  kære ann #breve #roman");
  assert.deepEqual(search("roman kap"), ["Kapitel 3.md"]);
  assert.deepEqual(search("  ROMAN   KAP "), ["Kapitel 3.md"]);
  assert.deepEqual(search("kære"), ["Brev.md"]);
  assert.deepEqual(search("#roman"), ["Slut.md", "Brev.md", "Kapitel 3.md"]);
  assert.deepEqual(search("kapitel"), ["Kapitel 3.md"], "a dimmed house file is left out");
  assert.deepEqual(search("kapitel", null, { showHouseFiles: true }), ["README.md", "Kapitel 3.md"]);
  assert.deepEqual(search("ingenting"), []);
  // The tag chips: most frequent first, ties by name.
  assert.deepEqual(topTags(INDEX, 6, "da-DK"), ["roman", "breve"]);
  assert.deepEqual(topTags([{ tags: ["b", "a", "c", "a"] }], 2, "da-DK"), ["a", "b"]);
});

test("filters: underway by deadline then newest, the last status left out; a status; a tag; favourites", () => {
  assert.deepEqual(search("", { kind: "igang" }), ["Artikel.md", "Kapitel 3.md", "Brev.md"]);
  assert.deepEqual(search("", { kind: "status", id: "ide" }), ["Brev.md", "Artikel.md"]);
  assert.deepEqual(search("", { kind: "tag", tag: "breve" }), ["Brev.md"]);
  assert.deepEqual(search("brev", { kind: "tag", tag: "roman" }), ["Brev.md"]);
  const fav = (p) => p === "/bib/README.md" || p === "/bib/Slut.md";
  assert.deepEqual(search("", { kind: "favoritter" }, { isFavourite: fav }), ["README.md", "Slut.md"]);
  // The panel's index is kept newest first; the answer is the same.
  const sorted = newestFirst(INDEX);
  const sortedHays = sorted.map((e) => haystack(e, "da-DK"));
  for (const filter of [null, { kind: "igang" }, { kind: "tag", tag: "roman" }]) {
    const got = filterIndex(sorted, sortedHays, { words: [], filter, isFavourite: () => false, unfinished, sorted: true });
    assert.deepEqual(got.map((e) => e.name), search("", filter));
  }
  // At most 300 results.
  const many = Array.from({ length: 400 }, (_, i) => ({ name: `t${i}.md`, path: `/b/t${i}.md`, folder: "", modifiedMs: i, tags: [] }));
  const found = filterIndex(many, many.map((e) => haystack(e)), { words: ["t"], isFavourite: () => false });
  assert.equal(found.length, 300);
  assert.equal(found[0].name, "t399.md");
  const byAge = newestFirst(many);
  const early = filterIndex(byAge, byAge.map((e) => haystack(e)), { words: ["t"], isFavourite: () => false, sorted: true });
  assert.deepEqual(early.map((e) => e.name), found.map((e) => e.name));
  // Favourite folders: not texts of the index, no text extension; by name.
  const starred = ["/bib/Roman", "/bib/Brev.md", "/bib/arkiv", "/bib/Noter.TXT", "/bib/Andet"];
  assert.deepEqual(favouriteFolders(starred, INDEX, [], "da-DK").map((f) => f.name), ["Andet", "arkiv", "Roman"]);
  assert.deepEqual(favouriteFolders(starred, INDEX, ["ro"], "da-DK").map((f) => f.path), ["/bib/Roman"]);
});

test("newest first keeps equal times in their order; search texts are made as a search reaches them", () => {
  const order = (times) => newestFirst(times.map((ms, i) => ({ name: `t${i}`, modifiedMs: ms }))).map((e) => e.name);
  const cases = [
    [[], []],
    [[5], ["t0"]],
    [[1, 3, 2], ["t1", "t2", "t0"]],
    [[7, 7, 9, 7, 9], ["t2", "t4", "t0", "t1", "t3"]],
    // No time, or one that is not a number, counts as 0.
    [[undefined, 4, "x", "12", null], ["t3", "t1", "t0", "t2", "t4"]],
    [[1_767_225_600_123, 1_767_225_600_122, 1_767_225_600_123], ["t0", "t2", "t1"]],
  ];
  for (const [times, want] of cases) assert.deepEqual(order(times), want, JSON.stringify(times));

  // Without search texts made beforehand the answer is the same, and those made are kept.
  const byAge = newestFirst(INDEX);
  for (const [query, filter] of [["roman kap", null], ["", { kind: "igang" }], ["ÅRHUS", null], ["#roman", { kind: "tag", tag: "roman" }]]) {
    const words = queryWords(query, "da-DK");
    const lazy = new Array(byAge.length);
    const opts = { words, filter, isFavourite: () => false, unfinished, sorted: true, locale: "da-DK" };
    const got = filterIndex(byAge, lazy, opts);
    assert.deepEqual(got, filterIndex(byAge, byAge.map((e) => haystack(e, "da-DK")), opts), query);
    lazy.forEach((hay, i) => assert.equal(hay, haystack(byAge[i], "da-DK")));
    if (filter === null) assert.equal(Object.keys(lazy).length, byAge.filter((e) => !e.dimmed).length, query);
  }
});

// ---- favourites and paths ------------------------------------------------------------

test("favourites follow a rename, a move and a deleted folder by exact prefix and separator", () => {
  const starred = ["/bib/Roman", "/bib/Roman/Kap 1.md", "/bib/Romaner/x.md", "/bib/roman/y.md", "/bib/Brev.md"];
  assert.deepEqual(followFavourites(starred, "/bib/Roman", "/bib/Bog"), {
    list: ["/bib/Bog", "/bib/Bog/Kap 1.md", "/bib/Romaner/x.md", "/bib/roman/y.md", "/bib/Brev.md"],
    changed: true,
  });
  assert.deepEqual(followFavourites(starred, "/bib/Brev.md", "/bib/Arkiv/Brev.md").list.at(-1), "/bib/Arkiv/Brev.md");
  assert.deepEqual(followFavourites(starred, "/bib/Roman", null), {
    list: ["/bib/Romaner/x.md", "/bib/roman/y.md", "/bib/Brev.md"],
    changed: true,
  });
  assert.deepEqual(followFavourites(starred, "/bib/Andet", "/bib/Nyt").changed, false);
  // "\" separates as well as "/".
  assert.equal(liesInside("C:\\Bib\\a.md", "C:\\Bib"), true);
  assert.equal(liesInside("/bib/", "/bib"), true);
  assert.equal(liesInside("/bib", "/bib"), false);
  assert.equal(liesInside("/bib2/a.md", "/bib"), false);
});

test("the list's time: the clock today, yesterday, else the date, in both languages", () => {
  const now = new Date(2026, 2, 10, 15, 0);
  const at = (...p) => new Date(...p).getTime();
  const cases = [
    [at(2026, 2, 10, 9, 5), "09.05", "09:05"],
    [at(2026, 2, 10, 0, 0), "00.00", "00:00"],
    [at(2026, 2, 9, 23, 59), "i går", "yesterday"],
    [at(2026, 2, 8, 12, 0), "08.03.2026", "08/03/2026"],
    [at(2025, 11, 31, 12, 0), "31.12.2025", "31/12/2025"],
  ];
  for (const [ms, da, en] of cases) {
    assert.equal(formatListTime(ms, now, "da"), da);
    assert.equal(formatListTime(ms, now, "en"), en);
  }
  // The first of a month: yesterday is the last day of the month before.
  assert.equal(formatListTime(at(2026, 1, 28, 8, 0), new Date(2026, 2, 1, 8, 0), "da"), "i går");
});

test("the rename field's start value and the drop rules", () => {
  assert.equal(renameStart("Kapitel 3.md", false), "Kapitel 3");
  assert.equal(renameStart("noter.v2.txt", false), "noter.v2");
  assert.equal(renameStart(".skjult", false), ".skjult");
  assert.equal(renameStart("Uden punktum", false), "Uden punktum");
  assert.equal(renameStart("Mappe.md", true), "Mappe.md");
  assert.equal(dropAllowed("/bib/Roman", "/bib/Roman"), false);
  assert.equal(dropAllowed("/bib/Roman", "/bib/Arkiv"), true);
  assert.equal(dropAllowed(null, "/bib/Arkiv"), false);
  assert.equal(dropAllowed("/bib/Roman", null), false);
});

// ---- the panel in a page ------------------------------------------------------------

function timers() {
  let next = 1;
  const waiting = new Map();
  return {
    setTimeout: (fn, ms) => {
      waiting.set(next, { fn, ms });
      return next++;
    },
    clearTimeout: (id) => waiting.delete(id),
    pending: () => [...waiting.values()].map((w) => w.ms),
    run() {
      const all = [...waiting.values()];
      waiting.clear();
      for (const w of all) w.fn();
    },
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
async function settle() {
  for (let i = 0; i < 10; i++) await tick();
}

// A small library on a fake backend.
function backend() {
  const folders = {
    "/bib": {
      path: "/bib",
      name: "bib",
      parent: null,
      outside: false,
      entries: [
        entry("Roman", { path: "/bib/Roman", isDir: true }),
        entry("Brev.md", { modifiedMs: 5, preview: "Kære <b>Ann</b> \u202egnp.md\u001b[2J", tags: ["breve"], status: "ide" }),
        entry("Åben.md", { modifiedMs: 9 }),
      ],
    },
    "/bib/Roman": {
      path: "/bib/Roman",
      name: "Roman",
      parent: "/bib",
      outside: false,
      entries: [entry("Kapitel 3.md", { path: "/bib/Roman/Kapitel 3.md" })],
    },
    "/andet": { path: "/andet", name: "andet", parent: null, outside: true, entries: [entry("Løs.md", { path: "/andet/Løs.md" })] },
  };
  const calls = [];
  const fail = {};
  const settings = { starred: [], statuses: STATUSES, sortBy: "name", newestFirst: true, foldersFirst: true };
  const api = {
    calls,
    fail,
    folders,
    settings,
    libraries: [
      { path: "/bib", name: "bib", exists: true },
      { path: "/væk", name: "væk", exists: false },
    ],
    index: INDEX,
    named: (name) => calls.filter((c) => c[0] === name).map((c) => c[1]),
    async invoke(name, args) {
      calls.push([name, args]);
      if (fail[name]) throw fail[name];
      switch (name) {
        case "get_settings":
          return settings;
        case "save_settings":
          Object.assign(settings, args.settings);
          return null;
        case "list_libraries":
          return api.libraries;
        case "list_folder":
          if (!folders[args.path]) throw "Stien ligger uden for dine biblioteker.";
          return structuredClone(folders[args.path]);
        case "library_index":
          return structuredClone(api.index);
        case "rename_entry":
          return `/bib/${args.newName}.md`;
        case "move_entry":
          return `${args.dir}/${args.path.split("/").pop()}`;
        case "create_file":
          return `${args.dir}/Uden titel.md`;
        case "create_folder":
          folders["/bib"].entries.push(entry("Ny mappe", { path: "/bib/Ny mappe", isDir: true }));
          return "/bib/Ny mappe";
        default:
          return null;
      }
    },
  };
  return api;
}

async function withPanel(fn, { active = null } = {}) {
  const dom = new JSDOM('<!doctype html><body><section id="lib"></section></body>', { pretendToBeVisual: true });
  const doc = dom.window.document;
  const api = backend();
  resetSettingsForTesting();
  configureSettings({ invoke: (n, a) => api.invoke(n, a), showBanner: () => {} });
  await fetchSettings();
  api.calls.length = 0;
  const banners = [];
  const notices = [];
  const hooks = { opened: [], openedNew: [], moved: [], statuses: [] };
  let menu = null;
  const t = timers();
  const panel = new LibraryPanel({
    root: doc.getElementById("lib"),
    document: doc,
    invoke: (n, a) => api.invoke(n, a),
    showBanner: (m) => banners.push(m),
    notify: (m) => notices.push(m),
    showMenu: (x, y, items) => (menu = { x, y, items }),
    copyText: async (text) => {
      if (text.includes("fejl")) throw new Error("no clipboard");
    },
    timers: t,
    now: () => new Date(2026, 0, 15, 12, 0),
    hooks: {
      open: (p) => hooks.opened.push(p),
      openNew: (p) => hooks.openedNew.push(p),
      activePath: () => active,
      moved: (a, b, how) => hooks.moved.push([a, b, how]),
      setActiveStatus: (id) => hooks.statuses.push(id),
    },
  });
  const win = dom.window;
  const ctx = {
    api,
    panel,
    doc,
    win,
    banners,
    notices,
    hooks,
    timers: t,
    menu: () => menu,
    rows: () => [...doc.querySelectorAll(".lib-list .lib-row")],
    names: () => [...doc.querySelectorAll(".lib-list .lib-row .lib-name")].map((n) => n.textContent),
    row: (name) => [...doc.querySelectorAll(".lib-list .lib-row")].find((r) => r.querySelector(".lib-name")?.textContent === name),
    title: () => doc.querySelector(".lib-title").textContent,
    empty: () => [...doc.querySelectorAll(".lib-list .lib-empty")].map((p) => p.textContent),
    key: (el, key, more = {}) => el.dispatchEvent(new win.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...more })),
    rightClick: (el) => el.dispatchEvent(new win.MouseEvent("contextmenu", { clientX: 20, clientY: 30, bubbles: true, cancelable: true })),
    item: (label) => menu.items.find((i) => i && i.label === label),
    drag: (el, type) => el.dispatchEvent(new win.Event(type, { bubbles: true, cancelable: true })),
  };
  try {
    await panel.init();
    await fn(ctx);
  } finally {
    resetSettingsForTesting();
    dom.window.close();
  }
}

test("browsing: a library is shown with its folder first, into a folder and back up, then the list of libraries", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    assert.deepEqual(c.api.named("watch_folder"), [{ path: "/bib" }]);
    assert.equal(c.title(), "bib");
    assert.deepEqual(c.names(), ["Roman", "Brev.md", "Åben.md"]);
    const up = c.doc.querySelector(".lib-up");
    assert.equal(up.hidden, false);
    assert.equal(up.title, "Alle biblioteker");
    assert.equal(c.doc.querySelector(".lib-sort").textContent, "Sorteret efter navn");
    // Names, previews and tags go in as text; a preview's controls and
    // direction marks as U+FFFD, so that it neither reads backwards nor
    // turns the next field.
    assert.equal(c.row("Brev.md").querySelector(".lib-preview").textContent, "Kære <b>Ann</b> \ufffdgnp.md\ufffd[2J");
    assert.equal(c.row("Brev.md").querySelector("b"), null);
    assert.equal(c.row("Brev.md").querySelector(".lib-meta").textContent, "#breve");

    c.row("Roman").click();
    await settle();
    assert.equal(c.title(), "Roman");
    assert.equal(up.title, "Et niveau op");
    up.click();
    await settle();
    assert.equal(c.title(), "bib");
    up.click();
    await settle();
    assert.equal(c.title(), "Biblioteker");
    assert.equal(up.hidden, true);
    assert.equal(c.doc.querySelector(".lib-sort").hidden, true);
    const missing = c.row("væk");
    assert.ok(missing.classList.contains("dimmed"));
    assert.equal(missing.title, "/væk findes ikke længere. Højreklik for at fjerne den fra listen");
    assert.equal(c.row("bib").title, "/bib. Højreklik for at fjerne den fra listen");
    missing.click();
    await settle();
    assert.equal(c.title(), "Biblioteker", "a missing library is not opened");
    c.api.libraries = [{ path: "/bib", name: "bib", exists: true }];
    c.rightClick(missing);
    assert.equal(c.menu().items.length, 1);
    await c.item("Fjern fra listen (mappen slettes ikke)").run();
    await settle();
    assert.deepEqual(c.api.named("remove_library"), [{ path: "/væk" }]);
    assert.deepEqual(c.names(), ["bib"]);
    assert.equal(c.doc.querySelector(".lib-add").textContent, "Tilføj mappe …");

    // A folder outside the libraries shows its note; a failed listing its message.
    await c.panel.show("/andet");
    assert.match(c.doc.querySelector(".lib-outside").textContent, /^Mappen er ikke et af dine biblioteker/);
    await c.panel.show("/ukendt");
    assert.deepEqual(c.empty(), ["Stien ligger uden for dine biblioteker."]);
    assert.equal(c.title(), "");
  });
});

test("reveal: the text's folder with its row active; an outside folder quietly when it cannot be listed", async () => {
  await withPanel(
    async (c) => {
      await c.panel.reveal("/bib/Roman/Kapitel 3.md");
      assert.equal(c.title(), "Roman");
      assert.ok(c.row("Kapitel 3.md").classList.contains("active"));
      await c.panel.reveal("/andet/Løs.md");
      assert.equal(c.title(), "andet");
      await c.panel.reveal("/hemmelig/x.md");
      assert.equal(c.title(), "andet", "the shown folder stays");
      assert.deepEqual(c.banners, []);
      assert.equal(c.api.named("list_libraries").length, 3, "looked again for a library of the outside paths");
    },
    { active: "/bib/Roman/Kapitel 3.md" },
  );
});

test("search and chips: delayed render, the shared index call, keys in the field, chips that filter", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    const field = c.doc.querySelector(".lib-search");
    const chipLabels = () => [...c.doc.querySelectorAll(".lib-chip")].map((b) => b.textContent);
    assert.deepEqual(chipLabels(), ["Undervejs", "Idé", "Udkast", "Færdig"]);

    field.focus();
    field.value = "roman kap";
    field.dispatchEvent(new c.win.Event("input"));
    field.value = "ROMAN KAP";
    field.dispatchEvent(new c.win.Event("input"));
    assert.deepEqual(c.timers.pending(), [120]);
    await settle();
    assert.equal(c.api.named("library_index").length, 1, "one index call for both keystrokes");
    c.timers.run();
    assert.equal(c.title(), "Søgning");
    assert.deepEqual(c.names(), ["Kapitel 3.md"]);
    assert.equal(c.rows()[0].querySelector(".lib-meta").textContent, "#roman · Udkast");
    assert.equal(c.rows()[0].title, "/bib/Roman/Udkast/Kapitel 3.md");
    assert.equal(c.doc.querySelector(".lib-up").hidden, true);
    // The tag chips show while the field has the focus.
    assert.deepEqual(chipLabels(), ["Undervejs", "Idé", "Udkast", "Færdig", "#roman", "#breve"]);

    // ArrowDown renders at once and moves to the first row.
    field.value = "brev";
    field.dispatchEvent(new c.win.Event("input"));
    c.key(field, "ArrowDown");
    assert.ok(!c.timers.pending().includes(120));
    assert.deepEqual(c.names(), ["Brev.md"]);
    assert.equal(c.doc.activeElement, c.rows()[0]);

    // A chip narrows the results; pressing it again lifts the filter.
    field.focus();
    field.value = "";
    field.dispatchEvent(new c.win.Event("input"));
    c.timers.run();
    const chip = (label) => [...c.doc.querySelectorAll(".lib-chip")].find((b) => b.textContent === label);
    chip("#roman").click();
    assert.equal(c.title(), "#roman");
    assert.deepEqual(c.names(), ["Slut.md", "Brev.md", "Kapitel 3.md"]);
    assert.equal(chip("#roman").getAttribute("aria-pressed"), "true");
    chip("Undervejs").click();
    assert.deepEqual(c.names(), ["Artikel.md", "Kapitel 3.md", "Brev.md"]);
    chip("Undervejs").click();
    assert.equal(c.title(), "bib", "back in the folder");
    chip("Udkast").click();
    assert.deepEqual(c.names(), ["Kapitel 3.md"]);
    field.value = "ingenting";
    field.dispatchEvent(new c.win.Event("input"));
    c.timers.run();
    assert.deepEqual(c.empty(), ["Ingen tekster passer."]);
    // Escape clears the field at once and is not passed on.
    let passed = false;
    c.doc.addEventListener("keydown", () => (passed = true));
    c.key(field, "Escape");
    assert.equal(field.value, "");
    assert.equal(passed, false);
    assert.equal(c.title(), "Udkast");
    chip("Udkast").click();
    chip("Undervejs").click();
    c.api.index = INDEX.map((e) => ({ ...e, status: null }));
    await c.panel.refresh();
    await settle();
    assert.deepEqual(c.empty(), ["Ingen tekster er undervejs. Klik på prikken foran en tekst for at give den en status."]);
    // The chips leave the tags 150 ms after the field lost the focus.
    chip("Undervejs").click();
    field.focus();
    field.blur();
    assert.ok(c.timers.pending().includes(150));
    c.timers.run();
    assert.deepEqual(chipLabels(), ["Undervejs", "Idé", "Udkast", "Færdig"]);
  });
});

test("the index is fetched when the search field gets the focus; a failure then waits for the first search", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    const field = c.doc.querySelector(".lib-search");
    // The backend answers again, the field is left empty and the index forgotten.
    const freshStart = async () => {
      delete c.api.fail.library_index;
      field.blur();
      field.value = "";
      field.dispatchEvent(new c.win.Event("input"));
      c.timers.run();
      await c.panel.refresh();
      await settle();
    };
    c.api.fail.library_index = "Biblioteket kunne ikke læses.";
    field.focus();
    await settle();
    assert.equal(c.api.named("library_index").length, 1, "fetched on the focus");
    assert.deepEqual(c.banners, [], "no banner before a search");
    field.value = "x";
    field.dispatchEvent(new c.win.Event("input"));
    c.timers.run();
    await settle();
    assert.equal(c.api.named("library_index").length, 2, "the search asks again");
    assert.deepEqual(c.banners, ["Biblioteket kunne ikke læses."]);
    assert.deepEqual(c.empty(), ["Biblioteket kunne ikke læses."]);

    // Typing while the fetch of the focus is under way shares it, and its failure is the search's.
    await freshStart();
    c.api.fail.library_index = "Igen ikke.";
    field.focus();
    field.value = "kap";
    field.dispatchEvent(new c.win.Event("input"));
    c.timers.run();
    await settle();
    assert.equal(c.api.named("library_index").length, 3, "one call for the focus and the search");
    assert.deepEqual(c.banners, ["Biblioteket kunne ikke læses.", "Igen ikke."]);

    // Once fetched, the search needs no call of its own.
    await freshStart();
    const before = c.api.named("library_index").length;
    field.focus();
    await settle();
    field.value = "roman kap";
    field.dispatchEvent(new c.win.Event("input"));
    c.timers.run();
    await settle();
    assert.equal(c.api.named("library_index").length, before + 1);
    assert.deepEqual(c.names(), ["Kapitel 3.md"]);
  });
});

test("a long list comes in parts, completed also where no frame is painted; a newer search drops the older one's rest", async () => {
  await withPanel(async (c) => {
    c.api.index = Array.from({ length: 150 }, (_, i) => ({ ...INDEX[0], name: `t${i}.md`, path: `/bib/t${i}.md`, modifiedMs: i, status: null, deadline: null }));
    await c.panel.reveal(null);
    const field = c.doc.querySelector(".lib-search");
    const type = async (text) => {
      field.value = text;
      field.dispatchEvent(new c.win.Event("input"));
      await settle();
    };
    const drain = () => {
      for (let i = 0; i < 20 && c.timers.pending().length > 0; i++) c.timers.run();
    };
    await type("t");
    assert.deepEqual(c.names(), Array.from({ length: 40 }, (_, i) => `t${149 - i}.md`), "drawn as the index came, the newest first");
    const first = c.rows()[0];
    drain();
    assert.equal(c.rows().length, 150);
    assert.equal(c.rows()[0], first, "the search delay drew nothing anew");
    // Drawn again with a row far down focused: that row is there at once, still focused.
    c.row("t49.md").focus();
    c.panel.render();
    assert.equal(c.rows().length, 101);
    assert.equal(c.doc.activeElement?.dataset.path, "/bib/t49.md");
    drain();
    assert.equal(c.rows().length, 150);
    await type("t");
    c.timers.run();
    await type("t1");
    c.timers.run();
    drain();
    const names = c.names();
    assert.equal(names.length, 61);
    assert.ok(names.every((n) => n.startsWith("t1")), "no row of the older search");
  });
});

test("the index: a failure goes to the banner, a refresh fetches it again while filtering", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    c.api.fail.library_index = "Biblioteket kunne ikke læses.";
    const field = c.doc.querySelector(".lib-search");
    field.value = "x";
    field.dispatchEvent(new c.win.Event("input"));
    c.timers.run();
    assert.deepEqual(c.empty(), ["Henter teksterne …"]);
    await settle();
    assert.deepEqual(c.banners, ["Biblioteket kunne ikke læses."]);
    assert.deepEqual(c.empty(), ["Biblioteket kunne ikke læses."]);
    assert.equal(c.api.named("library_index").length, 1, "no second call by itself");
    delete c.api.fail.library_index;
    await c.panel.refresh();
    await settle();
    assert.deepEqual(c.empty(), ["Ingen tekster passer."]);
    assert.equal(c.api.named("library_index").length >= 2, true);
  });
});

test("favourites: the key and the menu, the chip, and folders among them", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    c.row("Åben.md").focus();
    c.key(c.row("Åben.md"), "*");
    await settle();
    assert.deepEqual(c.api.settings.starred, ["/bib/Åben.md"]);
    assert.deepEqual(c.names(), ["Åben.md", "Roman", "Brev.md"]);
    assert.equal(c.row("Åben.md").querySelector(".lib-star").title, "Favorit");
    assert.equal(c.doc.activeElement, c.row("Åben.md"), "the focus stays on the row");
    c.key(c.row("Åben.md"), "*", { ctrlKey: true });
    assert.deepEqual(currentSettings().starred, ["/bib/Åben.md"], "Ctrl+* does nothing");
    c.rightClick(c.row("Roman"));
    await c.item("Føj til favoritter (*)").run();
    const chip = [...c.doc.querySelectorAll(".lib-chip")].find((b) => b.textContent === "★ Favoritter");
    chip.click();
    await settle();
    assert.equal(c.title(), "Favoritter");
    assert.deepEqual(c.names(), ["Roman"]);
    c.row("Roman").click();
    await settle();
    assert.equal(c.title(), "Roman", "a favourite folder is shown and the filter lifted");
  });
});

test("status: another text through the backend, the window's own text through its hook", async () => {
  await withPanel(
    async (c) => {
      await c.panel.reveal(null);
      c.row("Brev.md").querySelector(".lib-dot").click();
      const items = c.menu().items;
      assert.deepEqual(items.map((i) => (typeof i === "string" ? i : `${i.label}${i.checked ? " ✓" : ""}`)), ["Idé ✓", "Udkast", "Færdig", "-", "Ingen status"]);
      await items[1].run();
      assert.deepEqual(c.api.named("set_status"), [{ path: "/bib/Brev.md", status: "udkast" }]);
      assert.equal(c.row("Brev.md").querySelector(".lib-dot").title, "Udkast. Klik for at skifte");
      c.rightClick(c.row("Åben.md"));
      await c.item("Status …").run();
      await c.menu().items.find((i) => i.label === "Idé").run();
      assert.deepEqual(c.hooks.statuses, ["ide"]);
      assert.equal(c.api.named("set_status").length, 1);
      c.api.fail.set_status = "Statussen kunne ikke gemmes: fuld disk";
      c.row("Brev.md").querySelector(".lib-dot").click();
      await c.menu().items.at(-1).run();
      assert.deepEqual(c.banners, ["Statussen kunne ikke gemmes: fuld disk"]);
      assert.equal(c.row("Brev.md").querySelector(".lib-dot").title, "Udkast. Klik for at skifte");
    },
    { active: "/bib/Åben.md" },
  );
});

test("rename: the field starts with the name without extension; Enter renames, an unchanged name only refreshes", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    c.api.settings.starred = ["/bib/Brev.md"];
    c.rightClick(c.row("Brev.md"));
    c.item("Omdøb").run();
    const field = c.doc.querySelector(".lib-rename");
    assert.equal(field.value, "Brev");
    assert.equal(c.doc.activeElement, field);
    // Nothing else draws over the field while it is open.
    c.panel.render();
    assert.equal(c.doc.querySelector(".lib-rename"), field);
    field.value = "  Brev til Ann ";
    c.key(field, "Enter");
    await settle();
    assert.deepEqual(c.api.named("rename_entry"), [{ path: "/bib/Brev.md", newName: "Brev til Ann" }]);
    assert.deepEqual(c.api.settings.starred, ["/bib/Brev til Ann.md"]);
    assert.deepEqual(c.hooks.moved, [["/bib/Brev.md", "/bib/Brev til Ann.md", "rename"]]);
    assert.equal(c.doc.querySelector(".lib-rename"), null);
    const listings = c.api.named("list_folder").length;

    c.rightClick(c.row("Roman"));
    c.item("Omdøb").run();
    const again = c.doc.querySelector(".lib-rename");
    assert.equal(again.value, "Roman");
    again.dispatchEvent(new c.win.Event("blur"));
    await settle();
    assert.equal(c.api.named("rename_entry").length, 1, "an unchanged name calls nothing");
    assert.equal(c.api.named("list_folder").length, listings + 1, "but the folder is listed again");

    c.rightClick(c.row("Åben.md"));
    c.item("Omdøb").run();
    c.doc.querySelector(".lib-rename").value = "Noget andet";
    c.key(c.doc.querySelector(".lib-rename"), "Escape");
    await settle();
    assert.equal(c.api.named("rename_entry").length, 1, "Escape cancels");

    c.api.fail.rename_entry = "Navnet må ikke indeholde / \\ : * ? \" < > |";
    c.rightClick(c.row("Åben.md"));
    c.item("Omdøb").run();
    c.doc.querySelector(".lib-rename").value = "a:b";
    c.key(c.doc.querySelector(".lib-rename"), "Enter");
    await settle();
    assert.equal(c.banners.length, 1);
    assert.equal(c.api.named("list_folder").length, listings + 3);
  });
});

test("rename chosen after the list was drawn again puts the field in the row now shown", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    c.rightClick(c.row("Brev.md"));
    const before = c.row("Brev.md");
    // A refresh (a file event, the index arriving) draws the rows again while the menu is open.
    c.panel.render();
    assert.notEqual(c.row("Brev.md"), before);
    c.item("Omdøb").run();
    const field = c.doc.querySelector(".lib-rename");
    assert.ok(field, "the field is in the list");
    assert.equal(field.closest(".lib-row").dataset.path, "/bib/Brev.md");
    assert.ok(c.doc.querySelector(".lib-list").contains(field));
    c.key(field, "Escape");
    await settle();
    // The panel draws again afterwards.
    c.panel.render();
    assert.equal(c.doc.querySelector(".lib-rename"), null);
  });
});

test("create: a new text opens in the window, a new folder starts renaming; delete and copy", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    c.doc.querySelector(".lib-plus").click();
    assert.deepEqual(c.menu().items.map((i) => i.label), ["Ny tekst", "Ny mappe"]);
    await c.item("Ny tekst").run();
    assert.deepEqual(c.api.named("create_file"), [{ dir: "/bib" }]);
    assert.deepEqual(c.hooks.opened, ["/bib/Uden titel.md"]);
    c.rightClick(c.doc.querySelector(".lib-list"));
    assert.deepEqual(
      c.menu().items.map((i) => (typeof i === "string" ? i : i.label)),
      ["Ny tekst", "Ny mappe", "-", "Mapper øverst", "-", "Sorter efter dato", "Sorter efter navn", "-", "Ældste øverst", "Nyeste øverst"],
    );
    await c.item("Ny mappe").run();
    await settle();
    assert.equal(c.doc.querySelector(".lib-rename").value, "Ny mappe");
    c.key(c.doc.querySelector(".lib-rename"), "Escape");
    await settle();

    c.api.settings.starred = ["/bib/Roman", "/bib/Roman/Kapitel 3.md", "/bib/Brev.md"];
    c.rightClick(c.row("Roman"));
    assert.equal(c.item("Åbn i nyt vindue (Ctrl+klik)"), undefined, "a folder has no text items");
    await c.item("Læg i papirkurven").run();
    assert.deepEqual(c.api.named("delete_entry"), [{ path: "/bib/Roman" }]);
    assert.deepEqual(c.api.settings.starred, ["/bib/Brev.md"]);
    assert.deepEqual(c.hooks.moved.at(-1), ["/bib/Roman", null, "delete"]);

    c.rightClick(c.row("Brev.md"));
    await c.item("Kopiér sti").run();
    assert.deepEqual(c.notices, ["Stien er kopieret."]);
    c.rightClick(c.row("Brev.md"));
    await c.item("Vis i filhåndteringen").run();
    assert.deepEqual(c.api.named("reveal_entry"), [{ path: "/bib/Brev.md" }]);
    c.rightClick(c.row("Brev.md"));
    c.item("Åbn i nyt vindue (Ctrl+klik)").run();
    c.row("Åben.md").dispatchEvent(new c.win.MouseEvent("click", { ctrlKey: true, bubbles: true }));
    c.row("Åben.md").click();
    assert.deepEqual(c.hooks.openedNew, ["/bib/Brev.md", "/bib/Åben.md"]);
    assert.deepEqual(c.hooks.opened.at(-1), "/bib/Åben.md");
  });
});

test("drag and drop: onto a folder row, never onto itself, and the up button moves into the parent", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    c.drag(c.row("Brev.md"), "dragstart");
    const over = c.drag(c.row("Roman"), "dragover");
    assert.equal(over, false, "the folder row takes the drop");
    assert.ok(c.row("Roman").classList.contains("drop"));
    c.drag(c.row("Roman"), "drop");
    await settle();
    assert.deepEqual(c.api.named("move_entry"), [{ path: "/bib/Brev.md", dir: "/bib/Roman" }]);
    assert.deepEqual(c.hooks.moved, [["/bib/Brev.md", "/bib/Roman/Brev.md", "move"]]);

    c.drag(c.row("Roman"), "dragstart");
    assert.equal(c.drag(c.row("Roman"), "dragover"), true, "its own row refuses");
    c.drag(c.row("Roman"), "drop");
    await settle();
    assert.equal(c.api.named("move_entry").length, 1);
    // At a library folder the up button has no target.
    assert.equal(c.drag(c.doc.querySelector(".lib-up"), "dragover"), true);
    c.drag(c.row("Roman"), "dragend");

    c.row("Roman").click();
    await settle();
    c.drag(c.row("Kapitel 3.md"), "dragstart");
    assert.equal(c.drag(c.doc.querySelector(".lib-up"), "dragover"), false);
    c.drag(c.doc.querySelector(".lib-up"), "drop");
    await settle();
    assert.deepEqual(c.api.named("move_entry").at(-1), { path: "/bib/Roman/Kapitel 3.md", dir: "/bib" });
    // Without a drag from the panel nothing is taken.
    assert.equal(c.drag(c.doc.querySelector(".lib-up"), "dragover"), true);
  });
});

test("the sort menu saves its choice and draws again; project files only when there are some", async () => {
  await withPanel(async (c) => {
    await c.panel.reveal(null);
    c.doc.querySelector(".lib-sort").click();
    const labels = () => c.menu().items.map((i) => (typeof i === "string" ? i : `${i.label}${i.checked ? " ✓" : ""}`));
    assert.deepEqual(labels(), ["Mapper øverst ✓", "-", "Sorter efter dato", "Sorter efter navn ✓", "-", "Ældste øverst", "Nyeste øverst ✓"]);
    await c.item("Ældste øverst").run();
    assert.equal(c.api.settings.newestFirst, false);
    assert.deepEqual(c.names(), ["Roman", "Åben.md", "Brev.md"]);
    c.api.folders["/bib"].entries.push(entry("TODO.md", { visibility: "dimmed" }));
    await c.panel.refresh();
    assert.ok(!c.names().includes("TODO.md"));
    c.doc.querySelector(".lib-sort").click();
    await c.item("Vis projektfiler (README, TODO …)").run();
    assert.ok(c.names().includes("TODO.md"));
    assert.ok(c.row("TODO.md").classList.contains("dimmed"));
  });
});

test("English texts, and a deadline instead of the time for an unfinished text", async () => {
  await loadUiLanguage(async () => "en");
  try {
    await withPanel(async (c) => {
      c.api.folders["/bib"].entries = [
        entry("Due.md", { status: "udkast", deadline: "2026-01-14", modifiedMs: new Date(2026, 0, 15, 8, 30).getTime() }),
        entry("Done.md", { status: "faerdig", deadline: "2026-01-14", modifiedMs: new Date(2026, 0, 15, 8, 30).getTime() }),
      ];
      await c.panel.reveal(null);
      const due = c.row("Due.md").querySelector(".lib-due");
      assert.equal(due.textContent, "1 day late");
      assert.ok(due.classList.contains("late"));
      assert.equal(due.title, "Deadline 2026-01-14");
      assert.equal(c.row("Done.md").querySelector(".lib-time").textContent, "08:30");
      assert.equal(c.doc.querySelector(".lib-search").placeholder, "Search the library");
      assert.equal(c.doc.querySelector(".lib-sort").textContent, "Sorted by name");
      await c.panel.show("/tom");
      c.api.folders["/tom"] = { path: "/tom", name: "tom", parent: "/bib", outside: false, entries: [] };
      await c.panel.show("/tom");
      assert.deepEqual(c.empty(), ["The folder is empty."]);
    });
  } finally {
    await loadUiLanguage(async () => "da");
  }
});

test("the guide tells how a library is added with the names the panel shows, in both languages", async () => {
  const guides = [
    ["da", "Sådan virker Penvik.md"],
    ["en", "How Penvik works.md"],
  ];
  try {
    for (const [lang, file] of guides) {
      await loadUiLanguage(async () => lang);
      const guide = readFileSync(new URL(`../../../resources/start/${file}`, import.meta.url), "utf8");
      // The paragraph that speaks of the libraries.
      const paragraph = guide.split("\n\n").find((p) => /biblioteker\.|libraries\./i.test(p) && /Bibliotek|Library/.test(p));
      await withPanel(async (c) => {
        await c.panel.reveal("/bib/Roman/Kapitel 3.md");
        // Up with the arrow until the list of libraries shows.
        while (!c.doc.querySelector(".lib-add")) {
          c.doc.querySelector(".lib-up").click();
          await new Promise((r) => setTimeout(r, 0));
        }
        for (const label of [c.title(), c.doc.querySelector(".lib-add").textContent]) {
          assert.ok(paragraph.includes(label), `${lang}: the guide names "${label}": ${paragraph}`);
        }
      });
    }
  } finally {
    await loadUiLanguage(async () => "da");
  }
});
