// The shares tab against a fake bridge and a small editor: what stays at
// home, the dialog, the cards and fetching a guest's suggestions.
process.env.TZ = "Europe/Copenhagen";

import { test, beforeEach, mock } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { EditorState, EditorSelection } from "@codemirror/state";
import { loadUiLanguage } from "../../shared/i18n.js";
import {
  SharesTab,
  freshCount,
  homeRanges,
  possessiveDa,
  shareTitle,
  splitForSharing,
  splitNames,
} from "../../sync/sharesTab.js";

const NOW = new Date(2026, 11, 15, 10, 30).getTime();
const DAY = 86400;

const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setImmediate(r));
};

beforeEach(async () => {
  await loadUiLanguage(async () => "da");
});

// An editor stand-in on a real editor state: the tab only reads the state,
// dispatches and focuses.
function fakeView(text, from = 0, to = from) {
  let state = EditorState.create({ doc: text, selection: EditorSelection.single(from, to) });
  return {
    focused: 0,
    dispatched: [],
    get state() {
      return state;
    },
    dispatch(spec) {
      this.dispatched.push(spec);
      state = state.update(spec).state;
    },
    focus() {
      this.focused += 1;
    },
  };
}

function setup({ text = "", from = 0, to = from, path = "/home/ida/Tekster/Bog.md", answers = {}, now = NOW } = {}) {
  const dom = new JSDOM("<!doctype html><body></body>");
  const doc = dom.window.document;
  const calls = [];
  const banners = [];
  const notices = [];
  const copied = [];
  const opened = [];
  const w = { view: fakeView(text, from, to), path, redraws: 0 };
  const tab = new SharesTab({
    view: () => w.view,
    path: () => w.path,
    open: async (p) => {
      opened.push(p);
      w.path = p;
      if (answers.openText !== undefined) w.view = fakeView(answers.openText);
    },
    redraw: () => (w.redraws += 1),
    invoke: async (name, args) => {
      calls.push([name, args]);
      const a = answers[name];
      if (a instanceof Error) throw a;
      return typeof a === "function" ? a(args, w) : a;
    },
    showBanner: (message, actions = []) => banners.push({ message, actions }),
    notice: (message) => notices.push(message),
    copy: async (t) => copied.push(t),
    now: () => now,
    document: doc,
  });
  return { tab, doc, calls, banners, notices, copied, opened, w };
}

// The pieces put back at their places in `base` give the text again.
function restore({ base, removed }) {
  let out = "";
  let r = 0;
  for (const p of removed) {
    out += base.slice(r, p.at) + p.text;
    r = p.at;
  }
  return out + base.slice(r);
}

test("splitForSharing cuts what stays at home, with the blank or line break that goes with it", () => {
  const cases = [
    ["a note alone on its line goes with its line break", "Før\n{>>husk<<}\nEfter", "Før\nEfter", [{ at: 4, text: "{>>husk<<}\n" }]],
    ["a note after a word and before a full stop takes the blank before it", "Et ord {>>tjek<<}. Mere", "Et ord. Mere", [{ at: 6, text: " {>>tjek<<}" }]],
    ["a note inside a word keeps the blanks", "ab{>>x<<}cd", "abcd", [{ at: 2, text: "{>>x<<}" }]],
    ["a dimmed span before a blank", "Så {--måske--} ikke", "Så ikke", [{ at: 2, text: " {--måske--}" }]],
    ["an HTML comment and a program tag both stay", "Hej <!-- mig -->\n<!-- kx:farve gul -->", "Hej\n", [{ at: 3, text: " <!-- mig -->" }, { at: 4, text: "<!-- kx:farve gul -->" }]],
    ["overlapping ranges merge into one piece", "a {>>x <!-- y --> z<<} b", "a b", [{ at: 1, text: " {>>x <!-- y --> z<<}" }]],
    ["a comment inside code stays in the text", "`<!-- x -->` ok", "`<!-- x -->` ok", []],
    ["positions count UTF-16 units", "😀 {>>n<<} ok", "😀 ok", [{ at: 2, text: " {>>n<<}" }]],
    ["a piece at the start of the next line after a cut one", "{>>a<<}\n{>>b<<}\nTekst", "Tekst", [{ at: 0, text: "{>>a<<}\n" }, { at: 0, text: "{>>b<<}\n" }]],
  ];
  for (const [what, text, base, removed] of cases) {
    const got = splitForSharing(text);
    assert.deepEqual(got, { base, removed }, what);
    assert.equal(restore(got), text, `${what}: the pieces go back in place`);
  }
  assert.deepEqual(homeRanges("{--a--}{>>b<<} c"), [{ from: 0, to: 14 }]);
});

