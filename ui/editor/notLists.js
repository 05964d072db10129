// Lines that Markdown would wrongly take for lists: a Danish date at the
// start of a line ("5. marts") and a line of dialogue that begins with a
// dash. Plus Enter and Backspace in quotes and lists.

import { EditorSelection, Prec } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { isolateHistory } from "@codemirror/commands";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { deleteMarkupBackward, insertNewlineContinueMarkupCommand } from "@codemirror/lang-markdown";

const MONTHS = "januar|februar|marts|april|maj|juni|juli|august|september|oktober|november|december";
const DATE = new RegExp(String.raw`^((?:[ \t]*>)*[ \t]*\d{1,2})\. (?:${MONTHS})(?![\p{L}\p{N}])`, "u");

/** The length of a line's text up to the day number of a date at its start ("5. marts"), or null. */
export function dateMarkerLength(line) {
  const m = DATE.exec(line);
  return m ? m[1].length : null;
}

const VERBS = [
  "sagde", "siger", "spurgte", "spørger", "svarede", "svarer", "råbte", "råber", "hviskede", "hvisker",
  "mumlede", "mumler", "tilføjede", "tilføjer", "forklarede", "forklarer", "fortalte", "fortæller", "lød det",
];
const SPEECH_TAG = new RegExp(String.raw`(?:[,?!…]|\.\.\.) (?:${VERBS.join("|")})(?!\p{L})`, "u");
const DIALOGUE_START = /^- (?:[»"'“‹]|\p{Lu})/u;

/** Whether a line that begins with "- " is dialogue rather than a list item. */
export function isDialogueLine(line, previous) {
  if (!DIALOGUE_START.test(line)) return false;
  return SPEECH_TAG.test(line) || /^– \S/.test(previous ?? "");
}

/** The text with the leading "-" of every dialogue line made "–". */
export function fixDialogue(text) {
  let previous = "";
  return text
    .split("\n")
    .map((line) => {
      const fixed = isDialogueLine(line, previous) ? `–${line.slice(1)}` : line;
      if (fixed.trim() !== "") previous = fixed;
      return fixed;
    })
    .join("\n");
}

function listMarkAt(state, pos) {
  const tree = ensureSyntaxTree(state, pos + 1, 100) ?? syntaxTree(state);
  for (let node = tree.resolveInner(pos, 1); node; node = node.parent) {
    if (node.name === "ListMark") return node;
  }
  return null;
}

// The fix is an undo step of its own: one undo takes it back and leaves the typing.
const notListSpec = (changes) => ({ changes, userEvent: "input.notlist", annotations: isolateHistory.of("full") });

function previousNonBlank(doc, n) {
  for (let k = n - 1; k >= 1; k--) {
    const text = doc.line(k).text;
    if (text.trim() !== "") return text;
  }
  return "";
}

/** After Enter: a date or dialogue line taken for a list gets its mark fixed and the new line loses the marker. */
function fixAfterEnter(view, lineNumber) {
  const { state } = view;
  const doc = state.doc;
  if (lineNumber >= doc.lines) return;
  const line = doc.line(lineNumber);
  const next = doc.line(lineNumber + 1);
  const date = dateMarkerLength(line.text);
  if (date !== null && /^[ \t>]*\d{1,2}\. $/.test(next.text) && listMarkAt(state, line.from + date - 1)) {
    const marker = /\d{1,2}\. $/.exec(next.text);
    view.dispatch(notListSpec([{ from: line.from + date, insert: "\\" }, { from: next.from + marker.index, to: next.to }]));
    return;
  }
  if (/^- /.test(line.text) && next.text === "- " && isDialogueLine(line.text, previousNonBlank(doc, lineNumber)) && listMarkAt(state, line.from)) {
    view.dispatch(notListSpec([{ from: line.from, to: line.from + 1, insert: "–" }, { from: next.from, to: next.to }]));
  }
}

const continueMarkup = insertNewlineContinueMarkupCommand({ nonTightLists: false });

const onlyMarks = (text) => /^[ \t>]*$/.test(text);

/**
 * The line at the caret has just left a quote or list and holds at most the
 * outer quote marks. Text typed there would still belong to the paragraph
 * above (Markdown's lazy continuation), so a blank line goes between.
 */
function leaveBelow(view) {
  const { state } = view;
  const head = state.selection.main.head;
  const line = state.doc.lineAt(head);
  if (line.number === 1 || head !== line.to || !onlyMarks(line.text)) return;
  if (onlyMarks(state.doc.line(line.number - 1).text)) return;
  const blank = line.text.trimEnd();
  view.dispatch({
    changes: { from: line.from, to: line.to, insert: `${blank}\n${line.text}` },
    selection: EditorSelection.cursor(line.from + blank.length + 1 + line.text.length),
    userEvent: "input",
    scrollIntoView: true,
  });
}

/** Enter in quotes and lists. */
export function quoteListEnter(view) {
  const { state } = view;
  const main = state.selection.main;
  const single = state.selection.ranges.length === 1 && main.empty;
  const line = state.doc.lineAt(main.head);
  if (single && main.head === line.to && line.number > 1 && /^[ \t]*>[ \t]*$/.test(line.text) && /^[ \t]*>/.test(state.doc.line(line.number - 1).text)) {
    const above = state.doc.line(line.number - 1).text;
    // Below a quoted paragraph the quote is left with a blank line, else the next text joins it.
    const insert = onlyMarks(above) ? "" : "\n";
    view.dispatch({ changes: { from: line.from, to: line.to, insert }, selection: EditorSelection.cursor(line.from + insert.length), userEvent: "input", scrollIntoView: true });
    return true;
  }
  if (!continueMarkup(view)) return false;
  if (!single) return true;
  // An empty item or quote line that was left: the line count stays, the line keeps only outer marks.
  if (view.state.doc.lines === state.doc.lines && !onlyMarks(line.text)) leaveBelow(view);
  else fixAfterEnter(view, line.number);
  return true;
}

/**
 * Typing a character that completes a date at the line start: the character
 * goes in as typed, then a backslash keeps the day number from being a list
 * mark. An input handler: true when it handled the input.
 */
export function notListTyped(view, from, to, text, insert) {
  if (text.length !== 1 || /[\p{L}\p{N}\\]/u.test(text) || view.composing) return false;
  const line = view.state.doc.lineAt(from);
  const length = dateMarkerLength(view.state.doc.sliceString(line.from, from) + text);
  if (length === null) return false;
  view.dispatch(insert());
  const start = view.state.doc.lineAt(view.state.selection.main.head).from;
  if (start === line.from && listMarkAt(view.state, start + length - 1)) {
    view.dispatch(notListSpec({ from: start + length, insert: "\\" }));
  }
  return true;
}

/** Enter and Backspace for quotes and lists (high precedence), and the not-a-list input handler. */
export const quoteListKeys = [
  Prec.high(keymap.of([{ key: "Enter", run: quoteListEnter }, { key: "Backspace", run: deleteMarkupBackward }])),
  EditorView.inputHandler.of(notListTyped),
];
