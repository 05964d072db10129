// "Copy as formatted text": the print view's rendering of the text for the
// clipboard's HTML, and a plain reading of the same for its plain text.
import { markdownIt } from "./markdown.js";
import { PAGE_MARK, SPACE_MARK, prepare as preparePrint } from "./prepare.js";

/** The text as the print view prepares it, dimmed passages left out. */
export function prepare(text) {
  return preparePrint(text, false);
}

const MISSING_IMAGE = /<span class="img-missing">([^<]*)<\/span>/g;

/** HTML without page-break paragraphs; a missing image is its text alone. */
export function toHtml(prepared) {
  return markdownIt(null, true)
    .render(String(prepared ?? ""))
    .replace(new RegExp(`<p>${PAGE_MARK}</p>\\n?`, "g"), "")
    .replace(MISSING_IMAGE, "$1");
}

const MARKS = new RegExp(`[${PAGE_MARK}${SPACE_MARK}]`, "g");
const clean = (s) => s.replace(MARKS, "").replace(/[ \t]+\n/g, "\n").trim();

function blockText(el) {
  const tag = el.tagName;
  if (tag === "UL" || tag === "OL") {
    let n = Number(el.getAttribute("start")) || 1;
    return [...el.children]
      .filter((li) => li.tagName === "LI")
      .map((li) => `${tag === "OL" ? `${n++}.` : "-"} ${clean(li.textContent).replace(/\n+/g, " ")}`)
      .join("\n");
  }
  if (tag === "TABLE" || el.querySelector?.(":scope > table")) {
    return [...el.querySelectorAll("tr")].map((tr) => [...tr.children].map((c) => clean(c.textContent)).join("\t")).join("\n");
  }
  if (tag === "HR") return "";
  if (tag === "SECTION") return [...el.children].map(blockText).filter((t) => t !== "").join("\n\n");
  return clean(el.textContent);
}

/**
 * The plain text of the rendering: one block a paragraph, list items on
 * lines of their own, table cells split by tabs. `parse` (tests) reads HTML.
 */
export function toPlain(prepared, parse = (html) => new DOMParser().parseFromString(html, "text/html")) {
  const doc = parse(`<!doctype html><body>${toHtml(prepared)}</body>`);
  return [...doc.body.children]
    .map(blockText)
    .filter((t) => t !== "")
    .join("\n\n");
}
