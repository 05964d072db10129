// The print article: the prepared text rendered and rewritten into the
// print view's element classes.

import { PAGE_MARK, SPACE_MARK, bodySteps, finish } from "./prepare.js";
import { markdownIt } from "./markdown.js";
export { UDFALD } from "./layout.js";

const escapeHtml = (s) => String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const FIGURE = /<p><span class="pv-fig">(<img [^>]*>)(?:<em class="pv-cap">([\s\S]*?)<\/em>)?<\/span><\/p>/g;

// What markdown-it's own HTML becomes in the article.
function rewrite(html) {
  return html
    .replaceAll(`<p>${SPACE_MARK}</p>`, '<p class="luft" aria-hidden="true"></p>')
    .replaceAll(`<p>${PAGE_MARK}</p>`, '<div class="pv-pagebreak" aria-hidden="true"></div>')
    .replaceAll(`<p>${PAGE_MARK}`, '<p class="pv-ref">')
    .replace(FIGURE, (_, img, cap) => `<figure class="pv-wide pv-fig">${img}${cap === undefined ? "" : `<figcaption class="pv-cap">${cap}</figcaption>`}</figure>`)
    .replace(/<p>\s*<\/p>\n?/g, "");
}

// The article's HTML about this long a part.
const PART_CHARS = 16_000;

// markdown-it's block parse of the whole text a top-level block at a time:
// its own loop over its block rules, each block given the end of the text
// as in one parse, so the tokens are the same; yields after each block.
export function* blockSteps(md, core) {
  if (!core.src) return;
  const state = new md.block.State(core.src, md, core.env, core.tokens);
  const rules = md.block.ruler.getRules("");
  const end = state.lineMax;
  let line = state.line;
  let hasEmptyLines = false;
  while (line < end) {
    state.line = line = state.skipEmptyLines(line);
    if (line >= end || state.sCount[line] < state.blkIndent) break;
    if (state.level >= md.options.maxNesting) {
      state.line = end;
      break;
    }
    const before = state.line;
    if (!rules.some((rule) => rule(state, line, end, false)) || state.line <= before) throw new Error("no block rule moved on");
    state.tight = !hasEmptyLines;
    if (state.isEmpty(state.line - 1)) hasEmptyLines = true;
    line = state.line;
    if (line < end && state.isEmpty(line)) {
      hasEmptyLines = true;
      state.line = ++line;
    }
    yield;
  }
}

/**
 * `articleHtml` a step at a time, so that a long text can be rendered
 * between other work: yields after each step (a pass over the text, a
 * block, a group of blocks rendered: a few milliseconds each) and returns
 * the HTML in parts that each hold whole top-level blocks, the parts joined
 * being `articleHtml`'s.
 */
export function* articleSteps(text, options = {}, meta = {}, resolveImage = null) {
  const body = yield* bodySteps(text, options.includeDimmed, meta, options.citations ?? "forfatter-aar");
  yield;
  const md = markdownIt(resolveImage, options.images !== false);
  const env = {};
  const state = new md.core.State(body, md, env);
  // markdown-it's core rules in its order; the block rule a top-level block
  // at a time, the inline rule (each block's inline content parsed) a block
  // at a time.
  for (const rule of md.core.ruler.__rules__) {
    if (!rule.enabled) continue;
    if (rule.name === "block" && !state.inlineMode) {
      yield* blockSteps(md, state);
    } else if (rule.name === "inline") {
      for (const token of state.tokens) {
        if (token.type !== "inline") continue;
        md.inline.parse(token.content, md, env, token.children);
        yield;
      }
    } else {
      rule.fn(state);
    }
    yield;
  }
  const parts = [];
  if (meta.startsWithTitle && options.title !== false) {
    parts.push(`<header class="pv-head"><h1 class="pv-title">${escapeHtml(meta.title ?? "")}</h1></header>\n`);
  }
  // Rendered a group of top-level blocks at a time: the renderer looks at no
  // token past the end of a top-level block. Top level by the tokens'
  // nesting: the notes' tokens keep the levels of where they were written.
  const tokens = state.tokens;
  let from = 0;
  let html = "";
  let depth = 0;
  for (let i = 0; i < tokens.length; i++) {
    depth += tokens[i].nesting;
    if (depth !== 0) continue;
    html += rewrite(md.renderer.render(tokens.slice(from, i + 1), md.options, env));
    from = i + 1;
    if (html.length >= PART_CHARS) {
      parts.push(html);
      html = "";
      yield;
    }
  }
  if (from < tokens.length) html += rewrite(md.renderer.render(tokens.slice(from), md.options, env));
  if (html) parts.push(html);
  return parts;
}

/**
 * The article's HTML. Options: {includeDimmed, images, citations, title};
 * `meta` from `metaFor`; `resolveImage` as for `markdownIt`.
 */
export function articleHtml(text, options = {}, meta = {}, resolveImage = null) {
  return finish(articleSteps(text, options, meta, resolveImage)).join("");
}
