// A Word file opened from a link in a text: the offer, the Markdown copy
// beside it with the editor's changes as suggestions and the comment kept,
// and accepting every suggestion at once.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { deflateRawSync } from 'node:zlib';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import {
  CommentRangeEnd, CommentRangeStart, CommentReference, DeletedTextRun, Document, HeadingLevel, InsertedTextRun, Packer, Paragraph,
  TextRun,
} from 'docx';
import { pageShot, startWithText, waitFor, wordCentre } from './helpers.mjs';

const date = '2026-03-01T10:00:00Z';

function revisedFile() {
  return Packer.toBuffer(
    new Document({
      comments: { children: [{ id: 0, author: 'Anna', date: new Date(date), children: [new Paragraph('Hvor længe?')] }] },
      sections: [
        {
          children: [
            new Paragraph({
              children: [
                new TextRun('Den '),
                new DeletedTextRun({ text: 'kat', id: 1, author: 'Bo', date }),
                new InsertedTextRun({ text: 'hund', id: 2, author: 'Bo', date }),
                new TextRun(' sov '),
                new CommentRangeStart(0),
                new TextRun('længe'),
                new CommentRangeEnd(0),
                new TextRun({ children: [new CommentReference(0)] }),
                new TextRun('.'),
              ],
            }),
          ],
        },
      ],
    }),
  );
}

