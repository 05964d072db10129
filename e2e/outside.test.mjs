// What comes from outside the writer's own texts, in the real program: a text
// kept as a link to a file outside the libraries shows and gives nothing of
// that file; the data folder is the owner's alone; names with control
// characters and direction marks are shown as text in the library, the
// window title and the messages; a Word file's text stays text in its
// Markdown copy; and a line of link marks prints as text.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { Document, Packer, Paragraph, TextRun } from 'docx';
import { invokeFromPage, startProgram, waitFor } from './helpers.mjs';

const KEY = '-----BEGIN OPENSSH PRIVATE KEY-----\nnoeglevaerdi\n';
const LINKS = '[a]('.repeat(2500);
const LETTERS = 'a'.repeat(10000);
const START = `Indledning.\n\n${LINKS}\n\n${LETTERS}\n\nSlut.\n`;

let program;
let driver;
let lib;
let data;
let key;

// Names from outside, as they lie on the disk and as the program shows them.
const NAMES = [
  { file: 'Rød\u001b[31m.md', shown: 'Rød\ufffd[31m.md', title: 'Rød\ufffd[31m' },
  { file: 'Faktura\u202etxt.md', shown: 'Faktura\ufffdtxt.md', title: 'Faktura\ufffdtxt' },
  { file: 'Linje\u0085skift.md', shown: 'Linje\ufffdskift.md', title: 'Linje\ufffdskift' },
  { file: 'Klokke\u0007.md', shown: 'Klokke\ufffd.md', title: 'Klokke\ufffd' },
];
const WORD = { file: 'Udkast\u202efdp.docx', shown: 'Udkast\ufffdfdp.docx', copy: 'Udkast\u202efdp.md' };

function wordFile() {
  return Packer.toBuffer(
    new Document({
      sections: [
        {
          children: [
            new Paragraph({ children: [new TextRun('<script>alert(1)</script> <img src=x onerror=alert(2)>')] }),
            new Paragraph({ children: [new TextRun('Tre er <b>mere</b> end to, og 3 < 5 &amp; 5 > 3.')] }),
          ],
        },
      ],
    }),
  );
}

before(async () => {
  const docx = await wordFile();
  program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      lib = path.join(home.dir, 'Tekster');
      mkdirSync(path.join(lib, 'Navne'), { recursive: true });
      mkdirSync(path.join(lib, '.arkiv'), { recursive: true });
      writeFileSync(path.join(lib, 'Start.md'), START);
      // A key outside every library, and a link to it; a link to a text of the library.
      key = path.join(home.dir, '.ssh', 'id_rsa');
      mkdirSync(path.dirname(key), { recursive: true });
      writeFileSync(key, KEY);
      symlinkSync(key, path.join(lib, 'Navne', 'Hemmelig.md'));
      writeFileSync(path.join(lib, '.arkiv', 'kapitel.md'), 'Kapitelvaerdi et.\n');
      symlinkSync(path.join(lib, '.arkiv', 'kapitel.md'), path.join(lib, 'Navne', 'Kapitel.md'));
      for (const n of NAMES) writeFileSync(path.join(lib, n.file), `Teksten i ${n.title}.\n`);
      writeFileSync(path.join(lib, WORD.file), docx);
      // A data folder left open by an older version.
      data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(path.join(data, 'backup'), { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [lib], sortBy: 'name' }));
      writeFileSync(path.join(data, 'backup', '1-Start.md'), 'En gammel kopi.\n');
      for (const dir of [data, path.join(data, 'backup')]) chmodSync(dir, 0o755);
      for (const file of ['settings.json', 'backup/1-Start.md']) chmodSync(path.join(data, file), 0o644);
      return [path.join(lib, 'Start.md')];
    },
  });
  driver = program.driver;
  await waitFor(() => driver.executeScript('return document.querySelector(".cm-content")?.textContent.includes("Indledning")'), 'the start text');
  // The left panel, pinned on its library tab.
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
  await waitFor(() => driver.executeScript('return document.body.classList.contains("left-open")'), 'the left panel');
  await driver.executeScript('[...document.querySelectorAll("#left .panel-foot .icon-btn")].at(-1).click()');
  await driver.executeScript('document.getElementById("lp-tab-bibliotek").click()');
  await showsFolder('Tekster');
});

after(async () => {
  await program?.stop();
});

