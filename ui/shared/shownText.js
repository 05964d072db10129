// Names from outside (file names, folder names) as the page shows them: a
// control character or a mark that turns the direction of the text must
// not change what the writer reads ("a\u202Etxt.md" passing for "a.dm.txt",
// an escape sequence, a line break inside a title). The file keeps its name;
// only what is shown changes. The backend's shown_text does the same for
// window titles, dialogs and menus.

// C1 controls, the direction marks and overrides, and the line and
// paragraph separators: shown as U+FFFD.
const TURNS = /[\u0080-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g;
// C0 controls and DEL: shown as their control pictures (ESC as "␛").
const CONTROLS = /[\u0000-\u001f\u007f]/g;
const CONTROLS_BUT_BREAKS = /[\u0000-\u0008\u000b-\u001f\u007f]/g;

const picture = (c) => String.fromCharCode(c === "\u007f" ? 0x2421 : 0x2400 + c.charCodeAt(0));

/** A name as shown: controls as their pictures, direction marks as U+FFFD. */
export function shownText(text) {
  return String(text ?? "").replace(CONTROLS, picture).replace(TURNS, "\ufffd");
}

/** A message as shown: as `shownText`, but its own line breaks and tabs stay. */
export function shownMessage(text) {
  return String(text ?? "").replace(CONTROLS_BUT_BREAKS, picture).replace(TURNS, "\ufffd");
}
