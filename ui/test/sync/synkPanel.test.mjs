// The sync tab against a fake bridge: which view each status gives, what
// the buttons send, and the brake, trash and disconnect flows. Dates are
// local: the test pins the zone.
process.env.TZ = "Europe/Copenhagen";

import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { loadUiLanguage } from "../../shared/i18n.js";
import { configureFocus } from "../../shared/focus.js";
import { DEFAULT_SERVER, SynkPanel, formatLastSync, liveShares, plural, previewLines } from "../../sync/synkPanel.js";

const NOW = new Date(2026, 11, 15, 10, 30).getTime();

const settle = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
};

const STARTED = {
  connected: true,
  owner: true,
  started: true,
  server: "https://synk.example",
  device: "Arbejds-pc",
  root: "/home/ida/Dokumenter",
  running: false,
  lastSync: "2026-12-15 09.12",
  last: null,
  error: null,
  heldDeletes: 0,
  log: ["2026-12-15 09.12  Sendt: 1", "2026-12-15 09.11  Forbundet"],
};
const CONNECTED = { ...STARTED, started: false, lastSync: null, log: [] };
const EMPTY = {
  connected: false,
  owner: false,
  started: false,
  server: null,
  device: null,
  root: null,
  running: false,
  lastSync: null,
  last: null,
  error: null,
  heldDeletes: 0,
  log: ["2026-12-15 09.40  Koblet fra. Filerne er ikke rørt."],
};

let dom;
let doc;

beforeEach(async () => {
  dom = new JSDOM('<!doctype html><body><div id="host"></div></body>', { pretendToBeVisual: true });
  doc = dom.window.document;
  configureFocus({ onScreen: () => true });
  await loadUiLanguage(async () => "da");
});

afterEach(async () => {
  await loadUiLanguage(async () => "da");
  dom.window.close();
});

/**
 * A panel mounted into the page with a fake bridge: `answers` maps a command
 * to a value, an Error (the call fails with its message) or a function of
 * the arguments.
 */
async function mounted(answers, { mount = true } = {}) {
  const calls = [];
  const banners = [];
  const notices = [];
  const listeners = {};
  const closed = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    let answer = answers[name];
    if (typeof answer === "function") answer = await answer(args);
    if (answer instanceof Error) throw answer.message;
    return answer === undefined ? null : structuredClone(answer);
  };
  const panel = new SynkPanel({
    doc,
    invoke,
    listen: (name, fn) => (listeners[name] = fn),
    showBanner: (m) => banners.push(m),
    closeBanner: (id) => closed.push(id),
    showNotice: (m) => notices.push(m),
    now: () => NOW,
  });
  if (mount) {
    await panel.mount(doc.getElementById("host"));
    await settle();
  }
  const emit = (status) => listeners["synk-status"]({ event: "synk-status", payload: status });
  return { panel, calls, banners, closed, notices, emit };
}

const el = () => doc.getElementById("host");
const texts = (selector) => [...el().querySelectorAll(selector)].map((n) => n.textContent);
const headings = () => texts("h3");
function button(text) {
  const found = [...el().querySelectorAll("button")].find((b) => b.textContent === text);
  assert.ok(found, `a button "${text}" among ${texts("button").join(" | ")}`);
  return found;
}
const hasButton = (text) => texts("button").includes(text);
const field = (label) => el().querySelector(`input[aria-label="${label}"]`);
function type(input, value) {
  input.value = value;
  input.dispatchEvent(new dom.window.Event("input", { bubbles: true }));
}
const commands = (calls) => calls.map(([name]) => name);