const editorText = () => driver.executeScript('return document.querySelector(".cm-content").cmTile.root.view.state.doc.toString()');
const bannerText = () => driver.executeScript('const b = document.getElementById("banner"); return b && !b.hidden ? b.textContent : "";');
const rows = () =>
  driver.executeScript(
    'return [...document.querySelectorAll("#lv-bibliotek .lib-list .lib-row")].map((r) => ({ name: r.querySelector(".lib-name")?.textContent, preview: r.querySelector(".lib-preview")?.textContent ?? "" }))',
  );

async function closePrintView() {
  await driver.executeScript('document.querySelector(".pv-close")?.click()');
  await waitFor(() => driver.executeScript('return !document.querySelector(".pv-close")?.offsetParent'), 'the print view closed');
}

// A click on the row shown as `name`, tried again when the list was drawn anew.
function clickRow(name) {
  return waitFor(async () => {
    const row = await driver.executeScript(
      'return [...document.querySelectorAll("#lv-bibliotek .lib-list .lib-row")].find((r) => r.querySelector(".lib-name")?.textContent === arguments[0]) ?? null',
      name,
    );
    if (!row) return false;
    try {
      await row.click();
      return true;
    } catch {
      return false;
    }
  }, `a click on the row ${name}`);
}

const title = () => driver.executeScript('return document.querySelector("#lv-bibliotek .lib-title")?.textContent ?? ""');
const showsFolder = (name) => waitFor(async () => (await title()) === name, `the folder ${name}`);

test('a link out of the libraries is listed but shows, finds and opens nothing of its target', async () => {
  await clickRow('Navne');
  await showsFolder('Navne');
  const shown = await waitFor(async () => {
    const list = await rows();
    const inside = list.find((r) => r.name === 'Kapitel.md');
    return inside?.preview ? list : null;
  }, 'the previews');
  const cases = [
    { name: 'Hemmelig.md', preview: '', opens: false },
    { name: 'Kapitel.md', preview: 'Kapitelvaerdi et.', opens: true },
  ];
  for (const c of cases) {
    const row = shown.find((r) => r.name === c.name);
    assert.ok(row, `${c.name} is listed`);
    assert.equal(row.preview, c.preview, `${c.name}: its preview`);
    const link = path.join(lib, 'Navne', c.name);
    const index = await invokeFromPage(driver, 'library_index');
    const entry = index.find((e) => e.path === link);
    assert.equal(entry?.preview ?? null, c.preview, `${c.name}: the library index`);
    const hits = await invokeFromPage(driver, 'search_library', { query: c.opens ? 'Kapitelvaerdi' : 'noeglevaerdi' });
    assert.equal(hits.some((h) => h.path === link), c.opens, `${c.name}: found by a search`);
  }
  assert.ok(!JSON.stringify(await invokeFromPage(driver, 'library_index')).includes('noeglevaerdi'));

  // A click opens the link into the library; the one out says where it lies.
  await clickRow('Hemmelig.md');
  const said = await waitFor(async () => {
    const b = await bannerText();
    return b.includes('uden for dine biblioteker') ? b : null;
  }, 'the message on the link out');
  assert.ok(said.includes('Ctrl+Shift+O'), said);
  assert.ok((await editorText()).startsWith('Indledning.'), 'the open text stays');
  assert.deepEqual(await invokeFromPage(driver, 'history_list', { path: path.join(lib, 'Navne', 'Hemmelig.md') }), []);

  await clickRow('Kapitel.md');
  await waitFor(async () => (await editorText()) === 'Kapitelvaerdi et.\n', 'the linked text in the editor');
  assert.equal(readFileSync(key, 'utf8'), KEY, 'the key is untouched');
});

test('names with controls and direction marks are shown as text; the files keep their names', async () => {
  await driver.findElement(By.css('#lv-bibliotek .lib-up')).click();
  await showsFolder('Tekster');
  await waitFor(async () => (await rows()).some((r) => r.name === NAMES[0].shown), 'the library top with its names');
  const names = (await rows()).map((r) => r.name);
  for (const n of NAMES) {
    assert.ok(names.includes(n.shown), `${JSON.stringify(n.shown)} among ${JSON.stringify(names)}`);
    assert.ok(!names.includes(n.file), `${JSON.stringify(n.file)} is not shown as it is`);
  }
  for (const n of NAMES) {
    await clickRow(n.shown);
    await waitFor(async () => (await editorText()) === `Teksten i ${n.title}.\n`, `the text ${n.title}`);
    await waitFor(async () => (await invokeFromPage(driver, 'test_window_title', { label: 'main' })) === n.title, `the title ${JSON.stringify(n.title)}`);
    assert.ok(existsSync(path.join(lib, n.file)), 'the file keeps its name');
  }
});

