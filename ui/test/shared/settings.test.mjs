import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import {
  bulletGlyph,
  accountName,
  configureSettings,
  currentSettings,
  fetchAccountName,
  fetchSettings,
  onSettings,
  patchSettings,
  refetchSettings,
  resetSettingsForTesting,
  setLibrariesLocally,
  writerName,
} from "../../shared/settings.js";
import {
  deadlineText,
  editorFont,
  isUnfinishedStatus,
  statusColor,
  statusDot,
  statusMenuItems,
  statusName,
} from "../../shared/settingspanel.js";
import { checkGreeting, legacyGreetingState, scheduleGreeting } from "../../shared/greeting.js";

const STATUSES = [
  { id: "ide", name: "Idé" },
  { id: "igang", name: "Kladde" },
  { id: "gennemsyn", name: "Til gennemsyn" },
  { id: "x4", name: "Fire" },
  { id: "x5", name: "Fem" },
  { id: "faerdig", name: "Færdig" },
];

let stored;
let calls;
let banners;

beforeEach(() => {
  resetSettingsForTesting();
  stored = { theme: "lys", font: "Georgia", libraries: ["/a"], statuses: STATUSES, bulletStyle: "pil" };
  calls = [];
  banners = [];
  configureSettings({
    invoke: async (name, args) => {
      calls.push([name, args]);
      if (name === "get_settings") return structuredClone(stored);
      if (name === "app_info") return { version: "1.2.3", windows: "Debian", account: " Ida Holm " };
      if (name === "save_settings") {
        if (args.settings.font === "fejl") throw "Indstillingerne kunne ikke gemmes: disken er fuld";
        stored = structuredClone(args.settings);
        return null;
      }
      throw new Error(`unexpected ${name}`);
    },
    showBanner: (m) => banners.push(m),
  });
});

test("the writer's name: the settings' name, else the account's", async () => {
  assert.equal(accountName(), "");
  assert.equal(await fetchAccountName(), "Ida Holm");
  // [the settings' authorName, the name used]
  const cases = [
    [undefined, "Ida Holm"],
    [null, "Ida Holm"],
    ["", "Ida Holm"],
    ["  ", "Ida Holm"],
    [" Ane ", "Ane"],
  ];
  for (const [authorName, want] of cases) assert.equal(writerName({ authorName }), want, JSON.stringify(authorName));
  assert.equal(writerName(null), "Ida Holm");
});

test("the page's copy: fetched once, patched and saved whole, refetched on change", async () => {
  assert.throws(() => currentSettings(), { message: "Indstillingerne er ikke indlæst endnu." });
  const seen = [];
  onSettings((s) => seen.push(s.theme));
  assert.equal((await fetchSettings()).theme, "lys");
  assert.deepEqual(seen, []); // a first fetch tells nobody

  const saving = patchSettings({ theme: "moerk" });
  assert.deepEqual(seen, ["moerk"]); // listeners hear it before the save answers
  assert.equal(await saving, true);
  assert.deepEqual(calls.at(-1), ["save_settings", { settings: { ...stored } }]);
  assert.equal(stored.font, "Georgia"); // the whole record went along

  // A failed save: the banner says why; the page keeps the change.
  assert.equal(await patchSettings({ font: "fejl" }), false);
  assert.deepEqual(banners, ["Indstillingerne kunne ikke gemmes: disken er fuld"]);
  assert.equal(currentSettings().font, "fejl");

  stored.theme = "aften";
  await refetchSettings();
  assert.equal(seen.at(-1), "aften");
  assert.equal(currentSettings().font, "Georgia");

  // Libraries changed by the library commands: kept locally, not saved.
  const before = calls.length;
  setLibrariesLocally(["/a", "/b"]);
  assert.deepEqual(currentSettings().libraries, ["/a", "/b"]);
  assert.equal(calls.length, before);
});

test("bullet glyphs and writing fonts", () => {
  assert.equal(bulletGlyph({ bulletStyle: "pil" }), "→");
  assert.equal(bulletGlyph({ bulletStyle: "ring" }), "○");
  assert.equal(bulletGlyph({ bulletStyle: "toString" }), "–");
  assert.equal(bulletGlyph({}), "–");
  assert.equal(bulletGlyph(null), "–");
  assert.equal(editorFont("Georgia"), "Literata");
  assert.equal(editorFont("Comic Sans"), "Recursive Halvmono");
});

