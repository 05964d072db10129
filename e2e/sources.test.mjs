// The sources tab in the real program: a source filled in from its DOI by
// the fake DOI resolver and cited at the cursor, the form's rows and key
// rules, a footnote made into a source, a cited source deleted with two
// clicks, an import shown as literal text, and a damaged list left alone.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bin, lineReader, panelSettled, root, savedText, shootScreen, startWithText, waitFor } from './helpers.mjs';

const LIST_BROKEN = 'Kildelisten i filen kan ikke læses, så den bliver ikke ændret.';

// The fake DOI resolver on loopback, answering with the stored record: { base, ca, stop() }.
async function startResolver() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'penvik-sources-'));
  const scenario = path.join(dir, 'scenario.json');
  writeFileSync(scenario, JSON.stringify({ doi: [{ file: path.join(root, 'tests', 'data', 'doi', 'article.json') }] }));
  const ca = path.join(dir, 'ca.pem');
  const child = spawn(path.join(path.dirname(bin), 'fake_provider'), [
    '--scenario', scenario, '--record', path.join(dir, 'record.jsonl'), '--ca', ca, '--lifeline',
  ], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = lineReader(child.stdout);
  await waitFor(() => lines.length > 0, 'the fake resolver to start');
  return { base: `https://127.0.0.1:${Number(lines[0])}`, ca, stop: () => child.stdin.end() };
}

// Starts the program on `text` with the right panel pinned open on the sources tab.
async function openSources(name, text, env = {}) {
  const program = await startWithText(name, text, {}, env);
  const { driver } = program;
  // Ctrl+E pins the right panel, so it stays while the pointer is in the text.
  await driver.findElement(By.css('.cm-content')).sendKeys(Key.chord(Key.CONTROL, 'e'));
  const tab = await waitFor(async () => {
    const t = await driver.findElement(By.css('#rp-tab-kilder'));
    return (await t.isDisplayed()) && t;
  }, 'the sources tab in the rail');
  await waitFor(async () => {
    await tab.click();
    return driver.executeScript('return document.querySelector(".rp-body")?.dataset.tab === "kilder"');
  }, 'the sources tab shown');
  return program;
}

const button = (driver, label) =>
  waitFor(async () => {
    const found = await driver.findElements(By.xpath(`//*[contains(concat(' ', normalize-space(@class), ' '), ' rp-body ')]//button[normalize-space(.)='${label}']`));
    return found[0];
  }, `the button "${label}"`);
const field = (driver, name) => driver.findElement(By.css(`.src-row[data-field="${name}"] :is(input, textarea, select)`));
const value = (driver, name) => driver.executeScript(`return document.querySelector('.src-row[data-field="${name}"] :is(input, textarea, select)').value`);
const status = (driver) => driver.executeScript('return document.querySelector(".src-form .src-status")?.textContent ?? null');
const saved = savedText;

const listIn = (text) => {
  const m = /<!-- kx:kilder\n([\s\S]*?)\n-->/.exec(text);
  return m ? JSON.parse(m[1]) : null;
};

const TEXT = [
  'Målinger i levende celler er svære.',
  '',
  'Tidligere arbejde[^1] og [@doe] og [@doe].',
  '',
  '[^1]: Se [Termometri i celler](https://example.org/termometri).',
  '',
  '<!-- kx:kilder',
  '[',
  '{"id":"doe","type":"book","title":"En bog","author":[{"family":"Doe","given":"Jane"}],"issued":{"date-parts":[[2020]]}}',
  ']',
  '-->',
  '',
].join('\n');

let resolver;
let program;
before(async () => {
  resolver = await startResolver();
  program = await openSources('Termometri.md', TEXT, { KX_DOI_URL: resolver.base, KX_TEST_CA: resolver.ca });
});
after(async () => {
  try {
    await program?.stop();
  } finally {
    resolver?.stop();
  }
});

