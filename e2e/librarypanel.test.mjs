// The library panel in the real program: browsing a test library down and up,
// a new text, a rename through the field, a status written into another
// text, a search narrowed by a chip, a favourite starred with "*", a folder
// outside the libraries with its note, and a text dropped on a folder row.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { dropOnRow, pageAtRest, pageShot, root, shootScreen, startProgram, waitFor } from './helpers.mjs';

let program;
let driver;
let lib;
let settingsFile;
// A status name far wider than the panel and the menu.
const LONG_STATUS = 'Venter på svar fra redaktøren om kapitlets længde '.repeat(4).slice(0, 200);

before(async () => {
  program = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      lib = path.join(home.dir, 'Tekster');
      for (const dir of [lib, path.join(lib, 'Roman', 'Udkast'), path.join(lib, 'Arkiv')]) {
        mkdirSync(dir, { recursive: true });
      }
      writeFileSync(path.join(lib, 'Start.md'), 'Her begynder det.\n');
      writeFileSync(path.join(lib, 'Brev.md'), 'Kære Ann\n\nTak for sidst.\n');
      writeFileSync(path.join(lib, 'Noter.md'), 'Løse tanker om bogen.\n\n#roman #idé\n');
      writeFileSync(path.join(lib, 'Roman', 'Udkast', 'Kapitel 3.md'), 'Det regnede hele natten.\n\n#roman\n');
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      settingsFile = path.join(data, 'settings.json');
      const statuses = [
        { id: 'ide', name: 'Idé' },
        { id: 'igang', name: 'Kladde' },
        { id: 'gennemsyn', name: 'Til gennemsyn' },
        { id: 'faerdig', name: 'Færdig' },
        { id: 'lang', name: LONG_STATUS },
      ];
      writeFileSync(settingsFile, JSON.stringify({ language: 'da', theme: 'lys', libraries: [lib], sortBy: 'name', statuses }));
      return [path.join(lib, 'Start.md')];
    },
  });
  driver = program.driver;
  await waitFor(
    () => driver.executeScript('const c = document.querySelector(".cm-content"); return !!c && c.textContent.includes("Her begynder")'),
    'the start text',
  );
  // The left panel, pinned on its library tab.
  await driver.executeScript('window.dispatchEvent(new CustomEvent("kx-test-panels", { detail: { left: true } }))');
  await waitFor(() => driver.executeScript('return document.body.classList.contains("left-open")'), 'the left panel');
  await driver.executeScript('[...document.querySelectorAll("#left .panel-foot .icon-btn")].at(-1).click()');
  await driver.executeScript('document.getElementById("lp-tab-bibliotek").click()');
});

after(async () => {
  await program?.stop();
});

async function shoot(name) {
  // Colours change with a short transition when the theme flips.
  await pageAtRest(driver);
  const dir = path.join(root, 'e2e', 'out');
  mkdirSync(dir, { recursive: true });
  await pageShot(driver, path.join(dir, name));
}

const title = () => driver.executeScript('return document.querySelector("#lv-bibliotek .lib-title").textContent');
const names = () =>
  driver.executeScript('return [...document.querySelectorAll("#lv-bibliotek .lib-list .lib-row .lib-name")].map((n) => n.textContent)');

// The driver reads no text inside the panel's rows; the page's script does.
function row(name) {
  return waitFor(
    () =>
      driver.executeScript(
        'return [...document.querySelectorAll("#lv-bibliotek .lib-list .lib-row")].find((r) => r.querySelector(".lib-name")?.textContent === arguments[0]) ?? null',
        name,
      ),
    `the row ${name}`,
  );
}

// A click on a row; tried again when the list was drawn anew under the driver.
function clickRow(name) {
  return waitFor(async () => {
    try {
      await (await row(name)).click();
      return true;
    } catch {
      return false;
    }
  }, `a click on the row ${name}`);
}

// A click on a row's status dot, looked up again when the list was drawn anew
// (a favourite saved, a folder read again) between finding and clicking it.
function clickDot(name) {
  return waitFor(async () => {
    try {
      await (await (await row(name)).findElement(By.css('.lib-dot'))).click();
      return true;
    } catch (err) {
      if (err.name === 'StaleElementReferenceError') return false;
      throw err;
    }
  }, `a click on the status dot of ${name}`);
}

