// The evening rule, the theme classes and the font and width helpers.
process.env.TZ = "Europe/Copenhagen";

import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import {
  applyAppearance,
  applyTheme,
  charWidthFrom,
  configureTheme,
  documentLanguage,
  editorFontStack,
  lineLengthValue,
  resetTheme,
  resolveTheme,
  screenFontFamily,
  showTheme,
  sunTimes,
  themeSetting,
  zoneLongitude,
  WIDTH_SAMPLE,
} from "../../shared/theme.js";

const local = (d) => -d.getTimezoneOffset();

test("auto is evening from sunset, never before 18:00, until sunrise", () => {
  const cases = [
    // winter: the sun has set long before 18:00
    ["2026-12-21T17:30", "lys"],
    ["2026-12-21T17:59", "lys"],
    ["2026-12-21T18:00", "aften"],
    ["2026-12-21T23:59", "aften"],
    ["2026-12-22T07:00", "aften"],
    ["2026-12-22T09:30", "lys"],
    // summer: evening waits for the sunset, around 22:08 at midsummer
    ["2026-06-21T18:00", "lys"],
    ["2026-06-21T21:45", "lys"],
    ["2026-06-21T22:30", "aften"],
    ["2026-06-21T03:00", "aften"],
    ["2026-06-21T05:00", "lys"],
    ["2026-06-21T12:00", "lys"],
  ];
  for (const [when, want] of cases) {
    assert.equal(resolveTheme("auto", new Date(when)), want, when);
  }
});

test("settings other than auto are shown as they are", () => {
  for (const s of ["lys", "moerk", "aften"]) {
    assert.equal(resolveTheme(s, new Date("2026-06-21T03:00")), s);
    assert.equal(resolveTheme(s, new Date("2026-06-21T12:00")), s);
  }
});

test("sun times at 56° north follow the seasons", () => {
  const at = (s) => {
    const d = new Date(s);
    return sunTimes(d, local(d), zoneLongitude(d.getFullYear(), local));
  };
  const winter = at("2026-12-21T12:00");
  const summer = at("2026-06-21T12:00");
  // Denmark: about 08:45–15:45 in December, 04:30–22:10 (summer time) in June.
  assert.ok(winter.sunrise > 8.5 * 60 && winter.sunrise < 9 * 60, `winter sunrise ${winter.sunrise}`);
  assert.ok(winter.sunset > 15.5 * 60 && winter.sunset < 16 * 60, `winter sunset ${winter.sunset}`);
  assert.ok(summer.sunrise > 4.25 * 60 && summer.sunrise < 4.75 * 60, `summer sunrise ${summer.sunrise}`);
  assert.ok(summer.sunset > 22 * 60 && summer.sunset < 22.5 * 60, `summer sunset ${summer.sunset}`);
  // Moving east by one hour of longitude moves both by an hour earlier.
  const d = new Date("2026-03-20T12:00");
  const a = sunTimes(d, 60, 0);
  const b = sunTimes(d, 60, 15);
  assert.ok(Math.abs(a.sunrise - b.sunrise - 60) < 1e-9);
  assert.ok(Math.abs(a.sunset - b.sunset - 60) < 1e-9);
});

test("the time zone gives the longitude from its standard offset", () => {
  const fixed = (minutes) => () => minutes;
  const seasonal = (winter, summer) => (d) => (d.getMonth() === 0 ? winter : summer);
  assert.equal(zoneLongitude(2026, seasonal(60, 120)), 10.5); // Central European
  assert.equal(zoneLongitude(2026, fixed(0)), 0);
  assert.equal(zoneLongitude(2026, seasonal(0, 60)), 0); // British
  assert.equal(zoneLongitude(2026, seasonal(-300, -240)), -75); // US Eastern
  assert.equal(zoneLongitude(2026, seasonal(660, 600)), 150); // Sydney, summer in January
  assert.equal(zoneLongitude(2026, local), 10.5);
});

test("the theme setting falls back on the older dark key", () => {
  const cases = [
    [{ theme: "auto" }, "auto"],
    [{ theme: "aften", dark: false }, "aften"],
    [{ theme: "lys", dark: true }, "lys"],
    [{ dark: true }, "moerk"],
    [{ dark: false }, "lys"],
    [{ dark: "yes" }, "lys"],
    [{}, "lys"],
    [null, "lys"],
  ];
  for (const [record, want] of cases) assert.equal(themeSetting(record), want, JSON.stringify(record));
});

test("writing fonts: the four families, older names mapped, anything else Recursive", () => {
  const cases = [
    ["Recursive Halvmono", "Recursive Halvmono"],
    ["IBM Plex Mono", "IBM Plex Mono"],
    ["Literata", "Literata"],
    ["Schibsted Grotesk", "Schibsted Grotesk"],
    ["iA Writer Duo", "IBM Plex Mono"],
    ["iA Writer Quattro", "Recursive Halvmono"],
    ["Arial", "Schibsted Grotesk"],
    ["IBM Plex Sans", "Schibsted Grotesk"],
    ["Avenir Next", "Schibsted Grotesk"],
    ["Georgia", "Literata"],
    ["IBM Plex Serif", "Literata"],
    ["literata", "Recursive Halvmono"],
    ["Comic Sans MS", "Recursive Halvmono"],
    ["", "Recursive Halvmono"],
    [undefined, "Recursive Halvmono"],
    [null, "Recursive Halvmono"],
  ];
  for (const [name, want] of cases) assert.equal(screenFontFamily(name), want, String(name));
  assert.equal(editorFontStack("Georgia"), '"Literata"');
  assert.equal(editorFontStack(undefined), '"Recursive Halvmono"');
});

