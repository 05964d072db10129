// markdown-it as the print view reads Markdown: HTML allowed but shown as
// text except comments, line breaks and underline; lettered lists; images
// through a resolver; wide tables; footnotes numbered plainly.

import MarkdownIt from "markdown-it";
import footnote from "markdown-it-footnote";
import { uiText } from "../shared/i18n.js";
import { parseLetteredList } from "../editor/fancyLists.js";

/** A line-break tag, the whole tag and nothing else. */
export const BR = /^<br\s*\/?>$/i;

/** More rows than this (the header row counted) make a table long. */
const LONG_TABLE_ROWS = 16;

const escapeHtml = (s) => String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
const isComment = (s) => s.trimStart().startsWith("<!--");

// ---- lettered lists -------------------------------------------------------------

function letteredList(state, items, level, map) {
  const { Token } = state;
  const [first] = items;
  const open = new Token("ordered_list_open", "ol", 1);
  open.attrs = [["type", first.type], ["data-type", first.type]];
  if (first.delim === ")") open.attrPush(["data-delim", ")"]);
  open.markup = first.delim;
  open.block = true;
  open.level = level;
  open.map = map;
  const out = [open];
  for (const item of items) {
    const li = new Token("list_item_open", "li", 1);
    li.block = true;
    li.level = level + 1;
    li.markup = first.delim;
    const p = new Token("paragraph_open", "p", 1);
    p.block = true;
    p.hidden = true;
    p.level = level + 2;
    const inline = new Token("inline", "", 0);
    inline.content = item.text;
    inline.children = [];
    inline.level = level + 3;
    const pc = new Token("paragraph_close", "p", -1);
    pc.block = true;
    pc.hidden = true;
    pc.level = level + 2;
    const lc = new Token("list_item_close", "li", -1);
    lc.block = true;
    lc.level = level + 1;
    out.push(li, p, inline, pc, lc);
  }
  const close = new Token("ordered_list_close", "ol", -1);
  close.block = true;
  close.level = level;
  out.push(close);
  return out;
}

// The underline of a setext heading below a lettered list: a rule, or "===" as text.
function underlineTokens(state, markup, level) {
  if (markup === "-") {
    const hr = new state.Token("hr", "hr", 0);
    hr.block = true;
    hr.markup = "---";
    hr.level = level;
    return [hr];
  }
  const p = new state.Token("paragraph_open", "p", 1);
  p.block = true;
  const inline = new state.Token("inline", "", 0);
  inline.content = "===";
  inline.children = [];
  const pc = new state.Token("paragraph_close", "p", -1);
  pc.block = true;
  return [p, inline, pc];
}

function fancyLists(state) {
  const tokens = state.tokens;
  for (let i = tokens.length - 3; i >= 0; i--) {
    const open = tokens[i];
    const setext = open.type === "heading_open" && (open.markup === "=" || open.markup === "-");
    if (open.type !== "paragraph_open" && !setext) continue;
    const inline = tokens[i + 1];
    if (inline.type !== "inline") continue;
    const items = parseLetteredList(inline.content.split("\n"));
    if (!items) continue;
    // A tight list's paragraphs are hidden; its items stay so.
    const replacement = letteredList(state, items, open.level, open.map);
    if (setext) replacement.push(...underlineTokens(state, open.markup, open.level));
    tokens.splice(i, 3, ...replacement);
  }
}

// ---- links --------------------------------------------------------------------------