test("the title is the first heading of what is shared, else the file's name", () => {
  const cases = [
    ["Tekst\n## Kapitel to  \nMere", "/x/Bog.md", "Kapitel to"],
    ["#Ikke en overskrift\nTekst", "/x/Min bog.MARKDOWN", "Min bog"],
    ["####### syv\n", "/x/noter.TXT", "noter"],
    ["Tekst", "/x/arkiv.tar.md", "arkiv.tar"],
    ["Tekst", "/x/README", "README"],
  ];
  for (const [base, path, title] of cases) assert.equal(shareTitle(base, path), title, base);
});

test("names split at commas and semicolons; the Danish possessive", () => {
  assert.deepEqual(splitNames("Ane; Bo,, Cy "), ["Ane", "Bo", "Cy"]);
  assert.deepEqual(splitNames(" , ,; "), []);
  for (const [name, pos] of [["Lars", "Lars'"], ["Max", "Max'"], ["Liz", "Liz'"], ["Anes", "Anes'"], ["Ane", "Anes"], ["KLAUS", "KLAUS'"], ["Bo", "Bos"]]) {
    assert.equal(possessiveDa(name), pos, name);
  }
});

test("the badge counts new suggestions of shares that are not stopped, expired ones included", () => {
  const link = (rev, fetchedRev) => ({ id: `l${rev}${fetchedRev}`, name: "A", url: null, rev, fetchedRev, updated: null, lastSeen: null });
  const shares = [
    { id: "a", revoked: false, expires: NOW / 1000 + DAY, links: [link(3, 1), link(2, 2)] },
    { id: "b", revoked: true, expires: NOW / 1000 + DAY, links: [link(5, 1)] },
    { id: "c", revoked: false, expires: NOW / 1000 - DAY, links: [link(4, 1)] },
  ];
  assert.equal(freshCount(shares), 2);
});

test("a selection of only a note or only dimmed text opens no dialog", async () => {
  for (const text of ["Før {>>note<<} efter", "Før {--dæmpet--} efter"]) {
    const start = text.indexOf("{");
    const { tab, doc, banners, calls } = setup({ text, from: start - 1, to: text.indexOf("}", start + 8) + 1 });
    tab.share();
    assert.equal(doc.querySelector(".share-dialog"), null, text);
    assert.deepEqual(banners.map((b) => b.message), ["Der er ikke noget at dele i det markerede."]);
    assert.equal(calls.length, 0);
  }
});

