// Template fields: "{{dato}}", "{{navn}}", fill-in places "{{1:tekst}}" and
// "{{markør}}", expanded into the text a template inserts.

import { uiLang } from "../shared/i18n.js";

// The fields offered to the writer, in this order: [Danish, English].
const FIELDS = [
  ["dato", "date"],
  ["dato:kort", "date:short"],
  ["dato:iso", "date:iso"],
  ["dato+7", "date+7"],
  ["ugedag", "weekday"],
  ["uge", "week"],
  ["år", "year"],
  ["tid", "time"],
  ["navn", "name"],
  ["filnavn", "filename"],
  ["titel", "title"],
  ["markering", "selection"],
  ["ord", "words"],
  ["anslag", "characters"],
  ["læsetid", "readingtime"],
  ["markør", "cursor"],
  ["1:tekst", "1:text"],
];

/** The fields offered to the writer in `lang`, without their braces. */
export function templateFields(lang = uiLang()) {
  return FIELDS.map(([da, en]) => (lang === "en" ? en : da));
}

const MONTHS = {
  da: ["januar", "februar", "marts", "april", "maj", "juni", "juli", "august", "september", "oktober", "november", "december"],
  en: ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"],
};
const SHORT_MONTHS = {
  da: ["jan.", "feb.", "marts", "april", "maj", "juni", "juli", "aug.", "sept.", "okt.", "nov.", "dec."],
  en: ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"],
};
const WEEKDAYS = {
  da: ["søndag", "mandag", "tirsdag", "onsdag", "torsdag", "fredag", "lørdag"],
  en: ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"],
};

const DATED = { dato: "date", date: "date", ugedag: "weekday", weekday: "weekday", uge: "week", week: "week", år: "year", year: "year" };
const PLAIN = {
  tid: "time",
  time: "time",
  navn: "name",
  name: "name",
  filnavn: "filename",
  filename: "filename",
  titel: "title",
  title: "title",
  markering: "selection",
  selection: "selection",
  ord: "words",
  words: "words",
  anslag: "characters",
  characters: "characters",
  læsetid: "readingtime",
  readingtime: "readingtime",
  markør: "cursor",
  cursor: "cursor",
};
const FORMS = { lang: "long", long: "long", kort: "short", short: "short", iso: "iso" };

/** The meaning of a field's text, or null when it is no field. */
export function parseField(raw) {
  const f = raw.trim().toLowerCase();
  const fill = /^([1-9])(?::(.*))?$/s.exec(raw.trim());
  if (fill) return { kind: "fill", index: Number(fill[1]), text: fill[2] === undefined ? null : fill[2].trim() };
  if (Object.hasOwn(PLAIN, f)) return { kind: PLAIN[f] };
  const m = /^(\p{L}+)\s*(?:([+-])\s*(\d{1,4}))?\s*(?::\s*(\p{L}+))?$/u.exec(f);
  if (!m || !Object.hasOwn(DATED, m[1])) return null;
  const kind = DATED[m[1]];
  if (m[4] !== undefined && (kind !== "date" || !Object.hasOwn(FORMS, m[4]))) return null;
  const days = m[2] ? (m[2] === "-" ? -1 : 1) * Number(m[3]) : 0;
  return { kind, days, form: m[4] ? FORMS[m[4]] : "long" };
}

/** The pieces of a body: {text} and {field, raw, line}; errors as {line, message}. */
function pieces(body, lang) {
  const src = body.replace(/\r\n?/g, "\n");
  const out = [];
  const errors = [];
  let text = "";
  let line = 1;
  for (let i = 0; i < src.length; ) {
    if (src.startsWith("\\{{", i)) {
      text += "{{";
      i += 3;
      continue;
    }
    if (src.startsWith("{{", i)) {
      const close = src.indexOf("}}", i + 2);
      const nl = src.indexOf("\n", i + 2);
      if (close < 0 || (nl >= 0 && nl < close)) {
        errors.push({ line, message: lang === "en" ? "The field is missing its two closing braces }}." : "Feltet mangler de to afsluttende klammer }}." });
        text += "{{";
        i += 2;
        continue;
      }
      if (text) out.push({ text });
      text = "";
      const raw = src.slice(i + 2, close);
      out.push({ raw, field: parseField(raw), line });
      i = close + 2;
      continue;
    }
    if (src[i] === "\n") line++;
    text += src[i++];
  }
  if (text) out.push({ text });
  return { out, errors };
}