// A button of the open menu (or the chips) by its text.
function buttonIn(selector, test, what) {
  return waitFor(
    () => driver.executeScript(`return [...document.querySelectorAll(arguments[0])].find((b) => (${test})(b.textContent)) ?? null`, selector),
    what,
  );
}

async function showsFolder(name, want) {
  await waitFor(async () => (await title()) === name, `the folder ${name}`);
  if (want) await waitFor(async () => JSON.stringify(await names()) === JSON.stringify(want), `the rows ${want}`);
}

// Opens a row's context menu and chooses an item.
async function menuItem(rowName, label) {
  await waitFor(async () => {
    try {
      await driver.actions().contextClick(await row(rowName)).perform();
      return true;
    } catch {
      return false;
    }
  }, `a right-click on the row ${rowName}`);
  const item = await buttonIn('.menu[role=menu] button', `(t) => t.endsWith(${JSON.stringify(label)})`, `the menu item ${label}`);
  await item.click();
}

const editorText = () => driver.executeScript('return document.querySelector(".cm-content").innerText');

test('browsing into a folder and back up, and the list of libraries', async () => {
  await showsFolder('Tekster', ['Arkiv', 'Roman', 'Brev.md', 'Noter.md', 'Start.md']);
  assert.equal(await driver.executeScript('return document.querySelector("#lv-bibliotek .lib-row.active .lib-name").textContent'), 'Start.md');
  await shoot('library-folder-light.png');
  await driver.executeScript('document.body.classList.add("dark")');
  await shoot('library-folder-dark.png');
  await driver.executeScript('document.body.classList.remove("dark")');

  await clickRow('Roman');
  await showsFolder('Roman', ['Udkast']);
  await clickRow('Udkast');
  await showsFolder('Udkast', ['Kapitel 3.md']);
  const up = await driver.findElement(By.css('#lv-bibliotek .lib-up'));
  assert.equal(await up.getAttribute('title'), 'Et niveau op');
  await up.click();
  await showsFolder('Roman');
  await up.click();
  await showsFolder('Tekster');
  assert.equal(await up.getAttribute('title'), 'Alle biblioteker');
  await up.click();
  await showsFolder('Biblioteker', ['Tekster']);
  assert.equal(await driver.executeScript('return document.querySelector("#lv-bibliotek .lib-add").textContent'), 'Tilføj mappe …');
  await shoot('library-list-light.png');
  await driver.executeScript('document.body.classList.add("dark")');
  await shoot('library-list-dark.png');
  await driver.executeScript('document.body.classList.remove("dark")');
  await clickRow('Tekster');
  await showsFolder('Tekster');
});

test('"*" stars a row, and the favourite is kept in the settings', async () => {
  const brev = await row('Brev.md');
  await driver.executeScript('arguments[0].focus()', brev);
  await brev.sendKeys('*');
  await waitFor(async () => (await names())[0] === 'Brev.md', 'the favourite first');
  await waitFor(() => JSON.parse(readFileSync(settingsFile, 'utf8')).starred?.includes(path.join(lib, 'Brev.md')), 'the favourite saved');
  assert.ok(await driver.executeScript('return !!document.querySelector("#lv-bibliotek .lib-row .lib-star")'));
});

test('a status set on a text the window does not show becomes its first line', async () => {
  await clickDot('Brev.md');
  const item = await buttonIn('.menu[role=menu] button', '(t) => t.endsWith("Kladde")', 'the status menu');
  await item.click();
  const file = path.join(lib, 'Brev.md');
  await waitFor(() => readFileSync(file, 'utf8').startsWith('<!-- kx:status vaerdi=igang -->\n'), 'the status tag in the file');
  assert.equal(readFileSync(file, 'utf8'), '<!-- kx:status vaerdi=igang -->\nKære Ann\n\nTak for sidst.\n');
  // The open text is untouched.
  assert.equal(readFileSync(path.join(lib, 'Start.md'), 'utf8'), 'Her begynder det.\n');
});