test("the dialog shares the selection with the names of the field and lists the links", async () => {
  const text = "# Bogen\n\nFørste afsnit {>>husk<<}.\n\n## Kapitel\nAndet afsnit\n";
  const from = text.indexOf("Første");
  const to = text.length;
  const entry = {
    id: "s1",
    title: "Kapitel",
    path: "/home/ida/Tekster/Bog.md",
    created: 1,
    expires: NOW / 1000 + 30 * DAY,
    revoked: false,
    links: [
      { id: "l1", name: "Ane", url: "https://synk.example/del#t1", rev: 1, fetchedRev: 1, updated: null, lastSeen: null },
      { id: "l2", name: "Bo", url: "https://synk.example/del#t2", rev: 1, fetchedRev: 1, updated: null, lastSeen: null },
      { id: "l3", name: "Cy", url: null, rev: 1, fetchedRev: 1, updated: null, lastSeen: null },
    ],
  };
  const { tab, doc, calls, copied, w } = setup({ text, from, to, answers: { share_create: entry } });
  tab.share();
  const dialog = doc.querySelector(".share-dialog");
  assert.ok(dialog);
  assert.match(dialog.className, /structure-dialog small-dialog share-dialog/);
  assert.equal(dialog.querySelector(".dialog-head").textContent, "Del det markerede");
  assert.match(dialog.textContent, /Linkene virker i 30 dage\./);
  const field = dialog.querySelector("input.share-names");
  assert.equal(doc.activeElement, field);
  assert.equal(field.getAttribute("spellcheck"), "false");

  // Only commas and blanks: nothing is sent and the field keeps the focus.
  field.value = " , ,; ";
  field.dispatchEvent(new doc.defaultView.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await settle();
  assert.equal(calls.length, 0);
  assert.equal(doc.activeElement, field);
  assert.ok(doc.querySelector(".share-dialog"));

  field.value = "Ane; Bo,, Cy ";
  dialog.querySelector(".share-ok").click();
  await settle();
  assert.equal(calls.length, 1);
  const [name, { req }] = calls[0];
  assert.equal(name, "share_create");
  assert.deepEqual(req, {
    path: "/home/ida/Tekster/Bog.md",
    title: "Kapitel",
    snapshot: text,
    from,
    to,
    base: "Første afsnit.\n\n## Kapitel\nAndet afsnit\n",
    removed: [{ at: 13, text: " {>>husk<<}" }],
    names: ["Ane", "Bo", "Cy"],
    days: 30,
  });
  assert.equal(tab.loaded, 0);
  assert.ok(w.redraws >= 1);

  assert.equal(dialog.querySelector(".dialog-head").textContent, "Delt");
  const rows = [...dialog.querySelectorAll(".share-link")];
  assert.deepEqual(rows.map((r) => r.querySelector("strong").textContent), ["Ane", "Bo", "Cy"]);
  assert.equal(rows[2].querySelector("input"), null, "no field without a link");
  assert.equal(rows[0].querySelector("input").readOnly, true);
  const copy = rows[1].querySelector(".share-copy");
  copy.click();
  await settle();
  assert.deepEqual(copied, ["https://synk.example/del#t2"]);
  assert.equal(copy.textContent, "Kopieret");
  const done = dialog.querySelector(".share-done");
  assert.equal(doc.activeElement, done);
  done.click();
  assert.equal(doc.querySelector(".share-dialog"), null);
  assert.equal(w.view.focused, 1);
});

test("a failed creation shows its message in place of the hint and enables Del again; Escape closes", async () => {
  const { tab, doc } = setup({ text: "Hele teksten", answers: { share_create: new Error("Serveren svarer ikke.") } });
  tab.share();
  const dialog = doc.querySelector(".share-dialog");
  assert.equal(dialog.querySelector(".dialog-head").textContent, "Del teksten");
  dialog.querySelector(".share-names").value = "Ane";
  dialog.querySelector(".share-ok").click();
  await settle();
  assert.equal(dialog.querySelector(".share-error").textContent, "Serveren svarer ikke.");
  assert.equal(dialog.querySelector(".share-hint"), null);
  assert.equal(dialog.querySelector(".share-ok").disabled, false);
  dialog.dispatchEvent(new doc.defaultView.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.equal(doc.querySelector(".share-dialog"), null);
});

test("without a path the tab offers no sharing", () => {
  const { tab, doc } = setup({ text: "Tekst", path: null });
  tab.share();
  assert.equal(doc.querySelector(".share-dialog"), null);
  const box = doc.createElement("div");
  tab.loaded = NOW;
  tab.render(box);
  assert.equal(box.querySelector(".share-new"), null);
});

const LINK = { id: "l1", name: "Lars", url: "https://synk.example/del#a", rev: 1, fetchedRev: 1, updated: null, lastSeen: null };

test("cards: the state, the guest's progress and which actions each share offers", async () => {
  const shares = [
    { id: "live", title: "", path: "/x/Bog.md", created: 1, expires: Math.floor(new Date(2027, 0, 14, 12).getTime() / 1000), revoked: false, links: [
      { ...LINK, id: "a", name: "Ane", rev: 3, fetchedRev: 1, updated: 5 },
      { ...LINK, id: "b", name: "Bo", updated: 5 },
      { ...LINK, id: "c", name: "Cy", lastSeen: 5 },
      { ...LINK, id: "d", name: "Di" },
    ] },
    { id: "stopped", title: "Stoppet tekst", path: "/x/Andet.md", created: 1, expires: NOW / 1000 + DAY, revoked: true, links: [{ ...LINK, rev: 2 }] },
    { id: "old", title: "Gammel", path: "/x/Gammel.txt", created: 1, expires: NOW / 1000 - 1, revoked: false, links: [{ ...LINK }] },
    { id: "elsewhere", title: "Fra en anden pc", path: null, created: 1, expires: NOW / 1000 + DAY, revoked: false, links: [{ ...LINK, url: null, rev: 4, fetchedRev: 4 }] },
  ];
  const { tab, doc, calls, copied, notices } = setup({ text: "Tekst", answers: { share_list: shares } });
  await tab.load();
  const box = doc.createElement("div");
  tab.render(box);
  assert.equal(calls.filter(([n]) => n === "share_list").length, 1, "a fresh list is not loaded again");
  const card = (id) => box.querySelector(`.share-card[data-share="${id}"]`);
  const texts = (el, sel) => [...el.querySelectorAll(sel)].map((e) => e.textContent);

  assert.equal(card("live").querySelector("strong").textContent, "Uden titel");
  assert.equal(card("live").querySelector(".share-sub").textContent, "Bog · Virker til 14. januar");
  assert.deepEqual(texts(card("live"), ".share-status"), ["Har nye forslag", "Intet nyt", "Har set den", "Har ikke åbnet den"]);
  assert.ok(card("live").querySelector(".share-fresh"));
  assert.deepEqual(texts(card("live"), ".share-get"), ["Hent forslag"]);
  assert.deepEqual(texts(card("live"), ".share-actions button"), ["Stop deling", "Slet"]);

  assert.equal(card("stopped").querySelector(".share-sub").textContent, "Andet · Stoppet");
  assert.deepEqual(texts(card("stopped"), ".share-get"), ["Hent forslag"]);
  assert.deepEqual(texts(card("stopped"), "button"), ["Hent forslag", "Slet"]);
  assert.equal(card("old").querySelector(".share-sub").textContent, "Gammel · Udløbet");
  assert.deepEqual(texts(card("old"), "button"), ["Slet"]);

  assert.equal(card("elsewhere").querySelector(".share-sub").textContent, "Virker til 16. december");
  assert.deepEqual(texts(card("elsewhere"), "button"), ["Stop deling", "Slet"]);

  assert.equal(tab.fresh(), 1, "the stopped share's link does not count");

  const copyLink = [...card("live").querySelectorAll("button")].find((b) => b.textContent === "Kopiér link");
  copyLink.click();
  await settle();
  assert.deepEqual(copied, ["https://synk.example/del#a"]);
  assert.deepEqual(notices, ["Anes link er kopieret."]);
});

test("the list: loading, empty, a failed load keeps the last good list, and a stale list reloads on drawing", async () => {
  let answer = [];
  const { tab, doc, calls } = setup({ text: "Tekst", answers: { share_list: () => (answer instanceof Error ? Promise.reject(answer) : answer) } });
  const box = doc.createElement("div");
  tab.render(box);
  assert.equal(box.querySelector(".share-empty").textContent, "Henter delinger …");
  await settle();
  tab.render(box);
  assert.match(box.querySelector(".share-empty").textContent, /^Du har ikke delt noget endnu\./);
  assert.equal(box.querySelector(".share-new").textContent, "Del teksten …");

  answer = [{ id: "s", title: "T", path: null, created: 1, expires: NOW / 1000 + DAY, revoked: false, links: [] }];
  await tab.load();
  answer = new Error("Ingen forbindelse.");
  await tab.load();
  tab.render(box);
  assert.equal(box.querySelector(".share-error").textContent, "Ingen forbindelse.");
  assert.equal(box.querySelectorAll(".share-card").length, 1);
  const before = calls.length;
  tab.loaded = NOW - 30001;
  tab.render(box);
  assert.equal(calls.length, before + 1);
});

test("Slet asks twice: it disarms after 4 seconds and deletes on a second click within them", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const share = { id: "s", title: "T", path: null, created: 1, expires: NOW / 1000 + DAY, revoked: false, links: [] };
    const { tab, doc, calls, notices } = setup({ text: "Tekst", answers: { share_list: [share], share_end: null } });
    const card = tab.card(share);
    doc.body.append(card);
    const del = [...card.querySelectorAll("button")].find((b) => b.textContent === "Slet");
    del.click();
    assert.equal(del.textContent, "Slet alligevel?");
    assert.ok(del.classList.contains("share-armed"));
    mock.timers.tick(4001);
    assert.equal(del.textContent, "Slet");
    assert.ok(!del.classList.contains("share-armed"));
    assert.equal(calls.length, 0);
    del.click();
    mock.timers.tick(3900);
    del.click();
    await settle();
    assert.deepEqual(calls[0], ["share_end", { id: "s", delete: true }]);
    assert.equal(calls[1][0], "share_list");
    assert.deepEqual(notices, ["Delingen er slettet, også på serveren."]);
  } finally {
    mock.timers.reset();
  }
});

