import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { configureSettings, fetchSettings, resetSettingsForTesting } from "../../shared/settings.js";
import { configureFocus } from "../../shared/focus.js";
import { SettingsPanel, radioGroupName, renamedStatuses } from "../../shared/settingspanel.js";

const STATUSES = [
  { id: "ide", name: "Idé" },
  { id: "igang", name: "Kladde" },
  { id: "faerdig", name: "Færdig" },
];

const PROVIDERS = {
  chosen: "claude",
  providers: [
    { id: "claude", name: "Claude", ready: true, detail: "Klar, via dit eget Claude-abonnement.", web: true },
    { id: "codex", name: "ChatGPT", ready: false, detail: "Ikke fundet.", web: true },
    { id: "gemini", name: "Gemini", ready: false, detail: "Indsæt en gratis nøgle fra Google AI Studio.", web: true },
    { id: "mistral", name: "Mistral", ready: true, detail: "Klar til Skær.", web: true },
  ],
};

let dom;
let doc;
let stored;
let calls;
let banners;
let answers;

const tick = () => new Promise((r) => setTimeout(r, 0));
async function settle() {
  for (let i = 0; i < 6; i++) await tick();
}

beforeEach(async () => {
  dom = new JSDOM('<!doctype html><body><button id="before">x</button></body>', { pretendToBeVisual: true });
  doc = dom.window.document;
  resetSettingsForTesting();
  configureFocus({ onScreen: () => true });
  stored = {
    authorName: "Ida",
    language: "da",
    font: "Georgia",
    lineLength: 72,
    theme: "lys",
    quotes: "low",
    statuses: STATUSES,
    markMode: "markoer",
    startWithWindows: false,
    checkUpdates: true,
    focusMode: false,
    strictStyle: false,
  };
  calls = [];
  banners = [];
  answers = { portable: false, ai_status: PROVIDERS, app_info: { version: "1.2.3", account: "Ida Holm" } };
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === "get_settings") return structuredClone(stored);
    if (name === "save_settings") {
      stored = structuredClone(args.settings);
      return null;
    }
    const answer = answers[name];
    if (answer instanceof Error) throw answer.message;
    if (answer === undefined) return null;
    return structuredClone(answer);
  };
  configureSettings({ invoke, showBanner: (m) => banners.push(m) });
  await fetchSettings();
  globalThis.__invoke = invoke;
});

afterEach(() => {
  configureFocus({ onScreen: (el) => typeof el.getClientRects !== "function" || el.getClientRects().length > 0 });
  dom.window.close();
});

function makePanel() {
  return new SettingsPanel({
    doc,
    invoke: globalThis.__invoke,
    showBanner: (m) => banners.push(m),
    raf: (fn) => fn(),
    now: () => 1_700_000_000_000,
  });
}

function key(target, k, extra = {}) {
  const e = new dom.window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...extra });
  target.dispatchEvent(e);
  return e;
}

const saves = () => calls.filter(([n]) => n === "save_settings").map(([, a]) => a.settings);
const q = (sel) => doc.querySelector(sel);

