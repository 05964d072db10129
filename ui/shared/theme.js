// Theme, writing font, line width and text language of a page.
//
// A theme is shown by two body classes: "dark" for every theme but "lys", and
// "aften" for the evening theme; the style sheet keys all colours off them.
// "auto" is evening from sunset (never before 18:00) until sunrise and light
// otherwise, looked at again every minute.
//
// The pure functions take everything they need as arguments so they can be
// tested without a page; the page side (body, timers, the command bridge) is
// reached through `env`, which `configureTheme` replaces.

export const THEMES = ["lys", "moerk", "aften"];

export const EDITOR_FONTS = ["Recursive Halvmono", "IBM Plex Mono", "Literata", "Schibsted Grotesk"];

// Font names stored by older versions.
const OLDER_FONTS = new Map([
  ["iA Writer Duo", "IBM Plex Mono"],
  ["iA Writer Quattro", "Recursive Halvmono"],
  ["Arial", "Schibsted Grotesk"],
  ["IBM Plex Sans", "Schibsted Grotesk"],
  ["Avenir Next", "Schibsted Grotesk"],
  ["Georgia", "Literata"],
  ["IBM Plex Serif", "Literata"],
]);

const AUTO_EVERY_MS = 60_000;
const FADE_MS = 1_600;
const EARLIEST_EVENING = 18 * 60;
const LATITUDE = 56;
const DEFAULT_CHAR_WIDTH = 0.6;

const RAD = Math.PI / 180;

// ---------------------------------------------------------------- themes

/** The theme setting of a settings record: `theme`, else the older `dark`. */
export function themeSetting(settings) {
  if (settings && typeof settings.theme === "string") return settings.theme;
  return settings && settings.dark === true ? "moerk" : "lys";
}

/**
 * Sunrise and sunset at latitude 56° north, in minutes after local midnight.
 * `offset` is the local offset east of UTC in minutes, `longitude` in degrees
 * east. The day of the year comes from the date's UTC calendar day.
 */
export function sunTimes(date, offset, longitude) {
  const start = Date.UTC(date.getUTCFullYear(), 0, 1);
  const day = Date.UTC(date.getUTCFullYear(), date.getUTCMonth(), date.getUTCDate());
  const n = Math.round((day - start) / 86_400_000) + 1;
  const g = ((2 * Math.PI) / 365) * (n - 1);
  const eqtime =
    229.18 *
    (0.000075 + 0.001868 * Math.cos(g) - 0.032077 * Math.sin(g) - 0.014615 * Math.cos(2 * g) -
      0.040849 * Math.sin(2 * g));
  const decl =
    0.006918 - 0.399912 * Math.cos(g) + 0.070257 * Math.sin(g) - 0.006758 * Math.cos(2 * g) +
    0.000907 * Math.sin(2 * g) - 0.002697 * Math.cos(3 * g) + 0.00148 * Math.sin(3 * g);
  const phi = LATITUDE * RAD;
  const cosH = Math.cos(90.833 * RAD) / (Math.cos(phi) * Math.cos(decl)) - Math.tan(phi) * Math.tan(decl);
  const h = Math.acos(Math.min(1, Math.max(-1, cosH))) / RAD;
  return {
    sunrise: 720 - 4 * (longitude + h) - eqtime + offset,
    sunset: 720 - 4 * (longitude - h) - eqtime + offset,
  };
}

/**
 * The longitude that stands for the time zone: the standard (winter) offset in
 * degrees, 15 to the hour; Central European time uses 10.5°, the middle of
 * Denmark. `offsetAt(date)` gives the offset east of UTC in minutes.
 */
export function zoneLongitude(year, offsetAt) {
  const standard = -Math.max(-offsetAt(new Date(year, 0, 1)), -offsetAt(new Date(year, 6, 1)));
  return standard === 60 ? 10.5 : standard / 4;
}

function localOffset(date) {
  return -date.getTimezoneOffset();
}

/** Evening: at or after sunset, but not before 18:00, or before sunrise. */
export function isEvening(date, offsetAt = localOffset) {
  const m = date.getHours() * 60 + date.getMinutes();
  const { sunrise, sunset } = sunTimes(date, offsetAt(date), zoneLongitude(date.getFullYear(), offsetAt));
  return m >= Math.max(sunset, EARLIEST_EVENING) || m < sunrise;
}

/** "auto" becomes "aften" in the evening and "lys" by day; other settings stay. */
export function resolveTheme(setting, now = new Date(), offsetAt = localOffset) {
  if (setting !== "auto") return setting;
  return isEvening(now, offsetAt) ? "aften" : "lys";
}

/** The body classes a theme sets: [dark, aften]. */
export function themeClasses(theme) {
  return { dark: theme !== "lys", aften: theme === "aften" };
}

// ------------------------------------------------------------------ fonts

/** One of the four writing families for a stored `font` value. */
export function screenFontFamily(font) {
  if (EDITOR_FONTS.includes(font)) return font;
  return OLDER_FONTS.get(font) ?? "Recursive Halvmono";
}

export const editorFont = screenFontFamily;

/** The family as a CSS font family: the name in double quotes. */
export function editorFontStack(font) {
  return `"${screenFontFamily(font)}"`;
}

/** The text column's width: characters × average character width, in em. */
export function lineLengthValue(characters, charWidth) {
  return `${(characters * charWidth).toFixed(2)}em`;
}

export const WIDTH_SAMPLE =
  "Øjeblikket før en tekst bliver til, er det sværeste. Man sidder med en halv idé, en kop kaffe og en flade, der venter. »Skriv bare,« sagde hun. Klokken 9.45 stod der 1.284 anslag og ét godt afsnit om budgettet.";

