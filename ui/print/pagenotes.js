// Pages and footnotes of the print article. The engine lays the preview out
// as one column and breaks no pages of its own, so the article is laid out
// here: each page's text ends at its column's foot (a paragraph split between
// two lines, anything else moved whole to the next page), page breaks start
// a new page, and with `notes` the footnotes whose references stand on a page
// are put in a note block at that page's foot. The same layout then prints
// sheet by sheet.

const BLOCKS = "p, li, dt, dd, h1, h2, h3, h4, h5, h6, figure, .pv-wide, pre, hr, .pv-pagebreak, .pv-head";
const UNBREAKABLE = "h1, h2, h3, h4, h5, h6, figure, .pv-wide, pre, hr, .pv-pagebreak, .pv-head";
const HEADINGS = "h1, h2, h3, h4, h5, h6";
const MAX_PAGES = 5000;
const BREAKS = new Set([" ", "\t", "\n", "\r", "\u00a0", "-", "\u2010", "\u2013", "\u2014", "/"]);
const isSpace = (c) => /\s/.test(c);

function footnoteSection(article) {
  return [...article.children].find((c) => c.classList.contains("footnotes")) ?? null;
}

function inSkipped(node, article) {
  for (let n = node.parentElement; n && n !== article; n = n.parentElement) {
    if (n.classList.contains("footnotes") || n.classList.contains("pv-pagenotes")) return true;
  }
  return false;
}

/** The leaf blocks in document order: unbreakable ones and blocks that hold no other block. */
export function leafBlocks(article) {
  const out = [];
  for (const el of article.querySelectorAll(BLOCKS)) {
    if (inSkipped(el, article)) continue;
    if (el.parentElement?.closest(UNBREAKABLE) && article.contains(el.parentElement.closest(UNBREAKABLE))) continue;
    if (el.matches(UNBREAKABLE) || !el.querySelector(BLOCKS)) out.push(el);
  }
  return out;
}

// An empty copy of `el` that carries on its content after a split: no id,
// no cut, no push of its own.
function continuationOf(el) {
  const twin = el.cloneNode(false);
  twin.removeAttribute("id");
  twin.setAttribute("data-pv-split", "");
  twin.classList.remove("pv-cut");
  if ("pvPush" in twin.dataset) {
    twin.style.paddingTop = twin.dataset.pvPush;
    delete twin.dataset.pvPush;
    if (!twin.getAttribute("style")) twin.removeAttribute("style");
  }
  return twin;
}

/** Removes every change of `placePageNotes`: note blocks, pushes, splits and cuts. */
export function clearPageNotes(article) {
  for (const block of article.querySelectorAll(".pv-pagenotes")) block.remove();
  for (const space of article.querySelectorAll(".pv-space, .pv-gap")) space.remove();
  for (const el of article.querySelectorAll("[data-pv-push]")) {
    el.style.paddingTop = el.dataset.pvPush;
    if (!el.getAttribute("style")) el.removeAttribute("style");
    delete el.dataset.pvPush;
  }
  // In document order: an outer continuation is joined before the ones inside it.
  for (const split of article.querySelectorAll("[data-pv-split]")) {
    const before = split.previousElementSibling;
    if (before && before.tagName === split.tagName) {
      while (split.firstChild) before.appendChild(split.firstChild);
      split.remove();
    } else {
      split.removeAttribute("data-pv-split");
    }
  }
  for (const el of article.querySelectorAll(".pv-cut")) el.classList.remove("pv-cut");
  article.normalize();
  const section = footnoteSection(article);
  if (section) {
    section.hidden = false;
    for (const item of section.querySelectorAll(".footnote-item")) item.hidden = false;
  }
}

/**
 * Lays the article out in pages and, with `notes`, places the footnotes at
 * the foot of their pages. Geometry in layout pixels: `column` (a page's text
 * height), `pitch` (one page's column top to the next), `flow` (its top is
 * page 1's column top), `host` (where the measuring copy goes) or `measure`
 * (a measuring copy of the article's own, left empty), and `moves`,
 * a Map the layout fills with what it moved to a later page (see
 * `spacePages`). Answers the number of pages.
 */
