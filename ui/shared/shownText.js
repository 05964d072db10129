// Names from outside (file names, folder names) and lines from files shown
// in lists (previews, headings, first lines, snippets) as the page shows
// them: a control character or a mark that turns the direction of the text
// must not change what the writer reads ("a" U+202E "txt.md" passing for
// "a.dm.txt", a heading reversed and running into the next field, an escape
// sequence, a line break inside a title). Each shows as U+FFFD, the mark
// every face can draw. The file keeps its text; only what is shown changes.
// The backend's shown_text does the same for window titles, dialogs and
// menus.

// Controls (C0, DEL, C1), the direction marks, embeddings, overrides and
// isolates, and the line and paragraph separators.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g;
const HIDDEN_BUT_BREAKS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g;

/** A name as shown: its controls and direction marks as U+FFFD. */
export function shownText(text) {
  return String(text ?? "").replace(HIDDEN, "\ufffd");
}

/** A message as shown: as `shownText`, but its own line breaks and tabs stay. */
export function shownMessage(text) {
  return String(text ?? "").replace(HIDDEN_BUT_BREAKS, "\ufffd");
}