test("line width: characters times the measured width, in em", () => {
  assert.equal(lineLengthValue(72, 0.6), "43.20em");
  assert.equal(lineLengthValue(50, 0.5312), "26.56em");
  const n = [...WIDTH_SAMPLE].length;
  // a sample measured at 100px: width per character in em, plus 0.01
  assert.ok(Math.abs(charWidthFrom(n * 55) - 0.56) < 1e-9);
  // implausible measurements fall back to 0.6
  for (const bad of [0, NaN, Infinity, n * 10, n * 150]) assert.equal(charWidthFrom(bad), 0.6, String(bad));
});

test("document language: the text language, else the interface language", () => {
  assert.equal(documentLanguage({ textLanguage: "de" }, "da"), "de");
  assert.equal(documentLanguage({ textLanguage: "" }, "en"), "en");
  assert.equal(documentLanguage({ textLanguage: null }, "da"), "da");
  assert.equal(documentLanguage(null, "en"), "en");
});

// A page stand-in: body classes, root style, timers run by hand, a recorded bridge.
function fakePage() {
  const classes = new Set();
  const body = {
    classList: {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)),
      contains: (c) => classes.has(c),
    },
  };
  const props = new Map();
  const root = { lang: "", style: { setProperty: (k, v) => props.set(k, v) } };
  const calls = [];
  const timeouts = new Map();
  const intervals = new Map();
  let nextId = 1;
  let now = new Date("2026-12-21T12:00");
  configureTheme({
    body: () => body,
    root: () => root,
    fonts: () => null,
    canvas: () => null,
    now: () => now,
    offsetAt: local,
    invoke: async (name, args) => {
      calls.push([name, args]);
      return null;
    },
    setTimeout: (f, ms) => (timeouts.set(nextId, { f, ms }), nextId++),
    clearTimeout: (id) => timeouts.delete(id),
    setInterval: (f, ms) => (intervals.set(nextId, { f, ms }), nextId++),
    clearInterval: (id) => intervals.delete(id),
  });
  return {
    classes,
    props,
    root,
    calls,
    timeouts,
    intervals,
    setNow: (d) => (now = new Date(d)),
    flush: () => new Promise((r) => setImmediate(r)),
  };
}

beforeEach(() => resetTheme());

test("showTheme sets dark for every theme but lys, aften only for aften", async () => {
  const page = fakePage();
  for (const [theme, dark, aften] of [
    ["moerk", true, false],
    ["aften", true, true],
    ["lys", false, false],
  ]) {
    showTheme(theme);
    assert.equal(page.classes.has("dark"), dark, theme);
    assert.equal(page.classes.has("aften"), aften, theme);
  }
  await page.flush();
  assert.deepEqual(page.calls, [
    ["set_titlebar", { theme: "moerk" }],
    ["set_titlebar", { theme: "aften" }],
    ["set_titlebar", { theme: "lys" }],
  ]);
});

test("showTheme with the theme already shown changes nothing and asks nothing", async () => {
  const page = fakePage();
  showTheme("moerk");
  await page.flush();
  showTheme("moerk", true);
  await page.flush();
  assert.equal(page.calls.length, 1);
  assert.equal(page.classes.has("tema-skift"), false);
});

test("an animated change fades for 1600 ms; the first theme never fades", () => {
  const page = fakePage();
  showTheme("lys", true);
  assert.equal(page.classes.has("tema-skift"), false);
  showTheme("aften", true);
  assert.equal(page.classes.has("tema-skift"), true);
  const [[, fade]] = [...page.timeouts];
  assert.equal(fade.ms, 1600);
  fade.f();
  assert.equal(page.classes.has("tema-skift"), false);
});

test("a failing set_titlebar still leaves the theme applied", async () => {
  const page = fakePage();
  configureTheme({ invoke: async () => Promise.reject("no bridge") });
  showTheme("aften");
  await page.flush();
  assert.equal(page.classes.has("aften"), true);
});

test("auto is applied at once and looked at again every minute, fading when it changes", () => {
  const page = fakePage();
  page.setNow("2026-12-21T17:59");
  applyTheme("auto");
  assert.equal(page.classes.has("dark"), false);
  assert.equal(page.classes.has("tema-skift"), false);
  assert.equal(page.intervals.size, 1);
  const [[, tick]] = [...page.intervals];
  assert.equal(tick.ms, 60000);

  page.setNow("2026-12-21T18:00");
  tick.f();
  assert.equal(page.classes.has("aften"), true);
  assert.equal(page.classes.has("tema-skift"), true);

  // a fixed theme stops the minute check and shows without fading
  applyTheme("moerk");
  assert.equal(page.intervals.size, 0);
  assert.equal(page.classes.has("aften"), false);
  assert.equal(page.classes.has("dark"), true);
});

test("applyAppearance sets the writing font, the document language and the theme", async () => {
  const page = fakePage();
  applyAppearance({ font: "Georgia", textLanguage: "", dark: true, lineLength: 64 }, "en");
  assert.equal(page.props.get("--skrift"), '"Literata"');
  assert.equal(page.root.lang, "en");
  assert.equal(page.classes.has("dark"), true);
  await page.flush();
  // no canvas to measure with: the default width of 0.6 em a character
  assert.equal(page.props.get("--linjelaengde"), "38.40em");
});