test("Stop deling and Slet take no second click while they run, and a failure is shown and frees the button", async () => {
  const share = { id: "s", title: "T", path: null, created: 1, expires: NOW / 1000 + DAY, revoked: false, links: [] };
  for (const [label, clicks] of [["Stop deling", 1], ["Slet", 2]]) {
    let fail = null;
    const { tab, doc, calls, banners } = setup({
      text: "Tekst",
      answers: { share_end: () => new Promise((_, reject) => (fail = reject)) },
    });
    const card = tab.card(share);
    doc.body.append(card);
    const b = [...card.querySelectorAll("button")].find((x) => x.textContent === label);
    for (let i = 0; i < clicks; i++) b.click();
    await settle();
    assert.equal(b.disabled, true, label);
    b.click();
    await settle();
    assert.equal(calls.filter(([n]) => n === "share_end").length, 1, label);
    fail({ kind: "network", message: "Serveren svarer ikke." });
    await settle();
    assert.equal(b.disabled, false, label);
    assert.equal(banners.length, 1, label);
    assert.match(banners[0].message, /Serveren svarer ikke/, label);
  }
});

const SHARE = { id: "s1", title: "T", path: "/home/ida/Tekster/Bog.md", created: 1, expires: NOW / 1000 + DAY, revoked: false, links: [] };
const GUEST = { ...LINK, id: "g", name: "Lars", rev: 3, fetchedRev: 1 };

