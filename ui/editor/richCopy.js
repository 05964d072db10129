// Copying the text for other programs: as Markdown (plain text), or rendered
// as formatted text with a plain-text companion.

import { uiText } from "../shared/i18n.js";
import { errorText, notify, showBanner } from "../shared/banner.js";

// The print view's rendering, loaded on first use by whoever owns it:
// {prepare(text) -> text, toHtml(text) -> html, toPlain(text) -> text}.
let loadRenderer = null;

/** Sets the function that loads the renderer (a promise of it). */
export function setRichCopyRenderer(loader) {
  loadRenderer = typeof loader === "function" ? loader : null;
}

const PAGE_BREAK = /^[ \t]*\\?(?:<!--\s*pagebreak\s*-->|\\newpage)[ \t]*$/gim;

/** The Markdown put on the clipboard: page breaks as "+++". */
export function markdownForCopy(text) {
  return String(text).replace(PAGE_BREAK, "+++");
}

function clipboard() {
  return globalThis.navigator?.clipboard;
}

/**
 * Copies the selection, or the whole text when nothing is selected. Without
 * `asMarkdown` the text goes as HTML and plain text.
 */
export async function copyRich(view, asMarkdown = false) {
  const sel = view.state.selection.main;
  const whole = sel.empty;
  const text = whole ? view.state.doc.toString() : view.state.sliceDoc(sel.from, sel.to);
  try {
    const renderer = loadRenderer ? await loadRenderer() : null;
    const prepared = renderer?.prepare ? renderer.prepare(text) : text;
    if (asMarkdown || !renderer) {
      await clipboard().writeText(markdownForCopy(prepared));
    } else {
      const html = renderer.toHtml(prepared);
      const plain = renderer.toPlain(prepared);
      await clipboard().write([
        new ClipboardItem({
          "text/html": new Blob([html], { type: "text/html" }),
          "text/plain": new Blob([plain], { type: "text/plain" }),
        }),
      ]);
    }
    const what = whole ? uiText("Hele teksten", "The whole text") : uiText("Markeringen", "The selection");
    notify(what + (asMarkdown ? uiText(" er kopieret med markdown.", " was copied with markdown.") : uiText(" er kopieret uden markdown.", " was copied without markdown.")));
  } catch (err) {
    showBanner(uiText("Teksten kunne ikke kopieres. ", "The text couldn't be copied. ") + errorText(err));
  }
}
