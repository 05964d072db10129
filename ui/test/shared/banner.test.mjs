import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import {
  closeBanner,
  clearTextBanners,
  configureBanner,
  errorText,
  hideBanner,
  notify,
  resetBanner,
  setShownText,
  showBanner,
  showNotice,
} from "../../shared/banner.js";

let dom;
let el;
let timers;

function flushTimers(ms) {
  // Runs the timers due within `ms`, in order, including ones they start.
  let now = 0;
  for (;;) {
    timers.sort((a, b) => a.at - b.at);
    const next = timers[0];
    if (!next || next.at > ms) break;
    timers.shift();
    now = next.at;
    next.fn(now);
  }
  return now;
}

beforeEach(() => {
  dom = new JSDOM('<div id="banner" role="status" aria-live="polite" hidden></div>');
  el = dom.window.document.getElementById("banner");
  timers = [];
  let clock = 0;
  configureBanner({
    host: () => el,
    setTimeout: (fn, ms) => timers.push({ at: clock + ms, fn: (t) => ((clock = t), fn()) }),
  });
  resetBanner();
});

const shownText = () => (el.hidden ? null : el.querySelector("span")?.textContent ?? null);
const buttons = () => [...el.querySelectorAll("button")].map((b) => b.textContent);
const click = (label) => [...el.querySelectorAll("button")].find((b) => b.textContent === label).click();

test("the newest question shows; closing it shows the older one; a notice waits for no question", () => {
  const first = showBanner("Første spørgsmål", [{ label: "Ja", run: () => {} }]);
  showBanner("Andet spørgsmål", [{ label: "Ja", run: () => {} }]);
  showNotice("En besked");
  assert.equal(shownText(), "Andet spørgsmål");
  closeBanner();
  assert.equal(shownText(), "Første spørgsmål");
  closeBanner(first);
  assert.equal(shownText(), "En besked");
  closeBanner();
  assert.equal(el.hidden, true);
  assert.equal(el.childElementCount, 0);
});

test("actions: OK removes a bar without actions; a closable bar's action removes it first", () => {
  const ran = [];
  showBanner("Uden knapper");
  assert.deepEqual(buttons(), ["OK"]);
  click("OK");
  assert.equal(el.hidden, true);

  showBanner("Bliver", [{ label: "Gør", run: () => ran.push(shownText()) }]);
  click("Gør");
  assert.equal(shownText(), "Bliver"); // not closable: left up
  closeBanner();
  showBanner("Går", [{ label: "Gør", run: () => ran.push(shownText()) }], { closable: true });
  assert.deepEqual(buttons(), ["Gør", "×"]);
  const close = el.querySelector(".banner-close");
  assert.equal(close.title, "Luk");
  assert.equal(close.getAttribute("aria-label"), "Luk beskeden");
  click("Gør");
  assert.deepEqual(ran, ["Bliver", null]); // removed before it ran
});

test("a notice goes after 4 s, but not while the pointer rests on the banner", () => {
  showNotice("Gemt");
  assert.equal(shownText(), "Gemt");
  assert.deepEqual(buttons(), ["×"]);
  el.dispatchEvent(new dom.window.MouseEvent("mouseenter"));
  flushTimers(4000);
  assert.equal(shownText(), "Gemt");
  flushTimers(6000);
  assert.equal(shownText(), "Gemt");
  el.dispatchEvent(new dom.window.MouseEvent("mouseleave"));
  const gone = flushTimers(8000);
  assert.equal(el.hidden, true);
  assert.ok(gone <= 7000, `gone within a second of leaving (${gone})`);
});

test("a notice behind a standing question waits, and gets its 4 s once it shows", () => {
  showBanner("Skær fejlede");
  showNotice("Renskrevet. Ctrl+Z fortryder.");
  assert.equal(shownText(), "Skær fejlede");
  flushTimers(60000);
  assert.equal(shownText(), "Skær fejlede");
  click("OK");
  assert.equal(shownText(), "Renskrevet. Ctrl+Z fortryder.");
  flushTimers(62000);
  assert.equal(shownText(), "Renskrevet. Ctrl+Z fortryder.", "still up 2 s after it showed");
  const gone = flushTimers(70000);
  assert.equal(el.hidden, true);
  assert.ok(gone <= 66000, `gone about 4 s after it showed (${gone})`);
});