test("statuses: colours by place, names, dots and the menu", async () => {
  await fetchSettings();
  assert.equal(statusColor("ide"), "var(--dæmpet)");
  assert.equal(statusColor("igang"), "var(--status-a)");
  assert.equal(statusColor("x4"), "var(--status-c)");
  assert.equal(statusColor("x5"), "var(--status-d)");
  assert.equal(statusColor("faerdig"), "var(--ok)");
  assert.equal(statusColor("ukendt"), "var(--dæmpet)");
  assert.equal(statusName("igang"), "Kladde");
  assert.equal(statusName("ukendt"), "ukendt");
  assert.equal(isUnfinishedStatus("igang"), true);
  assert.equal(isUnfinishedStatus("faerdig"), false);
  assert.equal(isUnfinishedStatus("ukendt"), false);
  assert.equal(isUnfinishedStatus(""), false);

  const doc = new JSDOM("<div id=row></div>").window.document;
  const clicked = [];
  const row = doc.getElementById("row");
  row.addEventListener("click", () => clicked.push("row"));
  const dot = statusDot("ide", (d) => clicked.push(d.className), doc);
  row.append(dot);
  assert.equal(dot.dataset.first, "true");
  assert.equal(dot.title, "Idé. Klik for at skifte");
  assert.equal(dot.style.getPropertyValue("--dot"), "var(--dæmpet)");
  dot.click();
  assert.deepEqual(clicked, ["lib-dot"]); // the row never hears it
  const none = statusDot(null, null, doc);
  assert.equal(none.dataset.none, "true");
  assert.equal(none.title, "Ingen status. Klik for at sætte en");

  const chosen = [];
  const items = statusMenuItems("igang", (id) => chosen.push(id));
  assert.equal(items.length, STATUSES.length + 2);
  assert.equal(items[1].checked, true);
  assert.equal(items[0].checked, false);
  assert.equal(items[STATUSES.length], "-");
  assert.equal(items.at(-1).label, "Ingen status");
  assert.equal(items.at(-1).checked, false);
  items.at(-1).run();
  items[2].run();
  assert.deepEqual(chosen, [null, "gennemsyn"]);
});

test("deadline texts from today", () => {
  const now = new Date(2026, 4, 20, 14, 30);
  const cases = [
    ["2026-05-20", "i dag", false],
    ["2026-05-20T16:00", "i dag kl. 16.00", false],
    ["2026-05-20T09:15", "over kl. 09.15", true],
    ["2026-05-21", "i morgen", false],
    ["2026-05-21T08:00", "i morgen kl. 08.00", false],
    ["2026-05-25", "5 dage", false],
    ["2026-05-19", "1 dag over", true],
    ["2026-05-19T23:59", "1 dag over", true],
    ["2026-05-10", "10 dage over", true],
    ["2026-06-01", "12 dage", false],
  ];
  for (const [deadline, text, late] of cases) {
    assert.deepEqual(deadlineText(deadline, now), { text, late }, deadline);
  }
  // Across the change to summer time the days still count as calendar days.
  assert.deepEqual(deadlineText("2026-04-01", new Date(2026, 2, 20, 12)), { text: "12 dage", late: false });
});

test("the greeting: storage of older versions, the banner, and when it is not asked", async () => {
  const storage = (entries) => ({ getItem: (k) => (k in entries ? entries[k] : null) });
  assert.deepEqual(legacyGreetingState(storage({})), { legacyFirst: null, legacyShown: false });
  assert.deepEqual(legacyGreetingState(storage({ "kx-foerste-start": "1700000000000", "kx-hilsen-vist": "1" })), {
    legacyFirst: 1700000000000,
    legacyShown: true,
  });
  for (const raw of ["", "0", "nej"]) {
    assert.equal(legacyGreetingState(storage({ "kx-foerste-start": raw })).legacyFirst, null, raw);
  }
  assert.deepEqual(legacyGreetingState(null), { legacyFirst: null, legacyShown: false });

  const asked = [];
  const shown = [];
  const closed = [];
  const banner = { showBanner: (m, actions) => (shown.push({ m, actions }), 7), closeBanner: (id) => closed.push(id) };
  let due = true;
  const invoke = async (name, args) => {
    asked.push([name, args]);
    if (name === "greeting_due") return due;
    return null;
  };
  assert.equal(await checkGreeting({ invoke, storage: storage({}), banner }), 7);
  assert.match(shown[0].m, /Har du en idé, så skriv til feedback@penvik\.dk\.$/);
  assert.deepEqual(shown[0].actions.map((a) => a.label), ["Skriv til Morvela", "Luk"]);
  await shown[0].actions[0].run();
  assert.deepEqual(asked.at(-1), ["write_feedback_mail", { subject: "Penvik" }]);
  assert.deepEqual(closed, []); // writing leaves the banner up
  shown[0].actions[1].run();
  assert.deepEqual(closed, [7]);

  // Without a mail program the backend's message, with the address, shows.
  const noMailer = "Mailprogrammet kunne ikke åbnes. Skriv til feedback@penvik.dk. (ingen program)";
  const mailFails = async (name) => {
    if (name === "greeting_due") return true;
    throw { message: noMailer };
  };
  assert.equal(await checkGreeting({ invoke: mailFails, storage: storage({}), banner }), 7);
  await shown[1].actions[0].run();
  assert.equal(shown.length, 3);
  assert.equal(shown[2].m, noMailer);
  shown.splice(1);

  due = false;
  assert.equal(await checkGreeting({ invoke, storage: storage({}), banner }), null);
  const failing = async () => {
    throw "nej";
  };
  assert.equal(await checkGreeting({ invoke: failing, storage: storage({}), banner }), null);
  assert.equal(shown.length, 1);

  // Measured pages and scenarios never ask; others ask 4 s after start.
  const timers = [];
  const setTimer = (fn, ms) => timers.push(ms);
  for (const [mode, asks] of [
    [{ measure: true, scenario: null }, false],
    [{ measure: false, scenario: "demo" }, false],
    [{ measure: false, scenario: null }, true],
  ]) {
    assert.equal(await scheduleGreeting({ invoke: async () => mode, storage: null, setTimer }), asks);
  }
  assert.deepEqual(timers, [4000]);
});