test('a source fetched by its DOI is saved and cited at the cursor', async () => {
  const { driver, file } = program;
  await (await button(driver, 'Ny kilde')).click();
  const doi = await waitFor(() => field(driver, 'DOI'), 'the form');
  await doi.sendKeys('doi:10.1038/nature12373');
  await (await button(driver, 'Hent')).click();
  await waitFor(async () => (await status(driver)) === "Udfyldt fra DOI'en. Tjek felterne, og gem.", 'the form filled from the DOI');
  assert.equal(await value(driver, 'type'), 'article-journal');
  assert.equal(await value(driver, 'title'), 'Nanometre-scale thermometry in a living cell');
  assert.match(await value(driver, 'author'), /^Kucsko, G\.\n/);
  assert.equal(await value(driver, 'container-title'), 'Nature');
  assert.equal(await value(driver, 'DOI'), '10.1038/nature12373');
  shootScreen('sources-form.png');

  await (await button(driver, 'Gem kilde')).click();
  const key = 'kucsko2013';
  await waitFor(() => driver.executeScript(`return !!document.querySelector('.src-card[data-key="${key}"]')`), 'the new card');

  // A click just inside the end of "svære" puts the cursor before the period; then Indsæt.
  const end = await waitFor(
    () =>
      driver.executeScript(`
        const node = [...document.querySelectorAll('.cm-line')].map((l) => l.firstChild).find((n) => n?.data?.includes('svære.'));
        if (!node) return null;
        const range = document.createRange();
        const at = node.data.indexOf('svære.') + 'svære'.length;
        range.setStart(node, at - 1);
        range.setEnd(node, at);
        const r = range.getBoundingClientRect();
        return { x: Math.floor(r.right - 1), y: Math.round(r.top + r.height / 2) };`),
    'the first line on screen',
  );
  await driver.actions().move({ x: end.x, y: end.y }).click().perform();
  await panelSettled(driver);
  await driver.findElement(By.xpath(`//*[@data-key="${key}"]//button[normalize-space(.)='Indsæt']`)).click();
  const text = await saved(file, 'the citation and the list saved', (t) => t.startsWith(`Målinger i levende celler er svære [@${key}].`) && listIn(t)?.some((s) => s.id === key));
  const stored = listIn(text).find((s) => s.id === key);
  assert.equal(stored.type, 'article-journal');
  assert.equal(stored['container-title'], 'Nature');
  await waitFor(
    () => driver.executeScript(`return document.querySelector('.src-card[data-key="${key}"] .src-meta')?.textContent`).then((t) => t === `@${key} · brugt 1 gang`),
    'the card counting one use',
  );
  shootScreen('sources-cards.png');
});

test('the form hides empty rows of another type, keeps a filled one, and refuses bad keys', async () => {
  const { driver, file } = program;
  await (await button(driver, 'Ny kilde')).click();
  await waitFor(() => field(driver, 'DOI'), 'the form');
  const setType = (type) =>
    driver.executeScript(`const s = document.querySelector('.src-row[data-field="type"] select'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`, type);
  const shownRows = () => driver.executeScript('return [...document.querySelectorAll(".src-form .src-row")].filter((r) => !r.hidden).map((r) => r.dataset.field)');
  await setType('article-journal');
  await (await field(driver, 'container-title')).sendKeys('Et tidsskrift');
  await (await field(driver, 'volume')).sendKeys('7');
  await setType('book');
  assert.deepEqual(await shownRows(), ['DOI', 'type', 'author', 'issued', 'title', 'publisher', 'edition', 'volume', 'URL', 'key']);

  const key = await field(driver, 'key');
  const save = async () => (await button(driver, 'Gem kilde')).click();
  await save();
  assert.equal(await status(driver), 'Skriv mindst en titel eller en forfatter.');
  await (await field(driver, 'title')).sendKeys('Bind syv');
  for (const [typed, message] of [
    ['x.', 'Nøglen må kun have bogstaver, tal og tegn som : . - _ og ikke slutte med tegnsætning.'],
    ['doe', 'Nøglen @doe bruges allerede af en anden kilde.'],
  ]) {
    await key.clear();
    await key.sendKeys(typed);
    await save();
    await waitFor(async () => (await status(driver)) === message, `the message for the key ${typed}`);
  }
  await key.clear();
  await key.sendKeys('@x');
  await save();
  const text = await saved(file, 'the source x saved', (t) => listIn(t)?.some((s) => s.id === 'x'));
  assert.deepEqual(listIn(text).find((s) => s.id === 'x'), { id: 'x', type: 'book', title: 'Bind syv', volume: '7' });
});

