// The copy of the print view that the PDF is printed from, in a web process
// of its own while this page stays free: one whole document holding the
// page's style sheets, its root and body as they stand (classes and the
// screen font's custom properties), and the print view's root with its laid
// out sheets; a long one in parts, each a document holding only its own run
// of sheets, so that each part lays out only its share of the text. The copy
// runs no scripts and may load only the program's own styles, faces and
// images.

const POLICY = "default-src 'none'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' asset: asset://localhost data:";

// The copy is never seen: on its screen nothing is laid out, and the engine
// lays the pages out once, as it prints them.
const UNSEEN = "<style>@media screen { body > * { display: none !important; } }</style>";

const escapeAttr = (value) => String(value).replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");

function attributes(el) {
  return [...el.attributes].map((a) => ` ${a.name}="${escapeAttr(a.value)}"`).join("");
}

// A style sheet's text may hold the writer's words (running heads are CSS
// strings): none of it can end the style element it goes back into.
const styleText = (css) => `<style>${css.replace(/<\/(style)/gi, "<\\/$1")}</style>`;

function sheetText(sheet) {
  try {
    return [...sheet.cssRules].map((rule) => rule.cssText).join("\n");
  } catch {
    return "";
  }
}

function head(doc, live, extra = "") {
  const styles = [];
  for (const el of doc.querySelectorAll('link[rel~="stylesheet"], style')) {
    if (live.contains(el)) continue;
    if (el.localName === "link") {
      if (el.href && !el.disabled) styles.push(`<link rel="stylesheet" href="${escapeAttr(el.href)}"${el.media ? ` media="${escapeAttr(el.media)}"` : ""}>`);
    } else {
      styles.push(styleText(el.textContent));
    }
  }
  for (const sheet of doc.adoptedStyleSheets ?? []) styles.push(styleText(sheetText(sheet)));
  return (
    `<!doctype html><html${attributes(doc.documentElement)}><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${POLICY}">${styles.join("")}${extra}${UNSEEN}</head>` +
    `<body${attributes(doc.body)}>`
  );
}

const TAIL = "</body></html>";

/**
 * The document of the copy: `root` (the print view's root, or a copy of it
 * made from `live`) in `doc` as it stands now.
 */
export function printCopy(doc, root, live = root) {
  return `${head(doc, live)}${root.outerHTML}${TAIL}`;
}

// An edited element with more children than this is written child by
// child; a smaller one is cloned whole.
const FEW = 8;