test("the view follows the status, from the answer and from later events", async () => {
  const { panel, calls, emit } = await mounted({ synk_status: EMPTY });
  assert.equal(calls[0][0], "synk_status");
  // Not connected: the first group and the folded server group.
  assert.deepEqual(headings(), ["Dine tekster på flere computere", "Synkserver"]);
  assert.equal(el().querySelectorAll("input").length, 0);
  button("Forbind til en synkserver …").click();
  assert.equal(field("Serverens adresse").value, DEFAULT_SERVER);
  assert.ok(DEFAULT_SERVER.startsWith("https://"));
  assert.equal(field("Enhedens navn").value, "Pc");
  assert.equal(field("Parringskode").placeholder, "ABCD-EFGH");
  assert.equal(field("Ejernøgle").type, "password");
  assert.equal(field("Serverens adresse").getAttribute("spellcheck"), "false");
  button("Fortryd").click();
  assert.ok(hasButton("Forbind til en synkserver …"));

  emit(CONNECTED);
  assert.deepEqual(headings(), ["Før den første synkronisering"]);
  assert.ok(texts(".st-note").includes("Forbundet til https://synk.example som »Arbejds-pc«. Mappen er /home/ida/Dokumenter."));
  // The start button comes only after a dry run.
  assert.ok(!hasButton("Start synkroniseringen"));
  assert.ok(hasButton("Kobl fra"));

  emit(STARTED);
  assert.deepEqual(headings(), ["Synkronisering af Dokumenter", "Ny enhed", "Sidst", "Papirkurv på serveren"]);
  assert.deepEqual(texts(".st-log li"), STARTED.log);
  const statusRow = () => el().querySelector(".st-row .st-control").textContent;
  assert.equal(statusRow(), "Synkroniseret 09.12");
  for (const [status, shown] of [
    [{ ...STARTED, running: true, error: "Serveren svarer ikke." }, "Synkroniserer …"],
    [{ ...STARTED, error: "Serveren svarer ikke." }, "Serveren svarer ikke."],
    [{ ...STARTED, lastSync: null }, "Venter på første runde."],
  ]) {
    emit(status);
    assert.equal(statusRow(), shown);
  }
  emit({ ...STARTED, log: [] });
  assert.ok(texts(".st-note").includes("Intet endnu."));

  // A text standing twice is named in the status, with the newer one, and
  // a log line's hidden characters show.
  emit({ ...STARTED, log: ["2026-12-15 09.13  Kommer ikke med: a\u202etxt.md."], twice: [["Arkiv/a.md", "a.md"]] });
  const twiceRow = [...el().querySelectorAll(".st-row")].find((r) => r.textContent.startsWith("To steder"));
  assert.ok(twiceRow, "the row");
  assert.ok(
    twiceRow.textContent.includes("»a.md« blev flyttet til »Arkiv/a.md« på én enhed og rettet på en anden, så teksten står nu to steder. »a.md« er den nyeste udgave."),
    twiceRow.textContent,
  );
  assert.deepEqual(texts(".st-log li"), ["2026-12-15 09.13  Kommer ikke med: a\ufffdtxt.md."]);

  // Taken out of the page it keeps the status but draws nothing.
  const shown = el().innerHTML;
  panel.el.remove();
  emit(EMPTY);
  assert.deepEqual(panel.status, EMPTY);
  assert.ok(!panel.el.textContent.includes("Dine tekster"), "not drawn while outside the page");
  assert.ok(shown.includes("Sidst"));
  // Mounting again asks once more and draws.
  await panel.mount(el());
  await settle();
  assert.deepEqual(headings(), ["Dine tekster på flere computere", "Synkserver"]);
});

test("a failing status keeps the old one; a failing action shows its message and keeps the state", async () => {
  let fail = false;
  const { panel, banners, closed } = await mounted({
    synk_status: () => (fail ? new Error("Synkroniseringens database: låst") : STARTED),
  });
  fail = true;
  await panel.refresh();
  assert.deepEqual(banners, ["Synkroniseringens database: låst"]);
  // Mounted again (each open of the settings): the earlier banner makes way.
  await panel.mount(el());
  assert.deepEqual(closed, [1]);
  banners.pop();
  assert.equal(panel.status.started, true);
  assert.ok(headings().includes("Sidst"));
  // An error object's message; the panel is drawn again and not left busy.
  panel.invoke = async () => {
    throw { kind: "x", message: "Serveren svarede 500" };
  };
  await panel.act(() => panel.invoke("synk_trash"));
  assert.equal(banners[1], "Serveren svarede 500");
  assert.equal(panel.busy, false);
  assert.ok(hasButton("Vis papirkurven"));
});

