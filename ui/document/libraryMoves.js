// How the text window follows what its library panel did to the entry that
// holds its open text. A move or rename is followed by the backend, which
// re-registers the text and sends "document-moved" to every window. A
// deleted text is closed and the empty screen shown.

import { samePath } from "./window.js";

function atOrBelow(path, entry) {
  if (samePath(path, entry)) return true;
  const p = String(path ?? "");
  const e = String(entry ?? "");
  if (e === "" || !p.startsWith(e) || p.length <= e.length) return false;
  return e.endsWith("/") || e.endsWith("\\") || p[e.length] === "/" || p[e.length] === "\\";
}

/** `how`: "rename", "move" or "delete" (`to` is then null). */
export async function followLibraryChange(textWindow, from, to, _how) {
  const session = textWindow?.current;
  if (!session || !atOrBelow(session.path, from)) return;
  if (to != null) return;
  try {
    await session.close(true);
  } catch {
    // the file is gone either way; unsaved text went to the backup folder
  }
  if (textWindow.current === session) textWindow.showText(null);
}