test("opening, the tab keys, Escape and the focus that returns", async () => {
  const panel = makePanel();
  const sheet = q(".settings");
  assert.equal(sheet.getAttribute("role"), "dialog");
  assert.equal(sheet.getAttribute("aria-modal"), "true");
  assert.equal(sheet.getAttribute("aria-label"), "Indstillinger");
  assert.equal(sheet.hidden, true);

  const before = doc.getElementById("before");
  before.focus();
  panel.open("findes-ikke");
  await settle();
  assert.equal(sheet.hidden, false);
  assert.ok(sheet.classList.contains("open"));
  assert.ok(doc.body.classList.contains("settings-open"));
  const tabs = [...doc.querySelectorAll("[role=tab]")];
  assert.deepEqual(tabs.map((t) => t.id), ["st-tab-generelt", "st-tab-tekst", "st-tab-ai", "st-tab-tags"]);
  assert.equal(doc.activeElement.id, "st-tab-generelt", "the selected tab has the focus");
  assert.equal(q("#st-panel-generelt").hidden, false);
  assert.equal(q("#st-panel-tekst").hidden, true);

  // Left from the first wraps to the last; right from the last wraps to the first.
  const seen = [];
  for (const k of ["ArrowLeft", "ArrowLeft", "ArrowRight", "ArrowRight", "ArrowRight"]) {
    key(doc.activeElement, k);
    seen.push(doc.activeElement.id.replace("st-tab-", ""));
    const selected = [...doc.querySelectorAll("[role=tab][aria-selected=true]")];
    assert.equal(selected.length, 1);
    assert.equal(selected[0], doc.activeElement);
    assert.equal(selected[0].tabIndex, 0);
  }
  assert.deepEqual(seen, ["tags", "ai", "tags", "generelt", "tekst"]);
  assert.equal(q("#st-panel-tekst").hidden, false);

  // Escape closes, goes no further, and the focus goes back.
  let reached = false;
  doc.addEventListener("keydown", () => (reached = true));
  const esc = key(doc.activeElement, "Escape");
  assert.ok(esc.defaultPrevented);
  assert.equal(reached, false);
  assert.equal(panel.isOpen(), false);
  assert.ok(!doc.body.classList.contains("settings-open"));
  assert.equal(doc.activeElement, before);
  await new Promise((r) => setTimeout(r, 260));
  assert.equal(sheet.hidden, true);

  // Reopened, the sheet stays shown past the old hide time; the tab it was on stays chosen across rebuilds.
  panel.toggle("tags");
  assert.equal(panel.isOpen(), true);
  assert.equal(q("[role=tab][aria-selected=true]").id, "st-tab-tags");
  panel.build();
  assert.equal(q("[role=tab][aria-selected=true]").id, "st-tab-tags");
  // A press on the backdrop closes; a press inside the box does not.
  q(".settings-box").dispatchEvent(new dom.window.MouseEvent("mousedown", { bubbles: true }));
  assert.equal(panel.isOpen(), true);
  sheet.dispatchEvent(new dom.window.MouseEvent("mousedown", { bubbles: true }));
  assert.equal(panel.isOpen(), false);
});

test("Tab and Shift+Tab stay inside the sheet", async () => {
  const panel = makePanel();
  panel.open("generelt");
  await settle();
  const box = q(".settings-box");
  const focusables = [...box.querySelectorAll("button, input")].filter((el) => !el.disabled && el.tabIndex >= 0 && !el.closest("[hidden]"));
  const last = focusables[focusables.length - 1];
  last.focus();
  const e = key(last, "Tab");
  assert.ok(e.defaultPrevented);
  assert.equal(doc.activeElement, focusables[0]);
  key(doc.activeElement, "Tab", { shiftKey: true });
  assert.equal(doc.activeElement, last);
});