function logText(home) {
  try {
    return readFileSync(path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik', 'log', 'penvik.log'), 'utf8');
  } catch {
    return '';
  }
}

// Screenshots to look at, when asked for.
async function shot(driver, name) {
  if (process.env.PENVIK_SHOTS) await pageShot(driver, path.join(process.env.PENVIK_SHOTS, name));
}

const bannerText = (driver) =>
  driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.textContent : "";');
const editorText = (driver) =>
  driver.executeScript('return document.querySelector(".cm-content").cmTile.root.view.state.doc.toString()');

async function pressBannerButton(driver, label) {
  const button = await waitFor(async () => {
    for (const b of await driver.findElements(By.css('#banner button'))) {
      if ((await b.getText()) === label) return b;
    }
    return null;
  }, `the button ${label}`);
  await button.click();
}

test('a Word file opened from a link becomes a Markdown copy with suggestions to accept', async () => {
  const program = await startWithText('Brev.md', 'Se [udkastet](Udkast.docx) fra Bo.\n');
  const { driver, file } = program;
  const folder = path.dirname(file);
  const copy = path.join(folder, 'Udkast.md');
  try {
    writeFileSync(path.join(folder, 'Udkast.docx'), await revisedFile());
    const at = await waitFor(() => wordCentre(driver, 'dkaste'), 'the link on screen');
    await driver.actions({ async: true }).keyDown(Key.CONTROL).pause(50).move({ x: at.x, y: at.y }).press().release().pause(50).keyUp(Key.CONTROL).perform();

    try {
      await waitFor(async () => (await bannerText(driver)).includes('Udkast.docx har 2 rettelser og 1 kommentarer.'), 'the offer');
    } catch (err) {
      throw new Error(`${err.message}; the banner reads ${JSON.stringify(await bannerText(driver))}; the log: ${logText(program.home)}`);
    }
    assert.equal(existsSync(copy), false, 'nothing is written before the writer says yes');
    await shot(driver, 'wordimport-offer.png');
    await pressBannerButton(driver, 'Hent ind med rettelser');

    await waitFor(() => existsSync(copy), 'the copy beside the Word file');
    assert.equal(readFileSync(copy, 'utf8'), 'Den {~~kat~>hund~~} sov længe <!-- Anna: Hvor længe? -->.\n');
    await waitFor(async () => (await editorText(driver)).includes('{~~kat~>hund~~}'), 'the copy in the editor');
    await waitFor(async () => (await bannerText(driver)).includes('Redaktørens rettelser er markeret i teksten.'), 'the message on the copy');
    await shot(driver, 'wordimport-copy.png');

    await pressBannerButton(driver, 'Godtag alle');
    await waitFor(async () => (await editorText(driver)) === 'Den hund sov længe <!-- Anna: Hvor længe? -->.\n', 'every suggestion accepted');
    // The accepted text is saved into the copy; the Word file is left as it was.
    await waitFor(() => readFileSync(copy, 'utf8') === 'Den hund sov længe <!-- Anna: Hvor længe? -->.\n', 'the copy saved');
    assert.equal(readFileSync(file, 'utf8'), 'Se [udkastet](Udkast.docx) fra Bo.\n');
  } finally {
    await program.stop();
  }
});

// Word text that looks like a comment or a tag stays text all the way: the
// copy escapes it, and the editor, the outline and the print view read it
// as the text it is, never as a comment (hidden, or drawn as one) or a tag.
test('a Word paragraph that reads like a comment is text in the copy, the editor, the outline and the print view', async () => {
  const program = await startWithText('Brev.md', 'Se [udkastet](Skjult.docx) her.\n');
  const { driver, file } = program;
  const copy = path.join(path.dirname(file), 'Skjult.md');
  try {
    writeFileSync(
      path.join(path.dirname(file), 'Skjult.docx'),
      await Packer.toBuffer(new Document({
        sections: [{
          children: [
            new Paragraph({ text: 'Overskrift <script>x</script>', heading: HeadingLevel.HEADING_1 }),
            new Paragraph('<!-- skjult -->'),
            new Paragraph('Kommentar <!-- skjult --> og .'),
          ],
        }],
      })),
    );
    const at = await waitFor(() => wordCentre(driver, 'dkaste'), 'the link on screen');
    await driver.actions({ async: true }).keyDown(Key.CONTROL).pause(50).move({ x: at.x, y: at.y }).press().release().pause(50).keyUp(Key.CONTROL).perform();
    await pressBannerButton(driver, 'Lav en markdown-kopi');
    await waitFor(() => existsSync(copy), 'the copy beside the Word file');
    const markdown = '# Overskrift \\<script>x\\</script>\n\n\\<!-- skjult -->\n\nKommentar \\<!-- skjult --> og .\n';
    assert.equal(readFileSync(copy, 'utf8'), markdown);
    await waitFor(async () => (await editorText(driver)) === markdown, 'the copy in the editor');
    // The editor draws no comment, and hides nothing.
    assert.equal(await driver.executeScript('return document.querySelectorAll(".cm-content .kx-note, .cm-content .kx-comment").length'), 0, 'no comment drawn');
    const shown = await driver.executeScript('return document.querySelector(".cm-content").textContent');
    assert.ok(shown.includes('<!-- skjult --> og .'), `the words shown: ${shown}`);

    const content = await driver.findElement(By.css('.cm-content'));
    await content.sendKeys(Key.chord(Key.CONTROL, 'j'));
    const rows = await waitFor(
      () => driver.executeScript('const r = [...document.querySelectorAll("#lv-disposition .outline-row")]; return r.length ? r.map((b) => b.textContent) : null'),
      'the outline',
    );
    assert.deepEqual(rows, ['Overskrift <script>x</script>']);

    await content.sendKeys(Key.chord(Key.CONTROL, 'p'));
    await waitFor(() => driver.executeScript('return /\\d+ sider?$/.test(document.querySelector(".pv-pages-count")?.textContent ?? "") && !document.querySelector(".pv-laying")'), 'the pages');
    const printed = await driver.executeScript(`const a = document.querySelector(".pv-article");
      return { heading: a.querySelector("h1")?.textContent, paragraphs: [...a.querySelectorAll("p")].map((p) => p.textContent), tags: !!a.querySelector("script") }`);
    assert.deepEqual(printed, { heading: 'Overskrift <script>x</script>', paragraphs: ['<!-- skjult -->', 'Kommentar <!-- skjult --> og .'], tags: false });
  } finally {
    await program.stop();
  }
});

// A zip of one part, "word/document.xml", that unpacks to `size` bytes of
// blanks while its headers claim 1,000 bytes.
function understatedDocx(size) {
  const name = Buffer.from('word/document.xml');
  const data = deflateRawSync(Buffer.alloc(size, 0x20), { level: 9 });
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0);
  local.writeUInt16LE(20, 4);
  local.writeUInt16LE(8, 8); // deflate
  local.writeUInt32LE(data.length, 18);
  local.writeUInt32LE(1000, 22); // the claimed size
  local.writeUInt16LE(name.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0);
  central.writeUInt16LE(20, 4);
  central.writeUInt16LE(20, 6);
  central.writeUInt16LE(8, 10);
  central.writeUInt32LE(data.length, 20);
  central.writeUInt32LE(1000, 24);
  central.writeUInt16LE(name.length, 28);
  const centralAt = local.length + name.length + data.length;
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(1, 8);
  end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + name.length, 12);
  end.writeUInt32LE(centralAt, 16);
  return Buffer.concat([local, name, data, central, name, end]);
}

test('a Word file whose zip headers understate its size is refused as too large at once', async () => {
  const program = await startWithText('Brev.md', 'Se [bomben](Bombe.docx) her.\n');
  const { driver, file } = program;
  try {
    writeFileSync(path.join(path.dirname(file), 'Bombe.docx'), understatedDocx(320 * 1024 * 1024));
    const at = await waitFor(() => wordCentre(driver, 'ombe'), 'the link on screen');
    const t0 = Date.now();
    await driver.actions({ async: true }).keyDown(Key.CONTROL).pause(50).move({ x: at.x, y: at.y }).press().release().pause(50).keyUp(Key.CONTROL).perform();
    const message = await waitFor(async () => (await bannerText(driver)) || null, 'a message about the file', 120000);
    assert.match(message, /Word-filen kunne ikke læses\. Filen fylder for meget, når den pakkes ud\./);
    // Unpacking stopped at the limit: the web process never held the whole part.
    assert.ok(Date.now() - t0 < 60000, `refused after ${Date.now() - t0} ms`);
    assert.equal(existsSync(path.join(path.dirname(file), 'Bombe.md')), false);
  } finally {
    await program.stop();
  }
});
