// JavaScript and CSS inside a text's HTML (<script>, <style>, style="" and
// on…="" attributes). Their grammars are a tenth of the page's start code and
// hardly any text holds them, so the bundle gives the HTML language these
// stand-ins in place of "@codemirror/lang-javascript" and "@codemirror/lang-css"
// (tools/build-ui.mjs) and the grammars are fetched when a text needs them.
// A text is parsed with the real grammars: `nestedLanguagesFor` is awaited
// before a text is put into the editor, and a parse that comes before them
// (a <script> typed or pasted) starts the load and treats the part as plain
// text until it is edited again.
import { NodeType, Parser, Tree } from "@lezer/common";

let loaded = null;
let loading = null;

/** Fetches both grammars once; resolves when they are there. */
export function loadNestedLanguages() {
  loading ??= Promise.all([import("@codemirror/lang-javascript"), import("@codemirror/lang-css")]).then(([js, css]) => {
    loaded = { js, css };
  });
  return loading;
}

// Where the HTML language nests another: a <script> or <style> element, or a
// style or event attribute (lang-html's own rules, taken wider).
const NESTS = /<(?:script|style)\b|\s(?:style|on[a-z]+)\s*=/i;

/**
 * Null when `text` needs neither grammar, or when they are there; else a
 * promise of them (failing, it resolves all the same: the text is then shown
 * with those parts as plain text).
 */
export function nestedLanguagesFor(text) {
  if (loaded || typeof text !== "string" || !NESTS.test(text)) return null;
  return loadNestedLanguages().catch(() => {});
}

// The part as one plain node, for a parse before the grammars are there.
class PlainParse {
  constructor(ranges) {
    this.from = ranges[0].from;
    this.to = ranges[ranges.length - 1].to;
    this.parsedPos = this.from;
    this.stoppedAt = null;
  }

  advance() {
    this.parsedPos = this.to;
    return new Tree(NodeType.none, [], [], this.to - this.from);
  }

  stopAt(pos) {
    this.stoppedAt = pos;
  }
}

// A parser that is the real one once the grammars are loaded.
class LaterParser extends Parser {
  constructor(pick) {
    super();
    this.pick = pick;
    this.real = null;
  }

  configure(config) {
    return new LaterParser((m) => this.pick(m).configure(config));
  }

  createParse(input, fragments, ranges) {
    if (!this.real && loaded) this.real = this.pick(loaded);
    if (this.real) return this.real.createParse(input, fragments, ranges);
    loadNestedLanguages().catch(() => {});
    return new PlainParse(ranges);
  }
}

const later = (pick) => ({ parser: new LaterParser(pick) });

// What lang-html takes from the two packages: the languages' parsers, and the
// language supports, whose only parts are completions (the editor's own
// completion replaces every language's).
export const javascriptLanguage = later((m) => m.js.javascriptLanguage.parser);
export const typescriptLanguage = later((m) => m.js.typescriptLanguage.parser);
export const jsxLanguage = later((m) => m.js.jsxLanguage.parser);
export const tsxLanguage = later((m) => m.js.tsxLanguage.parser);
export const cssLanguage = later((m) => m.css.cssLanguage.parser);
export const javascript = () => ({ support: [] });
export const css = () => ({ support: [] });