test("fetching a guest's suggestions by the merge's outcome", async () => {
  const text = "Et afsnit.\n";
  const plain = { base: "Et afsnit.\n", guest: "Et {++godt ++}afsnit.\n", rev: 3, path: SHARE.path };
  const cases = [
    {
      what: "changes are applied as outside input and recorded once",
      answer: { ...plain, outcome: { kind: "changes", changes: [{ from: 3, to: 3, insert: "{++godt ++}" }], shadow: "SKYGGE" } },
      text: "Et {++godt ++}afsnit.\n",
      recorded: [["share_fetched", { id: "s1", link: "g", shadow: "SKYGGE", rev: 3 }]],
      notices: ["Lars' forslag er hentet ind. Godtag eller afvis dem ét ad gangen."],
      banners: [],
      reloads: true,
    },
    {
      what: "nothing records nothing",
      answer: { ...plain, guest: plain.base, outcome: { kind: "nothing" } },
      text,
      recorded: [],
      notices: ["Ingen nye forslag fra Lars."],
      banners: [],
      reloads: true,
    },
    {
      what: "a conflict puts the part on the clipboard",
      answer: { ...plain, outcome: { kind: "conflict", part: "Gæstens del" } },
      text,
      recorded: [],
      notices: [],
      banners: [/^Du har rettet de samme steder, som Lars har forslag til.*Lars' udgave af delen ligger på udklipsholderen/],
      copied: ["Gæstens del"],
      reloads: true,
    },
    {
      what: "text changed outside the suggestions asks first",
      answer: { ...plain, guest: "Et andet afsnit.\n", outcome: { kind: "changes", changes: [{ from: 3, to: 3, insert: "andet " }], shadow: "X" } },
      text,
      recorded: [],
      notices: [],
      banners: [/^Lars har ændret teksten uden for forslagene\./],
      reloads: false,
    },
    {
      what: "a text changed during the merge stops",
      answer: (args, w) => {
        w.view.dispatch({ changes: { from: 0, insert: "Nu " } });
        return { ...plain, outcome: { kind: "changes", changes: [{ from: 3, to: 3, insert: "{++godt ++}" }], shadow: "X" } };
      },
      text: "Nu Et afsnit.\n",
      recorded: [],
      notices: [],
      banners: [/^Du skrev videre, mens forslagene blev hentet\. Prøv igen\.$/],
      reloads: false,
    },
    {
      what: "a failed merge shows its message",
      answer: new Error("Linket findes ikke længere på serveren."),
      text,
      recorded: [],
      notices: [],
      banners: [/^Linket findes ikke længere på serveren\.$/],
      reloads: false,
    },
  ];
  for (const c of cases) {
    const { tab, calls, banners, notices, copied, w } = setup({ text, answers: { share_merge: c.answer, share_fetched: null, share_list: [] } });
    await tab.fetch(SHARE, GUEST);
    assert.equal(w.view.state.doc.toString(), c.text, c.what);
    assert.deepEqual(calls.filter(([n]) => n === "share_fetched"), c.recorded, c.what);
    assert.deepEqual(notices, c.notices, c.what);
    assert.equal(banners.length, c.banners.length, c.what);
    c.banners.forEach((re, i) => assert.match(banners[i].message, re, c.what));
    if (c.copied) assert.deepEqual(copied, c.copied, c.what);
    assert.equal(calls.some(([n]) => n === "share_list"), c.reloads, c.what);
    assert.deepEqual(calls.find(([n]) => n === "share_merge")?.[1], { id: "s1", link: "g", current: text }, c.what);
    if (c.recorded.length) assert.equal(w.view.dispatched.at(-1).userEvent, "input.external", c.what);
  }
});

test("a conflict whose copy the web view refuses offers the copy on the banner", async () => {
  const answer = { base: "A.\n", guest: "A.\n", rev: 2, path: SHARE.path, outcome: { kind: "conflict", part: "Delen" } };
  const { tab, banners, copied } = setup({ text: "A.\n", answers: { share_merge: answer, share_list: [] } });
  let refuse = true;
  const copy = tab.copy;
  tab.copy = async (t) => {
    if (refuse) throw new Error("nej");
    return copy(t);
  };
  await tab.fetch(SHARE, GUEST);
  assert.equal(banners.length, 1);
  assert.equal(banners[0].actions[0].label, "Kopiér delen");
  refuse = false;
  await banners[0].actions[0].run();
  assert.deepEqual(copied, ["Delen"]);
});

test("Hent alligevel merges despite edits outside the suggestions", async () => {
  const answer = { base: "A.\n", guest: "B.\n", rev: 7, path: SHARE.path, outcome: { kind: "changes", changes: [{ from: 0, to: 1, insert: "B" }], shadow: "B.\n" } };
  const { tab, calls, banners, w } = setup({ text: "A.\n", answers: { share_merge: answer, share_fetched: null, share_list: [] } });
  await tab.fetch(SHARE, GUEST);
  assert.equal(w.view.state.doc.toString(), "A.\n");
  assert.equal(banners[0].actions[0].label, "Hent alligevel");
  await banners[0].actions[0].run();
  await settle();
  assert.equal(w.view.state.doc.toString(), "B.\n");
  assert.deepEqual(calls.filter(([n]) => n === "share_fetched"), [["share_fetched", { id: "s1", link: "g", shadow: "B.\n", rev: 7 }]]);
});

test("fetching opens the shared text first when another one is open; names differing in case are two files", async () => {
  const answer = { base: "", guest: "", rev: 2, path: SHARE.path, outcome: { kind: "nothing" } };
  const { tab, calls, opened } = setup({
    text: "Anden tekst",
    path: "/home/ida/Tekster/bog.md",
    answers: { share_merge: answer, share_list: [], openText: "Delt tekst" },
  });
  await tab.fetch(SHARE, GUEST);
  assert.deepEqual(opened, [SHARE.path]);
  assert.equal(calls.find(([n]) => n === "share_merge")[1].current, "Delt tekst");
  await tab.fetch({ ...SHARE, path: null }, GUEST);
  assert.equal(calls.filter(([n]) => n === "share_merge").length, 1, "a share from elsewhere is not fetched");

  // The text is open in another window: opening brings that one forward instead.
  const other = setup({ text: "Anden tekst", path: "/x/Anden.md", answers: { share_merge: answer } });
  other.tab.host.open = async () => {};
  await other.tab.fetch(SHARE, GUEST);
  assert.equal(other.calls.length, 0);
  assert.match(other.banners[0].message, /^Den delte tekst er ikke åben i dette vindue/);
});

test("every text follows the English interface", async () => {
  await loadUiLanguage(async () => "en");
  const share = { id: "s", title: "", path: "/x/Book.md", created: 1, expires: Math.floor(new Date(2027, 0, 14, 12).getTime() / 1000), revoked: false, links: [{ ...LINK, rev: 2, name: "Max" }] };
  const { tab, doc, notices } = setup({ text: "Text" });
  const card = tab.card(share);
  assert.equal(card.querySelector(".share-sub").textContent, "Book · Works until 14 January");
  assert.deepEqual([...card.querySelectorAll("button")].map((b) => b.textContent), ["Fetch suggestions", "Copy link", "Stop sharing", "Delete"]);
  doc.body.append(card);
  [...card.querySelectorAll("button")][1].click();
  await settle();
  assert.deepEqual(notices, ["Max's link is copied."]);
  assert.equal(tab.tab().label, "Sharing");
});
