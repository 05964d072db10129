// Code and comment ranges of raw Markdown. Every scanner that looks for
// marks in the text (tags, dims, footnotes, suggestions) must skip what
// stands inside code, and most must skip HTML comments too; they share
// these functions. Plain strings only, so the print view can use them.
//
// A range is {from, to} in UTF-16 code units, `to` exclusive.

const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})(.*)$/;

function fencedBlocks(text) {
  const blocks = [];
  let open = null; // {from, char, length}
  let lineStart = 0;
  while (lineStart <= text.length) {
    let lineEnd = text.indexOf("\n", lineStart);
    if (lineEnd < 0) lineEnd = text.length;
    const m = FENCE_LINE.exec(text.slice(lineStart, lineEnd));
    if (m) {
      const run = m[1];
      const rest = m[2];
      if (!open) {
        // An info string with a backtick cannot follow a backtick fence.
        if (!(run[0] === "`" && rest.includes("`"))) {
          open = { from: lineStart, char: run[0], length: run.length, run };
        }
      } else if (run[0] === open.char && run.length >= open.length && rest.trim() === "") {
        blocks.push({ from: open.from, to: Math.min(lineEnd + 1, text.length) });
        open = null;
      }
    }
    if (lineEnd >= text.length) break;
    lineStart = lineEnd + 1;
  }
  // One never closed runs to the end of the text.
  if (open) blocks.push({ from: open.from, to: text.length, open: open.run });
  return blocks;
}

function inlineCode(text, from, to, out) {
  const runs = [];
  const re = /`+/g;
  re.lastIndex = from;
  for (let m; (m = re.exec(text)) && m.index < to; ) {
    const end = Math.min(m.index + m[0].length, to);
    runs.push({ from: m.index, length: end - m.index });
  }
  for (let i = 0; i < runs.length; ) {
    // An escaped backtick is text: a span can open only with the rest of its run.
    const open = escaped(text, runs[i].from) ? { from: runs[i].from + 1, length: runs[i].length - 1 } : runs[i];
    let j = i + 1;
    while (open.length > 0 && j < runs.length && runs[j].length !== open.length) j++;
    if (open.length > 0 && j < runs.length) {
      out.push({ from: open.from, to: runs[j].from + runs[j].length });
      i = j + 1;
    } else {
      i++;
    }
  }
}

let codeCache = { text: null, ranges: [] };
let fencedCache = { text: null, ranges: [] };

/** The fenced code blocks alone, each from its opening line to past its closing one. */
export function fencedRanges(text) {
  if (fencedCache.text !== text) fencedCache = { text, ranges: Object.freeze(fencedBlocks(text)) };
  return fencedCache.ranges;
}

/**
 * The line that closes a fenced block left open at the end of `text`, or ""
 * when none is: what the program adds at the end must not become code.
 */
export function closingFence(text) {
  const last = fencedRanges(text).at(-1);
  if (!last?.open) return "";
  return `${text.endsWith("\n") ? "" : "\n"}${last.open}\n`;
}

/** Fenced code blocks and inline code spans, in text order. */
export function codeRanges(text) {
  if (codeCache.text === text) return codeCache.ranges;
  const ranges = [];
  let pos = 0;
  for (const block of fencedBlocks(text)) {
    inlineCode(text, pos, block.from, ranges);
    ranges.push(block);
    pos = block.to;
  }
  inlineCode(text, pos, text.length, ranges);
  Object.freeze(ranges);
  codeCache = { text, ranges };
  return ranges;
}

/** Applies `fn` to every stretch outside code; code stays as it was. */
export function mapOutsideCode(text, fn) {
  let out = "";
  let pos = 0;
  for (const r of codeRanges(text)) {
    if (r.from > pos) out += fn(text.slice(pos, r.from), pos);
    out += text.slice(r.from, r.to);
    pos = r.to;
  }
  if (pos < text.length) out += fn(text.slice(pos), pos);
  return out;
}

// Whether one of the sorted, disjoint `ranges` holds `pos`; its start counts
// only when `withStart`.
function holds(ranges, pos, withStart) {
  let lo = 0;
  let hi = ranges.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (ranges[mid].to <= pos) lo = mid + 1;
    else if (ranges[mid].from > pos || (!withStart && ranges[mid].from === pos)) hi = mid - 1;
    else return true;
  }
  return false;
}

const insideAny = (ranges, pos) => holds(ranges, pos, true);

/** Whether `pos` lies strictly inside one of the sorted, disjoint `ranges` (not at an end). */
export const strictlyInside = (ranges, pos) => holds(ranges, pos, false);

/**
 * The ranges sorted by start, those that overlap joined: a position lies
 * strictly inside a joined range exactly when it lies strictly inside one of
 * the ranges. Ranges that only touch stay apart.
 */
export function joinRanges(ranges) {
  const sorted = [...ranges].sort((a, b) => a.from - b.from);
  const out = [];
  for (const r of sorted) {
    const last = out[out.length - 1];
    if (last && r.from < last.to) last.to = Math.max(last.to, r.to);
    else if (r.to > r.from) out.push({ from: r.from, to: r.to });
  }
  return out;
}

/** Whether the character at `pos` is escaped: an odd run of backslashes stands before it. */
export function escaped(text, pos) {
  let n = 0;
  while (pos - n - 1 >= 0 && text[pos - n - 1] === "\\") n++;
  return n % 2 === 1;
}

/** Text as it reads: each backslash escape of a punctuation mark gives the mark alone. */
export function unescapeMarkdown(text) {
  return String(text).replace(/\\([!-/:-@[-`{-~])/g, "$1");
}

let commentCache = { text: null, ranges: [] };

/** HTML comments outside code, in text order. An unclosed comment gives no range. */
export function commentRanges(text) {
  if (commentCache.text === text) return commentCache.ranges;
  const code = codeRanges(text);
  const ranges = [];
  let open = -1;
  const re = /<!--|-->/g;
  for (let m; (m = re.exec(text)); ) {
    // "<!-->" holds both marks; look for "-->" again inside it.
    re.lastIndex = m.index + (m[0] === "<!--" ? 2 : 3);
    if (m[0] === "<!--") {
      if (open < 0 && (insideAny(code, m.index) || escaped(text, m.index))) continue;
      open = m.index;
    } else if (open >= 0 && m.index >= open + 2) {
      ranges.push({ from: open, to: m.index + 3 });
      open = -1;
    }
  }
  Object.freeze(ranges);
  commentCache = { text, ranges };
  return ranges;
}

/** The text with every character but a line break inside `ranges` made a space. */
export function blankRanges(text, ranges) {
  if (ranges.length === 0) return text;
  const sorted = [...ranges].sort((a, b) => a.from - b.from);
  let out = "";
  let pos = 0;
  for (const r of sorted) {
    const from = Math.max(r.from, pos);
    const to = Math.min(r.to, text.length);
    if (to <= from) continue;
    out += text.slice(pos, from) + text.slice(from, to).replace(/[^\n]/g, " ");
    pos = to;
  }
  return out + text.slice(pos);
}
