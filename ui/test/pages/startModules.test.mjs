// The text page's first paint loads only what the text needs: the side
// panels and the settings are built from a module the page imports after
// its first frame. Checked on a real build of the interface.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");

// A text of each module moved out of the start, as it stays in minified code.
const LATER = {
  "library panel": "Search the library",
  "versions tab": "Changed outside the app",
  "sources tab": "Import from Zotero",
  "settings": "Automatic updates in the background",
};

// The grammars of JavaScript and CSS in a text's HTML (their node names),
// fetched only for a text that has them.
const ON_DEMAND = { "JavaScript grammar": "VariableDefinition", "CSS grammar": "RuleSet" };

test("the panels' modules are loaded by the text page after its first frame, not before", () => {
  const out = mkdtempSync(join(tmpdir(), "penvik-ui-"));
  try {
    execFileSync(process.execPath, [join(root, "tools", "build-ui.mjs"), "--out", out], { cwd: root, stdio: "pipe" });
    const page = readFileSync(join(out, "index.html"), "utf8");
    const entry = /<script type="module"[^>]*src="([^"]+)"/.exec(page)[1];
    // Without a memory cache in the web context a preloaded module is
    // fetched again by its import: the page names no module but its entry.
    assert.doesNotMatch(page, /modulepreload/);
    const read = (key) => readFileSync(join(out, key), "utf8");
    // The start modules: the entry and what it imports statically, at any depth.
    const startKeys = new Set([entry]);
    for (const key of startKeys) {
      for (const m of read(key).matchAll(/(?:from|import)\s*"(\/assets\/[^"]+\.js)"/g)) startKeys.add(m[1]);
    }
    assert.ok(startKeys.size > 3, `the entry's static imports are followed: ${[...startKeys]}`);
    const start = [...startKeys].map(read).join("\n");
    for (const [what, text] of Object.entries(LATER)) {
      assert.ok(!start.includes(text), `the ${what} is not among the start modules`);
    }

    // One chunk holds them, and the start modules import it by its built name.
    const assets = readdirSync(join(out, "assets")).filter((f) => f.endsWith(".js"));
    const later = assets.filter((f) => Object.values(LATER).every((t) => read(`assets/${f}`).includes(t)));
    assert.equal(later.length, 1, `one chunk with every panel: ${later}`);
    assert.ok(start.includes(`import("/assets/${later[0]}")`), `the page imports ${later[0]}`);

    for (const [what, text] of Object.entries(ON_DEMAND)) {
      assert.ok(!start.includes(text), `the ${what} is not among the start modules`);
      assert.ok(assets.some((f) => read(`assets/${f}`).includes(text)), `the ${what} is built`);
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