test("a newer notice replaces the older: none is left to show stale after it", () => {
  showBanner("Spørgsmål", [{ label: "Ja", run: () => {} }]);
  showNotice("Wifi er slukket, til du går ud af Ro på.");
  showNotice("Wifi er tændt igen.");
  click("Ja");
  closeBanner();
  const seen = [];
  for (let t = 0; t <= 60000; t += 250) {
    flushTimers(t);
    if (seen.at(-1) !== shownText()) seen.push(shownText());
  }
  assert.deepEqual(seen, ["Wifi er tændt igen.", null], "no older notice after it");
});

test("a notice closed under the pointer: the next notice still goes on its time", () => {
  showNotice("Kopieret.");
  el.dispatchEvent(new dom.window.MouseEvent("mouseenter"));
  click("×"); // the banner goes from under the pointer: no mouseleave comes
  assert.equal(el.hidden, true);
  showNotice("Kopieret igen.");
  const gone = flushTimers(60000);
  assert.equal(el.hidden, true);
  assert.ok(gone <= 4000, `gone on its time (${gone})`);
});

test("a newer banner of the same key replaces the older: nothing stale shows when it closes", () => {
  showBanner("PDF'en er gemt: a.pdf", [{ label: "Åbn", run: () => {} }], { closable: true, key: "export" });
  showBanner("Spørgsmål", [{ label: "Ja", run: () => {} }]);
  showBanner("Word-filen er gemt: a.docx", [{ label: "Åbn", run: () => {} }], { closable: true, key: "export" });
  assert.equal(shownText(), "Word-filen er gemt: a.docx");
  closeBanner();
  assert.equal(shownText(), "Spørgsmål", "the banner of another key stays");
  click("Ja");
  closeBanner();
  assert.equal(el.hidden, true, "no older export banner under it");
});

test("text banners go when the text changes; the older names still work", () => {
  const keep = showBanner("Bliver", [{ label: "x", run: () => {} }]);
  showBanner("Om teksten", [{ label: "x", run: () => {} }], { perText: true });
  notify("kort");
  clearTextBanners();
  assert.equal(shownText(), "Bliver");
  hideBanner(keep);
  assert.equal(shownText(), "kort");
});

test("a banner about a text shows with that text only: dropped when another shows, unsaid when it comes late", () => {
  let path = "/b/Tidevandets land.md";
  setShownText(() => path);
  const open = [{ label: "Åbn", run: () => {} }];
  showBanner("Word-filen er gemt: Tidevandets land.docx", open, { closable: true, key: "export", text: path });
  assert.equal(shownText(), "Word-filen er gemt: Tidevandets land.docx");
  const keep = showBanner("Om vinduet", [{ label: "x", run: () => {} }]);
  path = "/b/Fuglene.md";
  clearTextBanners();
  assert.equal(shownText(), "Om vinduet", "the export of the text shown before is gone");
  hideBanner(keep);
  // An export of the first text that answers while the second is shown.
  showBanner("PDF'en er gemt: Tidevandets land.pdf", open, { closable: true, key: "export", text: "/b/Tidevandets land.md" });
  assert.equal(el.hidden, true);
  showBanner("PDF'en er gemt: Fuglene.pdf", open, { closable: true, key: "export", text: path });
  assert.equal(shownText(), "PDF'en er gemt: Fuglene.pdf");
});

test("error text: a string, an object's message, else its string form", () => {
  assert.equal(errorText("fejl"), "fejl");
  assert.equal(errorText({ kind: "io", message: "Kunne ikke gemme" }), "Kunne ikke gemme");
  assert.equal(errorText(42), "42");
  assert.equal(errorText(null), "null");
});
