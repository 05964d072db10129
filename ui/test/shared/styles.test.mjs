// The shared style sheet: every custom property the interface reads resolves in
// every theme, the theme blocks are complete, and the font faces match the
// fonts the build makes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, existsSync, statSync, mkdtempSync, rmSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { FONTS, buildFonts } from "../../../tools/build-fonts.mjs";
import { EDITOR_FONTS } from "../../shared/theme.js";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const sheetPath = path.join(uiDir, "shared", "styles.css");
const sheet = readFileSync(sheetPath, "utf8");

function sourceFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (["dist", "test", "fonts", "node_modules"].includes(entry.name)) continue;
      out.push(...sourceFiles(full));
    } else if (/\.(css|js|mjs|html)$/.test(entry.name)) {
      out.push(full);
    }
  }
  return out;
}

const NAME = String.raw`--[\p{L}\p{N}_-]+`;

function stripComments(text, file) {
  if (file.endsWith(".css")) return text.replace(/\/\*[\s\S]*?\*\//g, "");
  return text;
}

// var(--x) and var(--x, fallback) uses, with whether a fallback is given.
function uses(text) {
  const out = [];
  for (const m of text.matchAll(new RegExp(String.raw`var\(\s*(${NAME})\s*(,)?`, "gu"))) {
    out.push({ name: m[1], fallback: m[2] === "," });
  }
  return out;
}

// Properties a file gives a value: declarations in style sheets, and in
// scripts setProperty calls and style-object keys.
function definitions(text, file) {
  const out = new Set();
  if (file.endsWith(".css")) {
    for (const m of text.matchAll(new RegExp(String.raw`(${NAME})\s*:`, "gu"))) out.add(m[1]);
    for (const m of text.matchAll(new RegExp(String.raw`@property\s+(${NAME})`, "gu"))) out.add(m[1]);
  } else {
    for (const m of text.matchAll(new RegExp(String.raw`setProperty\(\s*["'\x60](${NAME})["'\x60]`, "gu"))) out.add(m[1]);
    for (const m of text.matchAll(new RegExp(String.raw`["'](${NAME})["']\s*:`, "gu"))) out.add(m[1]);
  }
  return out;
}

// The declarations of the first rule whose selector is exactly `selector`.
function block(selector) {
  const text = stripComments(sheet, ".css");
  const re = new RegExp(String.raw`(^|[}\s])${selector.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\s*\{([^}]*)\}`, "u");
  const m = text.match(re);
  assert.ok(m, `no rule for ${selector}`);
  const decls = new Map();
  for (const d of m[2].matchAll(new RegExp(String.raw`(${NAME})\s*:\s*([^;]+);`, "gu"))) {
    decls.set(d[1], d[2].trim());
  }
  return decls;
}

const light = block(":root");
const dark = block("body.dark");
const evening = block("body.dark.aften");
const isColour = (v) => /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(v);

test("every custom property read without a fallback is given a value somewhere", () => {
  const files = sourceFiles(uiDir);
  assert.ok(files.includes(sheetPath));
  const defined = new Set();
  const read = [];
  for (const file of files) {
    const text = stripComments(readFileSync(file, "utf8"), file);
    for (const d of definitions(text, file)) defined.add(d);
    for (const u of uses(text)) read.push({ ...u, file: path.relative(uiDir, file) });
  }
  const missing = read.filter((u) => !u.fallback && !defined.has(u.name)).map((u) => `${u.name} in ${u.file}`);
  assert.deepEqual([...new Set(missing)], []);
});

test("every colour token the interface reads is defined for each theme", () => {
  // Properties set by scripts or on single elements are not theme tokens.
  const files = sourceFiles(uiDir);
  const problems = [];
  for (const file of files) {
    const text = stripComments(readFileSync(file, "utf8"), file);
    for (const { name } of uses(text)) {
      if (!light.has(name)) continue;
      const value = light.get(name);
      if (!isColour(value)) continue;
      if (!dark.has(name)) problems.push(`${name} has no dark value (${path.relative(uiDir, file)})`);
    }
  }
  assert.deepEqual([...new Set(problems)], []);
});

test("the theme blocks are complete and consistent", () => {
  const lightColours = [...light].filter(([, v]) => isColour(v)).map(([k]) => k);
  assert.ok(lightColours.length >= 40, "the light theme defines the colour tokens");
  for (const name of lightColours) {
    assert.ok(dark.has(name), `${name}: no dark value`);
    assert.ok(isColour(dark.get(name)), `${name}: dark value ${dark.get(name)} is not a colour`);
  }
  for (const [name, value] of dark) {
    assert.ok(light.has(name), `${name}: only in the dark theme`);
    if (isColour(light.get(name))) assert.ok(isColour(value), `${name}: dark value ${value}`);
  }
  for (const [name, value] of evening) {
    assert.ok(dark.has(name), `${name}: in the evening theme but not in the dark one`);
    assert.ok(isColour(value), `${name}: evening value ${value} is not a colour`);
  }
  assert.equal(light.get("color-scheme"), undefined, "color-scheme is a property, not a token");
  assert.match(sheet, /:root\s*\{\s*color-scheme:\s*light;/);
  assert.match(sheet, /body\.dark\s*\{\s*color-scheme:\s*dark;/);
});

test("registered colour tokens start from their light value and fade on a theme change", () => {
  const registered = [...sheet.matchAll(new RegExp(String.raw`@property\s+(${NAME})\s*\{([^}]*)\}`, "gu"))];
  assert.ok(registered.length > 0);
  const fading = sheet.match(/body\.tema-skift\s*\{([^}]*)\}/);
  assert.ok(fading, "no rule for body.tema-skift");
  for (const [, name, body] of registered) {
    assert.match(body, /syntax:\s*"<color>"/, name);
    assert.match(body, /inherits:\s*true/, name);
    const initial = body.match(/initial-value:\s*([^;]+);/)[1].trim();
    assert.equal(initial, light.get(name), `${name}: initial value`);
    assert.ok(fading[1].includes(`${name} 1.4s`), `${name} does not fade`);
  }
});

test("before any script runs the page shows the light surface", () => {
  assert.equal(light.get("--flade"), "#f5f6f7");
  // the background belongs to the body (it reaches the canvas); the html element has none
  const html = stripComments(sheet, ".css").match(/(^|\})\s*html\s*\{([^}]*)\}/);
  assert.ok(!html || !/background/.test(html[2]), "html must not paint a background of its own");
  assert.match(sheet, /\nbody\s*\{[^}]*background:\s*var\(--flade\)/);
});

