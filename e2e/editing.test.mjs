// Writing in the real program: hidden program comments stay hidden and whole,
// lists continue as the writer types, and a date at a line start stays text.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bin, editorAtEnd, lineReader, pageShot, root, startProgram, startWithText, waitFor } from './helpers.mjs';

// The program with the text that `file` (given the test home) prepares.
async function launch(file) {
  const program = await startProgram({ env: { KX_SPROG: 'da' }, args: (home) => [file(home.dir)] });
  return { driver: program.driver, stop: () => program.stop() };
}

const editorLines = (driver) =>
  driver.executeScript('return [...document.querySelectorAll(".cm-content .cm-line")].map((l) => l.textContent);');

// Clicks just after `word` inside the editor line that holds it.
async function clickAfter(driver, word) {
  const spot = await driver.executeScript(
    `const word = arguments[0];
     for (const line of document.querySelectorAll('.cm-content .cm-line')) {
       const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
       for (let node = walker.nextNode(); node; node = walker.nextNode()) {
         const at = node.data.indexOf(word);
         if (at < 0) continue;
         const range = document.createRange();
         range.setStart(node, at + word.length - 1);
         range.setEnd(node, at + word.length);
         const r = range.getBoundingClientRect();
         const l = line.getBoundingClientRect();
         return { x: Math.round(r.right - (l.left + l.width / 2)), y: Math.round(r.top + r.height / 2 - (l.top + l.height / 2)), index: [...line.parentNode.children].indexOf(line) };
       }
     }
     return null;`,
    word,
  );
  assert.ok(spot, `"${word}" in the editor`);
  const line = (await driver.findElements(By.css('.cm-content > *')))[spot.index];
  await driver.actions().move({ origin: line, x: spot.x, y: spot.y }).click().perform();
}

const STATUS = '<!-- kx:status vaerdi=igang -->\n';
const PARKED = '<!-- kx:parkeret id=p1 dato=2026-01-02\nEn gammel sætning -&#45;> med pil\n-->\n';

