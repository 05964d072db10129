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

// The print preparation's page break (a paragraph of U+2064 alone) and its
// extra space (U+2063).
const PAGE_MARK_LINE = /^\u2064$/gm;
const SPACE_MARK = /\u2063/g;

/** The Markdown put on the clipboard: page breaks as "+++", no space marks. */
export function markdownForCopy(text) {
  return String(text).replace(PAGE_BREAK, "+++").replace(PAGE_MARK_LINE, "+++").replace(SPACE_MARK, "");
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
  // The clipboard takes a write only while the key press is being handled, so
  // it is asked at once, with the rendering to follow as promised contents.
  const ready = (async () => {
    const renderer = loadRenderer ? await loadRenderer() : null;
    return { renderer, prepared: renderer?.prepare ? renderer.prepare(text) : text };
  })();
  const blob = (type, make) => ready.then((r) => new Blob([make(r)], { type }));
  try {
    const parts =
      asMarkdown || !loadRenderer
        ? { "text/plain": blob("text/plain", ({ prepared }) => markdownForCopy(prepared)) }
        : {
            "text/html": blob("text/html", ({ renderer, prepared }) => renderer.toHtml(prepared)),
            "text/plain": blob("text/plain", ({ renderer, prepared }) => renderer.toPlain(prepared)),
          };
    await clipboard().write([new ClipboardItem(parts)]);
    const what = whole ? uiText("Hele teksten", "The whole text") : uiText("Markeringen", "The selection");
    notify(what + (asMarkdown ? uiText(" er kopieret med markdown.", " was copied with markdown.") : uiText(" er kopieret uden markdown.", " was copied without markdown.")));
  } catch (err) {
    showBanner(uiText("Teksten kunne ikke kopieres. ", "The text couldn't be copied. ") + errorText(err));
  }
}
