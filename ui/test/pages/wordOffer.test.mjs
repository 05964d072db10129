// The offer made when a Word file is opened: its wording, the copy made and
// opened, the messages after it, and failures along the way.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DeletedTextRun, Document, InsertedTextRun, Packer, Paragraph, TextRun } from "docx";
import JSZip from "jszip";
import * as critic from "../../history/critic.js";
import { createEditorState, setCritic } from "../../editor/setup.js";
import { loadUiLanguage } from "../../shared/i18n.js";
import { countsText, createWordOffer, fileNameOf, offerText, warningsText } from "../../pages/wordOffer.js";
import { wordDiff } from "../print/wordDiff.mjs";

setCritic(critic);

const date = "2026-03-01T10:00:00Z";
const plainFile = () =>
  Packer.toBuffer(
    new Document({
      styles: { paragraphStyles: [{ id: "Odd", name: "Odd style", basedOn: "Normal", run: {}, paragraph: {} }] },
      sections: [{ children: [new Paragraph("Hej."), new Paragraph({ text: "Særlig", style: "Odd" })] }],
    }),
  );
const trackedFile = () =>
  Packer.toBuffer(
    new Document({
      sections: [
        {
          children: [
            new Paragraph({
              children: [
                new TextRun("En "),
                new DeletedTextRun({ text: "kat", id: 1, author: "Bo", date }),
                new InsertedTextRun({ text: "hund", id: 2, author: "Bo", date }),
                new TextRun("."),
              ],
            }),
          ],
        },
      ],
    }),
  );

// A window with fakes for the bridge, banners and the text window.
function harness(files, { createFails = null, openElsewhere = false } = {}) {
  const calls = [];
  const logged = [];
  const banners = [];
  const notices = [];
  const opened = [];
  let current = null;
  let state = createEditorState("", [], 0, null);
  const view = {
    get state() {
      return state;
    },
    dispatch(spec) {
      state = state.update(spec).state;
    },
  };
  const written = new Map();
  const importWord = createWordOffer({
    async invoke(name, args) {
      calls.push(name);
      if (name === "read_docx") {
        if (!(args.path in files)) throw "Word-filen kunne ikke læses: filen findes ikke";
        const b = files[args.path];
        return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
      }
      if (name === "word_diff") return wordDiff(args.old, args.new);
      if (name === "log_line") return logged.push(args.text);
      if (name === "create_import") {
        if (createFails) throw createFails;
        const made = args.source.replace(/\.docx$/i, ".md");
        written.set(made, args.text);
        return made;
      }
      throw new Error(`unexpected ${name}`);
    },
    showBanner(message, actions = [], options = {}) {
      banners.push({ message, actions, options, open: true });
      return banners.length;
    },
    hideBanner(id) {
      banners[id - 1].open = false;
    },
    notify: (m) => notices.push(m),
    async openPath(path) {
      opened.push(path);
      if (openElsewhere) return;
      current = path;
      state = createEditorState(written.get(path), [], 0, null);
    },
    currentPath: () => current,
    view: () => view,
    refreshLibrary: () => calls.push("refresh"),
  });
  const press = async (banner, label) => {
    const action = banner.actions.find((a) => a.label === label);
    assert.ok(action, `button ${label} in ${banner.message}`);
    await action.run();
  };
  return { importWord, calls, logged, banners, notices, opened, written, press, text: () => state.doc.toString() };
}

test("the counts and the question in words", () => {
  const cases = [
    [3, 2, "3 rettelser og 2 kommentarer"],
    [1, 0, "1 rettelser"],
    [0, 1, "1 kommentarer"],
  ];
  for (const [c, k, want] of cases) assert.equal(countsText(c, k), want);
  assert.equal(fileNameOf("/hjem/a/Møde.docx"), "Møde.docx");
  assert.equal(fileNameOf("/hjem/a/Back\\slash.docx"), "Back\\slash.docx");
  assert.deepEqual(offerText("Brev.docx", 2, 1), {
    message: "Brev.docx har 2 rettelser og 1 kommentarer. Du kan få en markdown-kopi, hvor de står som forslag, du godtager eller afviser.",
    accept: "Hent ind med rettelser",
  });
  assert.deepEqual(offerText("Brev.docx", 0, 0), {
    message: "Brev.docx er en Word-fil. Den kan ikke redigeres her, men du kan få en markdown-kopi ved siden af.",
    accept: "Lav en markdown-kopi",
  });
});

test("the same in English", async () => {
  await loadUiLanguage(async () => "en");
  try {
    const cases = [
      [1, 1, "1 tracked change and 1 comment"],
      [2, 0, "2 tracked changes"],
      [0, 5, "5 comments"],
    ];
    for (const [c, k, want] of cases) assert.equal(countsText(c, k), want);
    assert.equal(
      offerText("Memo.docx", 1, 0).message,
      "Memo.docx has 1 tracked change. You can get a markdown copy where they appear as suggestions you accept or reject.",
    );
    assert.equal(offerText("Memo.docx", 0, 0).accept, "Make a markdown copy");
    assert.equal(warningsText(1), "The copy is ready. 1 thing from the Word file could not be included, such as special styles.");
    assert.equal(warningsText(3), "The copy is ready. 3 things from the Word file could not be included, such as special styles.");
  } finally {
    await loadUiLanguage(async () => "da");
  }
});

