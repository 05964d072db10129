// The library's status change, as the text window carries it out: the text
// this window shows gets its status tag rewritten in the editor (one edit the
// hidden-block protection lets through) and is saved at once; any other text
// is rewritten on disk by the backend.

import { setStatusTag } from "../editor/textStatus.js";
import { uiText } from "../shared/i18n.js";
import { samePath } from "./window.js";

// A shown version is read-only and goes when the writer returns to the text
// now: a status set on it would be lost.
const previewRefusal = () =>
  uiText(
    "Der vises en ældre udgave af teksten. Gå tilbage til nu for at sætte status.",
    "An older version of the text is shown. Go back to now to set the status.",
  );

/**
 * Sets the status tag of the editor's text to `id` (or removes it with null)
 * and asks for a save; false when nothing changed or a version is shown.
 */
export function setOpenStatus(view, id, win) {
  if (view.state.readOnly) return false;
  const change = setStatusTag(view.state.doc.toString(), id ?? null);
  if (change) view.dispatch({ changes: change, userEvent: "input.status" });
  win.dispatchEvent(new win.CustomEvent("kx-save-now"));
  return change !== null;
}

/**
 * The hook the library hands a status to: `path` the text, `id` the status or
 * null. `deps`: view, openPath () => the shown text's path or null, invoke, win.
 */
export function statusHook({ view, openPath, invoke, win }) {
  return async (path, id) => {
    const shown = openPath();
    if (shown && samePath(shown, path)) {
      if (view.state.readOnly) throw new Error(previewRefusal());
      setOpenStatus(view, id, win);
      return null;
    }
    return invoke("set_status", { path, status: id ?? null });
  };
}