const ALLOWED_LINK = /^(?:https?:|mailto:|#)/i;
const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/** Whether a link target may stay a link in print. */
export function printableLink(href) {
  return ALLOWED_LINK.test(href) || !HAS_SCHEME.test(href);
}

// A link to anything else (file:, a program's own scheme) prints as its text.
function plainLinks(state) {
  for (const block of state.tokens) {
    if (block.type !== "inline" || !block.children) continue;
    const kids = block.children;
    const dropped = [];
    for (let i = 0; i < kids.length; i++) {
      const t = kids[i];
      let drop = false;
      if (t.type === "link_open") {
        drop = !printableLink(t.attrGet("href") ?? "");
        dropped.push(drop);
      } else if (t.type === "link_close") {
        drop = dropped.pop() === true;
      }
      if (drop) kids.splice(i--, 1);
    }
  }
}

// A definition with nothing written is no note: its references stay their
// plain label, as the editor shows them, and the written notes keep the
// numbers the editor gives them.
function emptyFootnotes(state) {
  const refs = state.env.footnotes?.refs;
  if (!refs) return;
  const out = [];
  for (let i = 0; i < state.tokens.length; i++) {
    const tok = state.tokens[i];
    if (tok.type !== "footnote_reference_open") {
      out.push(tok);
      continue;
    }
    let j = i + 1;
    let written = false;
    for (; state.tokens[j].type !== "footnote_reference_close"; j++) {
      const t = state.tokens[j];
      if (t.type !== "paragraph_open" && t.type !== "paragraph_close" && !(t.type === "inline" && t.content.trim() === "")) written = true;
    }
    if (written) {
      out.push(...state.tokens.slice(i, j + 1));
    } else {
      delete refs[`:${tok.meta.label}`];
    }
    i = j;
  }
  state.tokens = out;
}

// markdown-it-footnote's tail rule, giving the same tokens in one pass: the
// plugin copies the whole token list again for every note, which in a long
// text with many notes held the page for tens of milliseconds at a time.
function footnoteTail(state) {
  if (!state.env.footnotes) return;
  const refTokens = {};
  const kept = [];
  let current = null;
  let currentLabel;
  let insideRef = false;
  for (const tok of state.tokens) {
    if (tok.type === "footnote_reference_open") {
      insideRef = true;
      current = [];
      currentLabel = tok.meta.label;
    } else if (tok.type === "footnote_reference_close") {
      insideRef = false;
      // ':' first, as the plugin: no clash with Object.prototype's members.
      refTokens[`:${currentLabel}`] = current;
    } else if (insideRef) {
      current.push(tok);
    } else {
      kept.push(tok);
    }
  }
  state.tokens = kept;
  const list = state.env.footnotes.list;
  if (!list) return;
  kept.push(new state.Token("footnote_block_open", "", 1));
  // As the plugin: a note with neither tokens nor label repeats the last.
  let tokens;
  for (let i = 0; i < list.length; i++) {
    const open = new state.Token("footnote_open", "", 1);
    open.meta = { id: i, label: list[i].label };
    kept.push(open);
    if (list[i].tokens) {
      const po = new state.Token("paragraph_open", "p", 1);
      po.block = true;
      const inline = new state.Token("inline", "", 0);
      inline.children = list[i].tokens;
      inline.content = list[i].content;
      const pc = new state.Token("paragraph_close", "p", -1);
      pc.block = true;
      tokens = [po, inline, pc];
    } else if (list[i].label) {
      tokens = refTokens[`:${list[i].label}`];
    }
    if (tokens) for (const tok of tokens) kept.push(tok);
    const lastParagraph = kept[kept.length - 1].type === "paragraph_close" ? kept.pop() : null;
    const count = list[i].count > 0 ? list[i].count : 1;
    for (let j = 0; j < count; j++) {
      const anchor = new state.Token("footnote_anchor", "", 0);
      anchor.meta = { id: i, subId: j, label: list[i].label };
      kept.push(anchor);
    }
    if (lastParagraph) kept.push(lastParagraph);
    kept.push(new state.Token("footnote_close", "", -1));
  }
  kept.push(new state.Token("footnote_block_close", "", -1));
}

// ---- render rules -------------------------------------------------------------------

function tableRows(tokens, idx) {
  let rows = 0;
  for (let i = idx + 1; i < tokens.length && tokens[i].type !== "table_close"; i++) if (tokens[i].type === "tr_open") rows++;
  return rows;
}

/**
 * A markdown-it instance for print. `resolveImage` maps an image's source
 * to a URL the page can load, or nothing; with `images` false images are left out.
 */
export function markdownIt(resolveImage, images = true) {
  const md = new MarkdownIt({ html: true, linkify: false, typographer: false });
  md.use(footnote);
  md.core.ruler.at("footnote_tail", footnoteTail);
  md.core.ruler.after("block", "fancy_lists", fancyLists);
  md.core.ruler.after("block", "kx_empty_footnotes", emptyFootnotes);
  md.core.ruler.after("footnote_tail", "kx_plain_links", plainLinks);

  const rules = md.renderer.rules;
  rules.html_inline = (tokens, idx) => {
    const html = tokens[idx].content;
    if (isComment(html)) return "";
    if (BR.test(html)) return "<br>";
    if (/^<\/?u>$/i.test(html)) return html.toLowerCase();
    return escapeHtml(html);
  };
  rules.html_block = (tokens, idx) => {
    const html = tokens[idx].content;
    if (isComment(html)) return "";
    return `<p>${escapeHtml(html.replace(/\n+$/, ""))}</p>\n`;
  };
  rules.image = (tokens, idx, options, env, self) => {
    if (!images) return "";
    const token = tokens[idx];
    const alt = self.renderInlineAsText(token.children, options, env);
    const src = md.normalizeLinkText(token.attrGet("src") ?? "");
    const url = typeof resolveImage === "function" ? resolveImage(src) : null;
    if (!url) {
      const label = uiText("Billede", "Image");
      return `<span class="img-missing">${escapeHtml(alt ? `[${label}: ${alt}]` : `[${label}]`)}</span>`;
    }
    const caption = alt ? `<em class="pv-cap">${escapeHtml(alt)}</em>` : "";
    return `<span class="pv-fig"><img src="${escapeHtml(url)}" alt="${escapeHtml(alt)}">${caption}</span>`;
  };
  const tableOpen = rules.table_open ?? ((t, i, o, e, self) => self.renderToken(t, i, o));
  const tableClose = rules.table_close ?? ((t, i, o, e, self) => self.renderToken(t, i, o));
  rules.table_open = (tokens, idx, options, env, self) => {
    const cls = tableRows(tokens, idx) > LONG_TABLE_ROWS ? "pv-wide pv-long" : "pv-wide";
    return `<div class="${cls}">\n${tableOpen(tokens, idx, options, env, self)}`;
  };
  rules.table_close = (tokens, idx, options, env, self) => `${tableClose(tokens, idx, options, env, self)}</div>\n`;
  // "1)" lists keep their delimiter for the style sheet's own counter.
  rules.ordered_list_open = (tokens, idx, options, env, self) => {
    const token = tokens[idx];
    if (token.markup === ")" && token.attrGet("data-delim") === null) token.attrPush(["data-delim", ")"]);
    return self.renderToken(tokens, idx, options);
  };
  rules.footnote_caption = (tokens, idx) => String(tokens[idx].meta.id + 1);
  rules.footnote_anchor = () => "";
  rules.footnote_block_open = () =>
    `<section class="footnotes">\n<h2 class="notes-title">${uiText("Noter", "Notes")}</h2>\n<ol class="footnotes-list">\n`;
  return md;
}
