// Formatting as plain text functions: every command edits the Markdown source
// directly, so these take the whole text and the main selection and answer a
// text edit {start, end, replacement, selStart, selEnd}: replace the range by
// the replacement, then select from selStart to selEnd (positions in the text
// after the edit).

import { closingFence } from "./textSyntax.js";

/** Markdown line prefix: indentation, heading marks, ">", bullets, numbers, task box. */
export const LINE_PREFIX = /^[ \t]*(?:(?:#{1,6}|>|[-*+]|\d+[.)])[ \t]+(?:\[[ xX]\][ \t]+)?)*/;

const WORD_CHAR = /[\p{L}\p{N}]/u;
const JOINER = /['’-]/;

function isWordChar(ch) {
  return ch !== undefined && ch !== "" && WORD_CHAR.test(ch);
}

// A character that belongs to the word around position i: a letter or digit,
// or an apostrophe or hyphen with a letter or digit on both sides.
function inWord(text, i) {
  const ch = text[i];
  if (isWordChar(ch)) return true;
  return ch !== undefined && JOINER.test(ch) && isWordChar(text[i - 1]) && isWordChar(text[i + 1]);
}

/**
 * The word at a position: {start, end}. A position just before or just after
 * a word counts as in it; elsewhere both are the position.
 */
export function wordAt(text, pos) {
  let start = pos;
  let end = pos;
  while (start > 0 && inWord(text, start - 1)) start--;
  while (end < text.length && inWord(text, end)) end++;
  return { start, end };
}

function edit(start, end, replacement, selStart, selEnd = selStart) {
  return { start, end, replacement, selStart, selEnd };
}

// ---------------------------------------------------------------------------
// Lines

function lineStartAt(text, pos) {
  return text.lastIndexOf("\n", pos - 1) + 1;
}

function lineEndAt(text, pos) {
  const i = text.indexOf("\n", pos);
  return i < 0 ? text.length : i;
}

// The range of whole lines a selection covers; a selection that ends at the
// start of a line after a line break leaves that line out.
function lineBlock(text, from, to) {
  let end = to;
  if (to > from && text[to - 1] === "\n") end = to - 1;
  return { start: lineStartAt(text, from), end: lineEndAt(text, end) };
}

function prefixLength(line) {
  return LINE_PREFIX.exec(line)[0].length;
}

// ---------------------------------------------------------------------------
// Inline marks

function isUniform(mark) {
  return mark.length > 0 && [...mark].every((c) => c === mark[0]);
}

// Whether a run of `len` characters of a uniform mark's character carries it.
function carries(len, mark) {
  return mark.length === 1 ? len % 2 === 1 : len >= mark.length;
}

// How many characters removing the uniform mark takes from a run of `len`.
function removeCount(len, mark) {
  return mark.length > 1 && len > mark.length + 1 ? len : mark.length;
}

function runBefore(text, pos, ch, limit = 0) {
  let i = pos;
  while (i > limit && text[i - 1] === ch) i--;
  return pos - i;
}

function runAfter(text, pos, ch, limit = text.length) {
  let i = pos;
  while (i < limit && text[i] === ch) i++;
  return i - pos;
}

// The runs of a uniform mark's character in text[from, to): {start, end}.
function runs(text, from, to, ch) {
  const out = [];
  for (let i = from; i < to; ) {
    if (text[i] !== ch) {
      i++;
      continue;
    }
    const start = i;
    while (i < to && text[i] === ch) i++;
    out.push({ start, end: i });
  }
  return out;
}

// Marked stretches on a line after its prefix: consecutive pairs of runs that
// carry the mark, {start, innerStart, innerEnd, end}.
function stretchesOnLine(text, lineStart, lineEnd, mark) {
  const line = text.slice(lineStart, lineEnd);
  const from = lineStart + prefixLength(line);
  const carrying = runs(text, from, lineEnd, mark[0]).filter((r) => carries(r.end - r.start, mark));
  const out = [];
  for (let i = 0; i + 1 < carrying.length; i += 2) {
    const a = carrying[i];
    const b = carrying[i + 1];
    out.push({ start: a.start, innerStart: a.end, innerEnd: b.start, end: b.end });
  }
  return out;
}

function countOccurrences(s, needle) {
  if (!needle) return 0;
  let n = 0;
  for (let i = s.indexOf(needle); i >= 0; i = s.indexOf(needle, i + needle.length)) n++;
  return n;
}

// The opening mark at the start of s and the closing mark at its end, both
// real, with at most two carrying runs in s: {open, close} lengths to remove.
function wrappedInside(s, open, close) {
  if (s.length < open.length + close.length || !s.startsWith(open) || !s.endsWith(close)) return null;
  if (!isUniform(open) || !isUniform(close) || open[0] !== close[0]) {
    if (s.length < open.length + close.length) return null;
    return { open: open.length, close: close.length };
  }
  const ch = open[0];
  const head = runAfter(s, 0, ch);
  const tail = runBefore(s, s.length, ch);
  if (head === s.length) return null; // nothing but marks
  if (!carries(head, open) || !carries(tail, open)) return null;
  const carrying = runs(s, 0, s.length, ch).filter((r) => carries(r.end - r.start, open));
  if (carrying.length > 2) return null;
  return { open: removeCount(head, open), close: removeCount(tail, open) };
}

// The marks directly around [from, to), both real: {open, close} lengths to
// remove on either side, or null. `lo` and `hi` bound where marks may stand.
function wrappedOutside(text, from, to, open, close, lo = 0, hi = text.length) {
  if (from - open.length < lo || to + close.length > hi) return null;
  if (text.slice(from - open.length, from) !== open || text.slice(to, to + close.length) !== close) return null;
  if (!isUniform(open) || !isUniform(close) || open[0] !== close[0]) return { open: open.length, close: close.length };
  const before = runBefore(text, from, open[0], lo);
  const after = runAfter(text, to, open[0], hi);
  if (!carries(before, open) || !carries(after, open)) return null;
  return { open: removeCount(before, open), close: removeCount(after, open) };
}

// The selected text with its inner pairs of the mark removed, when they come
// in an even, non-zero number.
function withoutInnerPairs(s, open, close) {
  if (isUniform(open) && open === close) {
    const carrying = runs(s, 0, s.length, open[0]).filter((r) => carries(r.end - r.start, open));
    if (carrying.length === 0 || carrying.length % 2 !== 0) return s;
    let out = "";
    let at = 0;
    for (const r of carrying) {
      const len = r.end - r.start;
      out += s.slice(at, r.start) + open[0].repeat(len - removeCount(len, open));
      at = r.end;
    }
    return out + s.slice(at);
  }
  const opens = countOccurrences(s, open);
  const closes = countOccurrences(s, close);
  if (opens === 0 || opens !== closes) return s;
  return s.split(open).join("").split(close).join("");
}

function wrap(text, from, to, open, close) {
  let a = from;
  let b = to;
  if (text.slice(a, b).trim() !== "") {
    while (a < b && /\s/.test(text[a])) a++;
    while (b > a && /\s/.test(text[b - 1])) b--;
  }
  const inner = withoutInnerPairs(text.slice(a, b), open, close);
  return edit(a, b, open + inner + close, a + open.length, a + open.length + inner.length);
}

// Line by line: each line's part after its prefix and within the selection.
function toggleMarkByLine(text, from, to, open, close) {
  const block = lineBlock(text, from, to);
  const lines = text.slice(block.start, block.end).split("\n");
  const parts = [];
  let at = block.start;
  for (const line of lines) {
    const lineStart = at;
    const lineEnd = at + line.length;
    at = lineEnd + 1;
    const afterPrefix = lineStart + prefixLength(line);
    let a = Math.max(afterPrefix, from);
    let b = Math.min(lineEnd, to);
    while (a < b && /\s/.test(text[a])) a++;
    while (b > a && /\s/.test(text[b - 1])) b--;
    if (a >= b) {
      parts.push({ line, lineStart, blank: true });
      continue;
    }
    const inside = wrappedInside(text.slice(a, b), open, close);
    const outside = inside ? null : wrappedOutside(text, a, b, open, close, afterPrefix, lineEnd);
    parts.push({ line, lineStart, a, b, inside, outside });
  }
  const filled = parts.filter((p) => !p.blank);
  const unwrap = filled.length > 0 && filled.every((p) => p.inside || p.outside);
  const out = [];
  for (const p of parts) {
    if (p.blank) {
      out.push(p.line);
      continue;
    }
    const rel = (pos) => pos - p.lineStart;
    const head = p.line.slice(0, rel(p.a));
    const body = p.line.slice(rel(p.a), rel(p.b));
    const tail = p.line.slice(rel(p.b));
    if (unwrap && p.inside) {
      out.push(head + body.slice(p.inside.open, body.length - p.inside.close) + tail);
    } else if (unwrap && p.outside) {
      out.push(head.slice(0, head.length - p.outside.open) + body + tail.slice(p.outside.close));
    } else if (!unwrap && !p.inside && !p.outside) {
      out.push(head + open + body + close + tail);
    } else {
      out.push(p.line);
    }
  }
  const replacement = out.join("\n");
  return edit(block.start, block.end, replacement, block.start, block.start + replacement.length);
}

// Where a caret at the inner end of a marked stretch steps out to: after the
// closing mark; null when the caret is not there.
function stepOutOf(text, caret, open, close) {
  const lineStart = lineStartAt(text, caret);
  if (isUniform(open) && open === close) {
    const s = stretchesOnLine(text, lineStart, lineEndAt(text, caret), open)
      .find((st) => st.innerEnd === caret && st.innerStart < caret);
    return s ? s.end : null;
  }
  if (!text.startsWith(close, caret)) return null;
  const before = text.slice(lineStart, caret);
  const at = before.lastIndexOf(open);
  if (at < 0 || at + open.length === before.length || before.lastIndexOf(close) > at) return null;
  return caret + close.length;
}

// A caret between an opening and a closing mark with nothing between them.
function inEmptyPair(text, caret, open, close) {
  if (text.slice(caret - open.length, caret) !== open || !text.startsWith(close, caret)) return false;
  if (!(isUniform(open) && open === close)) return true;
  return runBefore(text, caret, open[0]) === open.length && runAfter(text, caret, open[0]) === open.length;
}

/**
 * Toggles an inline mark around the selection: bold "**", italic "*",
 * underline "<u>"/"</u>", strikethrough "~~", dim "{--"/"--}".
 *
 * A caret stays a caret, so that the next typed key never replaces a word:
 * at the inner end of a marked stretch it steps out past the closing mark
 * (type, mark, type the word, mark, type on); between an empty pair of marks
 * the pair goes; otherwise the word is marked or unmarked around the caret,
 * which keeps its place in the text.
 */
export function toggleMark(text, from, to, open, close = open) {
  if (from !== to) return markSelection(text, from, to, open, close);
  const caret = from;
  if (inEmptyPair(text, caret, open, close)) {
    return edit(caret - open.length, caret + close.length, "", caret - open.length);
  }
  const out = stepOutOf(text, caret, open, close);
  if (out !== null) return edit(caret, caret, "", out);
  const e = markSelection(text, caret, caret, open, close);
  if (e.selStart === e.selEnd) return e;
  const word = wordAt(text, caret);
  let at;
  if (word.start < word.end) {
    // The word stays selected in the result, with or without its marks.
    at = Math.min(e.selStart + (caret - word.start), e.selEnd);
  } else {
    // The caret stood beside a run of the mark, outside the word.
    at = caret <= e.start ? caret : caret + e.replacement.length - (e.end - e.start);
  }
  return { ...e, selStart: at, selEnd: at };
}

function markSelection(text, from, to, open, close) {
  const uniform = isUniform(open) && open === close;
  const ch = open[0];
  const caret = from === to ? from : null;

  // 1. Several lines, or a start inside the line's prefix: line by line.
  const block = lineBlock(text, from, to);
  const firstLineEnd = lineEndAt(text, block.start);
  const prefixEnd = block.start + prefixLength(text.slice(block.start, firstLineEnd));
  if (block.end > firstLineEnd || (from < to && from < prefixEnd)) {
    return toggleMarkByLine(text, from, to, open, close);
  }

  // 2. A caret: the word around it, or the word next to a run of the mark.
  if (from === to) {
    const w = wordAt(text, from);
    if (w.start < w.end) {
      from = w.start;
      to = w.end;
    } else if (uniform) {
      const before = runBefore(text, from, ch);
      const after = runAfter(text, from, ch);
      if (before > 0 && isWordChar(text[from - before - 1])) {
        if (carries(before, open)) return edit(from, from, "", from);
        const word = wordAt(text, from - before);
        from = word.start;
        to = word.end;
      } else if (after > 0 && isWordChar(text[from + after])) {
        if (carries(after, open)) return edit(from, from, "", from);
        const word = wordAt(text, from + after);
        from = word.start;
        to = word.end;
      } else {
        return edit(from, from, open + close, from + open.length);
      }
    } else {
      return edit(from, from, open + close, from + open.length);
    }
  }

  const lineStart = lineStartAt(text, from);
  const lineEnd = lineEndAt(text, from);
  const selected = text.slice(from, to);

  // 3. The selection itself is wrapped.
  const inside = wrappedInside(selected, open, close);
  if (inside) {
    const inner = selected.slice(inside.open, selected.length - inside.close);
    return edit(from, to, inner, from, from + inner.length);
  }

  // 4. The marks stand directly around the selection.
  const outside = wrappedOutside(text, from, to, open, close);
  if (outside) {
    return edit(from - outside.open, to + outside.close, selected, from - outside.open, to - outside.open);
  }

  // 5. One mark inside the selection joins or extends a marked stretch.
  if (uniform && open.length >= 2 && countOccurrences(selected, open) === 1) {
    const at = selected.indexOf(open);
    const rest = selected.slice(0, at) + selected.slice(at + open.length);
    if (countOccurrences(text.slice(0, from), open) % 2 === 1) {
      return edit(from, to, rest + open, from, from + rest.length);
    }
    return edit(from, to, open + rest, from + open.length, from + open.length + rest.length);
  }

  if (uniform) {
    const stretches = stretchesOnLine(text, lineStart, lineEnd, open);
    // 6. Inside a marked stretch: the selected part loses the mark.
    const around = stretches.find((s) => s.innerStart <= from && to <= s.innerEnd);
    if (around) {
      const openRun = text.slice(around.start, around.innerStart);
      const closeRun = text.slice(around.innerEnd, around.end);
      const keptOpen = openRun.slice(removeCount(openRun.length, open));
      const keptClose = closeRun.slice(removeCount(closeRun.length, open));
      if (caret !== null) {
        const inner = keptOpen + text.slice(around.innerStart, around.innerEnd) + keptClose;
        const shift = around.innerStart - around.start - keptOpen.length;
        return edit(around.start, around.end, inner, caret - shift);
      }
      const left = text.slice(around.innerStart, from);
      const right = text.slice(to, around.innerEnd);
      const leftCore = left.replace(/\s+$/, "");
      const rightCore = right.replace(/^\s+/, "");
      const leftPart = (leftCore ? openRun + leftCore + closeRun : "") + left.slice(leftCore.length);
      const rightPart = right.slice(0, right.length - rightCore.length) + (rightCore ? openRun + rightCore + closeRun : "");
      const mid = keptOpen + selected + keptClose;
      const selStart = around.start + leftPart.length + keptOpen.length;
      return edit(around.start, around.end, leftPart + mid + rightPart, selStart, selStart + selected.length);
    }
    // 7. A selection partly over a marked stretch takes in its run.
    for (const s of stretches) {
      if (from < s.start && to > s.start && to < s.end) to = s.end;
      else if (from > s.start && from < s.end && to > s.end) from = s.start;
    }
  }

  // 8. Wrap.
  return wrap(text, from, to, open, close);
}

// ---------------------------------------------------------------------------
// Headings

const HEADING = /^(#{1,6})[ \t]+/;

function* arrayBackwards(lines, index) {
  for (let i = Math.min(index, lines.length) - 1; i >= 0; i--) yield lines[i];
}

// The lines of the text before a line start, nearest first, read lazily: a
// long text is not split for a look at the last few headings.
function* linesBefore(text, lineStart) {
  let end = lineStart - 1;
  while (end >= 0) {
    const start = end === 0 ? 0 : text.lastIndexOf("\n", end - 1) + 1;
    yield text.slice(start, end);
    end = start - 1;
  }
}

const NUMBERED = /^(\d+)([.)]) /;

/**
 * The numbering prefix a heading of `level` on line `index` continues ("4. "),
 * from the nearest earlier heading of that level found before any heading of
 * a lower level; null when that heading is not numbered or there is none.
 * `lines` is a list, or any iterable of the earlier lines nearest first.
 */
export function nextHeadingNumber(lines, index, level) {
  const back = Array.isArray(lines) ? arrayBackwards(lines, index) : lines;
  for (const line of back) {
    const m = HEADING.exec(line);
    if (!m) continue;
    const l = m[1].length;
    if (l < level) return null;
    if (l > level) continue;
    const n = NUMBERED.exec(line.slice(m[0].length));
    return n ? `${Number(n[1]) + 1}${n[2]} ` : null;
  }
  return null;
}

/** Sets the lines of the selection to a heading of `level` (0: body text). */
export function setHeading(text, from, to, level) {
  const block = lineBlock(text, from, to);
  const lines = text.slice(block.start, block.end).split("\n");
  const prefix = level > 0 ? `${"#".repeat(level)} ` : "";
  const filled = lines.filter((l) => l.trim() !== "");
  let out;
  if (level > 0 && filled.length > 0 && filled.every((l) => l.startsWith(prefix))) {
    out = lines.map((l) => (l.trim() === "" ? l : l.replace(HEADING, "")));
  } else {
    out = lines.map((l) => (l.trim() === "" ? l : prefix + l.replace(HEADING, "")));
    if (level > 0 && lines.length === 1 && filled.length === 1) {
      const rest = out[0].slice(prefix.length);
      if (!NUMBERED.test(rest)) {
        const number = nextHeadingNumber(linesBefore(text, block.start), Infinity, level);
        if (number) out[0] = prefix + number + rest;
      }
    }
  }
  const replacement = out.join("\n");
  const end = block.start + replacement.length;
  return edit(block.start, block.end, replacement, end);
}

// ---------------------------------------------------------------------------
// Line prefixes

const KNOWN_PREFIX = /^(?:- \[[ xX]\] |- |\* |\+ |\d+\. |> )/;

// A checked task counts as a task: toggling tasks off must not just untick it.
function hasPrefix(rest, prefix) {
  if (prefix === "1. ") return /^\d+\. /.test(rest);
  if (prefix === "- [ ] ") return /^- \[[ xX]\] /.test(rest);
  return rest.startsWith(prefix);
}

/** Toggles a line prefix ("- ", "1. ", "- [ ] ", "> ") on the lines of the selection. */
export function toggleLinePrefix(text, from, to, prefix) {
  const block = lineBlock(text, from, to);
  const lines = text.slice(block.start, block.end).split("\n");
  const split = (l) => {
    const indent = /^[ \t]*/.exec(l)[0];
    return { indent, rest: l.slice(indent.length) };
  };
  const filled = lines.filter((l) => l.trim() !== "");
  const remove = filled.length > 0 && filled.every((l) => hasPrefix(split(l).rest, prefix));
  let n = 0;
  const out = lines.map((l) => {
    if (l.trim() === "") return l;
    const { indent, rest } = split(l);
    // A quote goes in front of what the line is, so lists and headings stay
    // what they were inside it.
    if (prefix === "> ") {
      if (remove) return indent + rest.slice(2);
      return hasPrefix(rest, prefix) ? l : prefix + l;
    }
    const bare = rest.replace(KNOWN_PREFIX, "");
    if (remove) return indent + bare;
    n++;
    return indent + (prefix === "1. " ? `${n}. ` : prefix) + bare;
  });
  const replacement = out.join("\n");
  return edit(block.start, block.end, replacement, block.start, block.start + replacement.length);
}

// ---------------------------------------------------------------------------
// Indenting

const INDENT_UNIT = "  ";
const LIST_MARK = /^[ \t]*(?:[-*+]|\d+[.)]|[a-zA-Z][.)])[ \t]+/;

const columns = (lead) => [...lead].reduce((c, ch) => (ch === "\t" ? c + 4 - (c % 4) : c + 1), 0);

/**
 * Indents (dir 1) or outdents (dir -1) the non-blank lines of the selection by
 * two spaces. A line is not indented so far that it would become code: four
 * columns or more only under a list item, and then less than four past the
 * item's text.
 */
export function indentLines(text, from, to, dir) {
  const block = lineBlock(text, from, to);
  const lines = text.slice(block.start, block.end).split("\n");
  // The list item the first line may belong to: the nearest non-blank line above.
  let listColumn = -1;
  for (let end = block.start - 1; end > 0; ) {
    const start = lineStartAt(text, end);
    const line = text.slice(start, end);
    if (line.trim() !== "") {
      const m = LIST_MARK.exec(line);
      if (m) listColumn = columns(m[0]);
      break;
    }
    end = start - 1;
  }
  const out = lines.map((l) => {
    if (l.trim() === "") return l;
    const lead = /^[ \t]*/.exec(l)[0];
    let next;
    if (dir < 0) {
      next = lead.startsWith("\t") ? lead.slice(1) : lead.slice(Math.min(INDENT_UNIT.length, /^ */.exec(lead)[0].length));
    } else {
      next = lead + INDENT_UNIT;
      const width = columns(next);
      if (width >= 4 && !(listColumn >= 0 && width < listColumn + 4)) next = lead;
    }
    const line = next + l.slice(lead.length);
    const m = LIST_MARK.exec(line);
    if (m) listColumn = columns(m[0]);
    else if (listColumn >= 0 && columns(next) < listColumn && !/^[ \t]*>/.test(line)) listColumn = -1;
    return line;
  });
  const replacement = out.join("\n");
  return edit(block.start, block.end, replacement, block.start, block.start + replacement.length);
}

// ---------------------------------------------------------------------------
// Links and footnotes

/** Makes the selection (or the word at the caret) the text of a link; the caret goes between "()". */
export function makeLink(text, from, to) {
  if (from === to) ({ start: from, end: to } = wordAt(text, from));
  const inner = text.slice(from, to);
  const replacement = `[${inner}]()`;
  const caret = from + inner.length + 3;
  return edit(from, to, replacement, caret);
}

/** The hashtag line: the last non-blank line when it is made only of "#" words, {from, to}. */
export function tagLineRange(text) {
  let end = text.length;
  while (end > 0 && /\s/.test(text[end - 1])) end--;
  if (end === 0) return null;
  const from = lineStartAt(text, end);
  const words = text.slice(from, end).trim().split(/[ \t]+/);
  if (!words.every((w) => /^#[^\s#]+$/u.test(w))) return null;
  return { from, to: lineEndAt(text, from) };
}

/**
 * A new footnote at the caret: the reference "[^n]" there and its definition
 * before the parked blocks or the tag line, else at the end.
 * {changes: [{from, insert}, {from, insert}], label, cursor}.
 */
export function insertFootnote(text, pos, definition = "") {
  let largest = 0;
  for (const m of text.matchAll(/\[\^([^\]\s]+)\]/g)) {
    if (/^\d+$/.test(m[1])) largest = Math.max(largest, Number(m[1]));
  }
  const label = String(largest + 1);
  const ref = `[^${label}]`;

  let at = text.length;
  const parked = /^<!-- kx:parkeret/m.exec(text);
  if (parked) at = parked.index;
  const tags = tagLineRange(text);
  if (tags && tags.from < at) at = tags.from;

  const before = text.slice(0, at) + (pos === at ? ref : "");
  // A fence left open before the definition's place is closed: the definition would be code.
  const fence = closingFence(before);
  const lead = fence ? `${fence}\n` : before === "" || before.endsWith("\n\n") ? "" : before.endsWith("\n") ? "\n" : "\n\n";
  const trail = at < text.length ? "\n\n" : "";
  const def = `${lead}[^${label}]: ${definition}${trail}`;

  const changes = [
    { from: pos, insert: ref },
    { from: at, insert: def },
  ];
  const cursor = pos + ref.length + (at < pos ? def.length : 0);
  return { changes, label, cursor };
}

// ---------------------------------------------------------------------------
// Whole-selection transforms

/**
 * A Markdown table of the non-blank lines: cells split at tabs, else at ";",
 * else at " | ", else one cell per line; the first line is the header.
 */
export function makeTable(text) {
  const lines = text.replace(/\r\n?/g, "\n").split("\n").filter((l) => l.trim() !== "");
  if (lines.length === 0) return "";
  const sep = ["\t", ";", " | "].find((s) => lines.some((l) => l.includes(s)));
  const rows = lines.map((l) => (sep ? l.split(sep) : [l]).map((c) => c.trim().replaceAll("|", "\\|")));
  const width = Math.max(...rows.map((r) => r.length));
  const row = (cells) => `| ${[...cells, ...Array(width - cells.length).fill("")].join(" | ")} |`;
  return [row(rows[0]), row(Array(width).fill("---")), ...rows.slice(1).map(row)].join("\n");
}

/** The text without dims, underline, links, bold, italic, strikethrough and code marks. */
export function clearFormatting(text) {
  return text
    .replace(/\{--([\s\S]*?)--\}/g, "$1")
    .replace(/<\/?u>/gi, "")
    .replace(/(?<!!)\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\*\*(.+?)\*\*/gs, "$1")
    .replace(/(?<![\p{L}\p{N}])__(.+?)__(?![\p{L}\p{N}])/gsu, "$1")
    .replace(/~~(.+?)~~/gs, "$1")
    .replace(/\*(?!\s)(.+?)\*/gs, "$1")
    .replace(/(?<![\p{L}\p{N}])_(?!\s)(.+?)_(?![\p{L}\p{N}])/gsu, "$1")
    .replace(/(`+)(.+?)\1/gs, "$2");
}
