// The Word file as an office program reads it: LibreOffice converts the
// .docx to PDF, and the PDF must hold the text, the running heads, the
// notes and the comment. Skipped only where LibreOffice is not installed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { accessSync, constants, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { promisify } from "node:util";
import { loadUiLanguage } from "../../shared/i18n.js";
import { metaFor } from "../../print/render.js";
import { wordDocument } from "../../print/word.js";

const run = promisify(execFile);

function onPath(name) {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    try {
      accessSync(path.join(dir, name), constants.X_OK);
      return path.join(dir, name);
    } catch {
      // not here
    }
  }
  return null;
}

const soffice = onPath("soffice");
const pdftotext = onPath("pdftotext");
const missing = !soffice ? "LibreOffice (soffice) is not installed" : !pdftotext ? "pdftotext (poppler-utils) is not installed" : false;

// The texts of the PDF's comment annotations (LibreOffice writes them as UTF-16 hex or literal strings).
function annotationTexts(pdf) {
  const raw = pdf.toString("latin1");
  const out = [];
  for (const m of raw.matchAll(/\/Contents\s*(<FEFF[0-9A-Fa-f]*>|\((?:\\.|[^\\)])*\))/g)) {
    const s = m[1];
    if (s.startsWith("<")) {
      const hex = s.slice(5, -1);
      let text = "";
      for (let i = 0; i + 4 <= hex.length; i += 4) text += String.fromCharCode(parseInt(hex.slice(i, i + 4), 16));
      out.push(text);
    } else {
      out.push(s.slice(1, -1).replace(/\\(.)/g, "$1"));
    }
  }
  return out;
}

const TEXT = [
  "# Fyrtårnet",
  "",
  "Vogteren tændte lampen hver aften[^lys] ved solnedgang {>>Passer det med årstiden?<<}.",
  "",
  "Skibene {++langt ude++} så lyset og holdt kursen.",
  "",
  "[^lys]: Lampen var en petroleumslampe med linse.",
].join("\n");

test("LibreOffice opens the Word file: text, running heads, a footnote, an endnote and a comment reach the PDF", { skip: missing, timeout: 300_000 }, async () => {
  await loadUiLanguage(async () => "da");
  const dir = mkdtempSync(path.join(tmpdir(), "kx-word-"));
  try {
    const meta = metaFor(TEXT, "Fyrtaarnet.md", "Ane Forfatter");
    const base = { template: "manuskript", markup: true, font: "Literata" };
    writeFileSync(path.join(dir, "fod.docx"), await wordDocument(TEXT, meta, { ...base, notes: "side" }));
    writeFileSync(path.join(dir, "slut.docx"), await wordDocument(TEXT, meta, { ...base, notes: "slut", template: "laeseudgave" }));
    // A profile of its own, so that runs side by side never share one.
    const profile = pathToFileURL(path.join(dir, "profil")).href;
    await run(
      soffice,
      [`-env:UserInstallation=${profile}`, "--headless", "--norestore", "--convert-to", 'pdf:writer_pdf_Export:{"ExportNotes":{"type":"boolean","value":"true"}}', "--outdir", dir, path.join(dir, "fod.docx"), path.join(dir, "slut.docx")],
      { timeout: 240_000, env: { ...process.env, HOME: dir } },
    );
    const text = async (name) => (await run(pdftotext, ["-layout", path.join(dir, name), "-"])).stdout;

    const fod = await text("fod.pdf");
    assert.match(fod, /Fyrtårnet/);
    assert.match(fod, /Vogteren tændte lampen hver aften/);
    assert.match(fod, /Skibene langt ude så lyset/);
    assert.match(fod, /Ane Forfatter ·/);
    assert.match(fod, /inkl\. mellemrum/);
    // The footnote stands at the foot of the page, numbered 1.
    assert.match(fod, /hver aften1 ved solnedgang/);
    assert.match(fod, /^\s*1\s*Lampen var en petroleumslampe med linse\./m);
    assert.ok(fod.indexOf("Lampen var") > fod.indexOf("holdt kursen"));
    assert.ok(annotationTexts(readFileSync(path.join(dir, "fod.pdf"))).includes("Passer det med årstiden?"), "the comment is in the PDF");

    const slut = await text("slut.pdf");
    assert.match(slut, /Vogteren tændte lampen/);
    // Endnotes at the end, numbered 1, 2, 3 rather than in roman numerals.
    assert.match(slut, /hver aften1 ved solnedgang/);
    assert.ok(slut.indexOf("Lampen var en petroleumslampe med linse.") > slut.indexOf("holdt kursen"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