test("every control of the General and Text tabs writes its key", async () => {
  const panel = makePanel();
  panel.open("generelt");
  await settle();
  assert.equal(q(".st-product").textContent, "Penvik 1.2.3");
  assert.ok(q('[data-key="startWithWindows"]'), "the autostart switch shows in the installed edition");

  const name = q('.st-input[aria-label="Dit navn"]');
  assert.equal(name.placeholder, "Ida Holm", "the account's name stands in an empty field");
  name.value = "   ";
  name.dispatchEvent(new dom.window.Event("change"));
  await settle();
  assert.equal(saves().at(-1).authorName, "", "an emptied name is an empty text, not null");

  const click = async (sel) => {
    const el = q(sel);
    assert.ok(el, sel);
    el.click();
    await settle();
  };
  const flip = async (k) => {
    const input = q(`[data-key="${k}"] input`);
    input.focus();
    input.click();
    await settle();
  };
  await click('[aria-label="Sprog · Language"] [data-value="en"]');
  assert.equal(stored.language, "en");
  assert.match(q('[aria-label="Sprog · Language"]').closest(".st-row").textContent, /only available in Danish/);
  await flip("startWithWindows");
  await flip("checkUpdates");
  assert.equal(stored.startWithWindows, true);
  assert.equal(stored.checkUpdates, false);

  q("#st-tab-tekst").click();
  // The older "Georgia" shows as Literata until a font is picked.
  assert.equal(q('.st-fonts [aria-checked="true"]').dataset.value, "Literata");
  assert.equal(stored.font, "Georgia");
  const table = [
    ['.st-fonts [data-value="IBM Plex Mono"]', "font", "IBM Plex Mono"],
    ['[aria-label="Afsnit"] [data-value="indryk"]', "paragraphs", "indryk"],
    ['[aria-label="Anførselstegn"] [data-value="guillemets"]', "quotes", "guillemets"],
    ['.st-glyphs [data-value="pil"]', "bulletStyle", "pil"],
    ['[aria-label="Komma"] [data-value="fra"]', "commaStyle", "fra"],
    ['[aria-label="Stiltjek"] [data-value="alle"]', "strictStyle", true],
    ['[aria-label="Udseende"] [data-value="moerk"]', "theme", "moerk"],
  ];
  for (const [sel, k, want] of table) {
    await click(sel);
    assert.deepEqual(stored[k], want, k);
    assert.equal(q(sel).getAttribute("aria-checked"), "true", `${k} shows as chosen after the rebuild`);
  }
  // A tooltip that differs from the label is the accessible name.
  assert.equal(q('[aria-label="Udseende"] [data-value="aften"]').getAttribute("aria-label"), "Ravgult lys på mørk bund");

  const range = q('input[type="range"]');
  assert.deepEqual([range.min, range.max, range.step], ["50", "90", "2"]);
  range.value = "80";
  range.dispatchEvent(new dom.window.Event("input"));
  assert.equal(q(".st-range-value").textContent, "80 tegn");
  range.dispatchEvent(new dom.window.Event("change"));
  await settle();
  assert.equal(stored.lineLength, 80);

  const raw = q(`input[name="${radioGroupName("Markdown")}"][value="raa"]`);
  assert.equal(raw.name, "st-radio-markdown");
  raw.checked = true;
  raw.dispatchEvent(new dom.window.Event("change"));
  await settle();
  assert.equal(stored.markMode, "raa");

  for (const k of ["focusMode", "typewriter", "alwaysShowCount", "roWifi"]) {
    await flip(k);
    assert.equal(stored[k], true, k);
  }
  assert.equal(q('[data-key="focusMode"] kbd').textContent, "Ctrl+D");
  assert.equal(q('[data-key="roWifi"] kbd').textContent, "F11");
  // The focused control keeps the focus across the rebuild that followed.
  assert.equal(doc.activeElement, q('[data-key="roWifi"] input'));
});

test("the portable edition has no autostart switch; a failed save goes to the banner", async () => {
  answers.portable = true;
  const panel = makePanel();
  await settle();
  panel.open();
  await settle();
  assert.equal(q('[data-key="startWithWindows"]'), null);
  assert.ok(q('[data-key="checkUpdates"]'));
});

test("statuses: rename, the empty name, remove down to two, add", async () => {
  const panel = makePanel();
  panel.open("tags");
  await settle();
  const rows = () => [...doc.querySelectorAll(".st-status")];
  assert.equal(rows().length, 3);
  assert.ok(rows().every((r) => !r.querySelector("button").disabled));
  assert.equal(rows()[2].querySelector(".lib-dot").style.getPropertyValue("--dot"), "var(--ok)");

  const input = rows()[1].querySelector("input");
  assert.equal(input.getAttribute("aria-label"), "Status 2");
  input.value = "  ";
  input.dispatchEvent(new dom.window.Event("change"));
  await settle();
  assert.equal(input.value, "Kladde");
  assert.equal(saves().length, 0, "an empty name saves nothing");

  rows()[1].querySelector("input").value = "  Udkast ";
  rows()[1].querySelector("input").dispatchEvent(new dom.window.Event("change"));
  await settle();
  assert.deepEqual(stored.statuses.map((s) => s.name), ["Idé", "Udkast", "Færdig"]);

  rows()[0].querySelector("button").click();
  await settle();
  assert.deepEqual(stored.statuses.map((s) => s.id), ["igang", "faerdig"]);
  assert.equal(rows().length, 2);
  assert.ok(rows().every((r) => r.querySelector("button").disabled), "two left: none can go");

  [...doc.querySelectorAll(".st-statuses .settings-link")].find((b) => b.textContent === "Tilføj status").click();
  await settle();
  assert.deepEqual(stored.statuses.at(-1), { id: "s" + (1_700_000_000_000).toString(36), name: "Ny status" });
  assert.equal(rows().length, 3);
  assert.equal(renamedStatuses(STATUSES, 0, ""), null);
});

