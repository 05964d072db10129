// Names from outside (file names, folder names) and lines from files shown
// in lists (previews, headings, first lines, snippets) as the page shows
// them: a control character or an invisible format character must not change
// what the writer reads ("a" U+202E "txt.md" passing for "a.dm.txt", "a"
// U+200B "b" for "ab", a heading reversed and running into the next field,
// an escape sequence, a line break inside a title). Each shows as U+FFFD, the
// mark every face can draw. The file keeps its text; only what is shown
// changes. The backend's shown_text does the same for window titles, dialogs
// and menus.

// Controls (C0, DEL, C1), the invisible format characters (the direction
// marks, embeddings, overrides and isolates, the zero-width spaces and
// joiners, the soft hyphen, the byte order mark, the tags), and the line and
// paragraph separators.
const HIDDEN = /[\p{Cc}\p{Cf}\u2028\u2029]/gu;
const HIDDEN_BUT_BREAKS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\p{Cf}\u2028\u2029]/gu;

// A zero-width joiner between two pictographs holds an emoji together (a
// family, "woman technologist"): it stays. Before it may stand the emoji
// form's selector or a skin tone.
const EMOJI_BEFORE = /[\p{Extended_Pictographic}\ufe0f\u{1f3fb}-\u{1f3ff}]$/u;
const EMOJI_AFTER = /^\p{Extended_Pictographic}/u;

function replaceHidden(text, pattern) {
  return text.replace(pattern, (c, at, whole) =>
    c === "\u200d" && EMOJI_BEFORE.test(whole.slice(Math.max(0, at - 2), at)) && EMOJI_AFTER.test(whole.slice(at + 1, at + 3)) ? c : "\ufffd",
  );
}

/** A name as shown: its controls and invisible format characters as U+FFFD. */
export function shownText(text) {
  return replaceHidden(String(text ?? ""), HIDDEN);
}

/** A message as shown: as `shownText`, but its own line breaks and tabs stay. */
export function shownMessage(text) {
  return replaceHidden(String(text ?? ""), HIDDEN_BUT_BREAKS);
}