test("connecting: the code trimmed, empty fields as null, the key only in its field", async () => {
  const cases = [
    { code: "  ABCD-EFGH \n", key: "", want: { code: "ABCD-EFGH", admin: null } },
    { code: "   ", key: "  hemmelig-nøgle ", want: { code: null, admin: "hemmelig-nøgle" } },
    { code: "", key: "", want: { code: null, admin: null } },
  ];
  for (const c of cases) {
    const { panel, calls } = await mounted({ synk_status: EMPTY, synk_connect: CONNECTED });
    button("Forbind til en synkserver …").click();
    type(field("Serverens adresse"), "http://127.0.0.1:8080");
    type(field("Parringskode"), c.code);
    type(field("Ejernøgle"), c.key);
    assert.ok(!JSON.stringify(panel.form).includes("hemmelig"), "the key is never in the form");
    await panel.connect();
    const sent = calls.find(([name]) => name === "synk_connect")[1];
    assert.deepEqual(sent, { server: "http://127.0.0.1:8080", name: "Pc", ...c.want });
    // Connected: the dry-run view, the key field and the code emptied, the form folded.
    assert.deepEqual(headings(), ["Før den første synkronisering"]);
    assert.equal(panel.keyField.value, "");
    assert.equal(panel.form.code, "");
    assert.equal(panel.showServer, false);
  }
});

test("a failed connect keeps what was typed, and the button says it is busy meanwhile", async () => {
  let release;
  const { panel, banners, calls } = await mounted({
    synk_status: EMPTY,
    synk_connect: () =>
      new Promise((resolve) => {
        release = () => resolve(new Error("Serverens adresse skal begynde med https://"));
      }),
  });
  await loadUiLanguage(async () => "en");
  panel.render();
  button("Connect to a sync server …").click();
  assert.equal(field("Device name").value, "PC");
  type(field("Device name"), "Laptop");
  type(field("Server address"), "ftp://x");
  type(field("Owner key"), "k3y");
  const running = panel.connect();
  await settle();
  assert.ok(hasButton("Connecting …"));
  // A second press while busy sends nothing.
  await panel.connect();
  assert.equal(commands(calls).filter((n) => n === "synk_connect").length, 1);
  release();
  await running;
  assert.deepEqual(banners, ["Serverens adresse skal begynde med https://"]);
  assert.equal(field("Server address").value, "ftp://x");
  assert.equal(field("Device name").value, "Laptop");
  assert.equal(field("Owner key").value, "k3y");
  assert.ok(hasButton("Connect"));
});

test("the dry run: its lines, then the start button, which switches to the status view", async () => {
  const preview = { same: 3, upload: 1, download: 0, merge: 0, deleteLocal: 0, deleteRemote: 0, skipped: [] };
  const { calls } = await mounted({ synk_status: CONNECTED, synk_preview: preview, synk_start: STARTED });
  button("Lav en prøvekørsel").click();
  await settle();
  assert.ok(texts(".st-note").includes("3 filer er ens begge steder."));
  assert.ok(texts(".st-note").includes("1 fil sendes herfra."));
  button("Start synkroniseringen").click();
  await settle();
  assert.deepEqual(commands(calls), ["synk_status", "synk_preview", "synk_start"]);
  assert.ok(headings().includes("Synkronisering af Dokumenter"));
});

