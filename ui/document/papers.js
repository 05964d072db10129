// The start screen's recent texts: one small sheet of paper per text, with
// its title, first headings and paragraphs, its date and its folder.

import { uiLang, uiText } from "../shared/i18n.js";
import { shownText } from "../shared/shownText.js";

export const TILTS = [-1.1, 0.7, -0.4, 1, -0.8, 0.5, -0.2, 0.9];
const ENOUGH_CHARS = 420;

const HEADING = /^\s{0,3}(#{1,6})\s+(.*)$/;
const FENCE = /^\s*(```|~~~)/;
const TABLE = /^\s*\|/;
const RULE = /^\s*(?:-{3,}|\*{3,})\s*$/;
const LIST_ITEM = /^\s*(?:[-*+]|\d+[.)])\s/;

/** The tilt of the sheet at `index`, in degrees. */
export function paperTilt(index) {
  return TILTS[((index % TILTS.length) + TILTS.length) % TILTS.length];
}

/**
 * One line without its Markdown: images and footnote references go, links
 * become their text, one leading marker (heading, quote, list, task box) goes,
 * and so do the characters * _ ` ~; white space collapses.
 */
export function cleanLine(line) {
  let s = String(line);
  s = s.replace(/!\[[^\]]*\]\([^)]*\)/g, "");
  s = s.replace(/\[\^[^\]]*\]/g, "");
  s = s.replace(/\[([^\]]*)\]\([^)]*\)/g, "$1");
  s = s.replace(/^\s*(?:#{1,6}\s+|>\s?|(?:[-*+]|\d+[.)])\s+(?:\[[ xX]\]\s+)?)/, "");
  s = s.replace(/[*_`~]/g, "");
  return s.replace(/\s+/g, " ").trim();
}

// The lines that can show on a sheet: no comments, front block, code, tables or rules.
function shownLines(head) {
  let text = String(head ?? "").replace(/\r\n/g, "\n");
  text = text.replace(/<!--[\s\S]*?(?:-->|$)/g, "");
  let lines = text.split("\n");
  if (lines[0] === "---") {
    const end = lines.indexOf("---", 1);
    if (end > 0) lines = lines.slice(end + 1);
  }
  const out = [];
  let inFence = false;
  for (const line of lines) {
    if (FENCE.test(line)) {
      inFence = !inFence;
      continue;
    }
    if (inFence || TABLE.test(line) || RULE.test(line)) continue;
    out.push(line);
  }
  return out;
}

/**
 * The sheet's title and blocks ({kind: "h"|"p", text}) from a text's head.
 * A first heading is the title (the name when it cleans to nothing);
 * otherwise the name is. Blocks stop once they hold 420 characters.
 */
export function paperContent(head, name) {
  let lines = shownLines(head);
  let title = name;
  const first = lines.findIndex((l) => l.trim() !== "");
  if (first >= 0 && HEADING.test(lines[first])) {
    title = cleanLine(lines[first]) || name;
    lines = lines.slice(first + 1);
  }
  const blocks = [];
  let chars = 0;
  let paragraph = [];
  const endParagraph = () => {
    const text = paragraph.join(" ").trim();
    paragraph = [];
    if (text) {
      blocks.push({ kind: "p", text });
      chars += text.length;
    }
  };
  for (const line of lines) {
    if (chars >= ENOUGH_CHARS) break;
    if (line.trim() === "") {
      endParagraph();
    } else if (HEADING.test(line)) {
      endParagraph();
      const text = cleanLine(line);
      if (text) {
        blocks.push({ kind: "h", text });
        chars += text.length;
      }
    } else {
      if (LIST_ITEM.test(line)) endParagraph();
      const text = cleanLine(line);
      if (text) paragraph.push(text);
    }
  }
  endParagraph();
  return { title, blocks };
}

const two = (n) => String(n).padStart(2, "0");

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/**
 * The caption under a sheet: the time on the current day, "i går" /
 * "yesterday" on the day before, else the date; then the folder, joined by
 * " · ". `lang` is "da" or "en".
 */
export function paperCaption(modifiedMs, folder, now = new Date(), lang = uiLang()) {
  const en = lang === "en";
  const when = new Date(Number(modifiedMs) || 0);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  let date;
  if (sameDay(when, now)) {
    date = `${two(when.getHours())}${en ? ":" : "."}${two(when.getMinutes())}`;
  } else if (sameDay(when, yesterday)) {
    date = en ? "yesterday" : "i går";
  } else {
    const sep = en ? "/" : ".";
    date = `${two(when.getDate())}${sep}${two(when.getMonth() + 1)}${sep}${when.getFullYear()}`;
  }
  return [date, folder ?? ""].filter((part) => part !== "").join(" · ");
}

/**
 * Fills the element "papers" with the recent texts; `open(path)` opens one.
 * An empty list hides the element.
 */
export function renderPapers(papers, list, open, now = new Date()) {
  const doc = papers.ownerDocument;
  papers.replaceChildren();
  const items = Array.isArray(list) ? list.filter((d) => d && typeof d.path === "string") : [];
  if (items.length === 0) {
    papers.hidden = true;
    return;
  }
  const label = doc.createElement("div");
  label.className = "kx-papers-label";
  label.textContent = uiText("Seneste tekster", "Recent texts");
  const row = doc.createElement("div");
  row.className = "kx-papers";
  items.forEach((item, index) => {
    const shown = paperContent(item.head ?? "", shownText(item.name));
    const title = shownText(shown.title);
    const blocks = shown.blocks.map((block) => ({ ...block, text: shownText(block.text) }));
    const caption = paperCaption(item.modifiedMs, shownText(item.folder), now);
    const button = doc.createElement("button");
    button.type = "button";
    button.className = "kx-paper";
    button.title = shownText(item.path);
    button.style.setProperty("--tilt", `${paperTilt(index)}deg`);
    button.setAttribute("aria-label", `${title}, ${caption}`);
    const sheet = doc.createElement("div");
    sheet.className = "kx-paper-sheet";
    sheet.setAttribute("aria-hidden", "true");
    const text = doc.createElement("div");
    text.className = "kx-paper-text";
    const heading = doc.createElement("div");
    heading.className = "kx-paper-title";
    heading.textContent = title;
    text.append(heading);
    for (const block of blocks) {
      const el = doc.createElement(block.kind === "h" ? "div" : "p");
      el.className = block.kind === "h" ? "kx-paper-h" : "kx-paper-p";
      el.textContent = block.text;
      text.append(el);
    }
    sheet.append(text);
    const under = doc.createElement("div");
    under.className = "kx-paper-caption";
    under.textContent = caption;
    button.append(sheet, under);
    button.addEventListener("click", () => open(item.path));
    row.append(button);
  });
  papers.append(label, row);
  papers.hidden = false;
}
