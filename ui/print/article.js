// The print article: the prepared text rendered and rewritten into the
// print view's element classes.

import { PAGE_MARK, SPACE_MARK, bodyFor } from "./prepare.js";
import { markdownIt } from "./markdown.js";
export { UDFALD } from "./layout.js";

const escapeHtml = (s) => String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const FIGURE = /<p><span class="pv-fig">(<img [^>]*>)(?:<em class="pv-cap">([\s\S]*?)<\/em>)?<\/span><\/p>/g;

/**
 * The article's HTML. Options: {includeDimmed, images, citations, title};
 * `meta` from `metaFor`; `resolveImage` as for `markdownIt`.
 */
export function articleHtml(text, options = {}, meta = {}, resolveImage = null) {
  const body = bodyFor(text, options.includeDimmed, meta, options.citations ?? "forfatter-aar");
  let html = markdownIt(resolveImage, options.images !== false).render(body);
  html = html
    .replaceAll(`<p>${SPACE_MARK}</p>`, '<p class="luft" aria-hidden="true"></p>')
    .replaceAll(`<p>${PAGE_MARK}</p>`, '<div class="pv-pagebreak" aria-hidden="true"></div>')
    .replaceAll(`<p>${PAGE_MARK}`, '<p class="pv-ref">')
    .replace(FIGURE, (_, img, cap) => `<figure class="pv-wide pv-fig">${img}${cap === undefined ? "" : `<figcaption class="pv-cap">${cap}</figcaption>`}</figure>`)
    .replace(/<p>\s*<\/p>\n?/g, "");
  if (meta.startsWithTitle && options.title !== false) {
    html = `<header class="pv-head"><h1 class="pv-title">${escapeHtml(meta.title ?? "")}</h1></header>\n${html}`;
  }
  return html;
}