test("a plain Word file: the copy is made, the library refreshed, the text opened, the lost styles told", async () => {
  const h = harness({ "/bib/Notat.docx": await plainFile() });
  await h.importWord("/bib/Notat.docx");
  assert.equal(h.banners.length, 1);
  assert.match(h.banners[0].message, /^Notat\.docx er en Word-fil\./);
  assert.deepEqual(h.calls, ["read_docx"]);
  await h.press(h.banners[0], "Lav en markdown-kopi");
  assert.equal(h.banners[0].open, false);
  assert.deepEqual(h.calls, ["read_docx", "create_import", "refresh"]);
  assert.deepEqual(h.opened, ["/bib/Notat.md"]);
  assert.equal(h.text(), "Hej.\n\nSærlig\n");
  assert.deepEqual(h.notices, ["Kopien er lavet. 1 ting fra Word-filen kunne ikke komme med, for eksempel særlige typografier."]);
  assert.equal(h.banners.length, 1);
});

test("tracked changes: suggestions in the copy, then accept all, reject all or one at a time", async () => {
  for (const [button, want] of [
    ["Godtag alle", "En hund.\n"],
    ["Afvis alle", "En kat.\n"],
    ["Ét ad gangen", "En {~~kat~>hund~~}.\n"],
  ]) {
    const h = harness({ "/bib/Rettet.docx": await trackedFile() });
    await h.importWord("/bib/Rettet.docx");
    assert.match(h.banners[0].message, /^Rettet\.docx har 2 rettelser\./);
    await h.press(h.banners[0], "Hent ind med rettelser");
    assert.equal(h.written.get("/bib/Rettet.md"), "En {~~kat~>hund~~}.\n");
    const after = h.banners[1];
    assert.equal(after.message, "Redaktørens rettelser er markeret i teksten. Klik i en for at godtage eller afvise den.");
    assert.deepEqual(after.options, { perText: true, closable: true });
    await h.press(after, button);
    assert.equal(h.text(), want);
    assert.deepEqual(h.notices, []);
  }
});

test("no thanks, and a second press of the button, make nothing", async () => {
  const h = harness({ "/bib/A.docx": await plainFile() });
  await h.importWord("/bib/A.docx");
  await h.press(h.banners[0], "Nej tak");
  assert.deepEqual(h.calls, ["read_docx"]);
  await h.importWord("/bib/A.docx");
  const accept = h.banners[1].actions[0];
  await Promise.all([accept.run(), accept.run()]);
  assert.deepEqual(h.opened, ["/bib/A.md"]);
});

test("failures: unreadable, not a Word file, not imported, opened elsewhere", async () => {
  const h = harness({ "/bib/Falsk.docx": new TextEncoder().encode("ikke en zip") });
  await h.importWord("/bib/Mangler.docx");
  assert.equal(h.banners[0].message, "Word-filen kunne ikke læses: filen findes ikke");
  await h.importWord("/bib/Falsk.docx");
  assert.equal(h.banners[1].message, "Word-filen kunne ikke læses. Filen er ikke en gyldig Word-fil.");
  assert.deepEqual(h.opened, []);

  const failing = harness({ "/bib/B.docx": await plainFile() }, { createFails: "Mappen findes ikke." });
  await failing.importWord("/bib/B.docx");
  await failing.press(failing.banners[0], "Lav en markdown-kopi");
  assert.equal(failing.banners[1].message, "Word-filen kunne ikke hentes ind. Mappen findes ikke.");
  assert.deepEqual(failing.opened, []);

  // A switch that did not happen leaves no message tied to the wrong text.
  const elsewhere = harness({ "/bib/R.docx": await trackedFile() }, { openElsewhere: true });
  await elsewhere.importWord("/bib/R.docx");
  await elsewhere.press(elsewhere.banners[0], "Hent ind med rettelser");
  assert.deepEqual(elsewhere.opened, ["/bib/R.md"]);
  assert.equal(elsewhere.banners.length, 1);
});

// A package whose main part an XML reader refuses: an entity it does not know.
async function entityFile() {
  const zip = new JSZip();
  const w = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
  zip.file(
    "[Content_Types].xml",
    '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
  );
  zip.file(
    "_rels/.rels",
    '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
  );
  zip.file(
    "word/document.xml",
    `<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol9 "&lol;&lol;">]><w:document ${w}><w:body><w:p><w:r><w:t>&lol9;</w:t></w:r></w:p></w:body></w:document>`,
  );
  return zip.generateAsync({ type: "uint8array" });
}

test("a reader's own error text goes to the log; the banner says what is wrong in the interface's words", async () => {
  const h = harness({ "/bib/Lol.docx": await entityFile() });
  await h.importWord("/bib/Lol.docx");
  await h.press(h.banners[0], "Lav en markdown-kopi");
  assert.equal(h.banners[1].message, "Word-filen kunne ikke hentes ind. Filen er ikke en gyldig Word-fil.");
  assert.equal(h.logged.length, 1);
  assert.match(h.logged[0], /^Word-import: .*entity not found:&lol9;/s);
  assert.deepEqual(h.opened, []);

  await loadUiLanguage(async () => "en");
  try {
    const en = harness({ "/bib/Lol.docx": await entityFile() });
    await en.importWord("/bib/Lol.docx");
    await en.press(en.banners[0], "Make a markdown copy");
    assert.equal(en.banners[1].message, "The Word file could not be imported. The file is not a valid Word file.");
  } finally {
    await loadUiLanguage(async () => "da");
  }
});
