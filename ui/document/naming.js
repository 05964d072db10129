// A new text takes its name from its first line: once the writer has written
// a line and gone on to the next, the placeholder "Uden titel.md" becomes
// that line's words.

const UNTITLED = /^(?:(?:uden titel|untitled)(?: \d+)?|(?:ny tekst i penvik|new penvik document)(?: \(\d+\))?)\.md$/i;
const NAME_LIMIT = 60;
export const NAMING_DELAY = 1200;

/** Whether the file name is still a placeholder. */
export function isUntitled(path) {
  const s = String(path ?? "");
  const name = s.slice(Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\")) + 1);
  return UNTITLED.test(name);
}

/** The name the first line gives, or null while there is none yet. */
export function nameFromFirstLine(text) {
  const lines = String(text).split("\n");
  const index = lines.findIndex((l) => l.trim() !== "");
  if (index < 0 || index === lines.length - 1) return null;
  let name = lines[index]
    .replace(/<!--[\s\S]*?-->/g, "")
    .replace(/^ {0,3}(?:#{1,6}[ \t]+|(?:>[ \t]?)+|[-*+][ \t]+|\d+[.)][ \t]+)/, "")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\{>>[\s\S]*?<<\}/g, "")
    .replace(/\{--|--\}|\{\+\+|\+\+\}/g, "")
    .replace(/[*_`~]/g, "")
    .replace(/[\\/:*?"<>|]/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  const chars = [...name];
  if (chars.length > NAME_LIMIT) {
    name = chars.slice(0, NAME_LIMIT).join("");
    const blank = name.lastIndexOf(" ");
    if (blank > 30) name = name.slice(0, blank);
  }
  name = name.replace(/[. ]+$/, "");
  return name === "" ? null : name;
}

/**
 * The window's auto-naming. `deps`: current() (the session or null),
 * invoke, emit(event, detail), setTimeout/clearTimeout (optional).
 */
export function createAutoNaming(deps) {
  const later = deps.setTimeout ?? setTimeout;
  const cancel = deps.clearTimeout ?? clearTimeout;
  let timer = null;
  let running = false;

  async function fire() {
    timer = null;
    const session = deps.current();
    if (!session || running || !isUntitled(session.path)) return;
    const name = nameFromFirstLine(session.view.state.doc.toString());
    if (name == null) return;
    running = true;
    const from = session.path;
    try {
      await session.flush();
      const to = await deps.invoke("rename_open_document", { path: from, newName: name, numbered: true });
      if (to && deps.current() === session) {
        session.renamed(to);
        deps.emit("kx-moved", { from, to });
      }
    } catch {
      // keeps its placeholder name and is tried again after the next change
    } finally {
      running = false;
    }
  }

  return {
    changed() {
      const session = deps.current();
      if (!session || !isUntitled(session.path)) return;
      if (timer != null) cancel(timer);
      timer = later(fire, NAMING_DELAY);
    },
    stop() {
      if (timer != null) cancel(timer);
      timer = null;
    },
    fire,
  };
}