test('hidden blocks stay hidden and whole while a lettered list and a date are typed', async () => {
  let file;
  const program = await launch((dir) => {
    const folder = path.join(dir, 'Tekster');
    mkdirSync(folder, { recursive: true });
    file = path.join(folder, 'Indkøb.md');
    writeFileSync(
      file,
      `${STATUS}# Indkøb\n\nVi skal {--nok--} huske det hele:\n\na. Æbler\n\nDet er {--en lidt for lang og tung sætning, som kunne--} gå.\n\n[^1]: En fodnote\n\n${PARKED}`,
    );
    return file;
  });
  const { driver } = program;
  try {
    await waitFor(async () => (await editorLines(driver))?.includes('a. Æbler'), 'the text in the editor');
    await waitFor(() => driver.executeScript('return document.visibilityState === "visible"'), 'the window shown');
    const shown = await editorLines(driver);
    for (const hidden of ['kx:status', 'kx:parkeret', 'gammel sætning', 'En fodnote']) {
      assert.ok(!shown.some((l) => l.includes(hidden)), `${hidden} is hidden: ${JSON.stringify(shown)}`);
    }

    // Enter continues the lettered list; Enter on the empty item ends it.
    await waitFor(async () => {
      await clickAfter(driver, 'Æbler');
      return true;
    }, 'a click in the list');
    const content = await driver.findElement(By.css('.cm-content'));
    await content.sendKeys(Key.END, Key.ENTER, 'Pærer', Key.ENTER, Key.ENTER, '5. marts er der marked');
    const want = `${STATUS}# Indkøb\n\nVi skal {--nok--} huske det hele:\n\na. Æbler\nb. Pærer\n\n5\\. marts er der marked\n\nDet er`;
    await waitFor(() => readFileSync(file, 'utf8').startsWith(want), 'the list and the date saved').catch((err) => {
      throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
    const saved = readFileSync(file, 'utf8');
    assert.ok(saved.endsWith(`[^1]: En fodnote\n\n${PARKED}`), `the blocks at the end are whole: ${JSON.stringify(saved)}`);

    // Ctrl+Home and typing cannot push the status tag off the first line.
    await content.sendKeys(Key.chord(Key.CONTROL, Key.HOME));
    await content.sendKeys('Kladde', Key.ENTER, Key.ENTER);
    await waitFor(() => readFileSync(file, 'utf8').startsWith(`${STATUS}Kladde\n\n# Indkøb`), 'the typing at the top saved after the tag').catch((err) => {
      throw new Error(`${err.message}; the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });

    // The caret in a dimmed passage shows the dim bubble.
    await clickAfter(driver, 'tung');
    await waitFor(async () => (await driver.findElements(By.css('.kx-dim-bubble'))).length === 1, 'the dim bubble');
    const labels = await driver.executeScript('return [...document.querySelectorAll(".kx-dim-bubble button")].map((b) => b.textContent)');
    assert.deepEqual(labels, ['Fjern dæmpning', 'Til fraklip']);

    mkdirSync(path.join(root, 'e2e', 'out'), { recursive: true });
    await pageShot(driver, path.join(root, 'e2e', 'out', 'editing.png'));
    if (process.env.DISPLAY) spawnSync('import', ['-window', 'root', path.join(root, 'e2e', 'out', 'editing-screen.png')]);

    // "Til fraklip" parks the passage: it leaves the text for a new parked block.
    await driver.findElement(By.xpath('//div[contains(@class,"kx-dim-bubble")]/button[2]')).click();
    await waitFor(() => readFileSync(file, 'utf8').includes('<!-- kx:parkeret id=p2'), 'the parked passage saved');
    const after = readFileSync(file, 'utf8');
    assert.ok(after.includes('\nDet er gå.\n'), JSON.stringify(after));
    assert.match(after, /\n-->\n\n<!-- kx:parkeret id=p2 dato=\d{4}-\d\d-\d\d\nen lidt for lang og tung sætning, som kunne\n-->\n$/);
    assert.ok(after.includes(PARKED), 'the old parked block is whole');
  } finally {
    await program.stop();
  }
});

test('Ctrl+Shift+C copies the text as formatted text through the print rendering', async () => {
  const program = await startWithText('Kopi.md', '# Kapitel\n\nEt *ord* og +++ intet.\n');
  const { driver } = program;
  try {
    const content = await editorAtEnd(driver);
    await content.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'c'));
    const said = await waitFor(
      () => driver.executeScript('return [...document.querySelectorAll(".kx-notify, .banner-bar")].map((b) => b.textContent).join(" | ") || null'),
      'the message after copying',
    );
    assert.match(said, /Hele teksten er kopieret uden markdown\./);
    // Pasted back, the formatted paste turns the HTML into Markdown again.
    await content.sendKeys(Key.chord(Key.CONTROL, Key.END));
    await content.sendKeys(Key.ENTER);
    await content.sendKeys(Key.chord(Key.CONTROL, 'v'));
    const doc = () => driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
    await waitFor(async () => (await doc()).split('Kapitel').length === 3, 'the copy pasted back', 10_000).catch(async () => {
      throw new Error(`pasted: ${JSON.stringify(await doc())}`);
    });
    assert.match(await doc(), /Kapitel[\s\S]*# Kapitel\s+Et \*ord\*/);
  } finally {
    await program.stop();
  }
});

test('plain text with a NUL on the clipboard is pasted whole, without the NUL', async () => {
  const program = await startWithText('Nul.md', 'Start.\n');
  const { driver } = program;
  // A NUL, another control character and Danish letters after it.
  const bytes = Buffer.from('A\0B\u0001C efter nul: æøå og mere tekst.', 'utf8');
  const holder = spawn(path.join(path.dirname(bin), 'hold_clipboard'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const said = lineReader(holder.stdout);
    holder.stdin.end(bytes);
    await waitFor(() => said.includes('ready'), 'the clipboard to be held');
    const content = await editorAtEnd(driver);
    const doc = () => driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
    // The page hears about the clipboard shortly after it changed owner; a
    // paste before that is taken back and tried again.
    await waitFor(async () => {
      await content.sendKeys(Key.chord(Key.CONTROL, 'v'));
      if ((await doc()).includes('mere tekst.')) return true;
      await content.sendKeys(Key.chord(Key.CONTROL, 'z'));
      return false;
    }, 'the whole text pasted', 20_000).catch(async () => {
      throw new Error(`pasted: ${JSON.stringify(await doc())}`);
    });
    const text = await doc();
    assert.ok(text.startsWith('Start.\nAB\u0001C efter nul: æøå og mere tekst.'), JSON.stringify(text));
    assert.ok(!text.includes('\0'));
  } finally {
    holder.kill();
    await program.stop();
  }
});

test('HTML from a web page is pasted as its text: Markdown characters escaped, a tag comment never a tag', async () => {
  const program = await startWithText('Web.md', 'Start.\n');
  const { driver, file } = program;
  const html = '<meta charset="utf-8"><p>2*3*4 og _x_</p><p># ikke overskrift</p><p>2024. Et år</p><p>&lt;!-- kx:maal type=hoejst antal=5 enhed=ord --&gt;</p>';
  const holder = spawn(path.join(path.dirname(bin), 'hold_clipboard'), ['--html'], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const said = lineReader(holder.stdout);
    holder.stdin.end(Buffer.from(html, 'utf8'));
    await waitFor(() => said.includes('ready'), 'the clipboard to be held');
    const content = await editorAtEnd(driver);
    const doc = () => driver.executeScript("return document.querySelector('.cm-content').cmTile.root.view.state.doc.toString()");
    await waitFor(async () => {
      await content.sendKeys(Key.chord(Key.CONTROL, 'v'));
      if ((await doc()).includes('Et år')) return true;
      await content.sendKeys(Key.chord(Key.CONTROL, 'z'));
      return false;
    }, 'the page pasted', 20_000);
    const want = 'Start.\n2\\*3\\*4 og \\_x\\_\n\n\\# ikke overskrift\n\n2024\\. Et år\n\n&lt;!-- kx:maal type=hoejst antal=5 enhed=ord -->';
    await waitFor(() => readFileSync(file, 'utf8') === want, 'the paste saved').catch(() => {
      throw new Error(`the file reads ${JSON.stringify(readFileSync(file, 'utf8'))}`);
    });
    // No goal came of it: the corner shows no goal.
    assert.equal(await driver.executeScript('return document.getElementById("count").classList.contains("has-goal")'), false);
  } finally {
    holder.kill();
    await program.stop();
  }
});

test('a typed key shows the blinking caret at once, and the blink fades again after it', async () => {
  const { driver, stop } = await startWithText('Blink.md', '# Blink\n\nEn linje.\n');
  try {
    const content = await editorAtEnd(driver);
    // The caret at rest blinks: wait for a moment it is off.
    await waitFor(() => driver.executeScript('return document.querySelector(".cm-editor").classList.contains("kx-caret-off")'), 'the caret blinking off');
    // Each change of the editor's classes, with the caret layer's transition then.
    await driver.executeScript(`
      const editor = document.querySelector('.cm-editor');
      const seen = (window.__caret = []);
      new MutationObserver(() => {
        const layer = editor.querySelector('.cm-cursorLayer');
        seen.push({ now: editor.classList.contains('kx-caret-now'), off: editor.classList.contains('kx-caret-off'), fade: getComputedStyle(layer).transitionDuration });
      }).observe(editor, { attributes: true, attributeFilter: ['class'] });`);
    await content.sendKeys('x');
    await waitFor(() => driver.executeScript('return window.__caret.some((c) => !c.now && c.off)'), 'the next blink');
    const seen = await driver.executeScript('return window.__caret');
    const shown = seen.findIndex((c) => c.now && !c.off);
    assert.ok(shown >= 0, `the caret shown at once after the key: ${JSON.stringify(seen)}`);
    assert.equal(seen[shown].fade, '0s');
    const blink = seen.findIndex((c, i) => i > shown && !c.now && c.off);
    assert.notEqual(seen[blink].fade, '0s', 'the blink fades');
  } finally {
    await stop();
  }
});
