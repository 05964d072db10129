import { test } from "node:test";
import assert from "node:assert/strict";
import { followLibraryChange } from "../../document/libraryMoves.js";

function windowWith(path) {
  const log = [];
  const session = {
    path,
    fileGone: () => log.push("save at the old path"),
    close: async (anyway) => log.push(`close ${anyway}`),
  };
  const textWindow = {
    current: session,
    showText: (r) => {
      log.push(`show ${r}`);
      textWindow.current = null;
    },
  };
  return { textWindow, log };
}

test("the open text follows its library entry: a rename or move waits for the backend, a deletion closes", async () => {
  const cases = [
    ["/bib/a.md", "/bib/a.md", "/bib/b.md", "rename", []],
    ["/bib/Roman/a.md", "/bib/Roman", "/bib/Bog", "rename", []],
    ["/bib/a.md", "/bib/a.md", "/bib/Arkiv/a.md", "move", []],
    ["/bib/Roman/a.md", "/bib/Roman", null, "delete", ["close true", "show null"]],
    ["/bib/Romaner/a.md", "/bib/Roman", null, "delete", []],
    ["/bib/roman/a.md", "/bib/Roman", null, "delete", []],
    ["/bib/a.md", "/bib/b.md", "/bib/c.md", "rename", []],
  ];
  for (const [open, from, to, how, want] of cases) {
    const { textWindow, log } = windowWith(open);
    await followLibraryChange(textWindow, from, to, how);
    assert.deepEqual(log, want, `${open} ${from} → ${to}`);
  }
  await followLibraryChange({ current: null }, "/bib/a.md", null, "delete");
});