test("the font faces name the fonts the build makes, and the writing fonts are declared", () => {
  const faces = [...sheet.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => ({
    family: m[1].match(/font-family:\s*"([^"]+)"/)[1],
    url: m[1].match(/url\("([^"]+)"\)/)[1],
  }));
  const stems = new Set(faces.map((f) => path.basename(f.url, ".woff2")));
  assert.deepEqual([...stems].sort(), FONTS.map((f) => f.stem).sort());
  for (const f of faces) assert.match(f.url, /^\.\/fonts\/[A-Za-z-]+\.woff2$/);
  const families = new Set(faces.map((f) => f.family));
  for (const name of [...EDITOR_FONTS, "Newsreader"]) assert.ok(families.has(name), `${name} has no face`);

  // When the fonts are built, each face points at a real woff2 file.
  const fontsDir = path.join(uiDir, "shared", "fonts");
  if (existsSync(fontsDir)) {
    for (const f of faces) {
      const file = path.join(uiDir, "shared", f.url);
      assert.ok(existsSync(file) && statSync(file).size > 1000, `${f.url} is missing`);
      assert.equal(readFileSync(file).subarray(0, 4).toString("latin1"), "wOF2", `${f.url} is no woff2`);
    }
  }
});

test("reduced motion switches every transition and animation off", () => {
  const m = sheet.match(/@media \(prefers-reduced-motion: reduce\)\s*\{([\s\S]*?)\n\}/);
  assert.ok(m, "no reduced-motion rules");
  assert.match(m[1], /transition-duration:\s*0s !important/);
  assert.match(m[1], /animation:\s*none !important/);
});

test("the licence file carries the font licence for every family shipped", () => {
  const licences = readFileSync(path.join(uiDir, "..", "resources", "LICENSES.txt"), "utf8");
  assert.match(licences, /SIL OPEN FONT LICENSE Version 1\.1/);
  const families = new Set([...sheet.matchAll(/@font-face\s*\{[^}]*font-family:\s*"([^"]+)"/g)].map((m) => m[1]));
  for (const family of families) {
    const entry = licences.split(/\n\n/).find((para) => para.startsWith(`${family}\n`));
    assert.ok(entry && /Copyright/.test(entry), `${family} has no copyright notice`);
  }
});

// Reads a built font's axes and whether it maps some characters, with Debian's fontTools.
function inspectFont(file, chars) {
  const script = `
import json, sys
from fontTools.ttLib import TTFont
f = TTFont(sys.argv[1])
cmap = f.getBestCmap()
axes = {a.axisTag: [a.minValue, a.maxValue] for a in f["fvar"].axes} if "fvar" in f else {}
print(json.dumps({"axes": axes, "has": [ord(c) in cmap for c in sys.argv[2]]}))
`;
  const r = spawnSync("/usr/bin/python3", ["-c", script, file, chars], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const haveFontTools =
  spawnSync("/usr/bin/python3", ["-c", "import fontTools.varLib.instancer, brotli"]).status === 0 &&
  existsSync(path.join(uiDir, "..", "node_modules", "@fontsource-variable", "recursive"));

test("the font build makes Recursive Halvmono and the other faces", { skip: !haveFontTools && "fonttools or the font packages are missing" }, async () => {
  const out = mkdtempSync(path.join(tmpdir(), "penvik-fonts-test-"));
  try {
    await buildFonts(out);
    for (const { stem } of FONTS) {
      const file = path.join(out, `${stem}.woff2`);
      assert.equal(readFileSync(file).subarray(0, 4).toString("latin1"), "wOF2", stem);
    }
    const latin = "aæøåÆØÅéüßœ«»–—‘’“”…€";
    const recursive = inspectFont(path.join(out, "RecursiveHalvmono.woff2"), latin + "Ж");
    // the mono, casual and cursive axes are fixed; weight and slant stay variable
    assert.deepEqual(recursive.axes, { wght: [300, 800], slnt: [-15, 0] });
    assert.deepEqual(recursive.has, [...latin].map(() => true).concat([false]), "Latin only");
    for (const stem of ["Literata", "Newsreader", "SchibstedGrotesk", "IBMPlexMonoVar-Roman"]) {
      const f = inspectFont(path.join(out, `${stem}.woff2`), "æøåÆØÅ€");
      assert.ok(f.has.every(Boolean), `${stem} lacks Danish letters`);
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
