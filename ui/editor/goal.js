// The goal of a text, kept in a tag line "<!-- kx:maal ... -->": reading,
// writing and evaluating it against the text's count, and the deadline
// arithmetic the count display shows.

import { uiLocale, uiText } from "../shared/i18n.js";
import { daysUntil, deadlinePassed, isDeadline, timeOfDay } from "../shared/deadline.js";
import { commentRanges } from "./textSyntax.js";

export { daysUntil, deadlinePassed, timeOfDay };

export const KINDS = ["hoejst", "mindst", "cirka"];
export const UNITS = ["anslag", "ord", "sider"];

export const KIND_LABELS = {
  hoejst: ["højst", "at most"],
  mindst: ["mindst", "at least"],
  cirka: ["cirka", "about"],
};
export const UNIT_LABELS = {
  anslag: ["anslag", "characters"],
  ord: ["ord", "words"],
  sider: ["normalsider", "standard pages"],
};

/**
 * The goal that counts (the last valid tag): {kind, n, unit, deadline, from, to}, or null.
 * The one place a goal tag is found: the count, the hidden blocks, the body's
 * end and everything that works on the body go by it. A tag is a comment, so
 * one written in code (a fenced block, an inline span) is text.
 */
export function parseGoal(text) {
  text = String(text);
  if (!text.includes("<!-- kx:maal ")) return null;
  const tags = new Set(commentRanges(text).map((r) => r.from));
  let found = null;
  for (const m of text.matchAll(/<!-- kx:maal [^\n]*?-->\n?/g)) {
    if (!tags.has(m.index)) continue;
    const attrs = {};
    for (const a of m[0].matchAll(/(\w+)=(\S+)/g)) attrs[a[1]] = a[2];
    const n = Number(attrs.antal);
    if (!KINDS.includes(attrs.type) || !UNITS.includes(attrs.enhed)) continue;
    if (!(attrs.antal && Number.isFinite(n) && n > 0)) continue;
    const deadline = isDeadline(attrs.frist) ? attrs.frist : null;
    found = { kind: attrs.type, n, unit: attrs.enhed, deadline, from: m.index, to: m.index + m[0].length };
  }
  return found;
}

/** The range {from, to} of the goal tag that counts (the last valid one, line break included), or null. */
export function findGoalBlock(text) {
  const g = parseGoal(text);
  return g ? { from: g.from, to: g.to } : null;
}

/** A number in plain decimal notation, never with an exponent: 1e-7 is "0.0000001". */
export function plainDecimal(n) {
  const s = String(n);
  const m = /^(\d+)(?:\.(\d+))?e([+-]\d+)$/.exec(s);
  if (!m) return s;
  const digits = m[1] + (m[2] ?? "");
  const point = m[1].length + Number(m[3]);
  if (point <= 0) return `0.${"0".repeat(-point)}${digits}`;
  if (point >= digits.length) return digits + "0".repeat(point - digits.length);
  return `${digits.slice(0, point)}.${digits.slice(point)}`;
}

/** The tag of a goal, with its line break. */
export function formatGoal(goal) {
  const deadline = goal.deadline ? ` frist=${goal.deadline}` : "";
  return `<!-- kx:maal type=${goal.kind} antal=${plainDecimal(goal.n)} enhed=${goal.unit}${deadline} -->\n`;
}

/** The one change {from, to, insert} that sets (or with null removes) the goal; null when nothing changes. */
export function setGoal(text, goal) {
  const old = parseGoal(text);
  const insert = goal ? formatGoal(goal) : "";
  if (old) return { from: old.from, to: old.to, insert };
  if (!goal) return null;
  const before = text === "" || text.endsWith("\n\n") ? "" : text.endsWith("\n") ? "\n" : "\n\n";
  return { from: text.length, to: text.length, insert: before + insert };
}

/** {value, ratio, state} of a goal for the counts {chars, words, pages}. */
export function goalProgress(counts, goal) {
  const value = goal.unit === "anslag" ? counts.chars : goal.unit === "ord" ? counts.words : counts.pages;
  const ratio = value / goal.n;
  let state;
  if (goal.kind === "hoejst") state = ratio > 1 ? "over" : ratio >= 0.95 ? "naer" : "ok";
  else if (goal.kind === "mindst") state = ratio >= 1 ? "ok" : "under";
  else state = ratio < 0.9 ? "under" : ratio > 1.1 ? "over" : "ok";
  return { value, ratio, state };
}

/** The deadline as the count display writes it. */
export function deadlineCornerText(deadline, now = new Date()) {
  const d = daysUntil(deadline, now);
  if (d === null) return "";
  const t = timeOfDay(deadline);
  if (d === 0 && t && deadlinePassed(deadline, now)) return uiText(`Over deadline kl. ${t}`, `Overdue since ${t}`);
  if (d === 0) return t ? uiText(`Deadline i dag kl. ${t}`, `Due today at ${t}`) : uiText("Deadline i dag", "Due today");
  if (d === 1 && t) return uiText(`Deadline i morgen kl. ${t}`, `Due tomorrow at ${t}`);
  if (d === 1) return uiText("1 dag til deadline", "1 day left");
  if (d > 1) return uiText(`${d} dage til deadline`, `${d} days left`);
  if (d === -1) return uiText("1 dag over deadline", "1 day overdue");
  return uiText(`${-d} dage over deadline`, `${-d} days overdue`);
}

function goalNumber(n, unit) {
  // A number past any text's length ("antal=1e308") is written short, not as 300 digits.
  if (n >= 1e12) return new Intl.NumberFormat(uiLocale(), { notation: "scientific", maximumSignificantDigits: 3 }).format(n);
  return new Intl.NumberFormat(uiLocale(), { maximumFractionDigits: unit === "sider" ? 1 : 0 }).format(n);
}

/** The short line of a goal: "{value} af {kind} {n} {unit}" / "{value} of {kind} {n} {unit}". */
export function goalLine(progress, goal) {
  const kind = uiText(...KIND_LABELS[goal.kind]);
  const unit = uiText(...UNIT_LABELS[goal.unit]);
  const value = goalNumber(progress.value, goal.unit);
  return uiText(`${value} af ${kind} ${goalNumber(goal.n, goal.unit)} ${unit}`, `${value} of ${kind} ${goalNumber(goal.n, goal.unit)} ${unit}`);
}
