// Word files made with the docx library, and one written by LibreOffice,
// imported as Markdown: styles, notes, tracked changes as suggestions and
// comments as HTML comments.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  AlignmentType, CommentRangeEnd, CommentRangeStart, CommentReference, DeletedTextRun, Document, ExternalHyperlink,
  FootnoteReferenceRun, HeadingLevel, ImageRun, InsertedTextRun, LevelFormat, Packer, Paragraph, Table, TableCell, TableRow,
  TextRun,
} from "docx";
import JSZip from "jszip";
import { wordToMarkdown } from "../../print/wordImport.js";
import { wordDiff } from "./wordDiff.mjs";

const date = "2026-03-01T10:00:00Z";
const diff = async (a, b) => wordDiff(a, b);

function wordFile(children, options = {}) {
  return Packer.toBuffer(new Document({ ...options, sections: [{ children }] }));
}

// One transparent pixel.
const PIXEL = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");
const image = (description) =>
  new ImageRun({ type: "png", data: PIXEL, transformation: { width: 10, height: 10 }, altText: { name: "billede", description, title: "" } });

const style = (id, name) => ({ id, name, basedOn: "Normal", run: {}, paragraph: {} });

test("a Word file without changes or comments: styles, notes, lists, links, tables, escaping", async () => {
  const bytes = await wordFile(
    [
      new Paragraph({ text: "Rapporten", heading: HeadingLevel.TITLE }),
      new Paragraph({ text: "Kort sagt", style: "Manchet" }),
      new Paragraph({ text: "Indledning", heading: HeadingLevel.HEADING_2 }),
      new Paragraph({
        children: [
          new TextRun("Et "),
          new TextRun({ text: "fed", bold: true }),
          new TextRun(" og "),
          new TextRun({ text: "understreget ", underline: {} }),
          new TextRun("ord"),
          new FootnoteReferenceRun(1),
          new TextRun(" med "),
          new ExternalHyperlink({ link: "https://eks.dk/side (1)", children: [new TextRun("et link")] }),
          new TextRun("."),
          new FootnoteReferenceRun(2),
        ],
      }),
      new Paragraph({ text: "Sagt af en anden.", style: "Citat" }),
      new Paragraph("1. ikke en liste, men et afsnit"),
      new Paragraph({ text: "punkt a", numbering: { reference: "tal", level: 0 } }),
      new Paragraph({ text: "punkt b", numbering: { reference: "tal", level: 0 } }),
      new Paragraph({ text: "under b", numbering: { reference: "tal", level: 1 } }),
      new Table({
        rows: [
          new TableRow({ children: [new TableCell({ children: [new Paragraph("Navn")] }), new TableCell({ children: [new Paragraph("Tal")] })] }),
          new TableRow({ children: [new TableCell({ children: [new Paragraph("a|b")] }), new TableCell({ children: [new Paragraph("2")] })] }),
        ],
      }),
      new Paragraph({ children: [image("Et kort over [byen]"), new TextRun(" og "), image("")] }),
      new Paragraph({ text: "Særlig", style: "Ukendt" }),
    ],
    {
      styles: { paragraphStyles: [style("Manchet", "Manchet"), style("Citat", "Citat"), style("Ukendt", "Ukendt typografi")] },
      footnotes: { 1: { children: [new Paragraph("Første note.")] }, 2: { children: [new Paragraph("Anden *note*.")] } },
      numbering: {
        config: [
          {
            reference: "tal",
            levels: [
              { level: 0, format: LevelFormat.DECIMAL, text: "%1.", alignment: AlignmentType.START },
              { level: 1, format: LevelFormat.BULLET, text: "•", alignment: AlignmentType.START },
            ],
          },
        ],
      },
    },
  );
  let diffCalled = false;
  const result = await wordToMarkdown(bytes, async () => {
    diffCalled = true;
    return [];
  });
  assert.equal(
    result.markdown,
    [
      "# Rapporten",
      "",
      "#### Kort sagt",
      "",
      "## Indledning",
      "",
      "Et **fed** og <u>understreget</u> ord[^1] med [et link](https://eks.dk/side%20%281%29).[^2]",
      "",
      "> Sagt af en anden.",
      "",
      "1\\. ikke en liste, men et afsnit",
      "",
      "1. punkt a",
      "2. punkt b",
      "   - under b",
      "",
      "| Navn | Tal |",
      "| --- | --- |",
      "| a\\|b | 2 |",
      "",
      "*[Billede: Et kort over \\[byen\\]]* og *[Billede]*",
      "",
      "Særlig",
      "",
      "[^1]: Første note.",
      "[^2]: Anden \\*note\\*.",
      "",
    ].join("\n"),
  );
  assert.equal(result.changes, 0);
  assert.equal(result.comments, 0);
  assert.equal(diffCalled, false);
  assert.equal(result.warnings.length, 1);
  assert.match(result.warnings[0], /Ukendt typografi/);
});