test("the preview's lines", async () => {
  const none = { same: 0, upload: 0, download: 0, merge: 0, deleteLocal: 0, deleteRemote: 0, skipped: [] };
  const seven = Array.from({ length: 7 }, (_, i) => [`mappe/fil${i}.pdf`, "Kun tekst og billeder kommer med."]);
  const cases = [
    [{ ...none, upload: 1 }, ["1 fil sendes herfra."]],
    [{ ...none, upload: 2 }, ["2 filer sendes herfra."]],
    [none, ["Der er ingen tekster at synkronisere endnu."]],
    [
      { ...none, same: 1, download: 2, merge: 1, deleteLocal: 2, deleteRemote: 1 },
      [
        "1 fil er ens begge steder.",
        "2 filer hentes fra serveren.",
        "1 fil findes begge steder med forskelligt indhold. Din udgave bliver en kopi ved siden af, så intet går tabt.",
        "3 sletninger.",
      ],
    ],
  ];
  for (const [preview, want] of cases) assert.deepEqual(previewLines(preview), want, JSON.stringify(preview));
  const lines = previewLines({ ...none, skipped: seven });
  assert.equal(lines.length, 6);
  assert.deepEqual(lines.slice(0, 5).map((l) => l.startsWith("Kommer ikke med: mappe/fil")), [true, true, true, true, true]);
  assert.equal(lines[0], "Kommer ikke med: mappe/fil0.pdf. Kun tekst og billeder kommer med.");
  assert.equal(lines[5], "… og 2 filer mere, der ikke kan komme med.");

  await loadUiLanguage(async () => "en");
  assert.deepEqual(previewLines({ ...none, upload: 1, skipped: seven }).slice(0, 2), [
    "1 files will be sent from here.",
    "Not synced: mappe/fil0.pdf. Kun tekst og billeder kommer med.",
  ]);
  assert.equal(previewLines({ ...none, skipped: seven }).at(-1), "… and 2 more.");
  assert.deepEqual(previewLines(none), ["There is nothing to sync yet."]);
  assert.equal(plural(1, "fil", "filer"), "1 fil");
  assert.equal(plural(0, "fil", "filer"), "0 filer");
});

test("the time of the last round: today only the time, another day with its date", () => {
  const now = new Date(2026, 11, 15, 10, 30);
  const cases = [
    ["2026-12-15 09.05", "da-DK", "09.05"],
    ["2026-12-15 09.05", "en-GB", "09.05"],
    ["2026-12-14 23.59", "da-DK", "14. dec. 23.59"],
    ["2026-12-14 23.59", "en-GB", "14 Dec 23.59"],
    ["2025-05-03 07.00", "da-DK", "3. maj 07.00"],
    ["2025-05-03 07.00", "en-GB", "3 May 07.00"],
  ];
  for (const [lastSync, locale, want] of cases) assert.equal(formatLastSync(lastSync, now, locale), want, `${lastSync} ${locale}`);
  // Just after local midnight the day is the local one, not UTC's.
  assert.equal(formatLastSync("2026-12-16 00.10", new Date(2026, 11, 16, 0, 20), "da-DK"), "00.10");
});

test("the brake: a second step to confirm, which calls without redrawing", async () => {
  const { panel, calls, emit } = await mounted({ synk_status: { ...STARTED, heldDeletes: 26 }, synk_allow_deletes: true });
  const hint = texts(".st-hint").find((h) => h.startsWith("26 filer er slettet på én gang."));
  assert.ok(hint, "the brake's hint");
  button("Slet dem").click();
  assert.ok(hasButton("Ja, slet på alle enheder"));
  button("Fortryd").click();
  assert.ok(hasButton("Slet dem"));
  button("Slet dem").click();
  const drawn = panel.el.firstElementChild;
  button("Ja, slet på alle enheder").click();
  await settle();
  assert.deepEqual(commands(calls), ["synk_status", "synk_allow_deletes"]);
  assert.equal(panel.el.firstElementChild, drawn, "not drawn again");
  assert.equal(panel.confirmDeletes, false);
  // The round after lets them through; the brake row goes.
  emit({ ...STARTED, heldDeletes: 0 });
  assert.ok(!texts(".st-label span").includes("Bremsen"));
  // "Sync now" goes straight to the backend, busy or not.
  panel.busy = true;
  button("Synkronisér nu").click();
  await settle();
  assert.equal(commands(calls).at(-1), "synk_now");
});