/**
 * Average character width in em from a sample's width measured at 100px;
 * anything that is not a plausible text face gives 0.6.
 */
export function charWidthFrom(sampleWidthPx, sample = WIDTH_SAMPLE) {
  const w = sampleWidthPx / 100 / [...sample].length + 0.01;
  return Number.isFinite(w) && w > 0.2 && w < 1 ? w : DEFAULT_CHAR_WIDTH;
}

/** The document language: `textLanguage` when set, else the interface language. */
export function documentLanguage(settings, uiLang) {
  const t = settings && settings.textLanguage;
  return typeof t === "string" && t !== "" ? t : uiLang;
}

// -------------------------------------------------------------- the page

const env = {
  invoke: null,
  body: () => (typeof document === "undefined" ? null : document.body),
  root: () => (typeof document === "undefined" ? null : document.documentElement),
  fonts: () => (typeof document === "undefined" ? null : document.fonts),
  canvas: () => (typeof document === "undefined" ? null : document.createElement("canvas")),
  now: () => new Date(),
  offsetAt: localOffset,
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (f, ms) => setInterval(f, ms),
  clearInterval: (id) => clearInterval(id),
};

let shown = null;
let autoTimer = null;
let fadeTimer = null;

/** Replaces parts of the page side (the command bridge, body, timers, clock). */
export function configureTheme(parts) {
  Object.assign(env, parts);
}

/** The theme now shown, or null before the first. */
export function shownTheme() {
  return shown;
}

/** Forgets the shown theme and stops the timers (for tests and page teardown). */
export function resetTheme() {
  if (autoTimer !== null) env.clearInterval(autoTimer);
  if (fadeTimer !== null) env.clearTimeout(fadeTimer);
  autoTimer = fadeTimer = null;
  shown = null;
}

/**
 * Shows a theme ("lys", "moerk" or "aften"). Nothing happens when it shows
 * already. With `animate` and a theme shown before, the colours fade for a
 * moment. The window's own title area follows through "set_titlebar".
 */
export function showTheme(theme, animate = false) {
  if (theme === shown) return;
  const body = env.body();
  if (body) {
    if (animate && shown !== null) {
      body.classList.add("tema-skift");
      if (fadeTimer !== null) env.clearTimeout(fadeTimer);
      fadeTimer = env.setTimeout(() => {
        fadeTimer = null;
        body.classList.remove("tema-skift");
      }, FADE_MS);
    }
    const cls = themeClasses(theme);
    body.classList.toggle("dark", cls.dark);
    body.classList.toggle("aften", cls.aften);
  }
  shown = theme;
  if (env.invoke) {
    Promise.resolve()
      .then(() => env.invoke("set_titlebar", { theme }))
      .catch(() => {});
  }
}

/** Applies a theme setting; "auto" is checked again every minute. */
export function applyTheme(setting) {
  if (autoTimer !== null) {
    env.clearInterval(autoTimer);
    autoTimer = null;
  }
  showTheme(resolveTheme(setting, env.now(), env.offsetAt), false);
  if (setting === "auto") {
    autoTimer = env.setInterval(() => showTheme(resolveTheme("auto", env.now(), env.offsetAt), true), AUTO_EVERY_MS);
  }
}

// Character widths of font stacks, kept once the font has really loaded.
const widths = new Map();
let latest = null;
let watchingFonts = false;

async function measure(stack) {
  const fonts = env.fonts();
  const spec = `400 100px ${stack}`;
  if (fonts && typeof fonts.load === "function") {
    try {
      await fonts.load(spec, WIDTH_SAMPLE);
    } catch {
      // a font that fails to load is measured with its fallback
    }
  }
  const ctx = env.canvas()?.getContext?.("2d");
  if (!ctx) return { width: DEFAULT_CHAR_WIDTH, loaded: false };
  ctx.font = spec;
  const width = charWidthFrom(ctx.measureText(WIDTH_SAMPLE).width);
  let loaded = true;
  try {
    loaded = !fonts || typeof fonts.check !== "function" || fonts.check(spec, WIDTH_SAMPLE);
  } catch {
    loaded = false;
  }
  return { width, loaded };
}

/**
 * Sets the text column's width (`--linjelaengde`) for a number of characters of
 * the given font stack. Only the latest request is applied.
 */
export async function applyLineLength(characters, stack) {
  const request = { characters, stack };
  latest = request;
  watchFontLoading();
  let width = widths.get(stack);
  if (width === undefined) {
    const m = await measure(stack);
    width = m.width;
    if (m.loaded) widths.set(stack, width);
  }
  if (latest !== request) return;
  env.root()?.style.setProperty("--linjelaengde", lineLengthValue(characters, width));
}

function watchFontLoading() {
  if (watchingFonts) return;
  const fonts = env.fonts();
  if (!fonts || typeof fonts.addEventListener !== "function") return;
  watchingFonts = true;
  fonts.addEventListener("loadingdone", () => {
    if (latest && !widths.has(latest.stack)) applyLineLength(latest.characters, latest.stack);
  });
}

/**
 * Applies the appearance keys of a settings record to the page: the writing
 * font (`--skrift`), the column width, the document language and the theme.
 */
export function applyAppearance(settings, uiLang) {
  const stack = editorFontStack(settings?.font);
  env.root()?.style.setProperty("--skrift", stack);
  const root = env.root();
  if (root) root.lang = documentLanguage(settings, uiLang);
  if (typeof settings?.lineLength === "number" && settings.lineLength > 0) {
    applyLineLength(settings.lineLength, stack);
  }
  applyTheme(themeSetting(settings));
}
