// Typed characters go into the text through the editor, not through the
// web view's own editing. The web view keeps an undo step of its own for
// every insertion it makes, with the nodes it touched, for as long as the
// page lives; the editor redraws those lines at once, so each step held on
// to a line the page no longer shows: an hour of typing kept tens of
// megabytes. The editor's own history is what undo uses.
//
// The transaction is the one the editor makes when it reads a typed
// character from the page: the input handlers first (quotes, slash commands,
// lists, ...), else the selection replaced, as "input.type", scrolled into view.
// Composition (dead keys, input methods), several selections and a target
// away from the selection are left to the web view as before.

import { EditorView } from "@codemirror/view";

/**
 * The range a beforeinput event would replace, in document positions, or
 * null when the event names none the editor can place.
 */
function targetOf(view, event) {
  const ranges = typeof event.getTargetRanges === "function" ? event.getTargetRanges() : [];
  if (ranges.length !== 1) return null;
  const r = ranges[0];
  try {
    const a = view.posAtDOM(r.startContainer, r.startOffset);
    const b = view.posAtDOM(r.endContainer, r.endOffset);
    return { from: Math.min(a, b), to: Math.max(a, b) };
  } catch {
    return null;
  }
}

function domCaret(view) {
  const sel = view.dom.ownerDocument.getSelection?.();
  if (!sel || !sel.isCollapsed || !sel.focusNode || !view.contentDOM.contains(sel.focusNode)) return null;
  try {
    return view.posAtDOM(sel.focusNode, sel.focusOffset);
  } catch {
    return null;
  }
}

/** True when the typed text was put in by the editor (the event is then cancelled). */
export function insertTyped(view, event) {
  if (event.inputType !== "insertText" || event.isComposing || view.composing || view.compositionStarted) return false;
  const text = event.data;
  if (typeof text !== "string" || text === "") return false;
  const { state } = view;
  if (state.selection.ranges.length !== 1) return false;
  const main = state.selection.main;
  const target = targetOf(view, event);
  if (!target) return false;
  if (target.from !== main.from || target.to !== main.to) {
    // Right after a command moved the caret and the line was drawn anew, the
    // web view may still name the caret it had before; the page's own caret
    // is where the editor put it, and the key goes there.
    if (!(main.empty && target.from === target.to && domCaret(view) === main.head)) return false;
  }
  let made = null;
  const defaultInsert = () =>
    made || (made = view.state.update(view.state.replaceSelection(text), { userEvent: "input.type", scrollIntoView: true }));
  if (!view.state.facet(EditorView.inputHandler).some((h) => h(view, main.from, main.to, text, defaultInsert))) {
    view.dispatch(defaultInsert());
  }
  return true;
}

export const typedText = EditorView.domEventHandlers({
  beforeinput: (event, view) => insertTyped(view, event),
});