const escapeText = (text) => text.replace(/&/g, "&amp;").replace(/\u00a0/g, "&nbsp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

function nodeText(node) {
  if (node.nodeType === 3) return escapeText(node.data);
  if (node.nodeType === 8) return `<!--${node.data}-->`;
  return "";
}

// The HTML of `el` with `edits` made to the copy, a part at a time: what
// holds no edit is written as it stands, the elements around an edit are
// written tag by tag, and only a small edited element is cloned.
function* parts(el, edits, holds) {
  const edit = edits.get(el);
  if (!edit && !holds.has(el)) {
    yield el.outerHTML;
    return;
  }
  if (el.namespaceURI !== "http://www.w3.org/1999/xhtml" || (!holds.has(el) && el.childNodes.length <= FEW)) {
    const copy = el.cloneNode(true);
    edit?.(copy);
    if (holds.has(el)) {
      const all = el.getElementsByTagName("*");
      const copies = copy.getElementsByTagName("*");
      for (let i = 0; i < all.length; i++) edits.get(all[i])?.(copies[i]);
    }
    yield copy.outerHTML;
    return;
  }
  const shell = el.cloneNode(false);
  edit?.(shell);
  const close = `</${shell.localName}>`;
  const open = shell.outerHTML;
  yield open.slice(0, open.length - close.length);
  for (const child of el.childNodes) {
    if (child.nodeType === 1) yield* parts(child, edits, holds);
    else yield nodeText(child);
  }
  yield close;
}

/**
 * `printCopy` of the live view `root` a part at a time, so that the page
 * need not be held while the whole view is cloned and written: yields
 * between parts and returns the document. `edits` (element in `root` → a
 * function given its copy) are what differs in the copy; the page itself is
 * left as it stands. Nothing in `root` may change until it has run to its end.
 */
export function* printCopySteps(doc, root, edits = new Map()) {
  const holds = new Set();
  for (const el of edits.keys()) {
    for (let p = el.parentNode; p && p !== root.parentNode && !holds.has(p); p = p.parentNode) holds.add(p);
  }
  const out = [head(doc, root)];
  for (const part of parts(root, edits, holds)) {
    out.push(part);
    yield null;
  }
  out.push(TAIL);
  return out.join("");
}

// ---- the copy in parts, each holding only its own sheets ----------------------

// A part is at least this many sheets: below, one process prints faster
// than several.
const SHEETS_A_PART = 40;

/** How many parts a copy of `sheets` prints in: up to four, one core left for this page. */
export function partCount(sheets, cores = globalThis.navigator?.hardwareConcurrency ?? 1) {
  return Math.max(1, Math.min(4, (cores || 1) - 1, Math.floor(sheets / SHEETS_A_PART)));
}

// What stands in a part for what another part prints: the element alone,
// taking no room and showing nothing, so that selectors by sibling or
// position, list numbers and counters hold at the cut as in the whole.
const GHOST = "data-pv-ghost";
const GHOST_STYLE =
  "<style>[data-pv-ghost][data-pv-ghost][data-pv-ghost] { height: 0 !important; min-height: 0 !important; max-height: 0 !important; " +
  "margin: 0 !important; padding: 0 !important; border: 0 !important; overflow: hidden !important; visibility: hidden !important; " +
  "float: none !important; position: static !important; break-before: auto !important; break-after: auto !important; }</style>";

// Style sheets in the text hold for the whole document wherever they stand.
const STYLES = "style, link";

function ghost(el) {
  if (el.matches(STYLES)) return el.outerHTML;
  const g = el.cloneNode(false);
  for (const name of ["style", "src", "srcset", "id"]) g.removeAttribute(name);
  g.setAttribute(GHOST, "");
  let html = g.outerHTML;
  const styles = el.querySelectorAll(STYLES);
  if (styles.length) html += [...styles].map((s) => s.outerHTML).join("");
  return html;
}

// Room in a part: before its first chain, where the sheets before stood;
// after its last sheet, so that what holds the rest (a quote's rule, a
// list) runs on to the sheet's foot.
const room = (px) => (px > 0 ? `<div ${GHOST}-room aria-hidden="true" style="height: ${px}px; margin: 0; padding: 0; border: 0"></div>` : "");

/**
 * Where the view's elements stand as the printer lays them out (no room
 * between the sheets, actual size), measured in the laid out live view: top
 * and bottom from the first sheet's top, in CSS pixels. Null when the view
 * holds no laid out sheets.
 */
export function liveGeometry(root) {
  const paper = root.querySelector(".pv-paper.pv-paged");
  const sheets = paper ? [...paper.querySelectorAll(":scope > .pv-sheets > .pv-sheet")] : [];
  const flow = paper?.querySelector(":scope > .pv-flow");
  const article = flow?.querySelector(":scope > .pv-article");
  const sheetPx = parseFloat(paper?.style.getPropertyValue("--pv-sheet"));
  if (!sheets.length || !article || !(sheetPx > 0)) return null;
  // What shows on the screen alone (repeated table heads, the designer's
  // strips) stands where the printer puts nothing: the screen's places are
  // not the printed ones.
  if (paper.classList.contains("pv-designing") || paper.querySelector(".pv-repeat, .pv-design-only")) return null;
  const first = sheets[0].getBoundingClientRect();
  if (!(first.height > 0)) return null;
  const pitch = sheets.length > 1 ? sheets[1].getBoundingClientRect().top - first.top : first.height;
  const scale = first.height / sheetPx;
  // A point in the room between two sheets is the next one's top.
  const at = (y) => {
    const s = Math.max(0, Math.floor((y - first.top) / pitch));
    return (s * first.height + Math.min(y - first.top - s * pitch, first.height)) / scale;
  };
  return {
    paper,
    sheets,
    flow,
    article,
    sheetPx,
    box(el) {
      if (!el.getClientRects().length) return null;
      const r = el.getBoundingClientRect();
      return { top: at(r.top), bottom: at(r.bottom) };
    },
    // The room above its content (border and padding), and whether the
    // element is a block that a part may begin inside.
    block(el) {
      const cs = getComputedStyle(el);
      // Measured on the screen, where room between the sheets may be in it.
      const top = el.getBoundingClientRect().top;
      const above = ((parseFloat(cs.borderTopWidth) || 0) + (parseFloat(cs.paddingTop) || 0)) * scale;
      return {
        above: at(top + above) - at(top),
        plain: ["block", "list-item", "flow-root"].includes(cs.display) && cs.float === "none" && (cs.position === "static" || cs.position === "relative"),
      };
    },
  };
}

const EPS = 0.5;

const hasText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.data.trim() !== "");
const hasContent = (el) => [...el.childNodes].some((n) => n.nodeType === 1 || (n.nodeType === 3 && n.data.trim() !== ""));