export function placePageNotes(article, geometry, notes = true) {
  const steps = pageLayout(article, geometry, notes);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/**
 * `placePageNotes` a page at a time: yields 0 once it is ready to measure,
 * then the number of pages laid out so far after each page, and returns the
 * number of pages. Nothing else may change the article until it has run to
 * its end.
 */
export function* pageLayout(article, geometry, notes = true) {
  const { column, pitch, flow, host } = geometry;
  const zoom = geometry.zoom || 1;
  // What was moved onto a later page, each with the number of pages it
  // moved what follows it by: room between the pages is added afterwards
  // without laying them out again.
  const moves = geometry.moves ?? null;
  let counted = 0;
  const pagesMoved = (y) => {
    const to = Math.round(y / pitch);
    const k = Math.max(0, to - counted);
    counted = Math.max(counted, to);
    return k;
  };
  const moved = (el, prop, k) => {
    if (!moves || !k) return;
    const m = moves.get(el) ?? { prop, k: 0 };
    m.k += k;
    moves.set(el, m);
  };
  // Every change moves what follows it down and nothing else, so the layout
  // is measured once and the changes wait in `pending`, with `ahead` the
  // distance they will move what follows the last of them: a measurement
  // after a change would cost the engine a layout of the whole text, one a
  // page. The changes are written when a page needs the engine itself (its
  // notes, a code block, a word broken over two lines) and at the end.
  const pending = [];
  let ahead = 0;
  let last = null;
  const own = new Map();
  // The padding each element was given, and where the lines that run on past
  // a gap begin: {position of their first character, y}.
  const shifts = new Map();
  const gaps = new Map();
  // Each measured element's text and text nodes (see `textOf`).
  const texts = new Map();
  const flowTop = () => flow.getBoundingClientRect().top;
  // The pending move at the top of `el` and below its end; null where the
  // pending changes lie after it, which are written first.
  const aheadOf = (el) => {
    if (!pending.length) return { top: 0, bottom: 0 };
    if (el !== last && !(last.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING && !last.contains(el))) {
      flush();
      return { top: 0, bottom: 0 };
    }
    return { top: ahead - (own.get(el)?.total ?? 0), bottom: ahead };
  };
  const top = (el) => {
    const a = aheadOf(el);
    return (el.getBoundingClientRect().top - flowTop()) / zoom + a.top + (shifts.get(el) ?? 0);
  };
  const box = (el) => {
    const a = aheadOf(el);
    const r = el.getBoundingClientRect();
    const f = flowTop();
    const gap = gaps.get(el);
    const start = gap ? gap.y : (r.top - f) / zoom + a.top + (shifts.get(el) ?? 0);
    return { top: start, bottom: (r.bottom - f) / zoom + a.bottom };
  };
  const flowHeight = () => flow.getBoundingClientRect().height / zoom + ahead;
  const gap = 4;

  const refs = notes ? references(article) : [];
  const section = footnoteSection(article);
  let measure = null;
  if (refs.length && section) {
    section.hidden = true;
    measure = geometry.measure ?? null;
    if (!measure) {
      measure = article.cloneNode(false);
      measure.removeAttribute("id");
      measure.classList.add("pv-measure");
      measure.setAttribute("aria-hidden", "true");
      host.appendChild(measure);
    }
  } else if (section) {
    section.hidden = false;
  }
  const placed = new Set();
  let next = 0;
  // The leaf blocks once, kept in step with the splits; `start` is the first
  // one that may still reach below the page being laid out.
  const leaves = leafBlocks(article);
  let start = 0;

  const note = (el, op) => {
    pending.push({ el, ...op });
    const mine = own.get(el) ?? { total: 0, gaps: [] };
    mine.total += op.delta;
    if (op.index !== undefined) mine.gaps.push(op);
    own.set(el, mine);
    ahead += op.delta;
    last = el;
  };
  // Writes the pending changes; measurements are the engine's again.
  function flush() {
    for (const op of pending) {
      const el = op.el;
      if (op.index === undefined) {
        if (!("pvPush" in el.dataset)) el.dataset.pvPush = el.style.paddingTop;
        el.style.paddingTop = `${op.padding}px`;
      } else {
        const span = gapBefore(el, op.index);
        span.style.height = `${op.delta}px`;
        moved(span, "height", op.pages);
      }
    }
    pending.length = 0;
    own.clear();
    ahead = 0;
    last = null;
  }

  // Moves an element down so that its content begins at `y`: by its top
  // padding, which moves everything after it by just as much and so needs no
  // new measuring; a code block, whose background would grow with it, by an
  // empty block before it. Not by a margin, which a printer drops at the top
  // of a page. `now` is where it begins, when known.
  const push = (el, y, now = null) => {
    if (el.tagName === "PRE") {
      // The empty block parts the margins around it: measured as it goes.
      flush();
      let space = el.previousElementSibling;
      if (!space?.classList.contains("pv-space")) {
        space = document.createElement("div");
        space.className = "pv-space";
        space.setAttribute("aria-hidden", "true");
        el.before(space);
      }
      for (let i = 0; i < 3; i++) {
        const delta = y - top(el);
        if (Math.abs(delta) < 0.25) break;
        space.style.height = `${Math.max(0, (parseFloat(space.style.height) || 0) + delta)}px`;
      }
      moved(space, "height", pagesMoved(y));
      return;
    }
    const delta = y - (now ?? top(el));
    if (Math.abs(delta) < 0.25) return;
    const padding = (pending.findLast((op) => op.el === el && op.index === undefined)?.padding ?? (parseFloat(getComputedStyle(el).paddingTop) || 0)) + delta;
    shifts.set(el, (shifts.get(el) ?? 0) + delta);
    note(el, { delta, padding });
    moved(el, "paddingTop", pagesMoved(y));
  };
  const lineHeight = (el) => {
    const cs = getComputedStyle(el);
    const lh = parseFloat(cs.lineHeight);
    return Number.isFinite(lh) ? lh : (parseFloat(cs.fontSize) || 16) * 1.4;
  };

  // The leaf that goes to the next page in place of leaf `i`: the first of
  // the headings right before it, so that a heading never ends a page; `i`
  // itself when none stands there, or when they begin the page (they would
  // end the next one as well).
  const keepWithHeadings = (i, pageTop) => {
    let j = i;
    while (j > 0 && leaves[j - 1].matches(HEADINGS) && !leaves[j - 1].querySelector("sup.footnote-ref")) j--;
    if (j === i) return i;
    const t = top(leaves[j]);
    return t > pageTop + 0.5 ? j : i;
  };

  // Ready to measure: the changes above are in, so that the first
  // measurement lays the text out once with them.
  yield 0;

  let pages = 1;
  for (let page = 0; page < MAX_PAGES; page++) {
    const pageTop = page * pitch;
    if (pageTop >= flowHeight() - 0.5) break;
    if (page > 0) yield pages;
    pages = page + 1;
    const bottom = pageTop + column;
    const nextTop = pageTop + pitch;

    if (refs.length && next < refs.length) {
      const done = placeNotesOnPage(page, pageTop, bottom);
      if (done) {
        if (done.block && !done.block.classList.contains("pv-last")) {
          let at = done.following;
          // A page break after the notes ends this page already.
          if (leaves[at]?.classList.contains("pv-pagebreak")) at += 1;
          if (at < leaves.length) {
            push(leaves[at], nextTop);
            start = at;
          }
        }
        continue;
      }
    }

    for (let i = start; i < leaves.length; i++) {
      const el = leaves[i];
      const b = box(el);
      if (el.classList.contains("pv-pagebreak") && b.top >= pageTop - 1 && b.top <= bottom) {
        if (i + 1 < leaves.length) push(leaves[i + 1], nextTop);
        start = i + 1;
        break;
      }
      if (b.bottom <= bottom + 0.5 || b.top < pageTop - 1) {
        // Within the page, or taller than a page and running on.
        start = i + 1;
        continue;
      }
      if (b.top >= bottom - 0.5 || el.matches(UNBREAKABLE)) {
        if (b.top > pageTop + 0.5) {
          start = keepWithHeadings(i, pageTop);
          push(leaves[start], nextTop, start === i ? b.top : null);
        } else {
          start = i + 1;
        }
      } else {
        const how = gapAt(el, bottom, nextTop, b.top <= pageTop + 0.5);
        if (how === "whole") {
          start = keepWithHeadings(i, pageTop);
          push(leaves[start], nextTop, start === i ? b.top : null);
        } else {
          start = how === "fits" ? i + 1 : i;
        }
      }
      break;
    }
  }

  flush();
  partQuotes();
  if (measure && measure !== geometry.measure) measure.remove();
  if (section && refs.length) {
    const rest = [...section.querySelectorAll(".footnote-item")].filter((item) => !placed.has(item));
    if (rest.length) {
      section.hidden = false;
      for (const item of section.querySelectorAll(".footnote-item")) item.hidden = placed.has(item);
    }
  }
  return pages;

  // ---- quotes -----------------------------------------------------------------

  // A quote that runs on to the next page is parted where it does: the rule
  // beside it ends at one page's foot and begins again below the next
  // page's head, and the room between the pages (an empty block, a push, a
  // note block) stands between the two parts, outside both. The parts keep
  // the quote's height: the first loses its margin below, the second its
  // margin above, as an element split over two pages does.
  function partQuotes() {
    const inQuote = (el) => el.parentElement?.closest("blockquote") ?? null;
    const spacers = [];
    const remeasure = [];
    for (const el of article.querySelectorAll(".pv-gap, .pv-space, .pv-pagenotes, [data-pv-push]")) {
      if (!inQuote(el) || inSkipped(el, article)) continue;
      spacers.push(el);
    }
    if (!spacers.length) return;
    // A pushed element moves down by its top padding, which the rule would
    // run beside: an empty block before it takes the push instead. Where the
    // element has a margin above, it is measured before and after.
    for (const el of spacers) {
      if ("pvPush" in el.dataset && parseFloat(getComputedStyle(el).marginTop)) remeasure.push({ el, top: el.getBoundingClientRect().top });
    }
    const blocks = [...spacers];
    for (let k = 0; k < blocks.length; k++) {
      const el = blocks[k];
      if (!("pvPush" in el.dataset)) continue;
      const pushed = parseFloat(el.style.paddingTop) || 0;
      el.style.paddingTop = el.dataset.pvPush;
      delete el.dataset.pvPush;
      if (!el.getAttribute("style")) el.removeAttribute("style");
      const span = document.createElement("span");
      span.className = "pv-gap";
      span.setAttribute("aria-hidden", "true");
      span.style.height = `${Math.max(0, pushed - (parseFloat(getComputedStyle(el).paddingTop) || 0))}px`;
      el.before(span);
      const m = moves?.get(el);
      if (m) {
        moves.delete(el);
        moves.set(span, { prop: "height", k: m.k });
      }
      for (const r of remeasure) if (r.el === el) r.span = span;
      blocks[k] = span;
    }
    for (const spacer of blocks) {
      let quote = inQuote(spacer);
      for (let q = quote && inQuote(quote); q; q = inQuote(q)) quote = q;
      if (quote) partAt(spacer, quote);
    }
    // Where a pushed element's own margin above met the one before it, the
    // two no longer fold into one: its empty block gives the difference back.
    if (remeasure.length) {
      const errors = remeasure.map((r) => r.el.getBoundingClientRect().top - r.top);
      let before = 0;
      remeasure.forEach((r, k) => {
        const off = (errors[k] - before) / zoom;
        before = errors[k];
        if (r.span && Math.abs(off) >= 0.25) r.span.style.height = `${Math.max(0, (parseFloat(r.span.style.height) || 0) - off)}px`;
      });
    }
  }

  // Splits every element from `spacer`'s parent up to `quote` at `spacer`,
  // which then stands between `quote` and its continuation.
  function partAt(spacer, quote) {
    let level = spacer.parentElement;
    let moving = spacer.nextSibling;
    let copy = null;
    for (;;) {
      const twin = continuationOf(level);
      for (let n = moving; n; ) {
        const next = n.nextSibling;
        twin.appendChild(n);
        n = next;
      }
      if (copy) twin.insertBefore(copy, twin.firstChild);
      if (level.tagName === "OL") {
        // The continuation numbers on from the items left behind.
        const from = (level.start || 1) + [...level.children].filter((c) => c.tagName === "LI").length;
        twin.start = from;
        if (level.dataset.delim === ")") twin.style.counterReset = `kx-ol ${from - 1}`;
      }
      copy = twin;
      level.classList.add("pv-cut");
      if (level === quote) break;
      moving = level.nextSibling;
      level = level.parentElement;
    }
    quote.after(copy);
    copy.before(spacer);
    if (spacer.classList.contains("pv-pagenotes") && spacer.parentElement === article) {
      // Aligned with the text inside the quote; outside it, the text is the article's.
      spacer.style.marginLeft = "";
      spacer.style.width = "";
    } else if (spacer.classList.contains("pv-pagenotes")) {
      spacer.style.marginLeft = "";
      spacer.style.width = "";
      align(spacer);
    }
  }

  // ---- notes ----------------------------------------------------------------

  function refLine(ref) {
    const blockEl = ref.link.closest(BLOCKS) ?? ref.link.parentElement;
    const lh = lineHeight(blockEl);
    const { text, nodes } = textOf(blockEl);
    const sup = ref.link.closest("sup") ?? ref.link;
    let centre = null;
    // The first text after the reference, found by halving: the nodes are
    // in document order.
    let lo = 0;
    let hi = nodes.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (sup.compareDocumentPosition(nodes[mid].node) & Node.DOCUMENT_POSITION_FOLLOWING) hi = mid;
      else lo = mid + 1;
    }
    const at = lo < nodes.length ? nodes[lo].start : text.length;
    const pick = at > 0 ? at - 1 : at;
    if (pick < text.length) centre = centreAt(blockEl, pick);
    if (centre === null) centre = box(sup).bottom - lh / 2;
    return { centre, top: centre - lh / 2, bottom: centre + lh / 2, lh };
  }

  function noteBlock(list, over) {
    const block = document.createElement("div");
    block.className = "pv-pagenotes";
    block.setAttribute("role", "note");
    if (!list.length) {
      block.setAttribute("aria-hidden", "true");
      return block;
    }
    const ol = document.createElement("ol");
    for (const ref of list) {
      const li = document.createElement("li");
      const n = parseInt(ref.number, 10);
      li.value = Number.isFinite(n) ? n : 1;
      for (const child of ref.item.childNodes) li.appendChild(child.cloneNode(true));
      for (const el of li.querySelectorAll("[id]")) el.removeAttribute("id");
      ol.appendChild(li);
    }
    block.appendChild(ol);
    if (over) block.classList.add("pv-over");
    return block;
  }

  // The room a note block takes from the column, its divider's margin
  // within it (the block holds its margins, see print.css).
  function measured(list) {
    const block = noteBlock(list, false);
    measure.replaceChildren(block);
    const h = (block.getBoundingClientRect().bottom - measure.getBoundingClientRect().top) / zoom;
    measure.replaceChildren();
    return h;
  }

  function placeNotesOnPage(page, pageTop, bottom) {
    const candidates = [];
    for (let i = next; i < refs.length; i++) {
      const line = refLine(refs[i]);
      if (line.centre >= bottom) break;
      candidates.push({ ref: refs[i], line });
    }
    if (!candidates.length) return null;
    const taken = [];
    let cut = null;
    let height = 0;
    for (const c of candidates) {
      const h = measured([...taken, c.ref].map((x) => x.ref ?? x));
      const fits = c.line.bottom <= bottom - h - gap;
      const firstLines = taken.length === 0 && c.line.top - pageTop < 1.5 * c.line.lh;
      if (fits || firstLines) {
        taken.push(c);
        height = h;
      } else {
        cut = Math.min(bottom - height - gap, c.line.top + 1);
        break;
      }
    }
    if (cut === null) cut = bottom - height - gap;
    const list = taken.map((t) => t.ref);
    const block = noteBlock(list, list.length > 0 && height > column - gap);
    const { answer, following } = putBlock(block, cut, pageTop, bottom);
    if (answer === "skip") return { block: null };
    if (answer === "end") block.classList.add("pv-last");
    align(block);
    const b = box(block);
    const room = bottom - gap - b.bottom;
    if (b.top < bottom && room > 0) block.style.paddingTop = `${room}px`;
    else if (b.top < bottom && room < 0) {
      // A margin above the block that no cut took away (the last
      // paragraph's, or one inside the element before it) took that room:
      // the block gives back as much.
      const prev = block.previousElementSibling;
      const over = prev ? b.top - box(prev).bottom : 0;
      if (over > 0.25) block.style.marginTop = `${-Math.min(-room, over)}px`;
    }
    for (const t of list) placed.add(t.item);
    next += taken.length;
    return { block, following };
  }

  function align(block) {
    const a = article.getBoundingClientRect();
    const inset = parseFloat(getComputedStyle(article).paddingLeft) || 0;
    const left = block.getBoundingClientRect().left;
    const diff = (left - (a.left + inset * zoom)) / zoom;
    if (Math.abs(diff) >= 0.5) {
      block.style.marginLeft = `${-diff}px`;
      block.style.width = `${a.width / zoom - 2 * inset}px`;
    }
  }

  // Puts the note block into the flow at the cut line, before the headings
  // that would end the page above it. Answers how, and the index of the
  // first leaf block after it.
  function putBlock(block, cut, pageTop, bottom) {
    const put = putBlockAt(block, cut, pageTop, bottom);
    const heading = leaves[put.following - 1];
    if (put.answer !== "ok" || !heading?.matches(HEADINGS) || block.previousElementSibling !== heading) return put;
    const j = keepWithHeadings(put.following, pageTop);
    if (j === put.following) return put;
    heading.classList.remove("pv-cut");
    leaves[j].before(block);
    cutBefore(block);
    return { answer: "ok", following: j };
  }

  // Puts the note block into the flow at the cut line, with the pending
  // changes written first: what follows is measured by the engine again.
  // Answers how, and the index of the first leaf block after it.
  function putBlockAt(block, cut, pageTop, bottom) {
    for (let i = start; i < leaves.length; i++) {
      const el = leaves[i];
      const b = box(el);
      if (el.classList.contains("pv-pagebreak") && b.top >= pageTop - 1 && b.top <= bottom) {
        flush();
        el.before(block);
        return { answer: "ok", following: i };
      }
      if (b.bottom <= cut + 0.5) continue;
      const unbreakable = el.matches(UNBREAKABLE);
      if (unbreakable && b.top < pageTop - 1) return { answer: "skip", following: i };
      if (b.top >= cut || unbreakable) {
        flush();
        el.before(block);
        cutBefore(block);
        return { answer: "ok", following: i };
      }
      const rest = splitAt(el, cut, block);
      flush();
      if (rest && rest !== el) {
        leaves.splice(i + 1, 0, rest);
        return { answer: "ok", following: i + 1 };
      }
      if (!block.isConnected) el.after(block);
      const before = block.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING;
      return { answer: "ok", following: before ? i : i + 1 };
    }
    flush();
    if (section) section.before(block);
    else article.appendChild(block);
    return { answer: "end", following: leaves.length };
  }

  function cutBefore(block) {
    const prev = block.previousElementSibling;
    if (prev) prev.classList.add("pv-cut");
  }

  // ---- splitting --------------------------------------------------------------

  // The visible text of an element as one string with the text nodes it lies
  // in ({node, start}, in document order), made once per element and kept in
  // step with the splits below: a paragraph that runs over many pages is not
  // read again for each one. Positions are UTF-16 units of that string.
  function textOf(el) {
    let map = texts.get(el);
    if (map) return map;
    let text = "";
    const nodes = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement?.closest("sup.footnote-ref, .pv-pagenotes")) continue;
      if (!n.data) continue;
      nodes.push({ node: n, start: text.length });
      text += n.data;
    }
    map = { text, nodes };
    texts.set(el, map);
    return map;
  }

  // A change of the text nodes inside `el`: the maps of the elements around
  // it are made again when asked for.
  function forgetAround(el) {
    for (let n = el.parentElement; n && n !== article.parentElement; n = n.parentElement) texts.delete(n);
  }

  // The index in `map.nodes` of the node that holds position `i`.
  function nodeAt(map, i) {
    let lo = 0;
    let hi = map.nodes.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (map.nodes[mid].start <= i) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  // (Declarations, not constants: the layout returns above them.)
  function isHigh(code) {
    return code >= 0xd800 && code <= 0xdbff;
  }
  // The start of the character at `i` (a surrogate pair counts as one).
  function charStart(text, i) {
    const low = text.charCodeAt(i) >= 0xdc00 && text.charCodeAt(i) <= 0xdfff;
    return i > 0 && low && isHigh(text.charCodeAt(i - 1)) ? i - 1 : i;
  }
  function before(text, i) {
    return charStart(text, i - 1);
  }
  function solid(text, i) {
    return !isSpace(text[i]);
  }
  // The first position from `i` (below `end`) that is not white space; `end` when none.
  function nextSolid(text, i, end) {
    while (i < end && !solid(text, i)) i++;
    return i;
  }
  function anySolid(text, from, to) {
    for (let i = from; i < to; i++) if (solid(text, i)) return true;
    return false;
  }

  // An empty block in the text of `el` before position `i`.
  function gapBefore(el, i) {
    const map = textOf(el);
    const k = nodeAt(map, i);
    const entry = map.nodes[k];
    let tail = entry.node;
    if (i > entry.start) {
      tail = entry.node.splitText(i - entry.start);
      map.nodes.splice(k + 1, 0, { node: tail, start: i });
      forgetAround(el);
    }
    const span = document.createElement("span");
    span.className = "pv-gap";
    span.setAttribute("aria-hidden", "true");
    tail.before(span);
    return span;
  }

  function charCentre(el, i) {
    const map = textOf(el);
    const at = charStart(map.text, i);
    const entry = map.nodes[nodeAt(map, at)];
    const range = document.createRange();
    const offset = at - entry.start;
    range.setStart(entry.node, offset);
    range.setEnd(entry.node, Math.min(entry.node.length, offset + (isHigh(map.text.charCodeAt(at)) ? 2 : 1)));
    const rects = range.getClientRects();
    const r = rects.length ? rects[rects.length - 1] : range.getBoundingClientRect();
    return ((r.top + r.bottom) / 2 - flow.getBoundingClientRect().top) / zoom;
  }

  // Where the centre of the character at position `i` of `el` will be once
  // the pending changes are written.
  function centreAt(el, i) {
    const a = aheadOf(el);
    let centre = charCentre(el, i) + a.bottom;
    for (const g of own.get(el)?.gaps ?? []) if (g.index > i) centre -= g.delta;
    return centre;
  }

  // The first position of `el` from `from` that is not white space and
  // whose line reaches below `cut`, found by halving (the lines go down with
  // the text); the text's length when none does.
  function firstBelow(el, from, cut, centreOf, half) {
    const { text } = textOf(el);
    let lo = from;
    let hi = text.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const at = nextSolid(text, mid, hi);
      if (at >= hi) hi = mid;
      else if (centreOf(at) + half > cut) hi = at;
      else lo = at + 1;
    }
    return nextSolid(text, lo, text.length);
  }

  // Where the text of `el` breaks before the line that begins at `lineStart`
  // (`from` is where its part on this page begins). A word broken over two
  // lines goes down whole, its start on the line above; a word longer than a
  // line (no blank in a whole line: a web address, a row of marks) breaks
  // where the engine broke it, else it could never fit on any page.
  function breakBefore(el, from, lineStart, centreOf, half) {
    const { text } = textOf(el);
    if (lineStart <= from) return lineStart;
    const above = centreOf(before(text, lineStart)) - half;
    let at = lineStart;
    while (at > from && !BREAKS.has(text[at - 1])) {
      const prev = before(text, at);
      if (centreOf(prev) < above - 0.5) return lineStart;
      at = prev;
    }
    return at;
  }

  // The start of the line of `el` that holds position `at`, no earlier than `from`.
  function lineStartOf(el, from, at, centreOf, half) {
    const { text } = textOf(el);
    const lineCentre = centreOf(at);
    while (at > from && Math.abs(centreOf(before(text, at)) - lineCentre) < half) at = before(text, at);
    return at;
  }

  // Moves the lines of `el` from the first one reaching below `cut` down to
  // `y`, by an empty block in the text: the element stays whole, which costs
  // the engine far less than a new element beside it. Answers "gap",
  // "whole" (no line of it fits above the cut) or "fits". `atTop`: the part
  // of `el` on this page begins at the page's top, so that moving it whole
  // would only move it onto the next page's top again.
  function gapAt(el, cut, y, atTop) {
    const half = lineHeight(el) / 2;
    const { text } = textOf(el);
    const gap = gaps.get(el);
    const from = gap ? gap.index : 0;
    if (from >= text.length) return "fits";
    const centres = new Map();
    const centreOf = (i) => {
      if (!centres.has(i)) centres.set(i, centreAt(el, i));
      return centres.get(i);
    };
    const found = firstBelow(el, from, cut, centreOf, half);
    if (found >= text.length) return "fits";
    const lineCentre = centreOf(found);
    const lineStart = lineStartOf(el, from, found, centreOf, half);
    let at = breakBefore(el, from, lineStart, centreOf, half);
    if (!anySolid(text, from, at)) {
      if (!atTop && !gap) return "whole";
      // Already at a page's top: it breaks where its line does.
      if (!anySolid(text, from, lineStart)) return "fits";
      at = lineStart;
    }
    gaps.set(el, { index: at, y });
    if (at === lineStart) {
      // The line goes down whole and lands where the gap ends.
      note(el, { delta: Math.max(0, y - (lineCentre - half)), index: at, pages: pagesMoved(y) });
      return "gap";
    }
    // The start of a word broken over two lines goes down with its end, and
    // the lines after it wrap anew: measured as it goes.
    flush();
    const span = gapBefore(el, at);
    span.style.height = `${Math.max(0, y - (lineCentre - half))}px`;
    // Where the moved line landed, once: the line's own height may differ
    // from the paragraph's.
    const landed = charCentre(el, at) - half;
    if (Math.abs(landed - y) >= 0.25) span.style.height = `${Math.max(0, parseFloat(span.style.height) + y - landed)}px`;
    moved(span, "height", pagesMoved(y));
    return "gap";
  }

  // Splits `el` before the first line reaching below `cut`; the note block,
  // when given, goes between the halves. Answers the continuation, if any.
  function splitAt(el, cut, block = null) {
    // Its own pending gaps part its text: written before it is read.
    if (own.get(el)?.gaps.length) flush();
    const half = lineHeight(el) / 2;
    const map = textOf(el);
    const { text } = map;
    const centres = new Map();
    const centreOf = (i) => {
      if (!centres.has(i)) centres.set(i, centreAt(el, i));
      return centres.get(i);
    };
    const from = gaps.get(el)?.index ?? 0;
    const found = firstBelow(el, from, cut, centreOf, half);
    if (found >= text.length) {
      flush();
      el.classList.add("pv-cut");
      if (block) el.after(block);
      return null;
    }
    const lineStart = lineStartOf(el, 0, found, centreOf, half);
    const at = breakBefore(el, 0, lineStart, centreOf, half);
    // Nothing of it above the cut: the block goes before it whole.
    let solidBefore = at;
    while (solidBefore > 0 && !solid(text, solidBefore - 1)) solidBefore--;
    if (solidBefore === 0) {
      if (block) {
        flush();
        el.before(block);
        cutBefore(block);
        return null;
      }
      return el;
    }
    flush();
    const k = nodeAt(map, at);
    const entry = map.nodes[k];
    const tail = entry.node.splitText(at - entry.start);
    let moving = tail;
    let level = tail.parentNode;
    let copy = null;
    for (;;) {
      const twin = continuationOf(level);
      let n = moving;
      while (n) {
        const nextSibling = n.nextSibling;
        twin.appendChild(n);
        n = nextSibling;
      }
      if (copy) twin.insertBefore(copy, twin.firstChild);
      copy = twin;
      if (level === el) break;
      moving = level.nextSibling;
      level = level.parentNode;
    }
    el.after(copy);
    el.classList.add("pv-cut");
    if (block) el.after(block);
    // The text after the split went with its nodes into the continuation.
    const rest = map.nodes.slice(k + 1).map((e) => ({ node: e.node, start: e.start - at }));
    texts.set(copy, { text: text.slice(at), nodes: [{ node: tail, start: 0 }, ...rest] });
    texts.set(el, { text: text.slice(0, at), nodes: map.nodes.slice(0, k + 1) });
    forgetAround(el);
    return copy;
  }
}

/**
 * Puts `gap` layout pixels of room between the pages of a layout made with
 * no room between them, or takes it out again: each thing the layout moved
 * to a later page goes down by the room of the pages it moved over.
 */
export function spacePages(moves, gap) {
  for (const [el, m] of moves) {
    if (m.base === undefined) m.base = parseFloat(el.style[m.prop]) || 0;
    el.style[m.prop] = `${m.base + gap * m.k}px`;
  }
}

/** The references of the article in order, one per note: {link, item, number}. */
function references(article) {
  const section = footnoteSection(article);
  if (!section) return [];
  const seen = new Set();
  const out = [];
  for (const link of article.querySelectorAll("sup.footnote-ref a[href^='#fn']")) {
    if (section.contains(link) || link.closest(".pv-pagenotes")) continue;
    const id = decodeURIComponent(link.getAttribute("href").slice(1));
    const item = [...section.querySelectorAll(".footnote-item")].find((li) => li.id === id);
    if (!item || seen.has(item)) continue;
    seen.add(item);
    out.push({ link, item, number: link.textContent.replace(/[[\]]/g, "") });
  }
  return out;
}