test('a footnote with a link becomes a source and its definition cites it', async () => {
  const { driver, file } = program;
  await (await button(driver, 'Gør til kilde')).click();
  await waitFor(async () => (await value(driver, 'URL')) === 'https://example.org/termometri', 'the form filled from the footnote');
  await (await button(driver, 'Gem kilde')).click();
  await saved(file, 'the footnote citing the new source', (t) => t.includes('[^1]: [@termometri]\n') && listIn(t)?.some((s) => s.id === 'termometri' && s.type === 'webpage'));
  await waitFor(() => driver.executeScript('return document.querySelectorAll(".src-card[data-note]").length === 0'), 'the footnote card gone');
});

test('a source cited twice is deleted with the second click; its citations then have no source', async () => {
  const { driver, file } = program;
  const del = () => driver.findElement(By.css('.src-card[data-key="doe"] .src-tools button:last-child'));
  await (await del()).click();
  assert.equal(await (await del()).getText(), 'Slet alligevel? Den bruges 2 steder');
  await (await del()).click();
  const text = await saved(file, 'the source doe removed', (t) => !listIn(t)?.some((s) => s.id === 'doe'));
  assert.ok(text.includes('og [@doe] og [@doe].'), 'the citations stay');
  await waitFor(
    () => driver.executeScript('return [...document.querySelectorAll(".src-unknown .src-meta")].map((e) => e.textContent).includes("@doe")'),
    'doe under the citations without a source',
  );
});

test('an imported title with markup shows as literal text', async () => {
  const { driver, file } = program;
  await (await button(driver, 'Importér fra Zotero')).click();
  const area = await waitFor(() => driver.findElement(By.css('.src-form textarea')), 'the import box');
  const title = '<img src=x onerror=alert(1)>';
  await driver.executeScript('arguments[0].value = arguments[1]', area, JSON.stringify([{ id: 'farlig', type: 'book', title }]));
  await (await button(driver, 'Tilføj kilderne')).click();
  await saved(file, 'the imported source', (t) => listIn(t)?.some((s) => s.id === 'farlig' && s.title === title));
  const entry = await waitFor(
    () => driver.executeScript('const e = document.querySelector(\'.src-card[data-key="farlig"] .src-entry\'); return e && { text: e.textContent, img: !!e.querySelector("img") }'),
    'the imported card',
  );
  assert.equal(entry.img, false);
  assert.ok(entry.text.includes(title), entry.text);
  const banner = await driver.executeScript('return document.getElementById("banner")?.textContent ?? ""');
  assert.ok(banner.includes('1 kilde tilføjet.'), banner);
});

test('a damaged list shows its notice, and a delete then leaves the file unchanged', async () => {
  const good = [
    'Tekst [@a].',
    '',
    '<!-- kx:kilder',
    '[',
    '{"id":"a","type":"book","title":"A"},',
    '{"id":"b","type":"book","title":"B"}',
    ']',
    '-->',
    '',
  ].join('\n');
  const damaged = good.replace('[\n{"id":"a"', '{\n{"id":"a"');
  const program2 = await openSources('Beskadiget.md', good);
  try {
    const { driver, file } = program2;
    // The card's Slet, kept while the file is damaged outside the program.
    await waitFor(
      () => driver.executeScript('return (window.__staleDelete = document.querySelector(\'.src-card[data-key="b"] .src-tools button:last-child\')) !== null'),
      'the card of b',
    );
    writeFileSync(file, damaged);
    await waitFor(
      () => driver.executeScript('return document.querySelector(".rp-body .rp-empty")?.textContent').then((t) => t?.startsWith('Kildelisten sidst i filen er beskadiget')),
      'the notice',
    );
    assert.equal(await driver.executeScript('return document.querySelectorAll(".src-card").length'), 0);
    assert.deepEqual(
      await driver.executeScript('return [...document.querySelectorAll(".rp-body button")].map((b) => b.textContent)'),
      ['Ny kilde', 'Importér fra Zotero'],
    );
    shootScreen('sources-damaged.png');
    await driver.executeScript('window.__staleDelete.click()');
    await waitFor(() => driver.executeScript('return document.getElementById("banner")?.textContent ?? ""').then((t) => t.includes(LIST_BROKEN)), 'the banner');
    assert.equal(readFileSync(file, 'utf8'), damaged);
  } finally {
    await program2.stop();
  }
});