// The first of `kids` (in the flow, one below the other) whose box ends
// below `y`, found by halves; those that show nothing are passed over.
function firstEndingBelow(kids, y, g) {
  let lo = 0;
  let hi = kids.length;
  let found = null;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    let j = mid;
    let b = null;
    for (; j < hi; j++) if ((b = g.box(kids[j]))) break;
    if (j === hi) {
      hi = mid;
    } else if (b.bottom > y) {
      found = { el: kids[j], box: b };
      hi = mid;
    } else {
      lo = j + 1;
    }
  }
  return found;
}

// Where a part beginning at sheet `a` begins: the elements from the flow's
// article down to the first whose content begins on that sheet or later,
// each with the distance from its parent's content to its top; null when no
// element begins the sheet (a block running on from the sheet before).
function cutAt(a, g) {
  const top = a * g.sheetPx;
  const chain = [];
  let parent = g.article;
  for (let depth = 0; depth < 64; depth++) {
    const pb = g.box(parent);
    const pBlock = g.block(parent);
    if (!pb || !pBlock.plain) return null;
    const found = firstEndingBelow(parent.children, top + EPS, g);
    if (!found) return null;
    const { el: child, box: b } = found;
    const cBlock = g.block(child);
    if (!cBlock.plain) return null;
    chain.push({ el: child, gap: b.top - (pb.top + pBlock.above) });
    // It begins on the sheet, or the layout moved its content there.
    const content = hasContent(child) ? b.top + cBlock.above : b.bottom;
    if (b.top >= top - EPS || content >= top - EPS) return chain;
    // Lines of its own before the sheet: the part would begin mid-block.
    if (hasText(child)) return null;
    parent = child;
  }
  return null;
}

const openTag = (shell) => {
  const close = `</${shell.localName}>`;
  const open = shell.outerHTML;
  return open.endsWith(close) ? open.slice(0, open.length - close.length) : open;
};

// `el` in a part: what its part holds of it. `start` and `end`: the rest of
// the part's first and next part's first chains below `el`, or null when
// the part holds `el` from its beginning or to its end. An element of the
// start chain loses its top margin: the room before it stands for it.
function* partOf(el, start, end, ctx, first = false) {
  const shell = el.cloneNode(false);
  ctx.edits.get(el)?.(shell);
  if (first) shell.style.setProperty("margin-top", "0px", "important");
  yield openTag(shell);
  let before = !!start;
  const ghosts = [];
  for (const child of el.childNodes) {
    if (before) {
      if (child === start[0].el) {
        before = false;
        yield room(start[0].gap) + ghosts.join("");
        const endBelow = end && child === end[0].el ? end.slice(1) : null;
        yield* partOf(child, start.length > 1 ? start.slice(1) : null, endBelow, ctx, true);
        continue;
      }
      if (child.nodeType === 1 && ghosts.push(ghost(child)) % 200 === 0) yield "";
      continue;
    }
    if (end && child === end[0].el) {
      if (end.length === 1) {
        yield ghost(child) + room(ctx.sheetPx);
      } else {
        yield* partOf(child, null, end.slice(1), ctx);
        const next = child.nextElementSibling;
        if (next) yield ghost(next);
      }
      break;
    }
    if (child.nodeType === 1) yield* parts(child, ctx.edits, ctx.holds);
    else yield nodeText(child);
  }
  yield `</${shell.localName}>`;
}

