// What the settings panel shares with the rest of the interface: the writing
// fonts, the line width, the library statuses with their dots and menus, and
// the deadline text of a goal.

import { uiText } from "./i18n.js";
import { currentSettings } from "./settings.js";
import { daysUntil, deadlinePassed, timeOfDay } from "./deadline.js";

export { applyLineLength, editorFont, editorFontStack } from "./theme.js";

/** The writing fonts in the order the panel offers them, with their choice labels. */
export const FONT_CHOICES = [
  { font: "Recursive Halvmono", da: "Halvmono", en: "Semi-mono" },
  { font: "IBM Plex Mono", da: "Mono", en: "Mono" },
  { font: "Literata", da: "Serif", en: "Serif" },
  { font: "Schibsted Grotesk", da: "Sans", en: "Sans" },
];

const STATUS_COLOURS = ["var(--dæmpet)", "var(--status-a)", "var(--status-b)", "var(--status-c)"];

/** The statuses of the cached settings, or an empty list. */
export function statusList() {
  try {
    const list = currentSettings().statuses;
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

function indexOfStatus(id) {
  return statusList().findIndex((s) => s && s.id === id);
}

/** The colour a status is drawn in, by its place in the list; the last one means done. */
export function statusColor(id) {
  const list = statusList();
  const i = indexOfStatus(id);
  if (i < 0) return "var(--dæmpet)";
  if (i === list.length - 1) return "var(--ok)";
  return STATUS_COLOURS[i] ?? "var(--status-d)";
}

/** The status's name, or the identifier itself when it is not in the list. */
export function statusName(id) {
  const found = statusList().find((s) => s && s.id === id);
  return found ? found.name : String(id ?? "");
}

/** A status that is set, known and not the last (done) one. */
export function isUnfinishedStatus(id) {
  if (!id) return false;
  const i = indexOfStatus(id);
  return i >= 0 && i !== statusList().length - 1;
}

/** The dot of a status (or of none), with its tooltip; a click goes to `onClick` only. */
export function statusDot(id, onClick, doc = document) {
  const dot = doc.createElement("span");
  dot.className = "lib-dot";
  if (id) {
    dot.dataset.first = String(indexOfStatus(id) === 0);
    dot.style.setProperty("--dot", statusColor(id));
    dot.title = statusName(id) + uiText(". Klik for at skifte", ". Click to change");
  } else {
    dot.dataset.none = "true";
    dot.title = uiText("Ingen status. Klik for at sætte en", "No status. Click to set one");
  }
  if (typeof onClick === "function") {
    dot.addEventListener("click", (event) => {
      event.stopPropagation();
      onClick(dot);
    });
  }
  return dot;
}

/** Menu items to choose a status: one per status, a separator, and "No status". */
export function statusMenuItems(current, choose) {
  const items = statusList().map((s) => ({ label: s.name, checked: s.id === current, run: () => choose(s.id) }));
  items.push("-");
  items.push({ label: uiText("Ingen status", "No status"), checked: !current, run: () => choose(null) });
  return items;
}

/**
 * The text of a deadline "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM" seen from `now`:
 * {text, late}. Days count in local calendar days.
 */
export function deadlineText(deadline, now = new Date()) {
  const days = daysUntil(deadline, now);
  if (days === null) return { text: String(deadline ?? ""), late: false };
  const time = timeOfDay(deadline);
  if (days === 0) {
    if (time !== null) {
      if (deadlinePassed(deadline, now)) return { text: uiText(`over kl. ${time}`, `overdue ${time}`), late: true };
      return { text: uiText(`i dag kl. ${time}`, `today ${time}`), late: false };
    }
    return { text: uiText("i dag", "today"), late: false };
  }
  if (days === 1) {
    return {
      text: time !== null ? uiText(`i morgen kl. ${time}`, `tomorrow ${time}`) : uiText("i morgen", "tomorrow"),
      late: false,
    };
  }
  if (days >= 2) return { text: uiText(`${days} dage`, `${days} days`), late: false };
  if (days === -1) return { text: uiText("1 dag over", "1 day late"), late: true };
  return { text: uiText(`${-days} dage over`, `${-days} days late`), late: true };
}

