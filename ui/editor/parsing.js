// The Markdown parse of a long text, carried on in slices of a few
// milliseconds. After an edit the editor parses for a moment and leaves the
// rest to a background worker which, in a web view without idle callbacks,
// starts half a second later and works 100 ms at a time: a key pressed then
// waits for it. Here the parse goes on at once in short slices, and the
// finished tree is handed to the editor with an empty transaction.

import { ViewPlugin } from "@codemirror/view";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { TreeFragment } from "@lezer/common";
import { parser as markdownParser } from "@lezer/markdown";

export const SLICE_MS = 4;
// As far past the visible text as the editor's own worker parses.
const AHEAD = 100_000;

// A task of its own, without a timer's clamping and throttling. One channel
// for all: WebKit takes about a millisecond to make one, on every key.
let channel = null;
const waiting = [];
function soon(fn) {
  if (typeof MessageChannel !== "function") return void setTimeout(fn, 0);
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => waiting.shift()?.();
    channel.port1.unref?.(); // Node: a listening port would keep its process alive
  }
  waiting.push(fn);
  channel.port2.postMessage(null);
}

export const parseInSlices = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.view = view;
      this.pending = false;
      this.destroyed = false;
      this.schedule();
    }

    update(u) {
      if (u.docChanged || u.viewportChanged) this.schedule();
    }

    schedule() {
      if (this.pending || this.destroyed) return;
      this.pending = true;
      soon(() => this.step());
    }

    step() {
      this.pending = false;
      if (this.destroyed) return;
      const { state } = this.view;
      const upto = Math.min(state.doc.length, this.view.viewport.to + AHEAD);
      const tree = ensureSyntaxTree(state, upto, SLICE_MS);
      if (!tree) this.schedule();
      else if (tree !== syntaxTree(state)) this.view.dispatch({});
    }

    destroy() {
      this.destroyed = true;
    }
  },
);

// A text written with single line breaks is one paragraph of thousands of
// lines, parsed whole again after every key. Such a paragraph ends, once it
// holds LONG_PARAGRAPH characters, before a line at the top level that starts
// with a letter (read on its own, that line starts a paragraph all the same)
// and that is one of the lines picked by their text alone: an edit then moves
// no cut but its own paragraph's, and the parse after it is kept. Lines that
// are all alike are cut anywhere, later.
export const LONG_PARAGRAPH = 1_000;
const LONGEST_PARAGRAPH = 8 * LONG_PARAGRAPH;
const LETTER = /^\p{L}/u;

function picked(text) {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) | 0;
  return (h & 7) === 0;
}

// Not a table or link definitions, whose lines the parser reads otherwise.
function plainStart(content) {
  const nl = content.indexOf("\n");
  return content[0] !== "[" && !content.slice(0, nl < 0 ? content.length : nl).includes("|");
}

export const LongParagraphEnd = {
  parseBlock: [
    {
      name: "LongParagraphEnd",
      parse: () => false,
      endLeaf: (cx, line, leaf) =>
        leaf.content.length >= LONG_PARAGRAPH &&
        cx.depth === 1 &&
        line.pos === 0 &&
        LETTER.test(line.text) &&
        (leaf.content.length >= LONGEST_PARAGRAPH || picked(line.text)) &&
        plainStart(leaf.content),
    },
  ],
};

// A comment to oneself that closes on its line with words after it ("<!--
// check --> The tide …", as Ctrl+Alt+N puts one before a paragraph's first
// words) begins a paragraph: read as an HTML block, the words after it would
// show as code. Printing takes it so already: the comment goes, the words stay.
const htmlBlock = markdownParser.blockParsers[markdownParser.blockNames.indexOf("HTMLBlock")];
const COMMENT_THEN_WORDS = /^<!--(?:-?>|[\s\S]*?-->)[ \t]*\S/;

export const CommentLeadsParagraph = {
  parseBlock: [
    {
      name: "HTMLBlock",
      parse: (cx, line) => (COMMENT_THEN_WORDS.test(line.text.slice(line.pos)) ? false : htmlBlock(cx, line)),
    },
  ],
};

// After an edit the parser takes over the unchanged text before it only up
// to its last blank line, as a paragraph might run on into the edit. A text
// without blank lines is then parsed again from its top after every key. A
// paragraph whose next line lies wholly before the edit ends where it did, so
// the text before the edit is handed back closed behind the last such one.
const REUSE_LOOKBACK = 4;

function closedBefore(fragment, input) {
  const { tree, offset } = fragment;
  const end = fragment.to;
  let node = tree.topNode.childBefore(end + offset);
  for (let n = 0; node && n < REUSE_LOOKBACK; n++, node = node.prevSibling) {
    const to = node.to - offset;
    if (to <= fragment.from) return fragment;
    if (node.name !== "Paragraph") continue;
    const tail = input.read(to, end);
    // A blank line in between: the parser's own cut is as good.
    if (/\n[ \t>]*\n/.test(tail)) return fragment;
    const next = tail.indexOf("\n", 1);
    if (tail[0] !== "\n" || next < 0) continue;
    return new TreeFragment(fragment.from, to, tree, offset, fragment.openStart, false);
  }
  return fragment;
}

/** The Markdown support with the text before an edit reused up to its last paragraph. */
export function reuseBeforeEdits(support) {
  const parser = support.language.parser;
  const createParse = parser.createParse.bind(parser);
  parser.createParse = (input, fragments, ranges) =>
    createParse(input, fragments.map((f) => (f.openEnd ? closedBefore(f, input) : f)), ranges);
  return support;
}