test("a Word file's text stays text in its Markdown copy, and its name is shown as text in the offer", async () => {
  await clickRow(WORD.shown);
  const offer = await waitFor(async () => {
    const b = await bannerText();
    return b.includes('er en Word-fil') ? b : null;
  }, 'the offer');
  assert.ok(offer.includes(WORD.shown), offer);
  assert.ok(!offer.includes('\u202e'), offer);
  const button = await waitFor(async () => {
    for (const b of await driver.findElements(By.css('#banner button'))) if ((await b.getText()) === 'Lav en markdown-kopi') return b;
    return null;
  }, 'the button');
  await button.click();
  const copy = path.join(lib, WORD.copy);
  await waitFor(() => existsSync(copy), 'the copy');
  const markdown = readFileSync(copy, 'utf8');
  assert.equal(
    markdown,
    '\\<script>alert(1)\\</script> \\<img src=x onerror=alert(2)>\n\nTre er \\<b>mere\\</b> end to, og 3 < 5 \\&amp; 5 > 3.\n',
  );
  // The print view shows it as text: no element of it in the article.
  await waitFor(async () => (await editorText()).startsWith('\\<script>'), 'the copy in the editor');
  await driver.findElement(By.css('.cm-content')).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await waitFor(() => driver.executeScript('return /\\d+ sider?$/.test(document.querySelector(".pv-pages-count")?.textContent ?? "") && !document.querySelector(".pv-laying")'), 'the pages');
  const article = await driver.executeScript('const a = document.querySelector(".pv-article"); return { text: a.textContent, script: !!a.querySelector("script, img, b") }');
  assert.equal(article.script, false);
  assert.ok(article.text.includes('<script>alert(1)</script>'), article.text);
  await closePrintView();
});

test('a line of link marks and a word longer than a line print as text on a few pages', async () => {
  await clickRow('Start.md');
  await waitFor(async () => (await editorText()) === START, 'the start text');
  await driver.findElement(By.css('.cm-content')).sendKeys(Key.chord(Key.CONTROL, 'p'));
  await waitFor(
    () => driver.executeScript('return /^\\d+ sider?$/.test(document.querySelector(".pv-pages-count")?.textContent ?? "") && !document.querySelector(".pv-laying")'),
    'the pages laid out',
  );
  const seen = await driver.executeScript(`
    const sheets = [...document.querySelectorAll('.pv-sheet')].map((s) => ({
      top: s.querySelector('.pv-sheet-head').getBoundingClientRect().bottom,
      bottom: s.querySelector('.pv-sheet-foot').getBoundingClientRect().top,
      left: s.getBoundingClientRect().left,
      right: s.getBoundingClientRect().right,
    }));
    const bad = [];
    let chars = 0;
    const walker = document.createTreeWalker(document.querySelector('.pv-article'), NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.data.trim() || n.parentElement.closest('[hidden]')) continue;
      chars += n.data.length;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (r.height === 0 || r.width === 0) continue;
        if (!sheets.some((s) => r.top >= s.top - 1 && r.bottom <= s.bottom + 1 && r.left >= s.left - 1 && r.right <= s.right + 1)) bad.push(n.data.trim().slice(0, 24));
      }
    }
    return { pages: sheets.length, bad, chars, text: document.querySelector('.pv-article').textContent };`);
  assert.deepEqual(seen.bad, [], 'every line stands inside a sheet');
  assert.ok(seen.text.includes(LINKS) && seen.text.includes(LETTERS), 'the lines are there as text');
  assert.ok(seen.pages >= 2 && seen.pages <= 12, `${seen.pages} pages`);
  await closePrintView();
});

test('the data folder and everything in it are the owner\'s alone, also what this run wrote', async () => {
  // What this run wrote is in it too: versions, the log, the search index.
  const loose = () => {
    const out = [];
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const p = path.join(dir, name);
        const st = lstatSync(p);
        if (st.isSymbolicLink()) continue;
        if ((st.mode & 0o077) !== 0) out.push(`${path.relative(data, p) || '.'} ${(st.mode & 0o777).toString(8)}`);
        if (st.isDirectory()) walk(p);
      }
    };
    if ((lstatSync(data).mode & 0o077) !== 0) out.push(`. ${(lstatSync(data).mode & 0o777).toString(8)}`);
    walk(data);
    return out;
  };
  await waitFor(() => loose().length === 0, `the data folder closed: ${loose()}`).catch(() => {
    throw new Error(`open to others: ${loose().join(', ')}`);
  });
  for (const expected of ['historik.sqlite', 'log/penvik.log', 'settings.json', 'backup/1-Start.md']) {
    assert.ok(existsSync(path.join(data, expected)), expected);
  }
});