test("tracked changes become suggestions, comments HTML comments after their range", async () => {
  const bytes = await wordFile(
    [
      new Paragraph({
        children: [
          new TextRun("En "),
          new DeletedTextRun({ text: "kat", id: 1, author: "Bo", date }),
          new InsertedTextRun({ text: "hund", id: 2, author: "Bo", date }),
          new TextRun(" sov "),
          new CommentRangeStart(0),
          new TextRun("længe"),
          new CommentRangeEnd(0),
          new TextRun({ children: [new CommentReference(0)] }),
          new TextRun("."),
        ],
      }),
      new Paragraph({
        children: [
          new TextRun("Den var træt"),
          new InsertedTextRun({ text: " og sulten", id: 4, author: "Bo", date }),
          new TextRun("."),
          new CommentRangeStart(1),
          new CommentRangeEnd(1),
          new TextRun({ children: [new CommentReference(1)] }),
          new CommentRangeStart(2),
          new TextRun(" Slut"),
          new CommentRangeEnd(2),
          new TextRun({ children: [new CommentReference(2)] }),
        ],
      }),
      new Paragraph({
        children: [
          new TextRun("Færdig"),
          new DeletedTextRun({ text: ", punktum", id: 3, author: "Bo", date }),
          new TextRun("."),
        ],
      }),
    ],
    {
      comments: {
        children: [
          { id: 0, author: "Anna", date: new Date(date), children: [new Paragraph("Hvor længe? --> skriv --!> og"), new Paragraph("timer")] },
          { id: 1, author: "Anna", date: new Date(date), children: [new Paragraph("")] },
          { id: 2, author: "", date: new Date(date), children: [new Paragraph("Uden navn")] },
        ],
      },
    },
  );
  const result = await wordToMarkdown(bytes, diff);
  assert.equal(
    result.markdown,
    "En {~~kat~>hund~~} sov længe <!-- Anna: Hvor længe? -- > skriv --! > og timer -->.\n\n" +
      "Den var træt{++ og sulten++}. Slut <!-- Uden navn -->\n\n" +
      "Færdig{~~, punktum~>~~}.\n",
  );
  assert.equal(result.changes, 4);
  assert.equal(result.comments, 3);
  assert.deepEqual(result.warnings, []);
});

// LibreOffice writes the Word file from an OpenDocument text made here, with
// a tracked deletion and insertion, a comment and a footnote.
const ODT_CONTENT = `<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3">
<office:automatic-styles><style:style style:name="T1" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style></office:automatic-styles>
<office:body><office:text>
<text:tracked-changes>
<text:changed-region text:id="c1"><text:deletion><office:change-info><dc:creator>Bo Redaktør</dc:creator><dc:date>2026-03-01T10:00:00</dc:date></office:change-info><text:p>kat</text:p></text:deletion></text:changed-region>
<text:changed-region text:id="c2"><text:insertion><office:change-info><dc:creator>Bo Redaktør</dc:creator><dc:date>2026-03-01T10:00:00</dc:date></office:change-info></text:insertion></text:changed-region>
</text:tracked-changes>
<text:h text:outline-level="1">Referat</text:h>
<text:p>Den <text:change text:change-id="c1"/><text:change-start text:change-id="c2"/>hund<text:change-end text:change-id="c2"/> sov <text:span text:style-name="T1">længe</text:span>.<text:note text:id="n1" text:note-class="footnote"><text:note-citation>1</text:note-citation><text:note-body><text:p>Ifølge naboen.</text:p></text:note-body></text:note></text:p>
<text:p>Mødet var <office:annotation office:name="k1"><dc:creator>Anna</dc:creator><dc:date>2026-03-01T10:00:00</dc:date><text:p>Hvornår? --&gt; i går</text:p></office:annotation>kort<office:annotation-end office:name="k1"/>.</text:p>
<text:p>2. maj var det forbi.</text:p>
</office:text></office:body></office:document-content>`;

const MANIFEST = `<?xml version="1.0" encoding="UTF-8"?>
<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">
<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>
<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>
</manifest:manifest>`;

function hasSoffice() {
  return spawnSync("soffice", ["--version"], { stdio: "ignore" }).status === 0;
}

test("a Word file written by LibreOffice", { timeout: 300000 }, async (t) => {
  if (!hasSoffice()) {
    t.skip("LibreOffice (soffice) is not installed: apt-get install libreoffice-writer-nogui");
    return;
  }
  const dir = mkdtempSync(path.join(os.tmpdir(), "penvik-word-"));
  try {
    const zip = new JSZip();
    zip.file("mimetype", "application/vnd.oasis.opendocument.text", { compression: "STORE" });
    zip.file("content.xml", ODT_CONTENT);
    zip.file("META-INF/manifest.xml", MANIFEST);
    const odt = path.join(dir, "referat.odt");
    writeFileSync(odt, await zip.generateAsync({ type: "uint8array", compression: "DEFLATE" }));
    const converted = spawnSync(
      "soffice",
      [`-env:UserInstallation=file://${path.join(dir, "profil")}`, "--headless", "--norestore", "--convert-to", "docx", "--outdir", dir, odt],
      { encoding: "utf8", timeout: 240000 },
    );
    assert.equal(converted.status, 0, converted.stderr);
    const result = await wordToMarkdown(readFileSync(path.join(dir, "referat.docx")), diff);
    // LibreOffice numbers the first footnote 2, after the two separator notes.
    assert.equal(
      result.markdown,
      "# Referat\n\n" +
        "Den {~~kat~>hund~~} sov **længe**.[^2]\n\n" +
        "Mødet var kort <!-- Anna: Hvornår? -- > i går -->.\n\n" +
        "2\\. maj var det forbi.\n\n" +
        "[^2]: Ifølge naboen.\n",
    );
    assert.equal(result.changes, 2);
    assert.equal(result.comments, 1);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