test('a status name of 200 characters stays inside its chip and its menu', async () => {
  const rectOf = (css) =>
    driver.executeScript(
      'const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };',
      css,
    );
  const chip = await waitFor(
    () => driver.executeScript('return [...document.querySelectorAll("#lv-bibliotek .lib-chip")].find((c) => c.title === arguments[0]) ?? null', LONG_STATUS),
    'the long chip',
  );
  const panel = await rectOf('#left');
  const box = await driver.executeScript('const r = arguments[0].getBoundingClientRect(); return { left: r.left, right: r.right };', chip);
  assert.ok(box.left >= panel.left && box.right <= panel.right, `the chip ${JSON.stringify(box)} inside the panel ${JSON.stringify(panel)}`);
  assert.ok(
    await driver.executeScript('const l = arguments[0].querySelector(".lib-chip-label"); return l.scrollWidth > l.clientWidth', chip),
    'the chip cuts the name short',
  );

  await clickDot('Brev.md');
  await buttonIn('.menu[role=menu] button', '(t) => t.endsWith("Kladde")', 'the status menu');
  const menu = await rectOf('.menu[role=menu]');
  const width = await driver.executeScript('return window.innerWidth');
  assert.ok(menu.left >= 0 && menu.right <= width, `the menu ${JSON.stringify(menu)} inside the window`);
  const label = await driver.executeScript(
    'const b = [...document.querySelectorAll(".menu[role=menu] button")].find((x) => x.title === arguments[0]); const l = b.querySelector(".menu-label"); const r = l.getBoundingClientRect(); return { right: r.right, cut: l.scrollWidth > l.clientWidth }',
    LONG_STATUS,
  );
  assert.ok(label.cut && label.right <= menu.right, `the long name is cut short inside the menu: ${JSON.stringify(label)}`);
  // Short names keep their whole width.
  assert.ok(
    await driver.executeScript('return [...document.querySelectorAll(".menu[role=menu] .menu-label:not(.long)")].every((l) => l.clientWidth > 0 && l.scrollWidth <= l.clientWidth)'),
    'the short names whole',
  );
  // The driver's screenshot stalls while a menu is open; the X server's does not.
  await pageAtRest(driver);
  shootScreen('library-long-status-light.png');
  await driver.executeScript('document.body.classList.add("dark")');
  await pageAtRest(driver);
  shootScreen('library-long-status-dark.png');
  await driver.executeScript('document.body.classList.remove("dark")');
  await driver.executeScript('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
  await waitFor(() => driver.executeScript('return !document.querySelector(".menu[role=menu]")'), 'the menu closed');
});

test('a search lists results and a chip narrows them', async () => {
  const field = await driver.findElement(By.css('#lv-bibliotek .lib-search'));
  await field.click();
  await field.sendKeys('ROMAN');
  await waitFor(async () => (await title()) === 'Søgning', 'the results');
  await waitFor(async () => JSON.stringify(await names()) === JSON.stringify(['Noter.md', 'Kapitel 3.md']), 'both texts tagged roman');
  const chip = await buttonIn('#lv-bibliotek .lib-chip', '(t) => t === "#idé"', 'the tag chip');
  await chip.click();
  await waitFor(async () => JSON.stringify(await names()) === JSON.stringify(['Noter.md']), 'the chip narrows the results');
  assert.equal(await title(), '#idé');
  await shoot('library-search-light.png');
  await driver.executeScript('document.body.classList.add("dark")');
  await shoot('library-search-dark.png');
  await driver.executeScript('document.body.classList.remove("dark")');
  await field.sendKeys(' kap');
  await waitFor(async () => (await names()).length === 0, 'no text both #idé and kap');
  assert.equal(await driver.executeScript('return document.querySelector("#lv-bibliotek .lib-empty").textContent'), 'Ingen tekster passer.');
  await (await buttonIn('#lv-bibliotek .lib-chip', '(t) => t === "#idé"', 'the tag chip again')).click();
  await waitFor(async () => JSON.stringify(await names()) === JSON.stringify(['Kapitel 3.md']), "'roman kap' finds the chapter");
  await field.sendKeys(Key.ESCAPE);
  await showsFolder('Tekster');
});

test('renaming a text through the field', async () => {
  await menuItem('Noter.md', 'Omdøb');
  const field = await driver.findElement(By.css('#lv-bibliotek .lib-rename'));
  assert.equal(await field.getAttribute('value'), 'Noter');
  // The name is selected: typing replaces it. (The driver types neither capitals nor accents here.)
  await field.sendKeys('tanker', Key.ENTER);
  await waitFor(() => existsSync(path.join(lib, 'tanker.md')), 'the renamed file');
  assert.equal(existsSync(path.join(lib, 'Noter.md')), false);
  await waitFor(async () => (await names()).includes('tanker.md'), 'the renamed row');
  // Its path to the clipboard, with a notice.
  await menuItem('tanker.md', 'Kopiér sti');
  await waitFor(
    async () => (await driver.executeScript('return document.getElementById("banner").textContent')).includes('Stien er kopieret.'),
    'the notice of the copied path',
  );
});

test('a text dropped on a folder row moves into it', async () => {
  // The rows are looked up in the same script: the list may be drawn again meanwhile.
  await row('Brev.md');
  await row('Arkiv');
  await dropOnRow(driver, 'Brev.md', 'Arkiv');
  await waitFor(() => existsSync(path.join(lib, 'Arkiv', 'Brev.md')), 'the moved file');
  assert.equal(existsSync(path.join(lib, 'Brev.md')), false);
  await waitFor(async () => !(await names()).includes('Brev.md'), 'the row gone from the folder');
  // The favourite followed it.
  await waitFor(
    () => JSON.stringify(JSON.parse(readFileSync(settingsFile, 'utf8')).starred) === JSON.stringify([path.join(lib, 'Arkiv', 'Brev.md')]),
    'the favourite moved along',
  );
});

test('"Ny tekst" opens Uden titel.md in the window', async () => {
  await driver.findElement(By.css('#lv-bibliotek .lib-plus')).click();
  const item = await buttonIn('.menu[role=menu] button', '(t) => t === "Ny tekst"', 'the create menu');
  await item.click();
  const made = path.join(lib, 'Uden titel.md');
  await waitFor(() => existsSync(made), 'the new file');
  await waitFor(async () => (await editorText()).trim() === '', 'the empty text in the editor');
  await waitFor(
    async () => (await driver.executeScript('return document.querySelector("#lv-bibliotek .lib-row.active .lib-name")?.textContent')) === 'Uden titel.md',
    'the new text active in the list',
  );
});

test('the open text renamed in the panel: the window saves into the renamed file', async () => {
  await menuItem('Uden titel.md', 'Omdøb');
  const field = await waitFor(() => driver.findElement(By.css('#lv-bibliotek .lib-rename')), 'the rename field');
  assert.equal(await field.getAttribute('value'), 'Uden titel');
  await field.sendKeys('kladde', Key.ENTER);
  const renamed = path.join(lib, 'kladde.md');
  await waitFor(() => existsSync(renamed), 'the renamed file');
  await waitFor(
    async () => (await driver.executeScript('return document.querySelector("#lv-bibliotek .lib-row.active .lib-name")?.textContent')) === 'kladde.md',
    'the renamed text still the active row',
  );
  const content = await driver.findElement(By.css('.cm-content'));
  await content.click();
  await content.sendKeys('nyt indhold');
  await waitFor(() => readFileSync(renamed, 'utf8') === 'nyt indhold', 'the typing saved into the renamed file');
  assert.equal(existsSync(path.join(lib, 'Uden titel.md')), false);
});

test('a folder outside the libraries shows its note', async () => {
  // A text outside the libraries, given on the command line, opens; its folder is listed with the note.
  const other = await startProgram({
    env: { KX_SPROG: 'da' },
    args: (home) => {
      const mine = path.join(home.dir, 'Tekster');
      const away = path.join(home.dir, 'Andet');
      mkdirSync(mine, { recursive: true });
      mkdirSync(away, { recursive: true });
      writeFileSync(path.join(away, 'Løs.md'), 'Uden for biblioteket.\n');
      const data = path.join(home.env.XDG_DATA_HOME, 'dk.morvela.penvik');
      mkdirSync(data, { recursive: true });
      writeFileSync(path.join(data, 'settings.json'), JSON.stringify({ language: 'da', libraries: [mine] }));
      return [path.join(away, 'Løs.md')];
    },
  });
  try {
    const d = other.driver;
    const text = () =>
      d.executeScript('return [document.querySelector("#lv-bibliotek .lib-title").textContent, document.querySelector("#lv-bibliotek .lib-outside")?.textContent ?? null, [...document.querySelectorAll("#lv-bibliotek .lib-name")].map((n) => n.textContent)]');
    const [name, note, rows] = await waitFor(async () => {
      const got = await text();
      return got[0] === 'Andet' ? got : null;
    }, 'the outside folder');
    assert.equal(name, 'Andet');
    assert.equal(note, 'Mappen er ikke et af dine biblioteker. Teksterne kan åbnes herfra, men ikke omdøbes, flyttes eller slettes.');
    assert.deepEqual(rows, ['Løs.md']);
  } finally {
    await other.stop();
  }
});