// The print view's root in a part of `first` … `last` sheets: its sheets
// alone, numbered from the part's first, the paper as long as they are, and
// the flow moved up so that the part's first sheet is its first page.
function* rootPart(el, ctx, part) {
  if (el === ctx.g.flow) {
    const shell = el.cloneNode(false);
    ctx.edits.get(el)?.(shell);
    const flowTop = ctx.g.box(el).top;
    shell.style.setProperty("margin-top", `${flowTop - part.first * ctx.sheetPx}px`, "important");
    yield openTag(shell);
    const article = ctx.g.article;
    for (const child of el.childNodes) {
      if (child === article) {
        const gap = ctx.g.box(article).top - (flowTop + ctx.g.block(el).above);
        const start = part.start ? part.start : null;
        if (start) yield room(gap);
        yield* partOf(article, start, part.end, ctx, !!start);
      } else if (child.nodeType === 1) yield* parts(child, ctx.edits, ctx.holds);
      else yield nodeText(child);
    }
    yield `</${shell.localName}>`;
    return;
  }
  const shell = el.cloneNode(false);
  ctx.edits.get(el)?.(shell);
  if (el === ctx.g.paper) shell.style.setProperty("--pv-pages", String(part.last - part.first + 1));
  yield openTag(shell);
  for (const child of el.childNodes) {
    if (child.nodeType !== 1) yield nodeText(child);
    else if (child === ctx.g.sheets[0].parentNode) {
      const sheets = child.cloneNode(false);
      ctx.edits.get(child)?.(sheets);
      yield openTag(sheets);
      for (let i = part.first; i <= part.last; i++) {
        const copy = ctx.g.sheets[i].cloneNode(true);
        copy.style.setProperty("--i", String(i - part.first));
        yield copy.outerHTML;
      }
      yield `</${sheets.localName}>`;
    } else if (child === ctx.g.flow || child.contains(ctx.g.flow)) yield* rootPart(child, ctx, part);
    else yield* parts(child, ctx.edits, ctx.holds);
  }
  yield `</${shell.localName}>`;
}

/**
 * The copy in up to `count` parts, each a document of its own holding the
 * page's styles and only its own run of sheets, so that each prints (and is
 * laid out) alone; in order, every sheet in one part. A part begins where a
 * sheet's content begins with an element of its own (a block running on
 * over sheets is not cut). One part, the whole copy, when the view is not
 * laid out in sheets. As `printCopySteps`: yields between parts, the page
 * itself left as it stands; `geometry` (tests) stands for the live view's.
 */
export function* printPartsSteps(doc, root, edits = new Map(), count = 1, geometry = null) {
  const g = count > 1 ? (geometry ?? liveGeometry(root)) : null;
  const whole = () => printCopySteps(doc, root, edits);
  if (!g) return [yield* whole()];
  const n = g.sheets.length;
  const parts = [];
  let from = 0;
  let start = null;
  for (let k = 1; k < Math.min(count, n); k++) {
    // The even cut, or the first sheet after it that a part can begin.
    const upto = Math.min(n, Math.round((n * (k + 1)) / count));
    let a = Math.max(Math.round((n * k) / count), from + 1);
    let cut = null;
    for (; a < upto; a++) {
      cut = cutAt(a, g);
      if (cut) break;
    }
    yield null;
    if (!cut) continue;
    parts.push({ first: from, last: a - 1, start, end: cut });
    from = a;
    start = cut;
  }
  if (!parts.length) return [yield* whole()];
  parts.push({ first: from, last: n - 1, start, end: null });
  const holds = new Set();
  for (const el of edits.keys()) {
    for (let p = el.parentNode; p && p !== root.parentNode && !holds.has(p); p = p.parentNode) holds.add(p);
  }
  const ctx = { g, edits, holds, sheetPx: g.sheetPx };
  const docs = [];
  const top = head(doc, root, GHOST_STYLE);
  for (const part of parts) {
    const out = [top];
    for (const piece of rootPart(root, ctx, part)) {
      out.push(piece);
      yield null;
    }
    out.push(TAIL);
    docs.push(out.join(""));
  }
  return docs;
}