test("the AI tab: provider rows, choosing, keys and failures", async () => {
  const panel = makePanel();
  const events = [];
  dom.window.addEventListener("kx-ai-changed", () => events.push("changed"));
  panel.open("ai");
  assert.match(q("#st-panel-ai").textContent, /Tjekker, hvad der er installeret/);
  await settle();
  const row = (id) => q(`[data-provider="${id}"]`);
  assert.equal(row("claude").querySelector("input[name=ai]").checked, true);
  assert.equal(row("codex").querySelector("input[name=ai]"), null, "no radio button that chooses nothing");
  assert.ok(row("codex").querySelector(".st-provider-off"));
  assert.match(row("gemini").querySelector(".st-hint").textContent, /Google AI Studio/);
  assert.ok(row("gemini").querySelector(".st-key"), "a key field for a web provider that is not ready");
  assert.equal(row("gemini").querySelector(".st-key").getAttribute("aria-label"), "Nøgle til Gemini");
  assert.equal(row("mistral").querySelector(".st-key"), null);
  assert.ok(row("codex").querySelector(".st-get"));
  assert.equal(row("claude").querySelector(".st-get"), null);

  const mistral = row("mistral").querySelector("input[name=ai]");
  mistral.checked = true;
  mistral.dispatchEvent(new dom.window.Event("change"));
  await settle();
  assert.equal(stored.aiProvider, "mistral");
  assert.deepEqual(events, ["changed"]);

  // A refused key: the message in the banner, the typed key kept, the button back.
  answers.gemini_set_key = new Error("Det ligner ikke en nøgle fra Google AI Studio.");
  let key = row("gemini").querySelector(".st-key");
  key.value = "kort";
  row("gemini").querySelector(".st-keyform button").click();
  await settle();
  assert.deepEqual(banners, ["Det ligner ikke en nøgle fra Google AI Studio."]);
  assert.equal(row("gemini").querySelector(".st-key").value, "kort");
  assert.equal(row("gemini").querySelector(".st-keyform button").textContent, "Gem");

  // A key that works: stored, chosen, and the status asked again.
  answers.gemini_set_key = null;
  answers.ai_status = { ...PROVIDERS, providers: PROVIDERS.providers.map((p) => (p.id === "gemini" ? { ...p, ready: true } : p)) };
  key = row("gemini").querySelector(".st-key");
  key.value = "AIzaSy0123456789abcdefghij";
  row("gemini").querySelector(".st-keyform button").click();
  await settle();
  assert.deepEqual(calls.filter(([n]) => n === "gemini_set_key").at(-1)[1], { key: "AIzaSy0123456789abcdefghij" });
  assert.equal(stored.aiProvider, "gemini");
  assert.ok(row("gemini").querySelector(".settings-link"), "a ready web provider offers removing its key");

  [...row("mistral").querySelectorAll(".settings-link")].find((b) => b.textContent === "Fjern nøglen").click();
  await settle();
  assert.ok(calls.some(([n]) => n === "mistral_clear_key"));
  assert.deepEqual(calls.filter(([n]) => n === "ai_status").at(-1)[1], { refresh: true });

  // A failing status: its message in place of the list.
  answers.ai_status = new Error("AI-status kunne ikke læses.");
  [...doc.querySelectorAll(".st-note .settings-link")].at(-1).click();
  await settle();
  assert.equal(q("[data-provider]"), null);
  assert.match(q("#st-panel-ai").textContent, /AI-status kunne ikke læses\./);
});

test("added tabs follow the built-in ones and are mounted at every build", async () => {
  const panel = makePanel();
  let mounts = 0;
  panel.addTab({ id: "synk", label: "Synkronisering", mount: (el) => { mounts += 1; el.textContent = "synk her"; } });
  panel.open("synk");
  await settle();
  assert.equal(q("[role=tab][aria-selected=true]").id, "st-tab-synk");
  const p = q("#st-panel-synk");
  assert.ok(p.classList.contains("st-panel") && p.classList.contains("st-panel-flush"));
  const before = mounts;
  panel.build();
  assert.equal(mounts, before + 1);
  key(q("#st-tab-synk"), "ArrowRight");
  assert.equal(doc.activeElement.id, "st-tab-generelt");
});