/** The errors of a template body, sorted by line. */
export function checkTemplate(body, lang = uiLang()) {
  const { out, errors } = pieces(String(body ?? ""), lang);
  let cursors = 0;
  for (const p of out) {
    if (!("raw" in p)) continue;
    if (!p.field) {
      const name = p.raw.trim().slice(0, 30);
      errors.push({ line: p.line, message: lang === "en" ? `There is no field called {{${name}}}.` : `Feltet {{${name}}} findes ikke.` });
    } else if (p.field.kind === "cursor" && ++cursors === 2) {
      errors.push({ line: p.line, message: lang === "en" ? "A template can only have one {{cursor}}." : "Der kan kun være én {{markør}} i en skabelon." });
    }
  }
  return errors.sort((a, b) => a.line - b.line);
}

function isoWeek(d) {
  const t = new Date(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()));
  const day = t.getUTCDay() || 7;
  t.setUTCDate(t.getUTCDate() + 4 - day);
  const yearStart = new Date(Date.UTC(t.getUTCFullYear(), 0, 1));
  return Math.ceil(((t - yearStart) / 86400000 + 1) / 7);
}

function count(n, lang) {
  const v = Math.round(Number(n) || 0);
  const digits = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, lang === "en" ? "," : ".");
  return (v < 0 ? "-" : "") + digits;
}

const two = (n) => String(n).padStart(2, "0");

function valueOf(field, ctx) {
  const lang = ctx.lang === "en" ? "en" : "da";
  const now = ctx.now instanceof Date ? ctx.now : new Date(ctx.now ?? Date.now());
  if (["date", "weekday", "week", "year"].includes(field.kind)) {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + field.days, now.getHours(), now.getMinutes());
    if (field.kind === "weekday") return WEEKDAYS[lang][d.getDay()];
    if (field.kind === "week") return String(isoWeek(d));
    if (field.kind === "year") return String(d.getFullYear());
    if (field.form === "iso") return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
    const month = (field.form === "short" ? SHORT_MONTHS : MONTHS)[lang][d.getMonth()];
    return lang === "en" ? `${d.getDate()} ${month} ${d.getFullYear()}` : `${d.getDate()}. ${month} ${d.getFullYear()}`;
  }
  switch (field.kind) {
    case "time":
      return two(now.getHours()) + (lang === "en" ? ":" : ".") + two(now.getMinutes());
    case "name":
      return String(ctx.name ?? "");
    case "filename":
      return String(ctx.filename ?? "").replace(/\.(md|markdown|txt)$/i, "");
    case "title":
      return String(ctx.title || String(ctx.filename ?? "").replace(/\.(md|markdown|txt)$/i, ""));
    case "selection":
      return String(ctx.selection ?? "");
    case "words":
      return count(ctx.words, lang);
    case "characters":
      return count(ctx.characters, lang);
    case "readingtime":
      return count(Math.max(1, Math.round(Number(ctx.readingMinutes) || 0)), lang);
    default:
      return "";
  }
}

/**
 * The text of a template body for `ctx`, with its fill-in stops
 * ({index, from, to}) and the cursor (or null). A faulty body throws its
 * first error.
 */
export function renderTemplate(body, ctx = {}) {
  const lang = ctx.lang === "en" ? "en" : "da";
  body = String(body ?? "");
  const errors = checkTemplate(body, lang);
  if (errors.length > 0) throw new Error(errors[0].message);
  const { out } = pieces(body, lang);
  const defaults = new Map();
  for (const p of out) {
    if (p.field?.kind === "fill" && p.field.text && !defaults.has(p.field.index)) defaults.set(p.field.index, p.field.text);
  }
  let text = "";
  let cursor = null;
  const stops = [];
  for (const p of out) {
    if (!("raw" in p)) {
      text += p.text;
    } else if (p.field.kind === "cursor") {
      cursor = text.length;
    } else if (p.field.kind === "fill") {
      const v = p.field.text || defaults.get(p.field.index) || "";
      stops.push({ index: p.field.index, from: text.length, to: text.length + v.length });
      text += v;
    } else {
      text += valueOf(p.field, ctx);
    }
  }
  return { text, cursor, stops };
}

export { renderTemplate as expandTemplate };