test("pairing codes only on the owner device", async () => {
  const { panel, emit } = await mounted({ synk_status: STARTED, synk_pairing_code: { code: "QWER-TYUI", expires: 1765800000 } });
  button("Lav en parringskode").click();
  await settle();
  assert.equal(el().querySelector(".st-pairing strong").textContent, "QWER-TYUI");
  assert.ok(hasButton("Ny kode"));
  assert.ok(!el().textContent.includes("1765800000"), "the expiry is not shown");
  emit({ ...STARTED, owner: false });
  assert.ok(!headings().includes("Ny enhed"));
  assert.equal(panel.el.querySelector(".st-pairing"), null);
});

test("the trash: the first 100 of 130, names and details, and a restore", async () => {
  const base = Date.UTC(2026, 10, 2, 13, 7) / 1000;
  const bin = Array.from({ length: 130 }, (_, i) => ({
    path: i === 0 ? "Artikler/2026/Lang Tekst.MarkDown" : `note ${i}.md`,
    rev: i + 1,
    device: "Telefon",
    deleted: base,
    hash: `h${i}`,
    size: 10,
  }));
  bin[1] = { ...bin[1], path: "Breve/liste.txt.bak" };
  const { calls, notices } = await mounted({ synk_status: STARTED, synk_trash: bin, synk_restore: null });
  assert.equal(el().querySelector(".st-trash"), null);
  button("Vis papirkurven").click();
  await settle();
  assert.equal(el().querySelectorAll(".st-trash li").length, 100);
  assert.ok(texts(".st-note").includes("… og 30 mere."));
  assert.deepEqual(texts(".st-trash-name").slice(0, 3), ["Lang Tekst", "liste.txt.bak", "note 2"]);
  assert.deepEqual(texts(".st-trash-meta").slice(0, 3), [
    "Artikler › 2026 · slettet 2. nov., 14.07 på Telefon",
    "Breve · slettet 2. nov., 14.07 på Telefon",
    "slettet 2. nov., 14.07 på Telefon",
  ]);
  assert.ok(hasButton("Opdatér"));

  el().querySelector(".st-trash li button").click();
  await settle();
  const restore = calls.find(([name]) => name === "synk_restore");
  assert.deepEqual(restore[1], { item: bin[0] });
  assert.deepEqual(notices, ["»Lang Tekst« kommer tilbage ved næste synkronisering."]);
  assert.equal(texts(".st-trash-name")[0], "liste.txt.bak");
  assert.ok(texts(".st-note").includes("… og 29 mere."));
});

test("an empty trash says so", async () => {
  await mounted({ synk_status: STARTED, synk_trash: [] });
  button("Vis papirkurven").click();
  await settle();
  assert.ok(texts(".st-note").includes("Papirkurven er tom."));
});

const hour = 3600;
const SHARES = [
  { id: "a", title: "A", path: null, created: 1, expires: NOW / 1000 + hour, revoked: false, links: [] },
  { id: "b", title: "B", path: null, created: 1, expires: NOW / 1000 - hour, revoked: false, links: [] },
  { id: "c", title: "C", path: null, created: 1, expires: NOW / 1000 + 10 * hour, revoked: false, links: [] },
  { id: "d", title: "D", path: null, created: 1, expires: NOW / 1000 + hour, revoked: true, links: [] },
];

test("live shares: not stopped and not expired", async () => {
  const live = await liveShares(async () => SHARES, NOW);
  assert.deepEqual(live.map((s) => s.id), ["a", "c"]);
  // Expiring this very second still counts.
  assert.equal((await liveShares(async () => [{ ...SHARES[0], expires: NOW / 1000 }], NOW)).length, 1);
});

test("an owner with live shares is asked; stopping them ends exactly the live ones, then disconnects", async () => {
  const { panel, calls } = await mounted({ synk_status: STARTED, share_list: SHARES, share_end: null, synk_disconnect: EMPTY });
  button("Kobl fra").click();
  await settle();
  const hint = texts(".st-hint").find((h) => h.startsWith("2 delinger virker stadig for gæsterne."));
  assert.equal(hint, "2 delinger virker stadig for gæsterne. Kobler du fra, kan du først stoppe dem igen, når enheden er forbundet.");
  assert.ok(!commands(calls).includes("synk_disconnect"));
  button("Stop dem, og kobl fra").click();
  await settle();
  const ends = calls.filter(([name]) => name === "share_end").map(([, args]) => args);
  assert.deepEqual(ends, [
    { id: "a", delete: false },
    { id: "c", delete: false },
  ]);
  assert.equal(commands(calls).at(-1), "synk_disconnect");
  assert.equal(panel.offAsk, null);
  assert.deepEqual(headings(), ["Dine tekster på flere computere", "Synkserver"]);
  assert.ok(hasButton("Forbind til en synkserver …"), "back to the folded form");
});

test("a failing share_end stops the loop and keeps the device connected", async () => {
  const { panel, calls, banners } = await mounted({
    synk_status: STARTED,
    share_list: SHARES,
    share_end: (args) => (args.id === "a" ? new Error("Delingen kunne ikke stoppes.") : null),
    synk_disconnect: EMPTY,
  });
  button("Kobl fra").click();
  await settle();
  button("Stop dem, og kobl fra").click();
  await settle();
  assert.equal(calls.filter(([name]) => name === "share_end").length, 1);
  assert.ok(!commands(calls).includes("synk_disconnect"));
  assert.deepEqual(banners, ["Delingen kunne ikke stoppes."]);
  assert.equal(panel.status.connected, true);
  // The question stays; cancelling it brings back the plain button.
  button("Fortryd").click();
  assert.ok(hasButton("Kobl fra"));
});

test("one live share, in English, and keeping it", async () => {
  await loadUiLanguage(async () => "en");
  const { calls } = await mounted({ synk_status: STARTED, share_list: [SHARES[0]], synk_disconnect: EMPTY });
  button("Disconnect").click();
  await settle();
  assert.ok(texts(".st-hint").includes("1 share still works for the guests. Once disconnected, you can only stop it after connecting again."));
  button("Disconnect and keep them").click();
  await settle();
  assert.deepEqual(commands(calls), ["synk_status", "share_list", "synk_disconnect"]);
});

test("disconnecting without the question: not the owner, no live share, or a failed count", async () => {
  const cases = [
    [{ ...STARTED, owner: false }, SHARES, ["synk_status", "synk_disconnect"]],
    [STARTED, [SHARES[1], SHARES[3]], ["synk_status", "share_list", "synk_disconnect"]],
    [STARTED, new Error("Serveren svarer ikke."), ["synk_status", "share_list", "synk_disconnect"]],
    [CONNECTED, SHARES.slice(1, 2), ["synk_status", "share_list", "synk_disconnect"]],
  ];
  for (const [status, shares, want] of cases) {
    const { calls, banners } = await mounted({ synk_status: status, share_list: shares, synk_disconnect: EMPTY });
    button("Kobl fra").click();
    await settle();
    assert.deepEqual(commands(calls), want);
    assert.deepEqual(banners, []);
    assert.ok(hasButton("Forbind til en synkserver …"));
  }
});

test("the focus and the caret stay where they were when the panel redraws", async () => {
  const { emit } = await mounted({ synk_status: EMPTY });
  button("Forbind til en synkserver …").click();
  const code = field("Parringskode");
  code.focus();
  type(code, "ABCD-EF");
  code.setSelectionRange(2, 4);
  emit({ ...EMPTY, log: ["ny linje"] });
  const again = field("Parringskode");
  assert.notEqual(again, code, "drawn anew");
  assert.equal(doc.activeElement, again);
  assert.equal(again.value, "ABCD-EF");
  assert.deepEqual([again.selectionStart, again.selectionEnd], [2, 4]);
});
